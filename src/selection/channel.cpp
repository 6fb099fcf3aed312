#include "selection/channel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "base/string_map.h"
#include "selection/knapsack_sort.h"
#include "signals/guardrails.h"

namespace corvane::channel {

namespace {

using knapsack::ranks_before;

// The set of byte triples seen, one bit per triple. The trigram hash is
// one-to-one on triples (b1 and b0 stand alone in bits 24-31 and 40-47, and
// b2 follows from the low bits), so a triple is in this set exactly when its
// hash is among the selection's hashes: 2 MiB of bits in place of a hash set
// of up to one entry per selected byte.
class TripleSet {
public:
    TripleSet() : bits_(size_t{1} << 18, 0) {}
    static uint32_t key(const unsigned char* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
    void insert_all(std::string_view s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        for (size_t i = 0; i + 2 < s.size(); ++i) {
            uint32_t k = key(p + i);
            bits_[k >> 6] |= uint64_t{1} << (k & 63);
        }
    }
    // Of the content's triples, counted with repetition, how many are in the set.
    size_t count_in(std::string_view s) const {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        size_t hits = 0;
        for (size_t i = 0; i + 2 < s.size(); ++i) {
            uint32_t k = key(p + i);
            hits += (bits_[k >> 6] >> (k & 63)) & 1;
        }
        return hits;
    }

private:
    std::vector<uint64_t> bits_;
};

double criticality_factor(std::string_view source) {
    switch (guardrails::file_criticality(source)) {
        case Criticality::Normal: return 1.0;
        case Criticality::Important: return 1.5;
        case Criticality::Critical: return 2.0;
        case Criticality::Safety: return 3.0;
    }
    return 1.0;
}

bool is_path_separator(char c) { return c == '/' || c == '\\' || c == '.' || c == '_' || c == '-' || c == ':'; }

// |A n B| / |A u B| of two sorted sets of token numbers; 1.0 when both are
// empty.
double jaccard(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.empty() && b.empty()) return 1.0;
    size_t common = 0, i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            ++common;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// Which later sets may reach Jaccard similarity t with set i. With
// 0 < t <= 1 two sets that reach t share a token among the first
// |A| - ceil(t |A|) + 1 of each, tokens ranked rarest first (prefix
// filtering); one more token per prefix covers rounding in t |A|. Empty
// sets (similarity 1 to each other) share a token of their own. Any other
// t admits every pair.
class PathPartners {
public:
    PathPartners(const std::vector<std::vector<uint32_t>>& sets, double t) : mark_(sets.size(), 0) {
        all_ = !(t > 0.0 && t <= 1.0);
        if (all_) return;
        uint32_t empty_token = 0;
        for (const auto& set : sets)
            for (uint32_t x : set) empty_token = std::max(empty_token, x + 1);
        std::vector<uint32_t> frequency(empty_token + 1, 0);
        for (const auto& set : sets)
            for (uint32_t x : set) ++frequency[x];
        holders_.resize(empty_token + 1);
        prefixes_.resize(sets.size());
        for (size_t i = 0; i < sets.size(); ++i) {
            std::vector<uint32_t> ranked = sets[i];
            if (ranked.empty()) ranked.push_back(empty_token);
            std::sort(ranked.begin(), ranked.end(), [&](uint32_t a, uint32_t b) {
                return frequency[a] != frequency[b] ? frequency[a] < frequency[b] : a < b;
            });
            size_t overlap = static_cast<size_t>(std::max(std::ceil(t * static_cast<double>(sets[i].size())) - 1.0, 0.0));
            ranked.resize(std::min(ranked.size(), ranked.size() - std::min(overlap, ranked.size()) + 1));
            for (uint32_t x : ranked) holders_[x].push_back(static_cast<uint32_t>(i));  // ascending
            prefixes_[i] = std::move(ranked);
        }
    }
    // Marks the later partners of set i; `may_pair(j)` then answers for j > i.
    void mark(size_t i) {
        if (all_) return;
        const uint32_t stamp = static_cast<uint32_t>(i + 1);
        for (uint32_t x : prefixes_[i]) {
            const std::vector<uint32_t>& h = holders_[x];
            for (auto it = std::upper_bound(h.begin(), h.end(), static_cast<uint32_t>(i)); it != h.end(); ++it)
                mark_[*it] = stamp;
        }
        stamp_ = stamp;
    }
    bool may_pair(size_t j) const { return all_ || mark_[j] == stamp_; }

private:
    bool all_ = true;
    uint32_t stamp_ = 0;
    std::vector<uint32_t> mark_;
    std::vector<std::vector<uint32_t>> holders_;   // token -> sets with it in their prefix
    std::vector<std::vector<uint32_t>> prefixes_;
};

}  // namespace

std::vector<uint64_t> channel_trailing_pass(std::span<const ContextFragment> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            const DepGraph& graph) {
    if (fragments.empty() || remaining == 0) return {};
    StringSet defining;
    for (const auto& entry : graph.symbol_table()) defining.insert(entry.value);
    std::vector<uint8_t> defines(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) defines[i] = defining.contains(fragments[i].fragment_id);
    return channel_trailing_pass(fragments, selection, remaining, defines);
}

std::vector<uint64_t> channel_trailing_pass(std::span<const ContextFragment> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            std::span<const uint8_t> defines_symbol) {
    std::vector<TrailingItem> items(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i)
        items[i] = {fragments[i].fragment_id, fragments[i].content, fragments[i].token_count,
                    fragments[i].entropy_score};
    return channel_trailing_pass(std::span<const TrailingItem>(items), selection, remaining, defines_symbol);
}

std::vector<uint64_t> channel_trailing_pass(std::span<const TrailingItem> fragments,
                                            std::span<const uint64_t> selection, uint32_t remaining,
                                            std::span<const uint8_t> defines_symbol) {
    std::vector<uint64_t> added;
    if (fragments.empty() || remaining == 0) return added;

    std::vector<uint8_t> selected(fragments.size(), 0);
    std::unordered_set<std::string_view, StringHash, std::equal_to<>> selected_ids;
    for (uint64_t p : selection) {
        selected[p] = 1;
        selected_ids.insert(fragments[p].fragment_id);
    }
    // An unselected fragment defines a symbol the selection does not define
    // exactly when it defines one and no selected fragment has its id (a
    // symbol has one defining fragment).
    auto defining = [&](size_t i) { return defines_symbol[i] != 0; };

    // Candidates: unselected, 1 to `remaining` tokens.
    struct Entry {
        double score;  // exact once `exact`, else an upper bound
        uint64_t position;
        bool exact;
    };
    std::vector<Entry> heap;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const TrailingItem& f = fragments[i];
        if (selected[i] || f.token_count < 1 || f.token_count > remaining) continue;
        double bonus = defining(i) && !selected_ids.contains(f.fragment_id) ? 1.5 : 1.0;
        // Novelty lies in [0, 1]: the score at novelty 1 bounds the score
        // from above, 0 bounds it for a negative entropy score, and a content
        // of 2 bytes or fewer has novelty 1, so its bound is its score.
        const double e = f.entropy_score;
        bool exact = f.content.size() <= 2;
        double bound = exact || e >= 0 ? bonus * 1.0 * e / static_cast<double>(f.token_count) : e < 0 ? 0.0 : e;
        heap.push_back({bound, i, exact});
    }
    if (heap.empty()) return added;

    // The walk takes candidates by score, highest first, ties in list order.
    // Scores come out of a max-heap of bounds; a candidate's novelty is read
    // only when its bound is on top, and never for one that no longer fits
    // (the remaining budget only falls, so it would be passed over anyway).
    auto heap_less = [](const Entry& a, const Entry& b) {
        if (ranks_before(b.score, a.score)) return true;
        if (ranks_before(a.score, b.score)) return false;
        return b.position < a.position;
    };
    std::make_heap(heap.begin(), heap.end(), heap_less);
    std::optional<TripleSet> seen;
    uint32_t left = remaining;
    while (!heap.empty() && left > 0) {
        std::pop_heap(heap.begin(), heap.end(), heap_less);
        Entry e = heap.back();
        heap.pop_back();
        const TrailingItem& f = fragments[e.position];
        if (f.token_count > left) continue;
        if (!e.exact) {
            if (!seen) {
                seen.emplace();
                for (uint64_t p : selection) seen->insert_all(fragments[p].content);
            }
            double bonus = defining(e.position) && !selected_ids.contains(f.fragment_id) ? 1.5 : 1.0;
            double total = static_cast<double>(f.content.size() - 2);
            double novelty = 1.0 - static_cast<double>(seen->count_in(f.content)) / total;
            e.score = bonus * novelty * f.entropy_score / static_cast<double>(f.token_count);
            e.exact = true;
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end(), heap_less);
            continue;
        }
        added.push_back(e.position);
        left -= f.token_count;
    }
    return added;
}

double novelty_reference(std::string_view content, std::span<const std::string_view> selected_contents) {
    auto hashes = [](std::string_view s, auto&& f) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        for (size_t i = 0; i + 2 < s.size(); ++i) f(trigram_hash(p[i], p[i + 1], p[i + 2]));
    };
    std::unordered_set<uint64_t> seen;
    for (std::string_view s : selected_contents) hashes(s, [&](uint64_t h) { seen.insert(h); });
    if (content.size() <= 2) return 1.0;
    size_t hits = 0, total = 0;
    hashes(content, [&](uint64_t h) {
        ++total;
        hits += seen.count(h);
    });
    return 1.0 - static_cast<double>(hits) / static_cast<double>(total);
}

namespace {

// The tokens of path_tokens as views into `lower`, which receives the
// lowercased source.
void path_token_views(std::string_view source, std::string& lower, std::vector<std::string_view>& out) {
    lower.assign(source);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.clear();
    size_t i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && is_path_separator(lower[i])) ++i;
        size_t start = i;
        while (i < lower.size() && !is_path_separator(lower[i])) ++i;
        if (i > start) out.push_back(std::string_view(lower).substr(start, i - start));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

std::vector<std::string> path_tokens(std::string_view source) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < source.size()) {
        while (i < source.size() && is_path_separator(source[i])) ++i;
        size_t start = i;
        while (i < source.size() && !is_path_separator(source[i])) ++i;
        if (i > start) {
            std::string piece(source.substr(start, i - start));
            for (char& c : piece)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(std::move(piece));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

GuardResult contradiction_guard(std::span<const ContextFragment> fragments, std::span<const uint64_t> selection,
                                std::span<const double> scores, double margin, double path_threshold) {
    GuardResult r;
    const size_t n = selection.size();
    if (n <= 1) {
        r.kept.assign(selection.begin(), selection.end());
        return r;
    }
    // Path tokens as numbers, each set sorted, so that a pair costs a merge
    // of integers; equal texts get equal numbers, given as first met (each
    // path's tokens in byte order, as path_tokens lists them). A path met
    // before takes the set made for it.
    StringMap<uint32_t> numbers;
    std::vector<std::vector<uint32_t>> tokens(n);
    std::unordered_map<std::string_view, size_t> first_with;  // path -> first selection entry with it
    std::string lower;
    std::vector<std::string_view> pieces;
    for (size_t k = 0; k < n; ++k) {
        std::string_view source = fragments[selection[k]].source;
        if (auto [at, fresh] = first_with.try_emplace(source, k); !fresh) {
            tokens[k] = tokens[at->second];
            continue;
        }
        path_token_views(source, lower, pieces);
        for (std::string_view t : pieces) {
            auto it = numbers.find(t);
            if (it == numbers.end()) it = numbers.emplace(std::string(t), static_cast<uint32_t>(numbers.size())).first;
            tokens[k].push_back(it->second);
        }
        std::sort(tokens[k].begin(), tokens[k].end());
    }
    auto score = [&](size_t k) { return k < scores.size() ? scores[k] : 0.0; };
    PathPartners partners(tokens, path_threshold);
    std::vector<uint8_t> removed(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (removed[i]) continue;
        // Only partners can reach the path threshold: every other pair is no
        // contradiction and is passed over as the scan would.
        partners.mark(i);
        for (size_t j = i + 1; j < n; ++j) {
            if (removed[j] || !partners.may_pair(j)) continue;
            size_t a = tokens[i].size(), b = tokens[j].size();
            if (a != b && static_cast<double>(std::min(a, b)) / static_cast<double>(std::max(a, b)) < path_threshold)
                continue;  // the similarity is at most min / max of the sizes
            double path_sim = jaccard(tokens[i], tokens[j]);
            if (path_sim < path_threshold) continue;
            int distance = std::popcount(fragments[selection[i]].simhash ^ fragments[selection[j]].simhash);
            double content_sim = 1.0 - static_cast<double>(distance) / 64.0;
            if (!(path_sim - content_sim > margin)) continue;
            ++r.contradictions;
            if (score(i) >= score(j)) {
                removed[j] = 1;
            } else {
                removed[i] = 1;
                break;
            }
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (removed[k])
            ++r.removed;
        else
            r.kept.push_back(selection[k]);
    }
    return r;
}

GuardResult contradiction_guard_reference(std::span<const ContextFragment> fragments,
                                          std::span<const uint64_t> selection, std::span<const double> scores,
                                          double margin, double path_threshold) {
    GuardResult r;
    const size_t n = selection.size();
    std::vector<std::vector<std::string>> tokens;
    for (uint64_t p : selection) tokens.push_back(path_tokens(fragments[p].source));
    auto score = [&](size_t k) { return k < scores.size() ? scores[k] : 0.0; };
    std::vector<uint8_t> removed(n, 0);
    for (size_t i = 0; i < n && n > 1; ++i) {
        if (removed[i]) continue;
        for (size_t j = i + 1; j < n; ++j) {
            if (removed[j]) continue;
            const auto& a = tokens[i];
            const auto& b = tokens[j];
            double path_sim = 1.0;
            if (!a.empty() || !b.empty()) {
                size_t common = 0;
                for (const std::string& x : a) common += std::binary_search(b.begin(), b.end(), x);
                path_sim = static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
            }
            if (path_sim < path_threshold) continue;
            int distance = std::popcount(fragments[selection[i]].simhash ^ fragments[selection[j]].simhash);
            if (!(path_sim - (1.0 - static_cast<double>(distance) / 64.0) > margin)) continue;
            ++r.contradictions;
            if (score(i) >= score(j)) {
                removed[j] = 1;
            } else {
                removed[i] = 1;
                break;
            }
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (removed[k])
            ++r.removed;
        else
            r.kept.push_back(selection[k]);
    }
    return r;
}

DependencyLevels dependency_levels(std::span<const ContextFragment> fragments, std::span<const uint64_t> order,
                                   const DepGraph& graph) {
    const size_t n = order.size();
    DependencyLevels out;
    out.level.assign(n, 0);
    StringMap<uint32_t> index_of;
    for (size_t i = 0; i < n; ++i) index_of[fragments[order[i]].fragment_id] = static_cast<uint32_t>(i);

    std::vector<std::vector<uint32_t>> edges(n);
    std::vector<uint32_t> prerequisites(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = fragments[order[i]].fragment_id;
        if (graph.reverse_dep_count(id) == 0) continue;
        for (const std::string& dependent : graph.reverse_deps(id)) {
            auto it = index_of.find(std::string_view(dependent));
            if (it == index_of.end() || it->second == i) continue;
            edges[i].push_back(it->second);
            ++prerequisites[it->second];
        }
    }
    std::vector<uint32_t> frontier, next;
    for (uint32_t i = 0; i < n; ++i)
        if (prerequisites[i] == 0) frontier.push_back(i);
    uint32_t level = 0;
    while (!frontier.empty()) {
        next.clear();
        for (uint32_t i : frontier) {
            out.level[i] = level;
            for (uint32_t k : edges[i]) {
                if (prerequisites[k] == 0) continue;
                if (--prerequisites[k] == 0) next.push_back(k);
            }
        }
        frontier.swap(next);
        ++level;
    }
    out.count = level;
    return out;
}

std::vector<uint64_t> semantic_interleave(std::span<const ContextFragment> fragments, std::span<const uint64_t> order,
                                          std::span<const double> scores, const DepGraph& graph) {
    const size_t n = order.size();
    if (n <= 1) return std::vector<uint64_t>(order.begin(), order.end());
    DependencyLevels levels = dependency_levels(fragments, order, graph);
    std::vector<double> weighted(n);
    for (size_t i = 0; i < n; ++i)
        weighted[i] = (i < scores.size() ? scores[i] : 0.5) * criticality_factor(fragments[order[i]].source);
    std::vector<uint32_t> idx(n);
    for (uint32_t i = 0; i < n; ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        if (levels.level[a] != levels.level[b]) return levels.level[a] < levels.level[b];
        return ranks_before(weighted[a], weighted[b]);
    });
    std::vector<uint64_t> out;
    out.reserve(n);
    if (levels.count <= 1) {
        for (uint32_t i : idx) out.push_back(order[i]);
        return out;
    }
    const uint32_t deepest = levels.count - 1;
    std::vector<uint64_t> last;
    for (uint32_t i : idx) (levels.level[i] == deepest ? last : out).push_back(order[i]);
    out.insert(out.end(), last.rbegin(), last.rend());
    return out;
}

std::vector<uint64_t> bookend_calibrate(std::span<const uint64_t> order, std::span<const ContextFragment> fragments,
                                        const std::unordered_map<uint64_t, double>& scores, const DepGraph& graph) {
    const size_t n = order.size();
    std::vector<uint64_t> out(order.begin(), order.end());
    if (n <= 2) return out;
    DependencyLevels levels = dependency_levels(fragments, order, graph);
    std::vector<std::vector<uint32_t>> groups(std::max<uint32_t>(levels.count, 1));
    for (uint32_t i = 0; i < n; ++i) groups[levels.level[i]].push_back(i);

    const double l = std::max(0.15 * static_cast<double>(n), 1.0);
    auto weight = [&](size_t g) {
        double gd = static_cast<double>(g);
        return 0.4 * std::exp(-gd / l) + 0.4 * std::exp(-(static_cast<double>(n - 1) - gd) / l) + 0.2;
    };
    auto score_of = [&](uint32_t i) {
        auto it = scores.find(order[i]);
        return it == scores.end() ? 0.5 : it->second;
    };
    size_t start = 0;
    for (std::vector<uint32_t>& members : groups) {
        const size_t size = members.size();
        if (size <= 2) {
            for (size_t k = 0; k < size; ++k) out[start + k] = order[members[k]];
        } else {
            std::vector<double> member_score(size);
            for (size_t k = 0; k < size; ++k) member_score[k] = score_of(members[k]);
            std::vector<size_t> by_score(size), slots(size);
            for (size_t k = 0; k < size; ++k) by_score[k] = slots[k] = k;
            std::stable_sort(by_score.begin(), by_score.end(),
                             [&](size_t a, size_t b) { return ranks_before(member_score[a], member_score[b]); });
            std::vector<double> slot_weight(size);
            for (size_t k = 0; k < size; ++k) slot_weight[k] = weight(start + k);
            std::stable_sort(slots.begin(), slots.end(),
                             [&](size_t a, size_t b) { return ranks_before(slot_weight[a], slot_weight[b]); });
            for (size_t k = 0; k < size; ++k) out[start + slots[k]] = order[members[by_score[k]]];
        }
        start += size;
    }
    return out;
}

}  // namespace corvane::channel
