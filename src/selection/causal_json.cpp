/*
 * Turns a CausalContextGraph into JSON and back by way of record specs. Each spec lists a field's
 * key, its presence rule, a reader lambda and a writer lambda, and json::write_record and
 * json::read_record walk that list. The graph spec reaches the trace, estimate and link specs
 * through helper functions for its array and map fields. Reading clears each container before
 * filling it, and stores every value as given, including the derived ones.
 */
#include "base/json_record.h"
#include "selection/causal.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using G = CausalContextGraph;
using T = CausalTrace;
using I = InterventionEstimate;
using L = TemporalLinkEntry;

// Writes the ids as a JSON array of strings, in vector order, so duplicates and their order
// survive a round trip.
void write_ids(Writer& w, const std::vector<std::string>& ids) {
    w.begin_array();
    for (const std::string& id : ids) w.string(id);
    w.end_array();
}

// Appends the elements in array order; an empty array gives an empty vector.
std::vector<std::string> read_ids(Reader& rd) {
    std::vector<std::string> ids;
    json::read_sequence(rd, [&](Reader& r) { ids.push_back(r.read_string()); });
    return ids;
}

// The u32 turn is written through w.u64, which widens it, and read back through read_u32;
// query_hash uses the full 64 bits both ways.
constexpr json::RecordSpec<T, 5> kTraceSpec{
    "CausalTrace",
    {{
        {"turn", Presence::Required, [](Reader& r, T& t) { t.turn = r.read_u32(); },
         [](Writer& w, const T& t) { w.u64(t.turn); }},
        {"query_hash", Presence::Required, [](Reader& r, T& t) { t.query_hash = r.read_u64(); },
         [](Writer& w, const T& t) { w.u64(t.query_hash); }},
        {"selected_ids", Presence::Required, [](Reader& r, T& t) { t.selected_ids = read_ids(r); },
         [](Writer& w, const T& t) { write_ids(w, t.selected_ids); }},
        {"explored_ids", Presence::Required, [](Reader& r, T& t) { t.explored_ids = read_ids(r); },
         [](Writer& w, const T& t) { write_ids(w, t.explored_ids); }},
        {"outcome", Presence::Required, [](Reader& r, T& t) { t.outcome = r.read_f64(); },
         [](Writer& w, const T& t) { w.f64(t.outcome); }},
    }}};

// The derived causal_effect, confounding_bias and confidence are stored too. A graph read back
// keeps them as written, with no re-derivation from the sums and counts.
constexpr json::RecordSpec<I, 10> kEstimateSpec{
    "InterventionEstimate",
    {{
        {"obs_outcome_sum", Presence::Required, [](Reader& r, I& e) { e.obs_outcome_sum = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.obs_outcome_sum); }},
        {"obs_count", Presence::Required, [](Reader& r, I& e) { e.obs_count = r.read_u32(); },
         [](Writer& w, const I& e) { w.u64(e.obs_count); }},
        {"int_outcome_sum", Presence::Required, [](Reader& r, I& e) { e.int_outcome_sum = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.int_outcome_sum); }},
        {"int_count", Presence::Required, [](Reader& r, I& e) { e.int_count = r.read_u32(); },
         [](Writer& w, const I& e) { w.u64(e.int_count); }},
        {"total_outcome_sum", Presence::Required, [](Reader& r, I& e) { e.total_outcome_sum = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.total_outcome_sum); }},
        {"total_count", Presence::Required, [](Reader& r, I& e) { e.total_count = r.read_u32(); },
         [](Writer& w, const I& e) { w.u64(e.total_count); }},
        {"causal_effect", Presence::Required, [](Reader& r, I& e) { e.causal_effect = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.causal_effect); }},
        {"confounding_bias", Presence::Required, [](Reader& r, I& e) { e.confounding_bias = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.confounding_bias); }},
        {"confidence", Presence::Required, [](Reader& r, I& e) { e.confidence = r.read_f64(); },
         [](Writer& w, const I& e) { w.f64(e.confidence); }},
        {"last_updated", Presence::Required, [](Reader& r, I& e) { e.last_updated = r.read_u32(); },
         [](Writer& w, const I& e) { w.u64(e.last_updated); }},
    }}};

// As with estimates, temporal_effect and confidence are written and read as plain values, not
// recomputed from co_occurrences and conditional_outcome_sum.
constexpr json::RecordSpec<L, 5> kLinkSpec{
    "TemporalLinkEntry",
    {{
        {"co_occurrences", Presence::Required, [](Reader& r, L& l) { l.co_occurrences = r.read_u32(); },
         [](Writer& w, const L& l) { w.u64(l.co_occurrences); }},
        {"conditional_outcome_sum", Presence::Required,
         [](Reader& r, L& l) { l.conditional_outcome_sum = r.read_f64(); },
         [](Writer& w, const L& l) { w.f64(l.conditional_outcome_sum); }},
        {"temporal_effect", Presence::Required, [](Reader& r, L& l) { l.temporal_effect = r.read_f64(); },
         [](Writer& w, const L& l) { w.f64(l.temporal_effect); }},
        {"confidence", Presence::Required, [](Reader& r, L& l) { l.confidence = r.read_f64(); },
         [](Writer& w, const L& l) { w.f64(l.confidence); }},
        {"last_updated", Presence::Required, [](Reader& r, L& l) { l.last_updated = r.read_u32(); },
         [](Writer& w, const L& l) { w.u64(l.last_updated); }},
    }}};

// Deque order is oldest first, and read_traces appends with push_back, so a round trip keeps the
// ring's order.
void write_traces(Writer& w, const G& g) {
    w.begin_array();
    for (const T& t : g.traces) json::write_record(w, t, kTraceSpec);
    w.end_array();
}

// Keys come out in the StringMap's iteration order, not sorted, so two equal graphs with different
// map order may give different text.
void write_interventions(Writer& w, const G& g) {
    w.begin_object();
    for (const auto& [id, e] : g.interventions) {
        w.key(id);
        json::write_record(w, e, kEstimateSpec);
    }
    w.end_object();
}

// The result is a nested object, source then target then link record. A source whose inner map is
// empty is still written, as {}.
void write_links(Writer& w, const G& g) {
    w.begin_object();
    for (const auto& [source, inner] : g.temporal_links) {
        w.key(source);
        w.begin_object();
        for (const auto& [target, link] : inner) {
            w.key(target);
            json::write_record(w, link, kLinkSpec);
        }
        w.end_object();
    }
    w.end_object();
}

// Each mass is written as a bare number keyed by fragment id.
void write_mass(Writer& w, const G& g) {
    w.begin_object();
    for (const auto& [id, m] : g.causal_mass) {
        w.key(id);
        w.f64(m);
    }
    w.end_object();
}

// In every map a repeated key keeps its last value.
void read_traces(Reader& rd, G& g) {
    // Clearing first means a graph that already held traces ends up with only those in the text.
    g.traces.clear();
    json::read_sequence(rd, [&](Reader& r) { g.traces.push_back(json::read_record(r, kTraceSpec)); });
}

void read_interventions(Reader& rd, G& g) {
    g.interventions.clear();
    // The id is moved into the map, so the reader's string is not copied a second time.
    json::read_map(rd, [&](std::string id, Reader& r) {
        g.interventions.insert_or_assign(std::move(id), json::read_record(r, kEstimateSpec));
    });
}

void read_links(Reader& rd, G& g) {
    g.temporal_links.clear();
    // Each source's inner map is built in full, then moved into the outer map. An empty inner
    // object still adds a source with no links.
    json::read_map(rd, [&](std::string source, Reader& r) {
        StringMap<L> inner;
        json::read_map(r, [&](std::string target, Reader& r2) {
            inner.insert_or_assign(std::move(target), json::read_record(r2, kLinkSpec));
        });
        g.temporal_links.insert_or_assign(std::move(source), std::move(inner));
    });
}

void read_mass(Reader& rd, G& g) {
    g.causal_mass.clear();
    // Values are stored as read, with no check against the 0.001 floor that record_trace keeps for
    // causal_mass.
    json::read_map(rd, [&](std::string id, Reader& r) { g.causal_mass.insert_or_assign(std::move(id), r.read_f64()); });
}

// The nine fields are all required and are written in this order. total_temporal_links is read as
// given and is not checked against the number of links actually read.
constexpr json::RecordSpec<G, 9> kGraphSpec{
    "CausalContextGraph",
    {{
        {"traces", Presence::Required, read_traces, write_traces},
        {"interventions", Presence::Required, read_interventions, write_interventions},
        {"temporal_links", Presence::Required, read_links, write_links},
        {"total_temporal_links", Presence::Required, [](Reader& r, G& g) { g.total_temporal_links = r.read_u64(); },
         [](Writer& w, const G& g) { w.u64(g.total_temporal_links); }},
        {"causal_mass", Presence::Required, read_mass, write_mass},
        {"base_rate", Presence::Required, [](Reader& r, G& g) { g.base_rate = r.read_f64(); },
         [](Writer& w, const G& g) { w.f64(g.base_rate); }},
        {"total_traces", Presence::Required, [](Reader& r, G& g) { g.total_traces = r.read_u64(); },
         [](Writer& w, const G& g) { w.u64(g.total_traces); }},
        {"total_interventional_updates", Presence::Required,
         [](Reader& r, G& g) { g.total_interventional_updates = r.read_u64(); },
         [](Writer& w, const G& g) { w.u64(g.total_interventional_updates); }},
        {"total_temporal_updates", Presence::Required,
         [](Reader& r, G& g) { g.total_temporal_updates = r.read_u64(); },
         [](Writer& w, const G& g) { w.u64(g.total_temporal_updates); }},
    }}};

}  // namespace

// Writes the whole graph as one object through kGraphSpec.
void write_causal_context_graph(Writer& w, const CausalContextGraph& g) { json::write_record(w, g, kGraphSpec); }

// Returns the graph exactly as parsed; call recompute_temporal_effects and recompute_gravity_field
// to re-derive values from the stored sums.
CausalContextGraph read_causal_context_graph(Reader& rd) { return json::read_record(rd, kGraphSpec); }

}  // namespace corvane
