// The dependency graph: its JSON reader on any input, then automatic linking
// of contents driven by the input. A graph that reads writes and reads back
// as the same graph; each link adds edges only from the new fragment to
// fragments known before it, with the strength of their kind, in both edge
// lists; boosts are numbers. On every content, the import targets are
// non-empty names (valid UTF-8 for valid input), the bridge exports register
// as those of the plain reading, and the indexed type-position test agrees
// with the plain one.
//
// Input: a graph in JSON (empty for a new graph), then contents, each after
// a NUL byte: one byte picks the fragment id (one of 6), the rest is the
// content.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "code_analysis/depgraph.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

std::string written(const DepGraph& g) {
    return fuzz::written([&](json::Writer& w) { write_dep_graph(w, g); });
}

// Everything a graph holds, in a form that compares: edge lists by key,
// symbols and exports in their order.
struct Snapshot {
    std::map<std::string, std::vector<Dependency>> outgoing, incoming;
    std::vector<std::pair<std::string, std::string>> symbols;
    std::vector<std::pair<std::string, CrossLangExport>> exports;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const DepGraph& g) {
    Snapshot s;
    for (const std::string& k : g.outgoing_keys()) s.outgoing[k] = g.outgoing(k);
    for (const std::string& k : g.incoming_keys()) s.incoming[k] = g.incoming(k);
    for (const auto& e : g.symbol_table()) s.symbols.emplace_back(e.key, e.value);
    for (const auto& e : g.cross_lang_exports()) s.exports.emplace_back(e.key, e.value);
    return s;
}

size_t edges_in(const std::map<std::string, std::vector<Dependency>>& lists) {
    size_t n = 0;
    for (const auto& [_, list] : lists) n += list.size();
    return n;
}

// Names cut from valid UTF-8 are valid UTF-8, so the written text reads back
// as bytes then; from other input it reads back as text.
void check_round_trip(const DepGraph& g, std::string_view input) {
    Snapshot s = snapshot(g);
    FUZZ_CHECK(g.edge_count() == edges_in(s.outgoing), input);
    std::string first = written(g);
    json::Reader rd(first, text::is_valid_utf8(input));
    DepGraph back = read_dep_graph(rd);
    rd.finish();
    // Edge lists come in the order of the graph's id numbers, which a read
    // assigns anew: only the lists by key are compared.
    FUZZ_CHECK(snapshot(back) == s, first);
    for (const auto& [id, _] : s.outgoing) {
        std::vector<std::string> deps = g.transitive_deps(id, 3);
        FUZZ_CHECK(std::find(deps.begin(), deps.end(), id) == deps.end(), input);
        FUZZ_CHECK(std::set(deps.begin(), deps.end()).size() == deps.size(), input);
    }
}

void check_content(std::string_view content) {
    FUZZ_CHECK(depgraph::detail::bridge_exports(content) == depgraph::detail::bridge_exports_reference(content),
               content);

    bool valid = text::is_valid_utf8(content);
    for (const std::string& target : DepGraph::extract_import_targets(content))
        FUZZ_CHECK(!target.empty() && (!valid || text::is_valid_utf8(target)), content);

    // The symbols asked for: the content's identifiers, lowercased, and some
    // of their beginnings.
    std::string lower = text::to_lower(content);
    std::set<std::string> symbols;
    depgraph::for_each_identifier(content, [&](std::string_view ident) {
        if (symbols.size() >= 96) return;
        std::string symbol = text::to_lower(ident);
        symbols.insert(symbol.substr(0, 1 + symbols.size() % symbol.size()));
        symbols.insert(std::move(symbol));
    });
    size_t longest = 0;
    for (const std::string& s : symbols) longest = std::max(longest, s.size());
    depgraph::detail::TypePositionIndex index(lower, longest);
    for (const std::string& s : symbols)
        FUZZ_CHECK(index.contains(s) == depgraph::detail::in_type_position_reference(lower, s), std::string(content) + "\n" + s);
}

// Links one content and checks what the link added.
void link(DepGraph& g, const std::string& id, std::string_view content) {
    Snapshot before = snapshot(g);
    std::set<std::string> known;  // the fragments linking may point to
    for (const auto& [_, owner] : before.symbols) known.insert(owner);
    for (const auto& [_, e] : before.exports) known.insert(e.fragment_id);

    g.auto_link(id, content);
    Snapshot after = snapshot(g);
    const std::vector<Dependency>& old_out = before.outgoing[id];
    const std::vector<Dependency>& out = after.outgoing[id];
    FUZZ_CHECK(out.size() >= old_out.size() && std::equal(old_out.begin(), old_out.end(), out.begin()), content);
    size_t added = out.size() - old_out.size();
    FUZZ_CHECK(edges_in(after.outgoing) == edges_in(before.outgoing) + added, content);
    FUZZ_CHECK(edges_in(after.incoming) == edges_in(before.incoming) + added, content);
    for (size_t k = old_out.size(); k < out.size(); ++k) {
        const Dependency& e = out[k];
        FUZZ_CHECK(e.source_id == id && e.target_id != id && known.count(e.target_id), content);
        double want = e.dep_type == DepType::Import          ? 1.0
                      : e.dep_type == DepType::TypeReference ? 0.9
                      : e.dep_type == DepType::FunctionCall  ? 0.7
                      : e.dep_type == DepType::CrossLanguageFFI ? 0.95
                                                                : -1.0;
        FUZZ_CHECK(e.strength == want, content);
    }
    // Symbols and exports are added or taken over by the new fragment.
    std::map<std::string, std::string> old_symbols(before.symbols.begin(), before.symbols.end());
    for (const auto& [name, owner] : after.symbols) {
        auto it = old_symbols.find(name);
        if (it == old_symbols.end() || it->second != owner) FUZZ_CHECK(!name.empty() && owner == id, content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::optional<DepGraph> g;
    if (!parts[0].empty()) {
        fuzz::Outcome<bool> outcome = fuzz::read_both_ways<bool>(parts[0], [&](json::Reader& rd) {
            g.emplace(read_dep_graph(rd));
            return true;
        });
        if (!std::holds_alternative<bool>(outcome)) g.reset();
    }
    // A read that fails leaves a new graph for the contents.
    bool loaded = g.has_value();
    if (!g) g.emplace();
    check_round_trip(*g, parts[0]);

    for (size_t k = 1; k < parts.size() && k <= 16; ++k) {
        std::string_view op = parts[k];
        std::string id = "f" + std::to_string(op.empty() ? 0 : static_cast<unsigned char>(op[0]) % 6);
        std::string_view content = op.empty() ? op : op.substr(1);
        check_content(content);
        link(*g, id, content);
    }
    if (parts.size() > 1) check_round_trip(*g, fuzz::as_text(data, size));

    std::vector<std::string> ids = g->outgoing_keys();
    for (const auto& [target, boost] : g->compute_dep_boosts(ids)) {
        FUZZ_CHECK(!std::isnan(boost), target);
        if (!loaded) FUZZ_CHECK(boost > 0.0 && boost <= 1.0, target);
    }
    return 0;
}
