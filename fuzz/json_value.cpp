// One JSON value of any input, read by the generic skip and by each typed
// read, as bytes (UTF-8 checked) and as text. A typed read that succeeds ends
// where the skip ends, and what it read writes and reads back as itself;
// floats agree with the C library's reading of the same text.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fuzz_support.h"

namespace {

using namespace corvane;

enum Op { Skip, String, U64, U32, I64, F64, Bool, Null, kOps };

// What one read consumed, and the value read in the writer's form (the
// skipped text itself for Skip).
struct Read {
    size_t end = 0;
    std::string value;
    bool operator==(const Read&) const = default;
};

// The writer's text for an integer, which must read back as the same value.
template <class T>
std::string integer_text(T v, T (json::Reader::*read)(std::string_view)) {
    std::string out = fuzz::written([&](json::Writer& w) {
        if constexpr (std::is_signed_v<T>)
            w.i64(v);
        else
            w.u64(v);
    });
    json::Reader back(out);
    FUZZ_CHECK((back.*read)("") == v, out);
    return out;
}

// Reads the value of `input` with one operation; the writer's form of what a
// typed read gave reads back the same.
fuzz::Outcome<Read> run(Op op, std::string_view input, bool check_utf8) {
    json::Reader rd(input, check_utf8);
    rd.peek();
    size_t start = rd.position();
    // The text read so far, and the C library's reading of it as a number
    // (this program keeps the "C" locale).
    auto read_text = [&] { return input.substr(start, rd.position() - start); };
    auto strtod_reading = [&] { return std::strtod(std::string(read_text()).c_str(), nullptr); };
    try {
        Read r;
        switch (op) {
            case Skip: {
                rd.skip_value();
                r.value = std::string(read_text());
                break;
            }
            case String: {
                std::string s = rd.read_string();
                FUZZ_CHECK(text::is_valid_utf8(s), input);
                r.value = fuzz::written([&](json::Writer& w) { w.string(s); });
                json::Reader back(r.value, true);
                FUZZ_CHECK(back.read_string() == s, r.value);
                break;
            }
            case U64: r.value = integer_text(rd.read_u64(), &json::Reader::read_u64); break;
            case U32: r.value = integer_text(rd.read_u32(), &json::Reader::read_u32); break;
            case I64: r.value = integer_text(rd.read_i64(), &json::Reader::read_i64); break;
            case F64: {
                double v = rd.read_f64();
                double expected = strtod_reading();
                // An integer is read as its value: "-0" gives 0.0.
                bool integer = read_text().find_first_of(".eE") == std::string_view::npos;
                FUZZ_CHECK(integer ? v == expected : std::memcmp(&v, &expected, sizeof v) == 0, input);
                r.value = fuzz::written([&](json::Writer& w) { w.f64(v); });
                double back = json::Reader(r.value).read_f64();
                FUZZ_CHECK(std::memcmp(&back, &v, sizeof v) == 0, r.value);
                break;
            }
            case Bool: r.value = rd.read_bool() ? "true" : "false"; break;
            case Null: r.value = rd.read_null() ? "null" : ""; break;
            case kOps: break;
        }
        r.end = rd.position();
        return r;
    } catch (const json::ParseError& e) {
        fuzz::check_parse_error(e, input);
        if (op == F64 && std::string_view(e.what()).starts_with("number out of range"))
            FUZZ_CHECK(std::isinf(strtod_reading()), input);
        return std::string(e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    bool valid = text::is_valid_utf8(input);
    fuzz::Outcome<Read> skip;
    for (int op = Skip; op < kOps; ++op) {
        fuzz::Outcome<Read> outcome = run(static_cast<Op>(op), input, true);
        if (valid) FUZZ_CHECK(run(static_cast<Op>(op), input, false) == outcome, input);
        if (op == Skip) {
            skip = outcome;
            continue;
        }
        const Read* r = std::get_if<Read>(&outcome);
        if (r == nullptr || (op == Null && r->value.empty())) continue;
        const Read* s = std::get_if<Read>(&skip);
        FUZZ_CHECK(s != nullptr && s->end == r->end, input);
    }

    // A skipped value read on its own is one whole value.
    if (const Read* s = std::get_if<Read>(&skip)) {
        fuzz::Outcome<Read> alone = run(Skip, s->value, true);
        const Read* a = std::get_if<Read>(&alone);
        FUZZ_CHECK(a != nullptr && a->value == s->value && a->end == s->value.size(), s->value);
        // What follows the value is white space or a well-formed failure.
        json::Reader rd(input, true);
        rd.skip_value();
        try {
            rd.finish();
        } catch (const json::ParseError& e) {
            fuzz::check_parse_error(e, input);
        }
    }
    return 0;
}
