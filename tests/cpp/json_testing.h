// Helpers of the tests of JSON forms: a value written to text, a whole text
// read back, and the reader's message for a text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace corvane::testing {

// The text that write(writer, value) produces.
template <class T, class Write>
std::string to_json(const T& value, Write write) {
    std::string out;
    json::Writer w(out);
    write(w, value);
    return out;
}

// Reads one whole text with read(reader); nothing but white space may follow.
template <class Read>
auto read_json(std::string_view text, Read read, bool bytes = false) {
    json::Reader rd(text, bytes);
    auto value = read(rd);
    rd.finish();
    return value;
}

// The reader's message for the text, or "(no error)".
template <class Read>
std::string json_error(std::string_view text, Read read, bool bytes = false) {
    try {
        read_json(text, read, bytes);
    } catch (const json::ParseError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace corvane::testing
