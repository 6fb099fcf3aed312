// Unicode text helpers on UTF-8. Character classes follow Unicode properties
// (White_Space, Alphabetic, Uppercase, Lowercase, numeric categories) through
// ICU, with ASCII fast paths; case mapping is the full mapping of the root
// locale, never the process's locale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// to_lower into `out` (its content replaced, its capacity reused).
void to_lower_into(std::string_view s, std::string& out);
// Lowercases the ASCII capitals of p[0, n) in place; other bytes stay.
void ascii_lower_in_place(char* p, size_t n);
// Full uppercase mapping of one character (may give several characters).
std::string to_upper_char(char32_t c);

// The full lowercase mapping of a text (exactly to_lower's) together with
// the way back: which bytes of the text each byte of the copy came from.
// A character whose lower case has another byte length (the Kelvin sign
// becomes "k", "İ" becomes "i" and a combining dot) shifts every later
// offset, so positions found in the copy are mapped back before they are
// used on the text.
class LoweredText {
public:
    explicit LoweredText(std::string_view source);
    // The same, mapped in pieces of about `piece` bytes (as to_lower maps
    // long texts; the one-argument form uses pieces far below the library's
    // 2 GiB limit).
    LoweredText(std::string_view source, size_t piece);
    const std::string& lowered() const { return lowered_; }
    // Where in the source the character begins whose lower case holds byte
    // d of the copy; the source's length for d at the copy's end.
    size_t source_start(size_t d) const;
    // Where in the source the character ends whose lower case holds byte
    // d - 1 of the copy (d an end offset); 0 for d = 0.
    size_t source_end(size_t d) const;

private:
    // One character whose lower case has another byte length: its bytes in
    // the source and in the copy. Between two such characters offsets move
    // together (a character and its lower case there have the same length).
    struct Change {
        size_t src, dst, src_len, dst_len;
    };
    std::string lowered_;
    std::vector<Change> changes_;  // in order; dst ascending
};

// Start of the last character of a non-empty text (a stray continuation
// byte counts as a character of its own).
size_t last_char_start(std::string_view s);

// The first `n` characters of s (an ill-formed byte counts as one).
inline std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) decode_utf8(s, i);
    return s.substr(0, i);
}

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

namespace detail {
// By byte value: 1 for ASCII white space; 2 for the lead bytes C2, E1, E2
// and E3, with which every White_Space character outside ASCII (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// is encoded; 0 for every other byte, which never starts white space.
inline constexpr auto kWhiteSpaceStart = [] {
    struct Table {
        unsigned char v[256] = {};
    } t;
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t.v[c] = 1;
    for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t.v[c] = 2;
    return t;
}();
}  // namespace detail

// Byte length of the White_Space character that starts at s[i], or 0 when
// the character there is not white space (ill-formed bytes are not).
inline size_t white_space_length_at(std::string_view s, size_t i) {
    unsigned char kind = detail::kWhiteSpaceStart.v[static_cast<unsigned char>(s[i])];
    if (kind != 2) return kind;
    size_t j = i;
    return is_white_space(decode_utf8(s, j)) ? j - i : 0;
}

namespace detail {
// Bit k set when byte k of the 16 at p may start white space: a byte up to
// 0x20 or any byte outside ASCII (bytes compared as signed).
inline unsigned maybe_white_space_16(const unsigned char* p) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21))));
#else
    unsigned m = 0;
    for (int k = 0; k < 16; ++k) m |= unsigned(p[k] <= 0x20 || p[k] >= 0x80) << k;
    return m;
#endif
}
// Bit k set when byte k of the 16 at p is ASCII white space.
inline unsigned ascii_white_space_16(const unsigned char* p) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    // \t..\r: 9..13, tested as (v - 9) < 5 unsigned via a signed compare.
    __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(9 - 128));
    __m128i control = _mm_cmplt_epi8(shifted, _mm_set1_epi8(5 - 128));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, control)));
#else
    unsigned m = 0;
    for (int k = 0; k < 16; ++k) m |= unsigned(kWhiteSpaceStart.v[p[k]] == 1) << k;
    return m;
#endif
}
}  // namespace detail

// Calls f(piece) for each maximal run of non-White_Space characters. Looks
// at 16 bytes at a time for a byte that may start white space; bytes that
// cannot (continuation bytes among them) never end a piece, so only a few
// lead bytes are decoded.
template <class F>
void for_each_white_space_piece(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        // Skip white space.
        while (i + 16 <= n) {
            unsigned ws = detail::ascii_white_space_16(p + i);
            if (ws != 0xFFFF) {
                i += static_cast<size_t>(__builtin_ctz(~ws));
                break;
            }
            i += 16;
        }
        if (i == n) return;
        if (size_t w = white_space_length_at(s, i)) {
            i += w;
            continue;
        }
        // A piece: up to the next byte that starts white space.
        size_t start = i++;
        for (;;) {
            while (i + 16 <= n) {
                unsigned maybe = detail::maybe_white_space_16(p + i);
                if (maybe != 0) {
                    i += static_cast<size_t>(__builtin_ctz(maybe));
                    break;
                }
                i += 16;
            }
            if (i + 16 > n)
                while (i < n && detail::kWhiteSpaceStart.v[p[i]] == 0) ++i;
            if (i == n || white_space_length_at(s, i) != 0) break;
            ++i;
        }
        f(s.substr(start, i - start));
    }
}

std::vector<std::string_view> split_white_space(std::string_view s);

namespace reference {
// split_white_space by a walk that decodes every character; a test oracle.
std::vector<std::string_view> split_white_space(std::string_view s);
}  // namespace reference

namespace detail {
// Identifier characters among the ASCII bytes.
inline constexpr auto kAsciiIdent = [] {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c)
        t[c] = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return t;
}();
}  // namespace detail

namespace detail {
// Bit k tells whether byte k of the 16 at p is an ASCII identifier
// character; `ascii` tells whether all 16 are ASCII.
inline unsigned ascii_ident_16(const unsigned char* p, bool& ascii) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    ascii = _mm_movemask_epi8(v) == 0;
    // Bytes below 0x80 compare in order as signed bytes.
    auto in_range = [](__m128i x, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    __m128i ident = _mm_or_si128(_mm_or_si128(in_range(v, '0', '9'), in_range(folded, 'a', 'z')),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    return static_cast<unsigned>(_mm_movemask_epi8(ident));
#else
    unsigned m = 0;
    ascii = true;
    for (int k = 0; k < 16; ++k) {
        if (p[k] >= 0x80) ascii = false;
        m |= unsigned(p[k] < 0x80 && kAsciiIdent[p[k]]) << k;
    }
    return m;
#endif
}
}  // namespace detail

// Calls f(run) for each maximal run of identifier characters (is_ident_char),
// of any length, in order; every other character separates runs. ASCII text
// goes 16 bytes at a time through a bit mask; other characters one by one.
template <class F>
void for_each_ident_run(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    constexpr size_t kNone = std::string_view::npos;
    size_t start = kNone;  // of the run in progress
    size_t i = 0;
    while (i < n) {
        if (i + 16 <= n) {
            bool ascii = false;
            const unsigned ident = detail::ascii_ident_16(p + i, ascii);
            if (ascii) {
                unsigned pos = 0;
                while (pos < 16) {
                    const unsigned ahead = 0xFFFFu << pos & 0xFFFFu;
                    if (start == kNone) {
                        unsigned begins = ident & ahead;
                        if (begins == 0) break;
                        pos = static_cast<unsigned>(__builtin_ctz(begins));
                        start = i + pos;
                    } else {
                        unsigned ends = ~ident & ahead;
                        if (ends == 0) break;  // the run goes on past these bytes
                        pos = static_cast<unsigned>(__builtin_ctz(ends));
                        f(s.substr(start, i + pos - start));
                        start = kNone;
                    }
                }
                i += 16;
                continue;
            }
        }
        // One character.
        bool is_ident;
        size_t next = i;
        if (p[i] < 0x80) {
            is_ident = detail::kAsciiIdent[p[i]];
            ++next;
        } else {
            is_ident = is_ident_char(decode_utf8(s, next));
        }
        if (is_ident && start == kNone) {
            start = i;
        } else if (!is_ident && start != kNone) {
            f(s.substr(start, i - start));
            start = kNone;
        }
        i = next;
    }
    if (start != kNone) f(s.substr(start));
}

namespace reference {
// for_each_ident_run character by character: the test oracle.
template <class F>
void for_each_ident_run(std::string_view s, F&& f) {
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t next = i;
        bool is_ident = is_ident_char(decode_utf8(s, next));
        if (is_ident && start == std::string_view::npos) start = i;
        if (!is_ident && start != std::string_view::npos) {
            f(s.substr(start, i - start));
            start = std::string_view::npos;
        }
        i = next;
    }
    if (start != std::string_view::npos) f(s.substr(start));
}
}  // namespace reference

}  // namespace corvane::text
