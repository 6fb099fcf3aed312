// Finds the next byte a JSON string cannot hold as is: a quote, a backslash,
// a control character, and (when checking UTF-8) any non-ASCII byte. Sixteen
// bytes at a time with SSE2, which every x86-64 processor has.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json::detail {

template <bool StopAtNonAscii>
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        // Unsigned v <= 0x1F exactly when max(v, 0x1F) == 0x1F.
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        int mask = _mm_movemask_epi8(hits);
        if constexpr (StopAtNonAscii) mask |= _mm_movemask_epi8(v);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        if (StopAtNonAscii && c >= 0x80) return p;
    }
    return end;
}

}  // namespace corvane::json::detail
