#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane {

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits come from to_chars in scientific form
    // ("d.ddde+XX"); the digits are then laid out in our own notation, in a
    // local buffer appended at once.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    char text[48];  // at most 17 digits, 5 leading zeros, sign, point and exponent
    char* t = text;
    if (*p == '-') {
        *t++ = '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exp = 0;
    if (p < end) {  // "e+XX" or "e-XX"; the buffer is not NUL-terminated
        bool neg = p[1] == '-';
        std::from_chars(p + 2, end, exp);
        if (neg) exp = -exp;
    }

    if (exp >= -5 && exp <= 15) {
        if (exp >= 0) {
            int int_digits = exp + 1;
            for (int i = 0; i < int_digits; ++i) *t++ = i < n ? digits[i] : '0';
            *t++ = '.';
            if (n > int_digits)
                for (int i = int_digits; i < n; ++i) *t++ = digits[i];
            else
                *t++ = '0';
        } else {
            *t++ = '0';
            *t++ = '.';
            for (int i = 0; i < -exp - 1; ++i) *t++ = '0';
            for (int i = 0; i < n; ++i) *t++ = digits[i];
        }
        out.append(text, t);
        return;
    }
    *t++ = digits[0];
    if (n > 1) {
        *t++ = '.';
        for (int i = 1; i < n; ++i) *t++ = digits[i];
    }
    *t++ = 'e';
    *t++ = exp < 0 ? '-' : '+';
    auto er = std::to_chars(t, text + sizeof text, exp < 0 ? -exp : exp);
    out.append(text, er.ptr);
}

std::string format_double(double value) {
    std::string s;
    append_double(s, value);
    return s;
}

void append_fixed(std::string& out, double value, int decimals) {
    char buf[400];  // the widest double in fixed form takes 309 digits
    auto res = std::to_chars(buf, buf + sizeof buf, round_to(value, decimals), std::chars_format::fixed, decimals);
    if (res.ec != std::errc{}) {
        append_double(out, value);  // more decimals than the buffer holds
        return;
    }
    out.append(buf, res.ptr);
}

std::string format_fixed(double value, int decimals) {
    std::string s;
    append_fixed(s, value, decimals);
    return s;
}

double round_to(double value, int decimals) {
    static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                    1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    double p = (decimals >= 0 && decimals < 16) ? kPow10[decimals] : std::pow(10.0, decimals);
    double scaled = value * p;
    // A value too large to scale has no fractional digits left to round.
    if (!std::isfinite(scaled)) return value;
    return std::round(scaled) / p;
}

}  // namespace corvane
