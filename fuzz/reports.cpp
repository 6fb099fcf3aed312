// The codebase reports over fragments made from the input: the fast passes
// of the health report and of the semantic redundancy report give what their
// plain versions give, and every report is well-formed JSON within its
// documented ranges.
//
// Input: fragments separated by 0x1E; in each, the first line is the source
// path and the rest the content. The first byte of a fragment's content (if
// any) sets its entropy score, so directory groups with outliers occur.
#include <string>
#include <vector>

#include "code_analysis/anomaly.h"
#include "code_analysis/depgraph.h"
#include "code_analysis/health.h"
#include "code_analysis/semantic_dedup.h"
#include "fuzz_support.h"
#include "signals/dedup.h"

namespace {

using namespace corvane;

std::string clone_text(const std::vector<health::ClonePair>& v) {
    std::string s;
    for (const auto& p : v)
        s += p.fragment_id_a + "|" + p.fragment_id_b + "|" + std::to_string(p.similarity) + "|" +
             p.recommendation + "\n";
    return s;
}

std::string dead_text(const std::vector<health::DeadSymbol>& v) {
    std::string s;
    for (const auto& d : v)
        s += d.name + "|" + d.defined_in + "|" + d.fragment_id + "|" + std::to_string(d.confidence) + "\n";
    return s;
}

std::string arch_text(const std::vector<health::ArchViolation>& v) {
    std::string s;
    for (const auto& a : v) s += a.fragment_id + "|" + a.imported_layer + "|" + a.evidence + "\n";
    return s;
}

void check_json(const std::string& text) {
    json::Reader rd(text);
    rd.skip_value();
    rd.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<ContextFragment> fragments;
    DepGraph graph;
    for (std::string_view piece : fuzz::split_at(fuzz::as_text(data, size), '\x1e')) {
        size_t nl = piece.find('\n');
        std::string_view source = piece.substr(0, nl);
        std::string_view content = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
        ContextFragment f = fragment::make("f" + std::to_string(fragments.size()), std::string(content),
                                           static_cast<uint32_t>(content.size() / 4), std::string(source));
        f.entropy_score = content.empty() ? 0.5 : static_cast<unsigned char>(content[0]) / 255.0;
        f.simhash = dedup::simhash(content);
        f.has_simhash = (fragments.size() % 5) != 4;  // some stubs among them
        graph.auto_link(f.fragment_id, f.content);
        fragments.push_back(std::move(f));
    }
    std::vector<const ContextFragment*> refs;
    for (const ContextFragment& f : fragments) refs.push_back(&f);

    FUZZ_CHECK(clone_text(health::detail::clone_pairs(refs)) == clone_text(health::reference::clone_pairs(refs)),
               clone_text(health::detail::clone_pairs(refs)));
    FUZZ_CHECK(dead_text(health::detail::dead_symbols(refs, graph)) ==
                   dead_text(health::reference::dead_symbols(refs, graph)),
               dead_text(health::detail::dead_symbols(refs, graph)));
    FUZZ_CHECK(arch_text(health::detail::arch_violations(refs)) == arch_text(health::reference::arch_violations(refs)),
               arch_text(health::detail::arch_violations(refs)));

    health::HealthReport h = health::analyze_health(refs, graph);
    FUZZ_CHECK(h.code_health_score >= 0.0 && h.code_health_score <= 100.0, h.serialize());
    FUZZ_CHECK(h.dead_symbols.size() <= 50, h.serialize());
    check_json(h.serialize());

    anomaly::AnomalyReport a = anomaly::scan_anomalies(refs);
    for (const anomaly::EntropyAnomaly& x : a.anomalies) {
        FUZZ_CHECK(x.z_score >= 2.5 || x.z_score <= -2.5, a.serialize());
        FUZZ_CHECK(x.confidence >= 0.25 && x.confidence <= 1.0, a.serialize());
    }
    check_json(a.serialize());

    // Walks in input order and in a scrambled order with repeats.
    std::vector<size_t> order, scrambled;
    for (size_t i = 0; i < fragments.size(); ++i) {
        order.push_back(i);
        scrambled.push_back((i * 7 + size) % fragments.size());
    }
    for (const std::vector<size_t>* o : {&order, &scrambled}) {
        for (std::optional<double> t : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(0.55),
                                        std::optional<double>(0.9), std::optional<double>(1.5)}) {
            semantic_dedup::DedupStats fast = semantic_dedup::semantic_deduplicate_with_stats(fragments, *o, t);
            semantic_dedup::DedupStats plain = semantic_dedup::reference::semantic_deduplicate_with_stats(fragments, *o, t);
            FUZZ_CHECK(fast.kept == plain.kept && fast.removed == plain.removed &&
                           fast.tokens_saved == plain.tokens_saved,
                       "semantic redundancy walks differ");
        }
    }
    return 0;
}
