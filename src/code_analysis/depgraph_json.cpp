#include "base/json_record.h"
#include "code_analysis/depgraph.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

constexpr std::string_view kDepTypeNames[] = {"Import", "FunctionCall", "TypeReference",
                                              "SameModule", "TestOf", "CrossLanguageFFI"};

DepType read_dep_type(Reader& rd) { return static_cast<DepType>(json::read_unit_variant(rd, kDepTypeNames)); }

constexpr json::RecordSpec<Dependency, 4> kDependencySpec{
    "Dependency",
    {{
        {"source_id", Presence::Required, [](Reader& r, Dependency& d) { d.source_id = r.read_string(); },
         [](Writer& w, const Dependency& d) { w.string(d.source_id); }},
        {"target_id", Presence::Required, [](Reader& r, Dependency& d) { d.target_id = r.read_string(); },
         [](Writer& w, const Dependency& d) { w.string(d.target_id); }},
        {"dep_type", Presence::Required, [](Reader& r, Dependency& d) { d.dep_type = read_dep_type(r); },
         [](Writer& w, const Dependency& d) { w.string(dep_type_name(d.dep_type)); }},
        {"strength", Presence::Required, [](Reader& r, Dependency& d) { d.strength = r.read_f64(); },
         [](Writer& w, const Dependency& d) { w.f64(d.strength); }},
    }}};

// The pair (fragment id, bridge kind) of a cross-language export.
CrossLangExport read_export(Reader& rd) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    rd.begin_array(kExpected);
    CrossLangExport e;
    bool first = true;
    size_t n = 0;
    while (rd.next_element(first)) {
        if (n == 0)
            e.fragment_id = rd.read_string();
        else if (n == 1)
            e.kind = rd.read_string();
        else
            rd.skip_value();
        ++n;
    }
    if (n != 2) rd.fail("invalid length " + std::to_string(n) + ", expected " + std::string(kExpected));
    return e;
}

}  // namespace

void write_dependency(Writer& w, const Dependency& d) { json::write_record(w, d, kDependencySpec); }

Dependency read_dependency(Reader& rd) { return json::read_record(rd, kDependencySpec); }

struct DepGraph::JsonForm {
    // Stored edges are written straight from the id pool, with the keys of
    // the Dependency record.
    static void write_edges(Writer& w, const DepGraph& g, const EdgeMap& map) {
        w.begin_object();
        map.for_each([&](uint32_t key, const std::vector<StoredEdge>& edges) {
            w.key(g.ids_.name(key));
            w.begin_array();
            for (StoredEdge s : edges) {
                Edge e = g.load(map, key, s);
                w.begin_object();
                w.key(kDependencySpec.fields[0].name);
                w.string(g.ids_.name(e.source));
                w.key(kDependencySpec.fields[1].name);
                w.string(g.ids_.name(e.target));
                w.key(kDependencySpec.fields[2].name);
                w.string(dep_type_name(e.dep_type));
                w.key(kDependencySpec.fields[3].name);
                w.f64(e.strength);
                w.end_object();
            }
            w.end_array();
        });
        w.end_object();
    }

    // The lists are taken as they stand; a repeated key keeps its last list.
    static void read_edges(Reader& rd, DepGraph& g, EdgeMap& map) {
        json::read_map(rd, [&](std::string key, Reader& r) {
            uint32_t k = g.ids_.intern(key);
            std::vector<StoredEdge>& edges = map.list(k).edges;
            edges.clear();
            json::read_sequence(r, [&](Reader& er) {
                Dependency d = read_dependency(er);
                Edge e{g.ids_.intern(d.source_id), g.ids_.intern(d.target_id), d.dep_type, d.strength};
                edges.push_back(g.store(e, map, k));
            });
        });
    }

    static constexpr json::RecordSpec<DepGraph, 4> kSpec{
        "DepGraph",
        {{
            {"outgoing", Presence::Required, [](Reader& r, DepGraph& g) { read_edges(r, g, g.outgoing_); },
             [](Writer& w, const DepGraph& g) { write_edges(w, g, g.outgoing_); }},
            {"incoming", Presence::Required, [](Reader& r, DepGraph& g) { read_edges(r, g, g.incoming_); },
             [](Writer& w, const DepGraph& g) { write_edges(w, g, g.incoming_); }},
            {"symbol_table", Presence::Required,
             [](Reader& r, DepGraph& g) {
                 json::read_map(r, [&](std::string symbol, Reader& vr) {
                     g.symbol_table_[symbol] = vr.read_string();
                 });
             },
             [](Writer& w, const DepGraph& g) {
                 w.begin_object();
                 for (const auto& e : g.symbol_table_) {
                     w.key(e.key);
                     w.string(e.value);
                 }
                 w.end_object();
             }},
            {"cross_lang_exports", Presence::Required,
             [](Reader& r, DepGraph& g) {
                 json::read_map(r, [&](std::string name, Reader& vr) {
                     g.cross_lang_exports_[name] = read_export(vr);
                 });
             },
             [](Writer& w, const DepGraph& g) {
                 w.begin_object();
                 for (const auto& e : g.cross_lang_exports_) {
                     w.key(e.key);
                     w.begin_array();
                     w.string(e.value.fragment_id);
                     w.string(e.value.kind);
                     w.end_array();
                 }
                 w.end_object();
             }},
        }}};
};

void write_dep_graph(Writer& w, const DepGraph& g) { json::write_record(w, g, DepGraph::JsonForm::kSpec); }

DepGraph read_dep_graph(Reader& rd) { return json::read_record(rd, DepGraph::JsonForm::kSpec); }

}  // namespace corvane
