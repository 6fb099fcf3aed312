// One JSON value of any input read as a whole text and read as a text that
// arrives in pieces of small sizes (down to single bytes): each read (the generic skip and
// the typed reads, then the end of the text) gives the same value or the
// same message at the same line and column.
#include <cstring>

#include "fuzz_support.h"

namespace {

using namespace corvane;

using ReadText = std::string (*)(json::Reader&);

const ReadText kReads[] = {
    [](json::Reader& rd) {
        rd.skip_value();
        return std::string("skipped");
    },
    [](json::Reader& rd) { return rd.read_string(); },
    [](json::Reader& rd) { return std::to_string(rd.read_u64()); },
    [](json::Reader& rd) { return std::to_string(rd.read_u32()); },
    [](json::Reader& rd) { return std::to_string(rd.read_i64()); },
    [](json::Reader& rd) {
        double v = rd.read_f64();
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return std::to_string(bits);
    },
    [](json::Reader& rd) { return std::string(rd.read_bool() ? "true" : "false"); },
    [](json::Reader& rd) { return std::string(rd.read_null() ? "null" : "not null"); },
};

std::string outcome(json::Reader& rd, ReadText read) {
    try {
        std::string value = read(rd);
        rd.finish();
        return value;
    } catch (const json::ParseError& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    for (bool check_utf8 : {true, false}) {
        if (!check_utf8 && !text::is_valid_utf8(input)) continue;
        for (ReadText read : kReads) {
            json::Reader whole(input, check_utf8);
            std::string expected = outcome(whole, read);
            if (expected.starts_with("error: ")) fuzz::check_parse_error(json::ParseError(expected.substr(7)), input);
            for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{16}, size_t{4096}}) {
                if (piece < 5 && size > 512) continue;  // long inputs: cut often enough, and quickly
                json::TextSource source(input, piece);
                json::Reader streamed(source, check_utf8);
                FUZZ_CHECK(outcome(streamed, read) == expected, expected);
            }
        }
    }
    return 0;
}
