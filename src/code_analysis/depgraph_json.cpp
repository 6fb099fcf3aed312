/*
 * Reads and writes the dependency graph, and its single edges, as JSON records. A Dependency goes
 * through a four-field record spec. A DepGraph goes through a spec whose fields are the outgoing
 * and incoming edge maps, the symbol table and the cross-language exports. Reading interns every
 * id into the graph's pool and stores each edge through the graph. Writing first renders every
 * pool id, stored strength and kind name to JSON text once, then copies those pieces into each
 * edge; when a strength is not finite it falls back to the field-by-field spec, which uses the
 * same keys in the same order.
 */
#include <cmath>
#include <cstring>
#include <optional>

#include "base/json_record.h"
#include "base/number_format.h"
#include "code_analysis/depgraph.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

// Position is the DepType value: read_dep_type casts the matched index straight to DepType, and
// write_edges indexes these texts by static_cast<size_t>(dep_type) and by the stored type code, so
// this order must follow the enum.
constexpr std::string_view kDepTypeNames[] = {"Import", "FunctionCall", "TypeReference",
                                              "SameModule", "TestOf", "CrossLanguageFFI"};

// The kind is read as a bare name from kDepTypeNames; the returned index is cast without a further
// range check here.
DepType read_dep_type(Reader& rd) { return static_cast<DepType>(json::read_unit_variant(rd, kDepTypeNames)); }

// write_edges_reference takes its key names from fields[0] to fields[3] by position, and
// write_edges spells the same four keys as fixed strings, so reordering or renaming here must be
// matched in both.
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
    // Elements past the second are skipped rather than failing at once, so the count in the error
    // is the full length.
    while (rd.next_element(first)) {
        if (n == 0)
            e.fragment_id = rd.read_string();
        else if (n == 1)
            e.kind = rd.read_string();
        else
            rd.skip_value();
        ++n;
    }
    // For example, ["f1","ffi","x"] gives "invalid length 3, expected a tuple of size 2"; a
    // one-element array fails the same way with length 1.
    if (n != 2) rd.fail("invalid length " + std::to_string(n) + ", expected " + std::string(kExpected));
    return e;
}

}  // namespace

void write_dependency(Writer& w, const Dependency& d) { json::write_record(w, d, kDependencySpec); }

Dependency read_dependency(Reader& rd) { return json::read_record(rd, kDependencySpec); }

// As a nested type of DepGraph it reaches the private pool, edge maps, strengths and tables
// directly.
struct DepGraph::JsonForm {
    // Stored edges are written straight from the id pool, with the keys of
    // the Dependency record.
    static void write_edges_reference(Writer& w, const DepGraph& g, const EdgeMap& map) {
        w.begin_object();
        // Each key is a pool index; g.load rebuilds the full Edge from the compact StoredEdge, the
        // map and that key.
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

    // JSON texts made once per write, one after another in one string.
    struct Texts {
        // All pieces concatenated; ends[i] is the offset just past piece i.
        std::string text;
        std::vector<size_t> ends;
        std::string_view operator[](size_t i) const {
            // For example, pieces "a" and "bc" as JSON strings give text "\"a\"\"bc\"" and ends
            // {3, 7}, so [1] is substr(3, 4).
            size_t begin = i == 0 ? 0 : ends[i - 1];
            return std::string_view(text).substr(begin, ends[i] - begin);
        }
    };

    // Every id of the pool, every stored strength and every kind as JSON text,
    // so that an edge is written as a few copies. Null when a strength is not
    // finite: such a graph is written field by field, which counts it.
    struct EdgeTexts {
        Texts ids, strengths, wholes, types;
    };
    // ids follow the pool indices, strengths follow g.strengths_, wholes follow whole_edges_ and
    // types follow kDepTypeNames, so each can be indexed with the number a StoredEdge holds.
    static std::optional<EdgeTexts> edge_texts(const DepGraph& g) {
        EdgeTexts t;
        t.ids.ends.reserve(g.ids_.size());
        for (size_t i = 0; i < g.ids_.size(); ++i) {
            json::append_string(t.ids.text, g.ids_.name(static_cast<uint32_t>(i)));
            t.ids.ends.push_back(t.ids.text.size());
        }
        auto numbers = [](Texts& out, auto&& values) {
            for (double v : values) {
                // One non-finite value ends the pass; the partly built text is dropped with the
                // null result.
                if (!std::isfinite(v)) return false;
                append_double(out.text, v);
                out.ends.push_back(out.text.size());
            }
            return true;
        };
        std::vector<double> whole_strengths;
        whole_strengths.reserve(g.whole_edges_.size());
        for (const Edge& e : g.whole_edges_) whole_strengths.push_back(e.strength);
        if (!numbers(t.strengths, g.strengths_) || !numbers(t.wholes, whole_strengths)) return std::nullopt;
        for (std::string_view name : kDepTypeNames) {
            json::append_string(t.types.text, name);
            t.types.ends.push_back(t.types.text.size());
        }
        return t;
    }

    // The edge lists of one map, each list written in place at its exact size.
    static void write_edges(Writer& w, const DepGraph& g, const EdgeMap& map, const EdgeTexts& t) {
        static constexpr std::string_view kSource = "{\"source_id\":", kTarget = ",\"target_id\":",
                                          kType = ",\"dep_type\":", kStrength = ",\"strength\":";
        struct Parts {
            std::string_view source, target, type, strength;
        };
        // Yields the same four pieces for both the counting pass and the copying pass, so their
        // sizes agree.
        auto parts = [&](uint32_t key, StoredEdge s) {
            // A whole-flagged edge keeps all its fields in whole_edges_[s.other].
            if (s.code & StoredEdge::kWhole) {
                const Edge& e = g.whole_edges_[s.other];
                return Parts{t.ids[e.source], t.ids[e.target], t.types[static_cast<size_t>(e.dep_type)],
                             t.wholes[s.other]};
            }
            // Otherwise key and s.other are the two endpoints; in the outgoing map the key is the
            // source, in the incoming map it is the target.
            std::string_view near = t.ids[key], other = t.ids[s.other];
            return Parts{map.outgoing() ? near : other, map.outgoing() ? other : near,
                         t.types[s.code >> StoredEdge::kTypeShift], t.strengths[s.code & StoredEdge::kStrengthMask]};
        };
        // The four key strings plus each object's closing brace.
        constexpr size_t kFixed = kSource.size() + kTarget.size() + kType.size() + kStrength.size() + 1;
        w.begin_object();
        std::string& out = w.out();
        map.for_each([&](uint32_t key, const std::vector<StoredEdge>& edges) {
            w.key(g.ids_.name(key));
            w.raw("[");
            // n edges need n-1 commas and one bracket, that is n bytes; an empty list needs only
            // the bracket. For example, 3 edges start at 3.
            size_t bytes = edges.empty() ? 1 : edges.size();  // separators and the closing bracket
            for (StoredEdge s : edges) {
                Parts p = parts(key, s);
                bytes += kFixed + p.source.size() + p.target.size() + p.type.size() + p.strength.size();
            }
            // The buffer grows once to the exact count; the copying loop must put exactly these
            // bytes, or bytes are left unwritten or the write runs past the end.
            size_t at = out.size();
            out.resize(at + bytes);
            char* to = out.data() + at;
            auto put = [&](std::string_view piece) {
                std::memcpy(to, piece.data(), piece.size());
                to += piece.size();
            };
            bool first = true;
            for (StoredEdge s : edges) {
                if (!first) *to++ = ',';
                first = false;
                Parts p = parts(key, s);
                put(kSource);
                put(p.source);
                put(kTarget);
                put(p.target);
                put(kType);
                put(p.type);
                put(kStrength);
                put(p.strength);
                *to++ = '}';
            }
            *to = ']';
        });
        w.end_object();
    }

    // The lists are taken as they stand; a repeated key keeps its last list.
    static void read_edges(Reader& rd, DepGraph& g, EdgeMap& map) {
        // A repeated key clears its list first and so keeps only its last list; ids not yet in the
        // pool are added.
        json::read_map(rd, [&](std::string key, Reader& r) {
            uint32_t k = g.ids_.intern(key);
            std::vector<StoredEdge>& edges = map.list(k).edges;
            edges.clear();
            json::read_sequence(r, [&](Reader& er) {
                Dependency d = read_dependency(er);
                // Edges are not checked against the map key; g.store compacts each one relative to
                // this map and key.
                Edge e{g.ids_.intern(d.source_id), g.ids_.intern(d.target_id), d.dep_type, d.strength};
                edges.push_back(g.store(e, map, k));
            });
        });
    }

    // write_dep_graph relies on fields 0 and 1 being the two edge maps and writes the rest through
    // this spec.
    static constexpr json::RecordSpec<DepGraph, 4> kSpec{
        "DepGraph",
        {{
            {"outgoing", Presence::Required, [](Reader& r, DepGraph& g) { read_edges(r, g, g.outgoing_); },
             [](Writer& w, const DepGraph& g) { write_edges_reference(w, g, g.outgoing_); }},
            {"incoming", Presence::Required, [](Reader& r, DepGraph& g) { read_edges(r, g, g.incoming_); },
             [](Writer& w, const DepGraph& g) { write_edges_reference(w, g, g.incoming_); }},
            {"symbol_table", Presence::Required,
             [](Reader& r, DepGraph& g) {
                 json::read_map(r, [&](std::string symbol, Reader& vr) {
                     // Assigning through the key means a repeated symbol keeps its last value.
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
                     // Written as a two-element array, the shape read_export accepts.
                     w.begin_array();
                     w.string(e.value.fragment_id);
                     w.string(e.value.kind);
                     w.end_array();
                 }
                 w.end_object();
             }},
        }}};
};

void write_dep_graph(Writer& w, const DepGraph& g) {
    using J = DepGraph::JsonForm;
    // Null when a strength is NaN or infinite.
    std::optional<J::EdgeTexts> texts = J::edge_texts(g);
    if (!texts) {
        write_dep_graph_reference(w, g);
        return;
    }
    w.begin_object();
    // Key names come from kSpec so both write paths agree.
    w.key(J::kSpec.fields[0].name);
    J::write_edges(w, g, g.outgoing_, *texts);
    w.key(J::kSpec.fields[1].name);
    J::write_edges(w, g, g.incoming_, *texts);
    // Symbol table and exports are written by the spec's own writers.
    for (size_t i = 2; i < J::kSpec.fields.size(); ++i) {
        w.key(J::kSpec.fields[i].name);
        J::kSpec.fields[i].write(w, g);
    }
    w.end_object();
}

void write_dep_graph_reference(Writer& w, const DepGraph& g) {
    // Writes every edge through write_edges_reference, as the fallback and the plain form.
    json::write_record(w, g, DepGraph::JsonForm::kSpec);
}

// Reading always goes through the spec, whichever path wrote the text.
DepGraph read_dep_graph(Reader& rd) { return json::read_record(rd, DepGraph::JsonForm::kSpec); }

}  // namespace corvane
