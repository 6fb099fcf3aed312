// PageRank, dependency clusters and the three-level codebase view.
#include "selection/hierarchical.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/ordered_sum.h"
#include "base/string_map.h"
#include "base/text.h"

namespace corvane::hierarchical {

namespace {

constexpr double kDamping = 0.85;

}  // namespace

RankMap compute_pagerank(const DepGraph& graph, std::span<const std::string> ids, uint32_t iterations) {
    RankMap out;
    size_t n = ids.size();
    if (n == 0) return out;
    const double count = static_cast<double>(n);

    // Distinct ids by number, and each occurrence's number.
    StringMap<uint32_t> number;
    std::vector<std::string_view> keys;
    std::vector<uint32_t> occurrence(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, added] = number.try_emplace(ids[i], static_cast<uint32_t>(keys.size()));
        if (added) keys.push_back(ids[i]);
        occurrence[i] = it->second;
    }
    size_t k = keys.size();

    // The graph does not change during the call: each id's dependencies are
    // looked up once, as numbers (those outside `ids` dropped) and a degree
    // that still counts them.
    std::vector<size_t> degree(k);
    std::vector<size_t> first(k + 1, 0);
    std::vector<uint32_t> targets;
    for (size_t u = 0; u < k; ++u) {
        std::vector<std::string> deps = graph.transitive_deps(keys[u], 1);
        degree[u] = deps.size();
        for (const std::string& d : deps)
            if (auto it = number.find(d); it != number.end()) targets.push_back(it->second);
        first[u + 1] = targets.size();
    }

    // Each round sums in the order of `ids`, as the plain version does, so
    // the results are the same to the last bit: an id's value is the base,
    // then every dangling share and each share of its own, in that order.
    // Until its first own share it is the running sum common to all ids,
    // computed once; from there on it keeps a value of its own, and the
    // dangling shares it missed are added, before each further own share and
    // at the end of the round, by OrderedSum (the one-by-one result in
    // strides).
    constexpr size_t kCommon = SIZE_MAX;
    std::vector<double> rank(k, 1.0 / count), next(k);
    std::vector<size_t> applied(k);  // dangling shares in next[v] so far, or kCommon
    OrderedSum dangling;             // this round's dangling shares, in order
    const double base = (1.0 - kDamping) / count;
    for (uint32_t round = 0; round < iterations; ++round) {
        std::fill(applied.begin(), applied.end(), kCommon);
        dangling.clear();
        double common = base;
        for (size_t i = 0; i < n; ++i) {
            uint32_t u = occurrence[i];
            double h = kDamping * rank[u];
            if (degree[u] == 0) {
                double d = h / count;
                common += d;
                dangling.push_back(d);
                continue;
            }
            double share = h / static_cast<double>(degree[u]);
            const size_t now = dangling.size();
            for (size_t t = first[u]; t < first[u + 1]; ++t) {
                uint32_t v = targets[t];
                double x = applied[v] == kCommon ? common : dangling.add(next[v], applied[v], now);
                next[v] = x + share;
                applied[v] = now;
            }
        }
        for (size_t v = 0; v < k; ++v)
            next[v] = applied[v] == kCommon ? common : dangling.add(next[v], applied[v], dangling.size());
        rank.swap(next);
    }
    out.reserve(k);
    for (size_t u = 0; u < k; ++u) out.emplace(std::string(keys[u]), rank[u]);
    return out;
}

namespace reference {

RankMap compute_pagerank(const DepGraph& graph, std::span<const std::string> ids, uint32_t iterations) {
    RankMap rank;
    size_t n = ids.size();
    if (n == 0) return rank;
    double count = static_cast<double>(n);
    for (const std::string& id : ids) rank[id] = 1.0 / count;
    for (uint32_t round = 0; round < iterations; ++round) {
        RankMap next;
        for (const std::string& id : ids) next[id] = (1.0 - kDamping) / count;
        for (const std::string& u : ids) {
            auto it = rank.find(u);
            double h = it == rank.end() ? 0.0 : kDamping * it->second;
            std::vector<std::string> deps = graph.transitive_deps(u, 1);
            if (deps.empty()) {
                for (auto& [id, r] : next) r += h / count;
                continue;
            }
            for (const std::string& d : deps)
                if (auto t = next.find(d); t != next.end()) t->second += h / static_cast<double>(deps.size());
        }
        rank = std::move(next);
    }
    return rank;
}

}  // namespace reference

std::vector<std::string> identify_cluster(const DepGraph& graph, std::span<const std::string> seed_ids,
                                          uint32_t max_depth) {
    std::vector<std::string> out;
    StringSet seen;
    std::deque<std::pair<std::string, uint32_t>> queue;
    for (const std::string& s : seed_ids)
        if (seen.insert(s).second) queue.emplace_back(s, 0);
    while (!queue.empty()) {
        std::string id = std::move(queue.front().first);
        uint32_t depth = queue.front().second;
        queue.pop_front();
        if (depth < max_depth) {
            auto visit = [&](std::vector<std::string> ids) {
                for (std::string& next : ids)
                    if (seen.insert(next).second) queue.emplace_back(std::move(next), depth + 1);
            };
            visit(graph.transitive_deps(id, 1));
            visit(graph.reverse_deps(id));
        }
        out.push_back(std::move(id));
    }
    return out;
}

namespace {

// Removes p from the start as often as it occurs there.
std::string_view strip_leading(std::string_view s, std::string_view p) {
    while (!p.empty() && s.starts_with(p)) s.remove_prefix(p.size());
    return s;
}

std::string_view before(std::string_view s, char c) { return s.substr(0, s.find(c)); }

std::vector<std::string_view> words_of(std::string_view s) { return text::split_white_space(s); }

// The declared word of a "fn"/"struct"-style line: the third word after
// "pub", else the second.
std::string_view declared_word(std::string_view line) {
    std::vector<std::string_view> w = words_of(line);
    size_t at = !w.empty() && w[0] == "pub" ? 2 : 1;
    return at < w.size() ? w[at] : std::string_view();
}

// The name one trimmed skeleton line defines, or empty.
std::string_view name_of(std::string_view line) {
    if (line.starts_with("def ") || line.starts_with("async def ")) {
        std::string_view name = text::trim(before(strip_leading(strip_leading(line, "async "), "def "), '('));
        return name.starts_with('_') ? std::string_view() : name;
    }
    if (line.starts_with("class ")) return text::trim(before(before(strip_leading(line, "class "), '('), ':'));
    if (line.starts_with("fn ") || line.starts_with("pub fn ")) return before(before(declared_word(line), '('), '<');
    for (std::string_view p : {"struct ", "pub struct ", "enum ", "pub enum ", "trait ", "pub trait "}) {
        if (!line.starts_with(p)) continue;
        std::string_view w = declared_word(line);
        while (!w.empty() && (w.back() == ':' || w.back() == '{' || w.back() == '<')) w.remove_suffix(1);
        return w;
    }
    if (line.find("function ") != std::string_view::npos) {
        std::vector<std::string_view> w = words_of(line);
        auto it = std::find(w.begin(), w.end(), "function");
        if (it == w.end() || it + 1 == w.end()) return {};
        return before(*(it + 1), '(');
    }
    return {};
}

// Lines cut at line feeds, a carriage return before one dropped, no empty
// line after a final line feed.
template <class F>
void for_each_line(std::string_view s, F&& f) {
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        std::string_view line = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

uint32_t estimate(size_t bytes) { return static_cast<uint32_t>(std::clamp<size_t>(bytes / 4, 1, UINT32_MAX)); }

// Cuts a text whose estimate exceeds its budget to about 4 bytes a token,
// at the last line feed before that length when there is one.
void fit(std::string& text, uint64_t estimate, uint32_t budget) {
    size_t limit = size_t{budget} * 4;
    if (estimate <= budget || text.size() <= limit) return;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    size_t nl = std::string_view(text).substr(0, cut).rfind('\n');
    text.resize(nl == std::string::npos ? cut : nl);
}

// The directory of a source: without leading "file:", up to the last "/".
std::string_view directory_of(std::string_view source) {
    source = strip_leading(source, "file:");
    size_t slash = source.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : source.substr(0, slash);
}

}  // namespace

std::vector<std::string_view> defined_names(std::string_view skeleton) {
    std::vector<std::string_view> names;
    for_each_line(skeleton, [&](std::string_view line) {
        line = text::trim(line);
        if (line.size() < 4) return;
        std::string_view name = name_of(line);
        if (!name.empty()) names.push_back(name);
    });
    return names;
}

HierarchicalResult hierarchical_compress(std::span<const ContextFragment* const> fragments, const DepGraph& graph,
                                         std::span<const std::string> seed_ids, uint32_t token_budget,
                                         double entropy_mean) {
    HierarchicalResult r;
    size_t n = fragments.size();

    // Level budgets.
    uint32_t l1 = 0, l2 = 0, l3 = 0;
    if (n > 0 && token_budget > 0) {
        l1 = static_cast<uint32_t>(std::clamp(static_cast<double>(token_budget) * 0.05, 50.0, 500.0));
        uint32_t rest = l1 > token_budget ? 0 : token_budget - l1;
        double share = entropy_mean > 0.7 ? 0.2 : entropy_mean < 0.3 ? 0.35 : 0.25;
        l2 = static_cast<uint32_t>(share * static_cast<double>(rest));
        l3 = rest - l2;
    }

    // Level 1: every file with the names it defines.
    std::string& map = r.level1_map;
    for (size_t i = 0; i < n; ++i) {
        const ContextFragment& f = *fragments[i];
        if (i > 0) map += '\n';
        map += f.source;
        if (!f.skeleton_content) continue;
        std::vector<std::string_view> names = defined_names(*f.skeleton_content);
        if (names.empty()) continue;
        map += " \u2192 ";
        size_t shown = names.size() <= 6 ? names.size() : 5;
        for (size_t k = 0; k < shown; ++k) {
            if (k > 0) map += ", ";
            map += names[k];
        }
        if (shown < names.size()) {
            map += ", +";
            map += std::to_string(names.size() - shown);
            map += " more";
        }
    }
    uint32_t map_estimate = estimate(map.size());
    r.level1_tokens = std::min(l1, map_estimate);
    fit(map, map_estimate, l1);

    // Level 2: skeletons of the cluster around the seeds.
    r.cluster_ids = identify_cluster(graph, seed_ids, 2);
    StringSet in_cluster(r.cluster_ids.begin(), r.cluster_ids.end());
    std::string& skeletons = r.level2_cluster;
    uint64_t skeleton_tokens = 0;
    for (const ContextFragment* f : fragments) {
        if (!f->skeleton_content || !in_cluster.contains(f->fragment_id)) continue;
        // Sections "## {source}", the skeleton, an empty line, joined by line
        // feeds: an empty line between sections and one line feed at the end.
        if (!skeletons.empty()) skeletons += '\n';
        skeletons += "## ";
        skeletons += f->source;
        skeletons += '\n';
        skeletons += *f->skeleton_content;
        skeletons += '\n';
        skeleton_tokens += f->skeleton_token_count ? *f->skeleton_token_count : estimate(f->skeleton_content->size());
    }
    r.level2_tokens = static_cast<uint32_t>(std::min<uint64_t>(l2, skeleton_tokens));
    fit(skeletons, skeleton_tokens, l2);

    // Level 3: seeds by rank, then cluster members, spread over directories.
    StringMap<size_t> position;  // a repeated id stands for its last fragment
    for (size_t i = 0; i < n; ++i) position.insert_or_assign(fragments[i]->fragment_id, i);
    std::vector<std::pair<size_t, double>> candidates;
    StringSet taken;
    for (size_t p = 0; p < seed_ids.size(); ++p) {
        auto it = position.find(seed_ids[p]);
        // A seed given twice stands once: a fragment's content enters level 3 at most once.
        if (it == position.end() || !taken.insert(seed_ids[p]).second) continue;
        candidates.emplace_back(it->second, 1.0 - std::min(0.05 * static_cast<double>(p), 0.8));
    }
    for (const std::string& id : r.cluster_ids) {
        auto it = position.find(id);
        if (it == position.end() || !taken.insert(id).second) continue;
        candidates.emplace_back(it->second, 0.3);
    }
    uint64_t capacity = uint64_t{l3} + (l1 - r.level1_tokens) + (l2 - r.level2_tokens);
    uint64_t used = 0;
    StringMap<size_t> per_directory;
    for (const auto& [pos, weight] : candidates) {
        const ContextFragment& f = *fragments[pos];
        std::string_view dir = directory_of(f.source);
        auto d = per_directory.find(dir);
        size_t k = d == per_directory.end() ? 0 : d->second;
        double gain = weight / static_cast<double>(k + 1);
        if (!(gain > 0.1) || used + f.token_count > capacity) continue;
        r.level3_indices.push_back(pos);
        used += f.token_count;
        if (d == per_directory.end())
            per_directory.emplace(std::string(dir), 1);
        else
            ++d->second;
    }
    r.level3_tokens = static_cast<uint32_t>(used);
    r.level1_files = n;
    r.level2_cluster_files = r.cluster_ids.size();
    r.level3_full_files = r.level3_indices.size();
    return r;
}

HierarchicalResult hierarchical_compress(std::span<const ContextFragment> fragments, const DepGraph& graph,
                                         std::span<const std::string> seed_ids, uint32_t token_budget,
                                         double entropy_mean) {
    std::vector<const ContextFragment*> refs;
    refs.reserve(fragments.size());
    for (const ContextFragment& f : fragments) refs.push_back(&f);
    return hierarchical_compress(std::span<const ContextFragment* const>(refs), graph, seed_ids, token_budget,
                                 entropy_mean);
}

}  // namespace corvane::hierarchical
