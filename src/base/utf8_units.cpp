/*
 * Converts UTF-8 into fixed-width code units. utf8_layout checks the text and counts its code
 * points. It also finds the widest range, 0xFF, 0xFFFF or 0x10FFFF, that any code point needs. The
 * utf8_to_units overloads then write one unit per code point, so out needs room for code_points
 * units. Each value is cast to Unit, so only a width covering max_bound keeps it whole. Both walks
 * copy ASCII runs found by ascii_run and decode everything else with decode_utf8.
 */
#include "base/utf8_units.h"

#include <cstring>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::text {

namespace {

// The length of the run of ASCII bytes at p, up to end.
inline size_t ascii_run(const char* p, const char* end) {
    const char* start = p;
#if defined(__SSE2__)
    while (end - p >= 16) {
        int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        // movemask gathers the top bit of the 16 bytes, and the lowest set bit marks the first
        // non-ASCII byte.
        if (mask != 0)
            return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return static_cast<size_t>(p - start);
}

template <class Unit>
void to_units(std::string_view s, Unit* out) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        size_t n = ascii_run(p, end);
        if constexpr (sizeof(Unit) == 1) {
            if (n != 0) std::memcpy(out, p, n);
            out += n;
            p += n;
        } else {
            for (const char* stop = p + n; p < stop; ++p) *out++ = static_cast<unsigned char>(*p);
        }
        if (p == end) break;
        // decode_utf8 works on an index into s, so the pointer is turned into one and back.
        size_t i = static_cast<size_t>(p - s.data());
        *out++ = static_cast<Unit>(decode_utf8(s, i));
        p = s.data() + i;
    }
}

}  // namespace

std::optional<Utf8Layout> utf8_layout(std::string_view s) {
    Utf8Layout layout;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        size_t n = ascii_run(p, end);
        layout.code_points += n;
        p += n;
        if (p == end) break;
        size_t at = static_cast<size_t>(p - s.data()), i = at;
        char32_t c = decode_utf8(s, i);
        // U+FFFD itself is valid (EF BF BD); anything else that decodes to it is not.
        if (c == kReplacement && !(i == at + 3 && static_cast<unsigned char>(*p) == 0xEF)) return std::nullopt;
        // é (U+00E9) needs 0xFF, € (U+20AC) 0xFFFF, and any code point past U+FFFF 0x10FFFF.
        char32_t bound = c <= 0xFF ? 0xFF : c <= 0xFFFF ? 0xFFFF : 0x10FFFF;
        if (bound > layout.max_bound) layout.max_bound = bound;
        ++layout.code_points;
        p = s.data() + i;
    }
    return layout;
}

void utf8_to_units(std::string_view s, uint8_t* out) { to_units(s, out); }
void utf8_to_units(std::string_view s, uint16_t* out) { to_units(s, out); }
void utf8_to_units(std::string_view s, uint32_t* out) { to_units(s, out); }

}  // namespace corvane::text
