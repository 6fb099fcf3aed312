// JSON documents of any shape, read through the streaming reader into a
// small tree and written back indented. Only the skill metrics file needs
// this: its members are kept whatever they are.
#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/number_format.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

using Kind = JsonValue::Kind;

// Marks the bytes that may appear in a number's text. It is used only to find where the number
// ends so its kind can be chosen; the reader parses the value itself.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// An integer keeps its kind (unsigned, or signed when negative, "-0"
// included); one too
// wide for 64 bits, and every number with a fraction or exponent, is a float.
JsonValue read_number(json::Reader& rd) {
    // Looks ahead at the unread input without consuming it; the read_i64, read_u64 or read_f64
    // call below does the consuming.
    std::string_view rest = rd.input().substr(rd.position());
    size_t n = 0;
    while (n < rest.size() && is_number_char(rest[n])) ++n;
    std::string_view text = rest.substr(0, n);
    JsonValue v;
    bool integer = text.find_first_of(".eE") == std::string_view::npos;
    bool negative = text.starts_with('-');
    uint64_t magnitude = 0;
    bool fits = integer;
    // A byte that is not a digit, such as a "+", stops the loop with fits false, so that text goes
    // to read_f64.
    for (size_t i = negative ? 1 : 0; fits && i < text.size(); ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // This test is equivalent to magnitude * 10 + d <= UINT64_MAX. "18446744073709551615"
        // passes every step; "18446744073709551616" fails on its last digit and becomes a Float.
        if (text[i] < '0' || text[i] > '9' || magnitude > (UINT64_MAX - d) / 10)
            fits = false;
        else
            magnitude = magnitude * 10 + d;
    }
    // A negative magnitude of up to 2^63 fits, since the lowest int64 is -2^63.
    // "-9223372036854775808" stays Signed; "-9223372036854775809" becomes a Float.
    if (fits && negative && magnitude > (uint64_t{1} << 63)) fits = false;
    if (fits && negative) {
        v.kind = Kind::Signed;
        v.i = rd.read_i64();
    } else if (fits) {
        v.kind = Kind::Unsigned;
        v.u = rd.read_u64();
    } else {
        v.kind = Kind::Float;
        v.f = rd.read_f64();
    }
    return v;
}

// The first byte picks the branch, and containers recurse. Object members go through set, so keys
// end up sorted and a repeated key keeps the last value read.
JsonValue read_value(json::Reader& rd) {
    JsonValue v;
    int c = rd.peek();
    if (c == '{') {
        v.kind = Kind::Object;
        rd.begin_object("a value");
        bool first = true;
        std::string_view key;
        while (rd.next_key(first, key)) {
            // The key is copied before expect_colon and the nested read_value move the reader on.
            std::string k(key);
            rd.expect_colon();
            v.set(k, read_value(rd));
        }
    } else if (c == '[') {
        v.kind = Kind::Array;
        rd.begin_array("a value");
        bool first = true;
        while (rd.next_element(first)) v.items.push_back(read_value(rd));
    } else if (c == '"') {
        v.kind = Kind::String;
        v.string = rd.read_string();
    } else if (c == 't' || c == 'f') {
        v.kind = Kind::Bool;
        v.boolean = rd.read_bool();
    } else if (c == 'n') {
        // v keeps the kind it was built with, which write_pretty's Null case prints as null.
        rd.read_null();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        v = read_number(rd);
    } else {
        rd.skip_value();  // fails with the reader's message
    }
    return v;
}

// Two spaces per level.
void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Each nested element goes on its own line at level + 1, and the closing bracket returns to level.
// Empty containers print as [] or {}. Object keys come out in sorted order. For example, {"a":[1]}
// prints as {, then   "a": [, then     1, then   ], then }.
void write_pretty(std::string& out, const JsonValue& v, int level) {
    switch (v.kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += v.boolean ? "true" : "false"; break;
        case Kind::Unsigned: out += std::to_string(v.u); break;
        case Kind::Signed: out += std::to_string(v.i); break;
        case Kind::Float: append_double(out, v.f); break;
        case Kind::String: json::append_string(out, v.string); break;
        case Kind::Array:
            if (v.items.empty()) {
                out += "[]";
                break;
            }
            out += "[\n";
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ",\n";
                indent(out, level + 1);
                write_pretty(out, v.items[i], level + 1);
            }
            out += '\n';
            indent(out, level);
            out += ']';
            break;
        case Kind::Object:
            if (v.keys.empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            for (size_t i = 0; i < v.keys.size(); ++i) {
                if (i > 0) out += ",\n";
                indent(out, level + 1);
                json::append_string(out, v.keys[i]);
                out += ": ";
                write_pretty(out, v.values[i], level + 1);
            }
            out += '\n';
            indent(out, level);
            out += '}';
            break;
    }
}

}  // namespace

// Bool, String, Null, Array and Object all give 0.0. An unsigned or signed value beyond 2^53 may
// be rounded to the nearest double.
double JsonValue::as_double() const {
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Signed: return static_cast<double>(i);
        case Kind::Float: return f;
        default: return 0.0;
    }
}

// The binary search needs keys sorted, with values[i] belonging to keys[i]; set keeps both rules.
const JsonValue* JsonValue::member(std::string_view key) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? &values[static_cast<size_t>(it - keys.begin())] : nullptr;
}

// Inserting at the lower_bound position in both vectors keeps keys sorted and the two vectors
// aligned. With keys {"a","c"}, set("b", x) gets at = 1 and gives keys {"a","b","c"}. An existing
// key has its value replaced in place.
void JsonValue::set(std::string_view key, JsonValue value) {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    size_t at = static_cast<size_t>(it - keys.begin());
    if (it != keys.end() && *it == key) {
        values[at] = std::move(value);
    } else {
        keys.insert(it, std::string(key));
        values.insert(values.begin() + static_cast<ptrdiff_t>(at), std::move(value));
    }
}

// Any json::ParseError thrown while reading the value or in finish turns into nullopt; other
// exceptions pass through.
std::optional<JsonValue> parse_json_value(std::string_view text) {
    try {
        json::Reader rd(text, true);
        JsonValue v = read_value(rd);
        rd.finish();
        return v;
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

// Starts at level 0 and adds no trailing newline.
std::string pretty_json(const JsonValue& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

}  // namespace corvane::cogops
