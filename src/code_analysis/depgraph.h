// Dependency analysis between fragments: identifier extraction, the keyword
// set, declared-name extraction, import targets, and the dependency graph
// that automatic linking fills.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/flat_string_map.h"
#include "base/intern_table.h"
#include "base/json_writer.h"
#include "base/string_map.h"

namespace corvane::depgraph {

// Membership in the built-in set of 199 programming-language keywords and
// built-in names; exact, case-sensitive byte equality.
bool is_keyword(std::string_view word);

// Whether extract_identifiers keeps a run of identifier characters: at least
// 2 bytes long and not a keyword.
inline bool is_identifier_token(std::string_view run) { return run.size() >= 2 && !is_keyword(run); }

// The maximal runs of identifier characters of a text, in order, repeats
// kept, without keywords and without tokens shorter than 2 bytes.
std::vector<std::string> extract_identifiers(std::string_view text);

// Calls f(token) for each identifier of extract_identifiers, without
// allocating a list; the view is valid during the call only.
template <class F>
void for_each_identifier(std::string_view text, F&& f);

// The name declared after the first "fn " of the trimmed line.
std::optional<std::string> extract_fn_name_from_line(std::string_view line);
// The name after the first of "struct ", "class ", "enum " that yields one.
std::optional<std::string> extract_struct_name_from_line(std::string_view line);

}  // namespace corvane::depgraph

namespace corvane {

// The kind of a dependency. Linking creates Import, FunctionCall,
// TypeReference and CrossLanguageFFI; the other two arrive only with a state
// that is read back.
enum class DepType : uint8_t { Import, FunctionCall, TypeReference, SameModule, TestOf, CrossLanguageFFI };

// "Import", "FunctionCall", ...: the variant name, as the JSON form writes it.
std::string_view dep_type_name(DepType t);

// One directed edge: source_id depends on target_id.
struct Dependency {
    std::string source_id;
    std::string target_id;
    DepType dep_type = DepType::Import;
    double strength = 0.0;

    bool operator==(const Dependency&) const = default;
};

// A name exported through a bridge between languages: the exporting fragment
// and the bridge kind ("pyo3", "jni", "cgo", "wasm", "napi", "c_ffi").
struct CrossLangExport {
    std::string fragment_id;
    std::string kind;

    bool operator==(const CrossLangExport&) const = default;
};

// Which stored fragments depend on which. The graph only grows: edges are
// appended, symbols and exports added or overwritten, nothing is removed.
//
// Edges are kept compactly: every fragment id an edge names is interned once
// in `ids`, and each edge is stored twice, in its source's outgoing list and
// its target's incoming list, as 8 bytes (the other end's number, kind and an
// interned strength). The lists are read back as Dependency records through
// outgoing()/incoming().
class DepGraph {
public:
    // An edge as stored: ids are numbers of the graph's id pool.
    struct Edge {
        uint32_t source;
        uint32_t target;
        DepType dep_type;
        double strength;
    };

    DepGraph() = default;

    // Appends the edge to the outgoing list of its source and the incoming
    // list of its target. Repeats, self-edges and unknown ids are accepted.
    void add_dependency(const Dependency& d);
    // Sets the symbol's defining fragment; the last registration wins.
    void register_symbol(std::string_view symbol, std::string_view fragment_id);

    // The source of every edge into `id`, in insertion order, repeats kept.
    std::vector<std::string> reverse_deps(std::string_view id) const;
    // The length of reverse_deps(id), without building the list.
    size_t reverse_dep_count(std::string_view id) const;
    // Breadth-first over outgoing edges: every fragment `id` depends on within
    // max_depth edges, each once, `id` itself never.
    std::vector<std::string> transitive_deps(std::string_view id, size_t max_depth) const;
    // The ids within max_depth edges of the seeds, edges followed either way
    // (dependencies and dependents), seeds included: the members of the
    // breadth-first cluster around the seeds, in no particular order. The
    // views are valid while the graph is unchanged (seeds unknown to the
    // graph are viewed in `seeds`).
    std::vector<std::string_view> neighbourhood(std::span<const std::string> seeds, uint32_t max_depth) const;
    // The same as the graph's numbers of the ids, seeds unknown to the graph
    // left out. Numbers are below id_count() and stay with their ids for the
    // graph's life.
    std::vector<uint32_t> neighbourhood_numbers(std::span<const std::string> seeds, uint32_t max_depth) const;
    // The distinct numbers of the ids one edge joins to the id numbered
    // `node`, either way, ascending: its neighbours in neighbourhood().
    std::vector<uint32_t> neighbour_numbers(uint32_t node) const;
    size_t id_count() const { return ids_.size(); }
    std::optional<uint32_t> id_number(std::string_view id) const { return ids_.find(id); }
    // Distinct ids among the outgoing keys and their edges' targets.
    size_t node_count() const;
    // Number of edges held in the outgoing lists.
    size_t edge_count() const;
    // Bytes held by the edge lists, the strength table and the side table
    // (capacity included), for memory accounting.
    size_t edge_memory_bytes() const;
    // Summed strength of the edges leaving `ids`, per target, scaled so that
    // the largest sum gives 1 (when it is above 0).
    std::unordered_map<std::string, double> compute_dep_boosts(std::span<const std::string> ids) const;

    // The names a content imports, and bridge tokens such as
    // "__pyo3_bridge__" for the cross-language bridges it uses. Pure.
    static StringSet extract_import_targets(std::string_view content);

    // What a link changed, kept so that a caller whose later steps fail can
    // take it back: the sizes of everything that only grows, and what the
    // link overwrote.
    class Undo;

    // Links a new fragment: edges to the earlier fragments whose symbols or
    // exports it mentions, then registers what it defines and exports. A
    // failure (of memory) changes nothing; with an undo record the change is
    // kept there until undo or finish.
    void auto_link(std::string_view fragment_id, std::string_view content, Undo* undo = nullptr);
    // Takes back the change recorded in undo; the record is emptied.
    void undo(Undo& undo) noexcept;
    // Lets the recorded change stand; the record is emptied.
    static void finish(Undo& undo) noexcept;

    // The stored lists as records, in insertion order; empty when absent.
    std::vector<Dependency> outgoing(std::string_view id) const;
    std::vector<Dependency> incoming(std::string_view id) const;
    // The ids that have an outgoing / incoming list.
    std::vector<std::string> outgoing_keys() const;
    std::vector<std::string> incoming_keys() const;

    // Symbol name -> id of the defining fragment; exported name -> export.
    // Both list their entries in the order the names first arrived.
    const FlatStringMap<std::string>& symbol_table() const { return symbol_table_; }
    const FlatStringMap<CrossLangExport>& cross_lang_exports() const { return cross_lang_exports_; }

    friend void write_dep_graph(json::Writer& w, const DepGraph& g);
    friend void write_dep_graph_reference(json::Writer& w, const DepGraph& g);
    friend DepGraph read_dep_graph(json::Reader& rd);

private:
    struct JsonForm;  // the field table of the JSON form (depgraph_json.cpp)

    // Interned fragment ids: number <-> text.
    class IdPool {
    public:
        uint32_t intern(std::string_view id);
        std::optional<uint32_t> find(std::string_view id) const;
        const std::string& name(uint32_t n) const { return names_[n]; }
        size_t size() const { return names_.size(); }
        // Forgets the ids numbered n and above.
        void truncate(size_t n) noexcept;

    private:
        InternTable numbers_;  // ids in the order of names_
        std::vector<std::string> names_;
    };

    // An edge as a list stores it, in 8 bytes: the id at the list's other
    // end (the key is the near end) and a code of kind and strength, the
    // strength being an index into the graph's table of distinct strengths.
    // An edge whose near end is not its list's key (only a graph read back
    // from JSON can hold one) is kept whole in a side table, and `other`
    // is its index there.
    struct StoredEdge {
        static constexpr uint32_t kWhole = 0x80000000u;  // kept in the side table
        static constexpr uint32_t kTypeShift = 28;
        static constexpr uint32_t kStrengthMask = (1u << kTypeShift) - 1;

        uint32_t other;
        uint32_t code;
    };

    // Edge lists by id number; `listed` tells a key from an id without one.
    // An outgoing map's keys are the edges' sources, an incoming map's their
    // targets.
    struct EdgeList {
        std::vector<StoredEdge> edges;
        bool listed = false;
    };
    class EdgeMap {
    public:
        explicit EdgeMap(bool outgoing) : outgoing_(outgoing) {}
        bool outgoing() const { return outgoing_; }
        const EdgeList* find(uint32_t id) const {
            return id < lists_.size() && lists_[id].listed ? &lists_[id] : nullptr;
        }
        // The list of `id`, made a key when it is not one yet.
        EdgeList& list(uint32_t id) {
            if (id >= lists_.size()) lists_.resize(id + 1);
            if (!lists_[id].listed) {
                lists_[id].listed = true;
                ++keys_;
            }
            return lists_[id];
        }
        bool empty() const { return keys_ == 0; }
        size_t list_count() const { return lists_.size(); }
        size_t key_count() const { return keys_; }
        // What the list of `id` holds: its edge count and whether it is a key.
        std::pair<uint32_t, bool> state(uint32_t id) const {
            if (id >= lists_.size()) return {0, false};
            return {static_cast<uint32_t>(lists_[id].edges.size()), lists_[id].listed};
        }
        // Puts the list of `id` back to an earlier state (fewer edges).
        void restore(uint32_t id, std::pair<uint32_t, bool> was) noexcept {
            lists_[id].edges.resize(was.first);
            lists_[id].listed = was.second;
        }
        // Back to an earlier list count and key count.
        void truncate(size_t lists, size_t keys) noexcept {
            lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(lists), lists_.end());
            keys_ = keys;
        }
        template <class F>
        void for_each(F&& f) const {
            for (size_t i = 0; i < lists_.size(); ++i)
                if (lists_[i].listed) f(static_cast<uint32_t>(i), lists_[i].edges);
        }
        // Bytes held by the lists, capacity included.
        size_t memory_bytes() const;

    private:
        bool outgoing_;
        std::vector<EdgeList> lists_;
        size_t keys_ = 0;
    };

    // The stored form of e in the list of `key` of `map`, and back.
    StoredEdge store(const Edge& e, const EdgeMap& map, uint32_t key);
    Edge load(const EdgeMap& map, uint32_t key, StoredEdge s) const;
    // Appends with a growth of one half, so that long lists waste little.
    static void append(std::vector<StoredEdge>& list, StoredEdge s);

    void add_edge(const Edge& e);
    // The edges of `id` in `map`, made a key when it is not one yet; with a
    // record, what the list held is noted first.
    std::vector<StoredEdge>& edges_for_change(EdgeMap& map, uint32_t id, Undo* u);
    void register_symbol(std::string_view symbol, std::string_view fragment_id, Undo* u);
    // Sets the export's fragment and bridge kind, noted as register_symbol.
    void register_export(std::string_view name, std::string_view fragment_id, std::string_view kind, Undo* u);
    void link(std::string_view fragment_id, std::string_view content, Undo& u);
    std::vector<Dependency> records(const EdgeMap& map, std::string_view id) const;
    std::vector<std::string> keys(const EdgeMap& map) const;

    IdPool ids_;
    EdgeMap outgoing_{true};
    EdgeMap incoming_{false};
    std::vector<double> strengths_;                     // distinct strengths, by index
    std::unordered_map<uint64_t, uint32_t> strength_index_;  // bit pattern -> index
    std::vector<Edge> whole_edges_;                     // the side table
    FlatStringMap<std::string> symbol_table_;
    FlatStringMap<CrossLangExport> cross_lang_exports_;
};

class DepGraph::Undo {
public:
    Undo() = default;

private:
    friend class DepGraph;
    struct Touch {
        bool outgoing;
        uint32_t id;
        std::pair<uint32_t, bool> was;  // edge count, a key
    };
    bool active_ = false;
    size_t ids_ = 0, strengths_ = 0, whole_edges_ = 0, symbols_ = 0, exports_ = 0;
    size_t outgoing_lists_ = 0, outgoing_keys_ = 0, incoming_lists_ = 0, incoming_keys_ = 0;
    std::vector<Touch> touches_;                                 // lists about to grow, as they were
    std::vector<std::pair<size_t, std::string>> symbols_before_;  // symbols overwritten: place, owner before
    std::vector<std::pair<size_t, CrossLangExport>> exports_before_;
};

// The JSON form: an object with "outgoing", "incoming", "symbol_table",
// "cross_lang_exports"; read also as an array of the four.
void write_dep_graph(json::Writer& w, const DepGraph& g);
// The same written edge by edge through the record writer: the test oracle
// of write_dep_graph.
void write_dep_graph_reference(json::Writer& w, const DepGraph& g);
DepGraph read_dep_graph(json::Reader& rd);
void write_dependency(json::Writer& w, const Dependency& d);
Dependency read_dependency(json::Reader& rd);

namespace depgraph::detail {

class TripleFilter;  // line_rules.h

// DepGraph::extract_import_targets with the content's triple filter built
// already (linking builds one for all its tests).
StringSet import_targets(std::string_view content, const TripleFilter& filter);

// A name that a content exports through a bridge, and the bridge kind.
struct BridgeExport {
    std::string name;
    std::string_view kind;
    bool operator==(const BridgeExport&) const = default;
};

// The exports of a content as auto_link registers them: each name in the
// order of its first find, with the bridge kind of its last. The scan leaves
// out finds that cannot change this (repeats inside nested method blocks).
std::vector<BridgeExport> bridge_exports(std::string_view content);
// The same from every find, the method block of each "#[pymethods]" line read
// in full: the plain reading of the rules, a test oracle.
std::vector<BridgeExport> bridge_exports_reference(std::string_view content);

// The name a trimmed line defines for linking, or an empty view: the first
// of the definition rules (def, class, fn, struct, function, const/let
// arrows, interface, type, enum, func, modifiers, namespace, typedef,
// module) that holds decides.
std::string_view defined_name(std::string_view line);
// The same with every rule tried on every line: the test oracle.
std::string_view defined_name_reference(std::string_view line);

// Whether the lowercased content holds ": ", "-> ", "<" or "isinstance(_, "
// directly followed by the lowercased symbol: the plain test, one search of
// the whole content per marker.
bool in_type_position_reference(std::string_view lower_content, std::string_view lower_symbol);

// The same test answered from an index of the places after the markers, built
// once per content in time linear in its length: each query costs a binary
// search. Symbols are lowercased identifiers (no ASCII byte other than
// letters, digits and "_"), none longer than max_symbol_bytes.
class TypePositionIndex {
public:
    TypePositionIndex(std::string_view lower_content, size_t max_symbol_bytes);
    bool contains(std::string_view lower_symbol) const;

private:
    std::vector<std::string_view> follows_;  // sorted; cut to max_symbol_bytes
};

}  // namespace depgraph::detail

}  // namespace corvane

#include "code_analysis/identifiers_inl.h"
