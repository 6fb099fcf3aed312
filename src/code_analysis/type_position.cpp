// The type-position test of linking: does a marker of a type annotation,
// return type, generic argument or isinstance check come right before the
// symbol anywhere in the lowercased content?
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "code_analysis/depgraph.h"

namespace corvane::depgraph::detail {

namespace {

constexpr std::string_view kMarkers[] = {": ", "-> ", "<", "isinstance(_, "};

}  // namespace

bool in_type_position_reference(std::string_view lower_content, std::string_view lower_symbol) {
    for (std::string_view marker : kMarkers) {
        std::string needle(marker);
        needle += lower_symbol;
        if (lower_content.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// One pass over the content: "<" is a marker by itself, and the other three
// end in a space, recognised by the bytes before it. The text after a marker
// is kept as far as a symbol could match: at most max_symbol_bytes, and not
// past an ASCII byte that is no identifier character, which no lowercased
// identifier holds. Every marker ends in such a byte, so the kept texts never
// overlap: they add up to at most the content, which keeps sorting them
// cheap whatever the content (long runs of markers before a long name
// included).
TypePositionIndex::TypePositionIndex(std::string_view lower_content, size_t max_symbol_bytes) {
    std::string_view c = lower_content;
    auto ends_with_at = [&](size_t end, std::string_view marker) {
        return end >= marker.size() && c.substr(end - marker.size(), marker.size()) == marker;
    };
    auto marker_end_at = [&](size_t i) {
        if (c[i] == '<') return true;
        if (c[i] != ' ' || i == 0) return false;
        switch (c[i - 1]) {
            case ':': return true;
            case '>': return ends_with_at(i + 1, "-> ");
            case ',': return ends_with_at(i + 1, "isinstance(_, ");
            default: return false;
        }
    };
    auto keep_after = [&](size_t i) {
        size_t end = i + 1;
        while (end < c.size() && end - (i + 1) < max_symbol_bytes) {
            unsigned char b = static_cast<unsigned char>(c[end]);
            if (b < 0x80 && !text::detail::kAsciiIdent[b]) break;
            ++end;
        }
        follows_.push_back(c.substr(i + 1, end - (i + 1)));
    };
    if (!c.empty() && marker_end_at(0)) keep_after(0);
    size_t i = 1;
#if defined(__SSE2__)
    // Sixteen places at a time: a place can end a marker only when it holds
    // "<", or a space after ":", ">" or ",".
    for (; i + 16 <= c.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data() + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data() + i - 1));
        const __m128i after_mark = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(before, _mm_set1_epi8(':')), _mm_cmpeq_epi8(before, _mm_set1_epi8('>'))),
            _mm_cmpeq_epi8(before, _mm_set1_epi8(',')));
        const __m128i maybe = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), after_mark));
        for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(maybe)); bits != 0; bits &= bits - 1) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(bits));
            if (marker_end_at(at)) keep_after(at);
        }
    }
#endif
    for (; i < c.size(); ++i)
        if (marker_end_at(i)) keep_after(i);
    std::sort(follows_.begin(), follows_.end());
    follows_.erase(std::unique(follows_.begin(), follows_.end()), follows_.end());
}

// The texts that start with the symbol form one run of the sorted list, which
// begins at the first text not below the symbol. Each text is cut to the
// longest symbol asked for, which keeps every prefix test exact.
bool TypePositionIndex::contains(std::string_view lower_symbol) const {
    auto it = std::lower_bound(follows_.begin(), follows_.end(), lower_symbol);
    return it != follows_.end() && it->starts_with(lower_symbol);
}

}  // namespace corvane::depgraph::detail
