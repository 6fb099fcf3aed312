// The text measures on any bytes. The byte entropies, compression measures,
// boilerplate ratio and information score stay within their ranges; the
// compression measures equal those computed from one-shot DEFLATE streams;
// the n-gram redundancy equals its plain oracle, on the calling thread and,
// for large inputs, on the worker pool.
//
// Input: the single-text measures take the whole input; the redundancy
// measures take the text before the first NUL byte against the texts
// between the following ones. A text starting with "!" against at least 11
// others is taken against the first 12, each repeated to 2800 bytes or more,
// which sends the n-gram gathering to the worker pool.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fuzz_support.h"
#include "signals/entropy.h"

namespace {

using namespace corvane;

// The raw DEFLATE stream of the bytes at level 1, compressed in one call.
uint64_t one_shot_size(std::string_view bytes) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    std::vector<Bytef> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
    uint64_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

uint64_t expected_compressed_size(std::string_view bytes) {
    return bytes.size() <= 7 ? bytes.size() : one_shot_size(bytes);
}

double expected_ncd_similarity(std::string_view a, std::string_view b) {
    uint64_t ca = expected_compressed_size(a), cb = expected_compressed_size(b);
    if (ca == 0 && cb == 0) return 1.0;
    std::string joined(a);
    joined += '\0';
    joined += b;
    double cab = static_cast<double>(expected_compressed_size(joined));
    double lo = static_cast<double>(std::min(ca, cb)), hi = static_cast<double>(std::max(ca, cb));
    return 1.0 - std::clamp((cab - lo) / hi, 0.0, 1.0);
}

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

void check_byte_measures(std::string_view s) {
    double h1 = entropy::shannon_entropy(s), h2 = entropy::renyi_entropy_2(s);
    double normalized = entropy::normalized_entropy(s), divergence = entropy::entropy_divergence(s);
    FUZZ_CHECK(within(h1, 0.0, 8.0) && within(h2, 0.0, 8.0), s);
    FUZZ_CHECK(within(normalized, 0.0, 1.0) && normalized == std::min(h1 / 6.0, 1.0), s);
    FUZZ_CHECK(within(divergence, 0.0, 8.0) && divergence == std::max(h1 - h2, 0.0), s);
    // Collision entropy never exceeds Shannon entropy (up to rounding).
    FUZZ_CHECK(h2 <= h1 + 1e-9, s);
    if (s.empty()) FUZZ_CHECK(h1 == 0.0 && h2 == 0.0, s);
}

void check_compression(std::string_view s, std::string_view a, std::string_view b) {
    FUZZ_CHECK(entropy::compressed_size(s) == expected_compressed_size(s), s);
    double k = entropy::kolmogorov_entropy(s);
    FUZZ_CHECK(within(k, 0.0, 1.0), s);
    if (s.size() < 32) FUZZ_CHECK(k == 0.5, s);
    double ncd = entropy::ncd_similarity(a, b);
    FUZZ_CHECK(within(ncd, 0.0, 1.0) && ncd == expected_ncd_similarity(a, b), s);
}

// `pooled`: the large inputs of the worker pool, where the plain oracle is
// slow; only the cross-text measure is compared then.
void check_redundancy(std::string_view text, std::span<const std::string_view> others, bool pooled) {
    double fast = entropy::cross_fragment_redundancy(text, others);
    FUZZ_CHECK(fast == entropy::reference::cross_fragment_redundancy(text, others), text);
    FUZZ_CHECK(within(fast, 0.0, 1.0), text);
    if (pooled) return;
    std::vector<std::string_view> words = text::split_white_space(text);
    for (size_t n : {0, 1, 2, 5}) {
        double r = entropy::ngram_redundancy(words, others, n);
        FUZZ_CHECK(r == entropy::reference::ngram_redundancy(words, others, n), text);
        FUZZ_CHECK(within(r, 0.0, 1.0), text);
    }
    double info = entropy::information_score(text, others);
    FUZZ_CHECK(within(info, 0.0, 1.0), text);
    if (text::trim(text).empty()) FUZZ_CHECK(info == 0.0, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);
    check_byte_measures(s);
    double ratio = entropy::boilerplate_ratio(s);
    FUZZ_CHECK(within(ratio, 0.0, 1.0), s);
    double multiplier = entropy::source_type_multiplier(s);
    FUZZ_CHECK(multiplier == 1.0 || multiplier == 0.35 || multiplier == 0.45 || multiplier == 0.4 ||
                   multiplier == 0.75 || multiplier == 0.6 || multiplier == 0.55,
               s);

    std::vector<std::string_view> pieces = fuzz::split_at(s, '\0');
    std::string_view text = pieces[0];
    std::vector<std::string_view> others(pieces.begin() + 1, pieces.end());
    check_compression(s, text, pieces.size() > 1 ? pieces[1] : std::string_view());

    std::vector<std::string> large;
    if (text.starts_with("!") && others.size() >= 11) {
        // Twelve texts of 2800 bytes or more: just enough for two shares.
        others.resize(12);
        for (std::string_view o : others) {
            std::string& big = large.emplace_back(o);
            while (big.size() < 2800) (big += '\n') += o;
        }
        others.assign(large.begin(), large.end());
    }
    check_redundancy(text, others, !large.empty());
    return 0;
}
