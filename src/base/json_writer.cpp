#include "base/json_writer.h"

#include <charconv>
#include <cmath>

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

}  // namespace

void append_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const char* q = detail::find_special<false>(p, end);
        out.append(p, q);
        if (q == end) break;
        unsigned char c = static_cast<unsigned char>(*q);
        char e = kEscape.e[c];
        if (e == 'u') {
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(seq, 6);
        } else {
            const char seq[2] = {'\\', e};
            out.append(seq, 2);
        }
        p = q + 1;
    }
    out += '"';
}

void Writer::u64(uint64_t v) {
    before_value();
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
    if (!std::isfinite(v)) ++non_finite_;
    append_double(out_, v);
}

}  // namespace corvane::json
