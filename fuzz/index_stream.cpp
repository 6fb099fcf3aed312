// Index file content read as it is decompressed (or, plain, as it is read),
// in pieces of every small size, gives what it gives decompressed whole and
// then read: the same snapshot, or the same error (a bad stream before bad
// text in it). The pipeline of load_index, through windows large and small,
// loads what the plain way loads, gzip or plain. The first input byte makes
// content of the rest: as it is (plain), one member, cut short, a byte
// changed, or two members.
#include <zlib.h>

#include "engine/engine.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

std::string gzipped(std::string_view text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string content_of(uint8_t mode, std::string_view text) {
    size_t at = mode >> 3;  // a place, in 32nds
    switch (mode & 7) {
        case 0: return std::string(text);
        case 1: return gzipped(text);
        case 2: {
            std::string gz = gzipped(text);
            return gz.substr(0, gz.size() * at / 32);
        }
        case 3: {
            std::string gz = gzipped(text);
            gz[std::min(gz.size() - 1, gz.size() * at / 32)] ^= 1;
            return gz;
        }
        default: {
            size_t cut = text.size() * at / 32;
            return gzipped(text.substr(0, cut)) + gzipped(text.substr(cut));
        }
    }
}

template <class Read>
fuzz::Outcome<engine::IndexSnapshot> outcome(Read read) {
    try {
        return read();
    } catch (const Error& e) {
        return std::to_string(static_cast<int>(e.kind())) + e.what();
    }
}

std::string loaded(const std::string& content, size_t stream_from, size_t window_limit) {
    CorvaneEngine e = engine::make_engine_with_instance({}, 1);
    std::string before = engine::export_state(e);
    try {
        return std::to_string(engine::load_index_content(e, content, stream_from, window_limit)) +
               engine::export_state(e);
    } catch (const Error& err) {
        FUZZ_CHECK(engine::export_state(e) == before, "a failed load changed the engine");
        return std::to_string(static_cast<int>(err.kind())) + err.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string content = content_of(data[0], fuzz::as_text(data + 1, size - 1));

    auto expected = outcome([&] { return engine::read_index_snapshot(engine::decode_index_file(content)); });
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{256}, SIZE_MAX}) {
        auto streamed = outcome([&] { return engine::read_index_content(content, piece); });
        FUZZ_CHECK(streamed == expected, std::holds_alternative<std::string>(streamed)
                                             ? std::get<std::string>(streamed) : std::string("a snapshot"));
    }

    std::string plain = loaded(content, SIZE_MAX, engine::kIndexWindowLimit);
    for (size_t window : {engine::kIndexWindowLimit, size_t{4096}, size_t{700}})
        FUZZ_CHECK(loaded(content, 0, window) == plain, plain);
    return 0;
}
