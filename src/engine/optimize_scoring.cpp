// The lexical and feedback inputs of optimize: path-term weights, cluster
// seeds, the identifier-shaped words of a query and the definition test.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "engine/optimize_internal.h"

namespace corvane::engine::opt {

// Delegates to knapsack::capped_relevance on the candidate's item.
double relevance(const Candidate& c, const knapsack::Weights& w) { return knapsack::capped_relevance(c.item(), w); }

// Weight per distinct lowercased term: ln((n − df + 0.5)/(df + 0.5) + 1), df being the number of
// paths containing the term as a substring. Paths must already be lowercase. With 10 paths, df 1
// gives about 1.99 and df 10 about 0.047; the argument always exceeds 1, so no weight is negative.
std::unordered_map<std::string, double> path_term_weights(std::span<const std::string> terms,
                                                          std::span<const std::string_view> lower_paths) {
    std::unordered_map<std::string, double> weights;
    const double n = static_cast<double>(lower_paths.size());
    for (const std::string& term : terms) {
        std::string t = text::to_lower(term);
        if (weights.contains(t)) continue;  // the same count, the same weight
        uint64_t df = 0;
        // The substring test counts "io" in "radio".
        for (std::string_view p : lower_paths) df += p.find(t) != std::string_view::npos;
        double d = static_cast<double>(df);
        weights.emplace(std::move(t), std::log((n - d + 0.5) / (d + 0.5) + 1.0));
    }
    return weights;
}

// Stops at the first score not above 0.5, NaN included, so later entries are never reached even if
// higher; at most ten ids come back.
std::vector<std::string> cluster_seed_ids(std::span<const std::pair<std::string_view, double>> ranking) {
    std::vector<std::string> seeds;
    for (size_t i = 0; i < ranking.size() && i < 10; ++i) {
        if (!(ranking[i].second > 0.5)) break;
        seeds.emplace_back(ranking[i].first);
    }
    return seeds;
}

// "AbC" passes the first test and "Main" the second, both counted in code points; "max_len" passes
// the third, counted in bytes; "a_b" passes none.
bool is_identifier_like(std::string_view word) {
    std::vector<char32_t> c;
    // decode_utf8 must advance i, since the loop itself never does.
    for (size_t i = 0; i < word.size();) c.push_back(text::decode_utf8(word, i));
    bool first_upper = !c.empty() && text::is_uppercase(c[0]);
    bool lower_after = false, upper_after = false;
    for (size_t i = 1; i < c.size(); ++i) {
        lower_after |= text::is_lowercase(c[i]);
        upper_after |= text::is_uppercase(c[i]);
    }
    if (c.size() >= 3 && first_upper && lower_after && upper_after) return true;
    if (c.size() >= 4 && first_upper && lower_after) return true;
    return word.find('_') != std::string_view::npos && word.size() > 5;
}

// The results are views into query and keep punctuation, so "Parser," is tested with its comma.
std::vector<std::string_view> identifier_words(std::string_view query) {
    std::vector<std::string_view> out;
    for (std::string_view w : text::split_white_space(query))
        if (is_identifier_like(w)) out.push_back(w);
    return out;
}

// Matching is by substring, not by word: "Parser" is found in "class ParserBase". Only the type
// form needs a space after the symbol.
bool defines_symbol(std::string_view content, std::string_view symbol) {
    static constexpr std::string_view kPrefixes[] = {"class ", "def ", "struct ", "fn ", "trait ", "interface "};
    std::string pattern;
    for (std::string_view p : kPrefixes) {
        pattern.assign(p).append(symbol);
        if (content.find(pattern) != std::string_view::npos) return true;
    }
    pattern.assign("type ").append(symbol).append(" ");
    return content.find(pattern) != std::string_view::npos;
}

// Matching is case-sensitive and parts need their leading separator: "src/tests/a.py" gives 0.7,
// while "tests/a.py" and "src/Tests/a.py" give 1.0.
double test_path_factor(std::string_view p) {
    static constexpr std::string_view kParts[] = {"/test_", "/tests/", "\\test_", "\\tests\\", "/__tests__/",
                                                  "\\__tests__\\", "/examples/", "\\examples\\", "/bench/",
                                                  "\\bench\\", "/conftest", "\\conftest"};
    for (std::string_view part : kParts)
        if (p.find(part) != std::string_view::npos) return 0.7;
    static constexpr std::string_view kEnds[] = {".test.ts", ".test.js", ".spec.ts", ".spec.js", ".test.tsx",
                                                 ".spec.tsx"};
    for (std::string_view end : kEnds)
        if (p.ends_with(end)) return 0.7;
    return 1.0;
}

// "a/b\\c.py" gives "c.py"; the result is a view into path.
std::string_view base_name(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Keeps each unpinned item that has tokens and a positive value, with its position in items. With
// multiplier 0, recency 1 at weight 0.5 and other scores 0, the value is 0.01 × 0.5 = 0.005. A NaN
// value fails v > 0 and is dropped.
std::vector<knapsack::Candidate> lambda_items(std::span<const knapsack::Item> items, const knapsack::Weights& w) {
    std::vector<knapsack::Candidate> out;
    for (size_t i = 0; i < items.size(); ++i) {
        const knapsack::Item& c = items[i];
        if (c.is_pinned) continue;
        double m = std::max(c.multiplier, 0.01);
        double v = m * (w.recency * c.recency_score + w.frequency * c.frequency_score +
                        w.semantic * c.semantic_score + w.entropy * c.entropy_score);
        if (v > 0 && c.token_count > 0) out.push_back({i, v});
    }
    return out;
}

// The items keep the candidates' order, so the returned positions index cands.
std::vector<knapsack::Candidate> lambda_items(std::span<const Candidate> cands, const knapsack::Weights& w) {
    std::vector<knapsack::Item> items(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) items[i] = cands[i].item();
    return lambda_items(std::span<const knapsack::Item>(items), w);
}

// With 25 reverse dependents, relevance 0.6, unpinned and criticality 2, the key is 20 + 0.6 + 30
// = 50.6. Criticality must convert to 0–3 to index the table.
double selection_order_key(const Candidate& c, const DepGraph& graph, const knapsack::Weights& w) {
    static constexpr double kCriticalityBonus[] = {0.0, 10.0, 30.0, 50.0};
    double r = static_cast<double>(std::min<size_t>(graph.reverse_dep_count(c.f->fragment_id), 20));
    Criticality crit = guardrails::file_criticality(c.f->source);
    return r + relevance(c, w) + (c.pinned ? 100.0 : 0.0) + kCriticalityBonus[static_cast<size_t>(crit)];
}

double archetype_factor(std::string_view q) {
    auto any = [&](std::initializer_list<std::string_view> words) {
        for (std::string_view w : words)
            if (q.find(w) != std::string_view::npos) return true;
        return false;
    };
    if (any({"architecture", "how does", "how do", "explain", "overview", "design", "pattern"})) return 0.85;
    if (any({"onboard", "walkthrough", "getting started", "what does", "what is"})) return 0.8;
    if (any({"compare", "difference", "alternative", "tradeoff"})) return 0.75;
    if (any({"fix", "bug", "error", "crash", "line ", "debug"})) return 0.3;
    return 0.5;
}

}  // namespace corvane::engine::opt
