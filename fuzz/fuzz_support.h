// Checks shared by the fuzz targets. A failed check prints what failed and
// aborts, which libFuzzer reports as a crash and saves the input. An
// exception other than json::ParseError escaping a target ends the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace corvane::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, detail) ((cond) ? (void)0 : ::corvane::fuzz::fail(#cond, (detail)))

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of `input` between `separator` bytes, in order; an input
// without the separator is one piece. Targets that take several texts read
// them this way, which keeps their seeds readable.
inline std::vector<std::string_view> split_at(std::string_view input, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t at; (at = input.find(separator, start)) != std::string_view::npos; start = at + 1)
        pieces.push_back(input.substr(start, at - start));
    pieces.push_back(input.substr(start));
    return pieces;
}

// The beginnings of every message the JSON reader and the record reader give.
// A reader with a message of its own adds it here.
inline constexpr std::string_view kReaderMessages[] = {
    "EOF while parsing a list",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "EOF while parsing an object",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "duplicate field `",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected `:`",
    "expected value",
    "invalid escape",
    "invalid length ",
    "invalid literal",
    "invalid number",
    "invalid pair key: ",
    "invalid type: ",
    "invalid unicode code point",
    "invalid value: ",
    "key must be a string",
    "lone surrogate in hex escape",
    "missing field `",
    "number out of range",
    "recursion limit exceeded",
    "trailing characters",
    "trailing comma",
};

// Checks a read failure on `input`: one of the reader's messages, valid UTF-8
// (it reaches Python as text), ending in " at line L column C" where line L
// exists and column C lies within it.
inline void check_parse_error(const json::ParseError& e, std::string_view input) {
    std::string_view m = e.what();
    bool known = false;
    for (std::string_view prefix : kReaderMessages) known = known || m.starts_with(prefix);
    FUZZ_CHECK(known, m);
    FUZZ_CHECK(text::is_valid_utf8(m), m);

    size_t at = m.rfind(" at line ");
    FUZZ_CHECK(at != std::string_view::npos, m);
    std::string_view pos = m.substr(at + 9);
    size_t sep = pos.find(" column ");
    FUZZ_CHECK(sep != std::string_view::npos, m);
    auto number = [&](std::string_view digits) {
        FUZZ_CHECK(!digits.empty() && digits.size() <= 12 && digits.find_first_not_of("0123456789") == digits.npos, m);
        return std::stoull(std::string(digits));
    };
    uint64_t line = number(pos.substr(0, sep));
    uint64_t column = number(pos.substr(sep + 8));

    FUZZ_CHECK(line >= 1, m);
    size_t line_start = 0;
    for (uint64_t l = 1; l < line; ++l) {
        size_t nl = input.find('\n', line_start);
        FUZZ_CHECK(nl != std::string_view::npos, m);
        line_start = nl + 1;
    }
    size_t line_end = input.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = input.size();
    FUZZ_CHECK(column <= line_end - line_start, m);
}

// The outcome of one read: the value read, or the reader's message.
template <class T>
using Outcome = std::variant<T, std::string>;

// Reads one value with read(Reader&) and requires the rest of the input to be
// white space; a failure must be a well-formed reader error.
template <class T, class Read>
Outcome<T> read_all(std::string_view input, bool check_utf8, Read&& read) {
    json::Reader rd(input, check_utf8);
    try {
        T value = read(rd);
        rd.finish();
        return value;
    } catch (const json::ParseError& e) {
        check_parse_error(e, input);
        return std::string(e.what());
    }
}

// Reads input as bytes (UTF-8 checked in strings) and, when it is valid UTF-8,
// also as text: the two reads must agree.
template <class T, class Read>
Outcome<T> read_both_ways(std::string_view input, Read&& read) {
    Outcome<T> from_bytes = read_all<T>(input, true, read);
    if (text::is_valid_utf8(input)) {
        Outcome<T> from_text = read_all<T>(input, false, read);
        FUZZ_CHECK(from_text == from_bytes, input);
    }
    return from_bytes;
}

// The value that the fuzz input reads as (read_both_ways), or nothing when
// the read failed as it may.
template <class T, class Read>
std::optional<T> read_input(const uint8_t* data, size_t size, Read&& read) {
    Outcome<T> outcome = read_both_ways<T>(as_text(data, size), read);
    if (T* value = std::get_if<T>(&outcome)) return std::move(*value);
    return std::nullopt;
}

// The writer's text for write(Writer&).
template <class Write>
std::string written(Write&& write) {
    std::string out;
    json::Writer w(out);
    write(w);
    return out;
}

// Requires `out` (the writer's text) to read back as `expected`.
template <class T, class Read>
void check_reads_back(std::string_view out, const T& expected, Read&& read) {
    Outcome<T> back = read_all<T>(out, true, read);
    if (const std::string* error = std::get_if<std::string>(&back))
        fail("the writer's text does not read back", std::string(out) + "\n" + *error);
    FUZZ_CHECK(std::get<T>(back) == expected, out);
}

// Write -> read -> equal for a record: its text reads back as an equal record
// that writes the same text again (which also holds the sign of a zero).
// Returns the text.
template <class T, class Read, class Write>
std::string check_round_trip(const T& value, Read&& read, Write&& write) {
    std::string first = written([&](json::Writer& w) { write(w, value); });
    check_reads_back(first, value, read);
    json::Reader rd(first);
    T back = read(rd);
    std::string again = written([&](json::Writer& w) { write(w, back); });
    FUZZ_CHECK(again == first, first + "\n" + again);
    return first;
}

// The array form of a record from its object form: the values in key order.
inline std::string object_to_array(std::string_view object) {
    json::Reader rd(object);
    std::string out = "[";
    rd.begin_object("a record");
    bool first = true;
    std::string_view key;
    while (rd.next_key(first, key)) {
        rd.expect_colon();
        rd.peek();  // past white space
        size_t start = rd.position();
        rd.skip_value();
        if (out.size() > 1) out += ',';
        out.append(object.substr(start, rd.position() - start));
    }
    out += ']';
    return out;
}

}  // namespace corvane::fuzz
