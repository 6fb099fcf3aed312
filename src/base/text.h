// Unicode text helpers on UTF-8. Character classes follow Unicode properties
// (White_Space, Alphabetic, Uppercase, Lowercase, numeric categories) through
// ICU, with ASCII fast paths; case mapping is the full mapping of the root
// locale, never the process's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at s[i] and advances i. An ill-formed sequence
// yields U+FFFD and advances by one byte, so any byte string can be walked.
inline char32_t decode_utf8(std::string_view s, size_t& i) {
    unsigned char c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    size_t n = s.size();
    auto cont = [&](size_t k) {
        return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) {
        char32_t c = ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        i += 2;
        return c;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t c = ((c0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            i += 3;
            return c;
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t c = ((c0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                     ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                     (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            i += 4;
            return c;
        }
    }
    ++i;
    return kReplacement;
}

void append_utf8(std::string& out, char32_t c);

// Length in bytes of the longest valid UTF-8 prefix of s (s.size() when valid).
size_t valid_utf8_prefix(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

bool is_ascii(std::string_view s);

namespace detail {
bool is_white_space_nonascii(char32_t c);
bool is_alphabetic_nonascii(char32_t c);
bool is_numeric_nonascii(char32_t c);
bool is_uppercase_nonascii(char32_t c);
bool is_lowercase_nonascii(char32_t c);
// The full case mapping of s, in pieces of about `piece` bytes when longer.
std::string change_case(std::string_view s, bool upper, size_t piece);
}  // namespace detail

// Unicode White_Space (ASCII: \t \n \v \f \r and space; not U+001C..U+001F).
inline bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return detail::is_white_space_nonascii(c);
}
inline bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return detail::is_alphabetic_nonascii(c);
}
// Numeric general categories Nd, Nl, No.
inline bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return detail::is_numeric_nonascii(c);
}
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// "_", or an alphanumeric character.
inline bool is_ident_char(char32_t c) { return c == '_' || is_alphanumeric(c); }
// Unicode Uppercase / Lowercase properties.
inline bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return detail::is_uppercase_nonascii(c);
}
inline bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return detail::is_lowercase_nonascii(c);
}

// Full lowercase / uppercase mapping of a whole text (context rules such as
// the Greek final sigma apply).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Full uppercase mapping of one character (may give several characters).
std::string to_upper_char(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Calls f(piece) for each maximal run of non-White_Space characters.
template <class F>
void for_each_white_space_piece(std::string_view s, F&& f) {
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t start = i;
        size_t next = i;
        char32_t c = decode_utf8(s, next);
        if (is_white_space(c)) {
            i = next;
            continue;
        }
        i = next;
        while (i < n) {
            size_t j = i;
            c = decode_utf8(s, j);
            if (is_white_space(c)) break;
            i = j;
        }
        f(s.substr(start, i - start));
    }
}

std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace corvane::text
