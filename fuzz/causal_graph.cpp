// The causal context graph's JSON reader on any input, as bytes (UTF-8
// checked) and as text. A graph that reads writes and reads back as itself in
// the object and the array form. Traces and decays driven by the input keep
// the graph's rules: no link from a fragment to itself, no empty inner map
// after a decay, the link counter true after a prune, masses above 0.001,
// confidences in [0, 1), and the bonuses within their bounds.
//
// A trace taken back leaves the graph as it was, written byte for byte.
//
// Input: a graph in JSON (empty for a new one), then operations, each after
// a NUL byte: one byte picks the operation (bit 0: decay at the turn in bits
// 1..7; otherwise a trace with outcome (byte - 128) / 64, first recorded and
// taken back when bit 1 is set), then one id per further byte (one of 12;
// bit 7 of the byte marks the id explored).
#include <cmath>

#include "fuzz_support.h"
#include "selection/causal.h"

namespace {

using namespace corvane;

CausalContextGraph read(json::Reader& rd) { return read_causal_context_graph(rd); }

void check_round_trip(const CausalContextGraph& g) {
    std::string object = fuzz::written([&](json::Writer& w) { write_causal_context_graph(w, g); });
    // Non-finite values are written as null, which the reader refuses.
    if (object.find("null") != std::string::npos) return;
    fuzz::check_reads_back(object, g, read);
    fuzz::check_reads_back(fuzz::object_to_array(object), g, read);
}

// The same text: every map in the same iteration order (a copy keeps it).
bool same_order(const CausalContextGraph& a, const CausalContextGraph& b) {
    auto text = [](const CausalContextGraph& g) {
        return fuzz::written([&](json::Writer& w) { write_causal_context_graph(w, g); });
    };
    return text(a) == text(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::optional<CausalContextGraph> g;
    if (parts[0].empty()) {
        g.emplace();
    } else {
        g = fuzz::read_input<CausalContextGraph>(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size(),
                                                 read);
        if (!g) return 0;
    }
    check_round_trip(*g);
    size_t ring_limit = std::max<size_t>(g->traces.size(), CausalContextGraph::kMaxTraces);

    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) all.push_back("f" + std::to_string(i));
    for (size_t k = 1; k < parts.size() && k <= 64; ++k) {
        std::string_view op = parts[k];
        if (op.empty()) continue;
        unsigned char code = static_cast<unsigned char>(op[0]);
        // Links from a fragment to itself come only from the input; no
        // operation touches them.
        std::vector<std::pair<std::string, TemporalLinkEntry>> self_links;
        for (const auto& [s, inner] : g->temporal_links) {
            auto it = inner.find(s);
            if (it != inner.end()) self_links.emplace_back(s, it->second);
        }
        if (code & 1) {
            g->decay_tick(code >> 1);
            for (const auto& [s, inner] : g->temporal_links) FUZZ_CHECK(!inner.empty(), op);
        } else {
            std::vector<std::string> selected, explored;
            for (size_t i = 1; i < op.size(); ++i) {
                unsigned char b = static_cast<unsigned char>(op[i]);
                selected.push_back(all[(b & 0x7f) % all.size()]);
                if (b & 0x80) explored.push_back(selected.back());
            }
            double outcome = (static_cast<double>(code) - 128.0) / 64.0;
            if (code & 2) {
                CausalContextGraph before = *g;
                CausalContextGraph::Undo undo;
                g->record_trace(static_cast<uint32_t>(k), k, selected, explored, outcome, &undo);
                g->undo(undo);
                FUZZ_CHECK(*g == before && same_order(*g, before), op);
            }
            uint64_t traces = g->total_traces;
            g->record_trace(static_cast<uint32_t>(k), k, selected, explored, outcome);
            // A trace without ids, or one that would take a sum out of the
            // finite range, changes nothing.
            if (g->total_traces == traces) continue;
        }
        FUZZ_CHECK(g->traces.size() <= ring_limit, op);
        for (const auto& [s, link] : self_links) {
            auto it = g->temporal_links.find(s);
            if (it == g->temporal_links.end() || !it->second.contains(s)) continue;  // pruned
            const TemporalLinkEntry& now = it->second.at(s);
            FUZZ_CHECK(now.co_occurrences == link.co_occurrences && now.last_updated == link.last_updated, op);
        }
        // A decay or a recorded trace re-derives every link and the masses.
        for (const auto& [s, inner] : g->temporal_links)
            for (const auto& [t, link] : inner) FUZZ_CHECK(link.confidence >= 0.0 && link.confidence < 1.0, op);
        for (const auto& [id, m] : g->causal_mass) FUZZ_CHECK(m > 0.001, op);
        for (const auto& [id, b] : g->gravity_bonuses(all)) FUZZ_CHECK(b > 0.0 && b <= 1.0, op);
        for (const auto& [id, b] : g->temporal_bonuses(all, all)) FUZZ_CHECK(!std::isnan(b), op);
        auto top = g->top_causal_fragments(3);
        FUZZ_CHECK(top.size() <= 3, op);
        (void)g->top_temporal_chains(3);
        (void)g->stats();
    }
    if (parts.size() > 1) check_round_trip(*g);
    return 0;
}
