// Text pieces shared by the line rules of import extraction and linking:
// lines, prefixes, cuts and name lists. All tests are case-sensitive byte
// tests; character lists are ASCII.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/text.h"

namespace corvane::depgraph::detail {

// Calls f(L) for each line of the content, trimmed of white space. Lines are
// cut at line feeds; a final line feed starts no further line.
template <class F>
void for_each_line(std::string_view content, F&& f) {
    size_t start = 0, n = content.size();
    while (start < n) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = n;
        f(text::trim(content.substr(start, end - start)));
        start = end + 1;
    }
}

inline std::vector<std::string_view> trimmed_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    for_each_line(content, [&](std::string_view l) { lines.push_back(l); });
    return lines;
}

// Whether x occurs in a whole content. Every trimmed line is a piece of its
// content, so a text the content lacks is in none of its lines: one search of
// the content rules out a line test for all lines.
inline bool occurs(std::string_view content, std::string_view x) {
    return memmem(content.data(), content.size(), x.data(), x.size()) != nullptr;
}

// The byte triples of a content, hashed into 65,536 bits: a text of three
// bytes or more can occur in the content only when the bits of all its
// triples are set, so most tests end at a few bit tests instead of a pass
// over the content.
class TripleFilter {
public:
    explicit TripleFilter(std::string_view content) : content_(content) {
        const auto* p = reinterpret_cast<const unsigned char*>(content.data());
        if (content.size() < 3) return;
        // The last three bytes, rolled along: the same triple bit() takes.
        uint32_t triple = uint32_t{p[0]} << 8 | p[1];
        for (size_t i = 2; i < content.size(); ++i) {
            triple = (triple << 8 | p[i]) & 0xFFFFFFu;
            set(bit_of(triple));
        }
    }
    // False only when x (three bytes or more) cannot occur in the content.
    bool may_hold(std::string_view x) const {
        const auto* p = reinterpret_cast<const unsigned char*>(x.data());
        for (size_t i = 2; i < x.size(); ++i)
            if (!test(bit(p[i - 2], p[i - 1], p[i]))) return false;
        return true;
    }
    // occurs(content, x).
    bool occurs(std::string_view x) const { return (x.size() < 3 || may_hold(x)) && detail::occurs(content_, x); }

private:
    static uint32_t bit_of(uint32_t triple) { return (triple * 0x9E3779B1u) >> 16; }
    static uint32_t bit(uint32_t a, uint32_t b, uint32_t c) { return bit_of(a << 16 | b << 8 | c); }
    void set(uint32_t b) { bits_[b >> 6] |= uint64_t{1} << (b & 63); }
    bool test(uint32_t b) const { return bits_[b >> 6] >> (b & 63) & 1; }

    std::string_view content_;
    uint64_t bits_[1024] = {};
};

// Removes p from the start as often as it occurs there.
inline std::string_view strip_prefix(std::string_view s, std::string_view p) {
    while (!p.empty() && s.starts_with(p)) s.remove_prefix(p.size());
    return s;
}

// Removes every trailing character that is one of `chars`.
inline std::string_view strip_trailing(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Removes every character of `chars` from both ends.
inline std::string_view strip_ends(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return strip_trailing(s, chars);
}

// The part before the first of `chars`; the whole text when none occurs.
inline std::string_view up_to_first_of(std::string_view s, std::string_view chars) {
    return s.substr(0, std::min(s.find_first_of(chars), s.size()));
}

// The text after the last occurrence of x; the whole text when x is absent.
inline std::string_view last_part_after(std::string_view s, std::string_view x) {
    size_t at = s.rfind(x);
    return at == std::string_view::npos ? s : s.substr(at + x.size());
}

// The part before the first "."; the whole text when it has none.
inline std::string_view stem(std::string_view s) { return up_to_first_of(s, "."); }

// The text after the first occurrence of x, or none.
inline bool after_first(std::string_view s, std::string_view x, std::string_view& rest) {
    size_t at = s.find(x);
    if (at == std::string_view::npos) return false;
    rest = s.substr(at + x.size());
    return true;
}

// Removes every trailing character that is not an identifier character.
inline std::string_view strip_trailing_non_ident(std::string_view s) {
    while (!s.empty()) {
        size_t start = text::last_char_start(s), j = start;
        if (text::is_ident_char(text::decode_utf8(s, j))) break;
        s = s.substr(0, start);
    }
    return s;
}

// Removes every character that is not an identifier character from both ends.
inline std::string_view strip_non_ident_ends(std::string_view s) {
    while (!s.empty()) {
        size_t j = 0;
        if (text::is_ident_char(text::decode_utf8(s, j))) break;
        s.remove_prefix(j);
    }
    return strip_trailing_non_ident(s);
}

// The k-th white-space separated word (0-based), or an empty view.
inline std::string_view word_at(std::string_view s, size_t k) {
    std::string_view found;
    size_t i = 0;
    text::for_each_white_space_piece(s, [&](std::string_view w) {
        if (i++ == k) found = w;
    });
    return found;
}

inline size_t word_count(std::string_view s) {
    size_t n = 0;
    text::for_each_white_space_piece(s, [&](std::string_view) { ++n; });
    return n;
}

// The last word of a text, or an empty view.
inline std::string_view last_word(std::string_view s) {
    std::string_view last;
    text::for_each_white_space_piece(s, [&](std::string_view w) { last = w; });
    return last;
}

// Calls f(piece) for each piece of s between the separator characters.
template <class F>
void for_each_piece(std::string_view s, char separator, F&& f) {
    size_t start = 0;
    for (;;) {
        size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            f(s.substr(start));
            return;
        }
        f(s.substr(start, at - start));
        start = at + 1;
    }
}

// The names of a list: pieces between commas, trimmed, each cut before its
// first " as " and trimmed again. Empty names are passed on too.
template <class F>
void for_each_listed_name(std::string_view list, F&& f) {
    for_each_piece(list, ',', [&](std::string_view piece) {
        piece = text::trim(piece);
        size_t as = piece.find(" as ");
        if (as != std::string_view::npos) piece = text::trim(piece.substr(0, as));
        f(piece);
    });
}

}  // namespace corvane::depgraph::detail
