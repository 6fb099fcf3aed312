// Byte-exact substring, prefix and suffix tests shared by the rule sets and
// keyword lists (each takes a braced list or an array of words), and the
// filling of text patterns.
#pragma once

#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

// The offset of the first occurrence of `needle` in `hay` (npos when none),
// as std::string_view::find. Looks at 16 places at a time for the needle's
// first and last bytes and compares the rest only there, which keeps texts
// full of the first byte (hyphens of list items, a common letter) fast.
inline size_t find_substring(std::string_view hay, std::string_view needle) {
    const size_t k = needle.size(), n = hay.size();
    if (k <= 1 || k > n) return hay.find(needle);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]), last = _mm_set1_epi8(needle[k - 1]);
    for (; i + k - 1 + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + k - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(hay.data() + at + 1, needle.data() + 1, k - 2) == 0) return at;
            mask &= mask - 1;
        }
    }
#endif
    size_t rest = hay.substr(i).find(needle);
    return rest == std::string_view::npos ? rest : i + rest;
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

inline bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
    for (std::string_view p : parts)
        if (contains(s, p)) return true;
    return false;
}
inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    return contains_any(s, std::span(parts.begin(), parts.size()));
}

inline bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}
inline bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return starts_with_any(s, std::span(prefixes.begin(), prefixes.size()));
}

inline bool ends_with_any(std::string_view s, std::span<const std::string_view> suffixes) {
    for (std::string_view p : suffixes)
        if (s.ends_with(p)) return true;
    return false;
}
inline bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    return ends_with_any(s, std::span(suffixes.begin(), suffixes.size()));
}

// The pattern with each "{}" replaced by the next argument, in order; the
// texts of reports and recommendations are written this way.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 64);
    auto arg = args.begin();
    for (;;) {
        size_t at = pattern.find("{}");
        if (at == std::string_view::npos || arg == args.end()) break;
        out.append(pattern.substr(0, at));
        out.append(*arg++);
        pattern.remove_prefix(at + 2);
    }
    out.append(pattern);
    return out;
}

}  // namespace corvane
