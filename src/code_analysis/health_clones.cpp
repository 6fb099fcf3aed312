// Clone pairs of the health report: fragments whose fingerprints lie within
// 16 bits of each other.
//
// Every pair is compared, as the report asks, but the pass over a row is a
// stream of exclusive-ors and bit counts over one array of fingerprints (the
// processor's bit-count instruction where it has one), and the
// equal-source test is made only for the few pairs within reach. The list is
// ordered by distance with one bucket per distance (similarity falls as the
// distance grows), which keeps pair order among equals; it is bounded, while
// the counts per distance cover every pair.
#include <algorithm>
#include <array>

#include "base/number_format.h"
#include "base/strings.h"
#include "code_analysis/health.h"
#include "code_analysis/line_rules.h"
#include "signals/dedup.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_HEALTH_X86 1
#endif

namespace corvane::health {

namespace {

using Fragments = std::span<const ContextFragment* const>;

constexpr uint32_t kMaxDistance = 16;
constexpr uint32_t kMinTokens = 4;

// Whether the fragment takes part in clone detection at all.
bool eligible(const ContextFragment& f) { return f.has_simhash && f.token_count >= kMinTokens; }

ClonePair make_pair(const ContextFragment& a, const ContextFragment& b, uint32_t d) {
    using depgraph::detail::last_part_after;
    static constexpr std::string_view kTexts[] = {
        "Extract identical logic from '{}' and '{}' into a shared utility function.",
        "Possible duplicate logic across '{}' and '{}'. Consider a generic abstraction.",
        "Structural similarity between '{}' and '{}'. Review for unintended duplication.",
    };
    CloneType type = d <= 2 ? CloneType::NearIdentical : d <= 8 ? CloneType::Renamed : CloneType::Structural;
    return ClonePair{a.fragment_id,
                     a.source,
                     b.fragment_id,
                     b.source,
                     round_to(1.0 - d / 64.0, 4),
                     type,
                     fill(kTexts[static_cast<size_t>(type)],
                          {last_part_after(a.source, "/"), last_part_after(b.source, "/")})};
}

// ---- the row pass: j in [from, to) with popcount(x ^ fp[j]) <= 16 --------

// Writes the hits' indices to out and returns their number.
[[gnu::always_inline]] inline size_t near_row_plain(uint64_t x, const uint64_t* fp, size_t from, size_t to,
                                                    uint32_t* out) {
    size_t k = 0;
    for (size_t j = from; j < to; ++j) {
        out[k] = static_cast<uint32_t>(j);
        k += dedup::hamming_distance(x, fp[j]) <= kMaxDistance;
    }
    return k;
}

size_t near_row_generic(uint64_t x, const uint64_t* fp, size_t from, size_t to, uint32_t* out) {
    return near_row_plain(x, fp, from, to, out);
}

#ifdef CORVANE_HEALTH_X86
[[gnu::target("popcnt")]] size_t near_row_popcnt(uint64_t x, const uint64_t* fp, size_t from, size_t to,
                                                 uint32_t* out) {
    return near_row_plain(x, fp, from, to, out);
}
#endif

using RowPass = size_t (*)(uint64_t, const uint64_t*, size_t, size_t, uint32_t*);

RowPass row_pass_of(detail::ClonePass pass) {
    switch (pass) {
        case detail::ClonePass::Generic: return &near_row_generic;
        case detail::ClonePass::Popcnt:
#ifdef CORVANE_HEALTH_X86
            return &near_row_popcnt;
#else
            return nullptr;
#endif
        case detail::ClonePass::Auto: break;
    }
    static const RowPass best = detail::clone_pass_supported(detail::ClonePass::Popcnt)
                                    ? row_pass_of(detail::ClonePass::Popcnt)
                                    : &near_row_generic;
    return best;
}

}  // namespace

std::string_view clone_type_name(CloneType t) {
    switch (t) {
        case CloneType::NearIdentical: return "NearIdentical";
        case CloneType::Renamed: return "Renamed";
        case CloneType::Structural: return "Structural";
    }
    return "";
}

bool detail::clone_pass_supported(ClonePass pass) {
    switch (pass) {
        case ClonePass::Auto:
        case ClonePass::Generic: return true;
        case ClonePass::Popcnt:
#ifdef CORVANE_HEALTH_X86
            return __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
    }
    return false;
}

std::vector<ClonePair> detail::clone_pairs(Fragments fragments, size_t limit, CloneCounts* counts, ClonePass pass) {
    const RowPass row_pass = clone_pass_supported(pass) ? row_pass_of(pass) : row_pass_of(ClonePass::Generic);
    std::vector<const ContextFragment*> taking;
    std::vector<uint64_t> fp;
    for (const ContextFragment* f : fragments) {
        if (!eligible(*f)) continue;
        taking.push_back(f);
        fp.push_back(f->simhash);
    }
    // Pairs (a, b) by distance, each bucket in pair order. Once more than
    // `limit` are held, the last pair of the highest bucket goes, and from
    // then on that distance and those above are only counted: every later
    // pair there would rank below the one dropped.
    struct Found {
        uint32_t a, b;
    };
    std::array<std::vector<Found>, kMaxDistance + 1> by_distance;
    std::array<uint64_t, kMaxDistance + 1> found{};
    uint32_t cut = kMaxDistance + 1;  // pairs at this distance or above are not kept
    size_t held = 0;
    std::vector<uint32_t> hits(taking.size());
    const size_t m = taking.size();
    for (size_t a = 0; a + 1 < m; ++a) {
        size_t k = row_pass(fp[a], fp.data(), a + 1, m, hits.data());
        for (size_t h = 0; h < k; ++h) {
            uint32_t b = hits[h];
            if (taking[a]->source == taking[b]->source) continue;
            const uint32_t d = dedup::hamming_distance(fp[a], fp[b]);
            ++found[d];
            if (d >= cut) continue;
            by_distance[d].push_back(Found{static_cast<uint32_t>(a), b});
            if (++held <= limit) continue;
            uint32_t top = kMaxDistance;
            while (by_distance[top].empty()) --top;
            by_distance[top].pop_back();
            --held;
            cut = top;
        }
    }
    if (counts != nullptr) {
        *counts = CloneCounts{};
        for (uint32_t d = 0; d <= kMaxDistance; ++d) {
            counts->pairs += found[d];
            if (d <= 2) counts->near_identical += found[d];
        }
    }
    std::vector<ClonePair> out;
    out.reserve(held);
    for (uint32_t d = 0; d <= kMaxDistance; ++d)
        for (const Found& p : by_distance[d]) out.push_back(make_pair(*taking[p.a], *taking[p.b], d));
    return out;
}

std::vector<ClonePair> reference::clone_pairs(Fragments fragments) {
    std::vector<ClonePair> out;
    for (size_t i = 0; i < fragments.size(); ++i) {
        for (size_t j = i + 1; j < fragments.size(); ++j) {
            const ContextFragment& a = *fragments[i];
            const ContextFragment& b = *fragments[j];
            if (a.source == b.source || !eligible(a) || !eligible(b)) continue;
            uint32_t d = dedup::hamming_distance(a.simhash, b.simhash);
            if (d <= kMaxDistance) out.push_back(make_pair(a, b, d));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ClonePair& x, const ClonePair& y) { return x.similarity > y.similarity; });
    return out;
}

}  // namespace corvane::health
