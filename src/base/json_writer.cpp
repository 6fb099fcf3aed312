#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_scan.h"
#include "base/number_format.h"

namespace corvane::json {

namespace {

// 0: copy as is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
    struct Table { char e[256]; } t{};
    for (int c = 0; c < 0x20; ++c) t.e[c] = 'u';
    const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                             {'\r', 'r'}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& p : pairs) t.e[static_cast<unsigned char>(p[0])] = p[1];
    return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Bytes the escapes of s add to its length: one for a two-byte escape, five
// for \u00xx.
size_t escape_growth(const char* p, const char* end) {
    size_t extra = 0;
    for (;;) {
        p = detail::find_special<false>(p, end);
        if (p == end) return extra;
        extra += kEscape.e[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
        ++p;
    }
}

// Writes the escaped body of s at `to`; returns the end.
char* write_escaped(char* to, const char* p, const char* end) {
    for (;;) {
        const char* q = detail::find_special<false>(p, end);
        if (q != p) std::memcpy(to, p, static_cast<size_t>(q - p));
        to += q - p;
        if (q == end) return to;
        unsigned char c = static_cast<unsigned char>(*q);
        char e = kEscape.e[c];
        *to++ = '\\';
        if (e == 'u') {
            const char seq[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            std::memcpy(to, seq, 5);
            to += 5;
        } else {
            *to++ = e;
        }
        p = q + 1;
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    // The escaped length is counted first, so that the text is written in
    // place in one step instead of piece by piece.
    size_t at = out.size();
    out.resize(at + s.size() + escape_growth(p, end) + 2);
    char* to = out.data() + at;
    *to++ = '"';
    to = write_escaped(to, p, end);
    *to = '"';
}

void append_string_reference(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        char e = kEscape.e[c];
        if (e == 0) {
            out += ch;
        } else if (e == 'u') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += '\\';
            out += e;
        }
    }
    out += '"';
}

void Writer::u64(uint64_t v) {
    before_value();
    append_u64(v);
}

void Writer::append_u64(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    before_value();
    append_f64(v);
}

void Writer::append_f64(double v) {
    if (!std::isfinite(v)) ++non_finite_;
    append_double(out_, v);
}

}  // namespace corvane::json
