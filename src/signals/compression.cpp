// Compression-based measures over raw DEFLATE (zlib, level 1). Each thread
// keeps one compressor and one output buffer for its whole life and resets
// them per call, so a measurement allocates nothing after the first.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/thread_cache.h"
#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

class Deflater {
public:
    Deflater() {
        std::memset(&z_, 0, sizeof z_);
        // Raw stream (negative window bits: no zlib or gzip wrapper), level
        // 1, the default window, memory level and strategy.
        if (deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Length of the complete stream of the parts' bytes, one after another.
    // The output is counted and dropped.
    uint64_t stream_size(std::initializer_list<std::string_view> parts) {
        deflateReset(&z_);
        uint64_t total = 0;
        for (std::string_view part : parts) {
            while (!part.empty()) {
                size_t len = std::min<size_t>(part.size(), size_t{1} << 30);
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
                z_.avail_in = static_cast<uInt>(len);
                do total += step(Z_NO_FLUSH);
                while (z_.avail_out == 0);
                part.remove_prefix(len);
            }
        }
        // With no flush, deflate only buffers between inputs, so the stream
        // is the one of the joined bytes compressed in one go.
        z_.avail_in = 0;
        do total += step(Z_FINISH);
        while (z_.avail_out == 0);
        return total;
    }

private:
    size_t step(int flush) {
        z_.next_out = out_;
        z_.avail_out = sizeof out_;
        deflate(&z_, flush);
        return sizeof out_ - z_.avail_out;
    }

    z_stream z_;
    Bytef out_[32 * 1024];
};

uint64_t stream_size(std::initializer_list<std::string_view> parts) {
    constinit thread_local ThreadCache<Deflater> deflater;
    return deflater.get().stream_size(parts);
}

}  // namespace

uint64_t compressed_size(std::string_view bytes) {
    if (bytes.size() <= 7) return bytes.size();
    return stream_size({bytes});
}

double kolmogorov_entropy(std::string_view text) {
    if (text.size() < 32) return 0.5;
    double ratio = static_cast<double>(stream_size({text})) / static_cast<double>(text.size());
    return std::clamp((ratio - 0.1) / 0.7, 0.0, 1.0);
}

double ncd_similarity(std::string_view a, std::string_view b) {
    return ncd_similarity_sized(a, compressed_size(a), b, compressed_size(b));
}

double ncd_similarity_sized(std::string_view a, uint64_t ca, std::string_view b, uint64_t cb) {
    if (ca == 0 && cb == 0) return 1.0;
    static constexpr char kZero = '\0';
    size_t joined = a.size() + 1 + b.size();
    uint64_t cab = joined <= 7 ? joined : stream_size({a, std::string_view(&kZero, 1), b});
    double lo = static_cast<double>(std::min(ca, cb));
    double hi = static_cast<double>(std::max(ca, cb));
    double d = std::clamp((static_cast<double>(cab) - lo) / hi, 0.0, 1.0);
    return 1.0 - d;
}

}  // namespace corvane::entropy
