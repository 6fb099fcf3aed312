// Report methods: the analyses of code analysis and selection run over the
// stored fragments (security scan, health, anomalies, utilization,
// redundancy, PageRank, hierarchical compression). None changes the engine.
#include <algorithm>
#include <map>

#include "base/errors.h"
#include "base/json_writer.h"
#include "base/number_format.h"
#include "code_analysis/anomaly.h"
#include "code_analysis/health.h"
#include "code_analysis/sast.h"
#include "code_analysis/semantic_dedup.h"
#include "engine/engine.h"
#include "selection/utilization.h"

namespace corvane::engine {

namespace {

// Every stored fragment, in store order.
std::vector<const ContextFragment*> all_fragments(const CorvaneEngine& e) {
    // These are pointers into the store, valid only while the store is unchanged.
    std::vector<const ContextFragment*> out;
    out.reserve(e.fragments.size());
    e.fragments.for_each([&](const ContextFragment& f) { out.push_back(&f); });
    return out;
}

// Holds views of a stored fragment's id and source, so it must not outlive the store's contents;
// top_fix is moved from the scan report.
struct VulnerableFragment {
    std::string_view fragment_id, source;
    uint64_t critical_count = 0, high_count = 0, finding_count = 0;
    double risk_score = 0;
    std::optional<std::string> top_fix;
};

}  // namespace

std::string scan_fragment(const CorvaneEngine& e, std::string_view fragment_id) {
    const ContextFragment* f = e.fragments.find(fragment_id);
    // An unknown id throws KeyError naming it.
    if (!f) throw KeyError("Fragment '" + std::string(fragment_id) + "' not found");
    return sast::scan_content(f->content, f->source).serialize();
}

// Scans each fragment once. Fragments without findings add to no total and are left out of the
// list; each finding counts once under its category and once as either taint flow or pattern only.
std::string security_report(const CorvaneEngine& e) {
    uint64_t critical_total = 0, high_total = 0, taint_total = 0, pattern_total = 0;
    std::map<std::string, uint64_t> by_category;
    std::vector<VulnerableFragment> vulnerable;
    double best = 0.0;
    std::string_view most_vulnerable;
    e.fragments.for_each([&](const ContextFragment& f) {
        sast::SastReport r = sast::scan_content(f.content, f.source);
        if (r.findings.empty()) return;
        critical_total += r.critical_count;
        high_total += r.high_count;
        for (const sast::SastFinding& finding : r.findings) {
            by_category[finding.category] += 1;
            (finding.taint_flow ? taint_total : pattern_total) += 1;
        }
        // The test is strictly greater, so a tie keeps the earlier fragment in store order; with
        // no score above 0, no fragment is named.
        if (r.risk_score > best) {
            best = r.risk_score;
            most_vulnerable = f.fragment_id;
        }
        vulnerable.push_back({f.fragment_id, f.source, r.critical_count, r.high_count, r.findings.size(),
                              r.risk_score, std::move(r.top_fix)});
    });
    // Sorts by descending risk; the sort is stable, so equal scores keep store order.
    std::stable_sort(vulnerable.begin(), vulnerable.end(),
                     [](const VulnerableFragment& a, const VulnerableFragment& b) { return a.risk_score > b.risk_score; });

    // A free-form map: keys in ascending byte order.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // Object keys here and below are written in ascending byte order by hand, so a new key goes at
    // its sorted place.
    w.key("critical_total");
    w.u64(critical_total);
    w.key("findings_by_category");
    w.begin_object();
    for (const auto& [category, count] : by_category) {
        w.key(category);
        w.u64(count);
    }
    w.end_object();
    w.key("fragments_scanned");
    w.u64(e.fragments.size());
    w.key("fragments_with_findings");
    w.u64(vulnerable.size());
    w.key("high_total");
    w.u64(high_total);
    w.key("max_risk_score");
    // Only this maximum is rounded, to two places; each fragment's risk_score is written as
    // computed.
    w.f64(round_to(best, 2));
    w.key("most_vulnerable_fragment");
    w.string(most_vulnerable);
    w.key("pattern_only_total");
    w.u64(pattern_total);
    w.key("taint_flow_total");
    w.u64(taint_total);
    w.key("vulnerable_fragments");
    w.begin_array();
    for (const VulnerableFragment& v : vulnerable) {
        w.begin_object();
        w.key("critical_count");
        w.u64(v.critical_count);
        w.key("finding_count");
        w.u64(v.finding_count);
        w.key("fragment_id");
        w.string(v.fragment_id);
        w.key("high_count");
        w.u64(v.high_count);
        w.key("risk_score");
        w.f64(v.risk_score);
        w.key("source");
        w.string(v.source);
        w.key("top_fix");
        w.optional_string(v.top_fix);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string analyze_health(const CorvaneEngine& e) {
    // Health, anomalies and utilization all take the fragments in store order.
    return health::analyze_health(all_fragments(e), e.dep_graph).serialize();
}

std::string entropy_anomalies(const CorvaneEngine& e) { return anomaly::scan_anomalies(all_fragments(e)).serialize(); }

std::string score_utilization(const CorvaneEngine& e, std::string_view response) {
    return utilization::utilization_report_json(utilization::score_utilization(all_fragments(e), response));
}

std::string semantic_dedup_report(const CorvaneEngine& e) {
    // An empty store gets this fixed text, which has no total_fragments.
    if (e.fragments.empty()) return R"({"kept": 0, "removed": 0, "tokens_saved": 0})";
    // Dedup works on copies, so the store stays unchanged; order lists them as 0..n−1, their store
    // order.
    std::vector<ContextFragment> copies;
    copies.reserve(e.fragments.size());
    e.fragments.for_each([&](const ContextFragment& f) { copies.push_back(f); });
    std::vector<size_t> order(copies.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    semantic_dedup::DedupStats s = semantic_dedup::semantic_deduplicate_with_stats(copies, order);

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("kept");
    w.u64(s.kept.size());
    w.key("removed");
    w.u64(s.removed);
    w.key("tokens_saved");
    w.u64(s.tokens_saved);
    w.key("total_fragments");
    w.u64(copies.size());
    w.end_object();
    return out;
}

std::vector<std::pair<std::string, double>> compute_pagerank(const CorvaneEngine& e) {
    std::vector<std::string> ids;
    ids.reserve(e.fragments.size());
    e.fragments.for_each([&](const ContextFragment& f) { ids.push_back(f.fragment_id); });
    // Ids go in store order and the 20 is passed on as given. Ranks are rounded to four places and
    // come out in the map's iteration order.
    hierarchical::RankMap ranks = hierarchical::compute_pagerank(e.dep_graph, ids, 20);
    std::vector<std::pair<std::string, double>> out;
    out.reserve(ranks.size());
    for (auto& [id, rank] : ranks) out.emplace_back(id, round_to(rank, 4));
    return out;
}

// Unlike cluster_seed_ids, a low score is skipped rather than ending the scan: among the first
// ten, scores 0.9, 0.05 and 0.3 give the first and third. Indices in ranked point into fragments.
std::vector<std::string> compression_seed_ids(std::span<const std::pair<size_t, double>> ranked,
                                              std::span<const ContextFragment* const> fragments) {
    std::vector<std::string> seeds;
    for (size_t i = 0; i < ranked.size() && i < 10; ++i)
        if (ranked[i].second > 0.1) seeds.push_back(fragments[ranked[i].first]->fragment_id);
    return seeds;
}

// Cuts at limit bytes, then moves end past UTF-8 continuation bytes (10xxxxxx) so no character is
// split. For "abcdéf" with limit 5, byte 5 is the second byte of é, so end becomes 6 and the
// result is "abcdé...".
std::string preview_text(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t end = limit;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

// Fragments are taken in id order, so ranked, seeds and level3_indices all index that order. An
// empty store returns the report as it was built by default.
CompressionReport hierarchical_compress(const CorvaneEngine& e, uint32_t token_budget, std::string_view query) {
    CompressionReport report;
    std::vector<const ContextFragment*> fragments;
    fragments.reserve(e.fragments.size());
    e.fragments.for_each_in_id_order([&](const ContextFragment& f) { fragments.push_back(&f); });
    if (fragments.empty()) return report;
    report.empty = false;

    uint64_t q = dedup::simhash(query);
    std::vector<std::pair<size_t, double>> ranked(fragments.size());
    double entropy_sum = 0.0;
    for (size_t i = 0; i < fragments.size(); ++i) {
        double d = static_cast<double>(dedup::hamming_distance(q, fragments[i]->simhash));
        // Similarity falls by 1/64 per differing bit: a distance of 16 gives 0.75, and the clamp
        // keeps it at or above 0.
        ranked[i] = {i, std::max(0.0, 1.0 - d / 64.0)};
        entropy_sum += fragments[i]->entropy_score;
    }
    // The sort is stable, so equal similarities stay in id order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> seeds = compression_seed_ids(ranked, fragments);
    // The mean is taken over all fragments, not only the seeds.
    double entropy_mean = entropy_sum / static_cast<double>(fragments.size());

    report.result = hierarchical::hierarchical_compress(fragments, e.dep_graph, seeds, token_budget, entropy_mean);
    const HierarchicalResult& r = report.result;
    // A zero budget skips the division and leaves budget_utilization at its default. With levels
    // of 300, 200 and 100 tokens and a budget of 1000, it is 0.6.
    if (token_budget > 0) {
        double used = static_cast<double>(r.level1_tokens) + static_cast<double>(r.level2_tokens) +
                      static_cast<double>(r.level3_tokens);
        report.budget_utilization = round_to(used / static_cast<double>(token_budget), 4);
    }
    // Each level-3 fragment is listed with a preview of its content.
    for (size_t i : r.level3_indices)
        report.level3_fragments.push_back({fragments[i], preview_text(fragments[i]->content)});
    return report;
}

}  // namespace corvane::engine
