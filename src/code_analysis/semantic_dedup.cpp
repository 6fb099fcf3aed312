// The similarity measure of the redundancy report, the plain walk, and the
// counts that both walks share.
#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <string>

#include "base/text.h"
#include "code_analysis/depgraph.h"
#include "code_analysis/semantic_dedup.h"

namespace corvane::semantic_dedup {

namespace {

using Triple = std::array<std::string_view, 3>;

std::set<Triple> word_triples(std::string_view text) {
    std::vector<std::string_view> words = text::split_white_space(text);
    std::set<Triple> out;
    // A repeated window counts once; fewer than three words give an empty set.
    for (size_t i = 0; i + 3 <= words.size(); ++i) out.insert(Triple{words[i], words[i + 1], words[i + 2]});
    return out;
}

std::set<std::string> identifiers(std::string_view text) {
    // Duplicate identifiers collapse, so only which names occur matters.
    std::vector<std::string> all = depgraph::extract_identifiers(text);
    return std::set<std::string>(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
}

template <class T>
double set_jaccard(const std::set<T>& a, const std::set<T>& b) {
    size_t common = 0;
    // The union size follows from the set sizes: sizes 3 and 2 with 1 in common give 1 / 4.
    for (const T& x : a) common += b.contains(x);
    return detail::jaccard(common, a.size(), b.size());
}

}  // namespace

double similarity(std::string_view x, std::string_view y) {
    return detail::combine(set_jaccard(word_triples(x), word_triples(y)),
                           set_jaccard(identifiers(x), identifiers(y)));
}

void detail::count_removed(std::span<const ContextFragment> fragments, std::span<const size_t> order,
                           DedupStats& stats) {
    // Repeats in order count as entries, so removed includes the repeats of kept positions.
    stats.removed = order.size() - stats.kept.size();
    std::vector<bool> kept(fragments.size());
    for (size_t p : stats.kept) kept[p] = true;
    uint32_t saved = 0;
    // Only positions never kept add tokens, once per entry: repeats of a kept position save
    // nothing.
    for (size_t p : order)
        if (!kept[p]) saved += fragments[p].token_count;  // wraps modulo 2^32
    stats.tokens_saved = saved;
}

DedupStats reference::semantic_deduplicate_with_stats(std::span<const ContextFragment> fragments,
                                                      std::span<const size_t> order, std::optional<double> threshold) {
    const double t = threshold.value_or(kDefaultThreshold);
    DedupStats stats;
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t p = order[k];
        double best = 0.0;
        // A repeat of a kept position meets its own text, scoring 1 when it has at least three
        // words and an identifier, 0.5 with only one of these.
        for (size_t q : stats.kept) best = std::max(best, similarity(fragments[p].content, fragments[q].content));
        // With t = 0.3, best 0.75 leaves 0.25 and drops the entry; best 0.6 leaves 0.4 and keeps
        // it.
        if (k == 0 || 1.0 - best >= t) stats.kept.push_back(p);
    }
    detail::count_removed(fragments, order, stats);
    return stats;
}

}  // namespace corvane::semantic_dedup
