// Dead symbols of the health report: registered symbols whose lowercased name
// is no lowercased word of any given content.
//
// The plain way builds the set of all words and looks each symbol up. The
// fast way turns this around: it puts the few candidate names in a table and
// walks the contents once, marking the names it meets, and stops as soon as
// every name is found; words are lowercased in a reused buffer, and ASCII
// words whose length no candidate has are passed over without lowercasing.
#include <algorithm>
#include <iterator>

#include "base/flat_string_map.h"
#include "base/no_destroy.h"
#include "base/string_map.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/word_set.h"
#include "code_analysis/health.h"
#include "code_analysis/line_rules.h"

namespace corvane::health {

namespace {

using Fragments = std::span<const ContextFragment* const>;
using SymbolEntry = FlatStringMap<std::string>::Entry;

constexpr size_t kMaxDeadSymbols = 50;
constexpr std::string_view kUnknown = "<unknown>";

// Names never reported, compared with the lowercased name.
constexpr std::string_view kCommonNames[] = {
    "id",     "ok",     "new",    "run",    "get",    "set",    "key",     "err",     "init",    "main",  "stop",
    "read",   "open",   "data",   "name",   "type",   "self",   "this",    "true",    "none",    "null",  "from",
    "into",   "copy",   "drop",   "start",  "write",  "close",  "error",   "value",   "false",   "ok_or", "clone",
    "debug",  "update", "delete", "create", "result", "unwrap", "expect",  "default", "display",
};

static_assert(std::size(kCommonNames) == 42);

bool is_common_name(std::string_view lowered) {
    static const NoDestroy<WordSet> common(kCommonNames);
    return common->contains(lowered);
}

// A symbol that no content may mention, with its lowercased name.
struct Candidate {
    const SymbolEntry* entry;
    std::string lowered;
};

// The symbols not passed over by name, in the table's order.
std::vector<Candidate> candidates(const DepGraph& g) {
    std::vector<Candidate> out;
    for (const SymbolEntry& e : g.symbol_table()) {
        std::string lowered = text::to_lower(e.key);
        if (lowered.size() < 2 || is_common_name(lowered)) continue;
        out.push_back(Candidate{&e, std::move(lowered)});
    }
    return out;
}

// Turns the unmentioned candidates into records: confidence, sort (stable),
// the cut to 50, and the texts of those kept.
std::vector<DeadSymbol> records(Fragments fragments, std::vector<const SymbolEntry*> dead) {
    if (dead.empty()) return {};
    StringMap<std::string_view> source_of;  // a repeated id keeps its last source
    for (const ContextFragment* f : fragments) source_of.insert_or_assign(f->fragment_id, f->source);
    struct Scored {
        const SymbolEntry* entry;
        std::string_view defined_in;
        double confidence;
    };
    std::vector<Scored> scored;
    scored.reserve(dead.size());
    for (const SymbolEntry* e : dead) {
        auto it = source_of.find(std::string_view(e->value));
        std::string_view defined_in = it == source_of.end() ? kUnknown : it->second;
        double confidence = e->key.starts_with('_')                                      ? 0.85
                            : contains_any(defined_in, {"api", "interface", "types"}) ? 0.35
                                                                                         : 0.6;
        scored.push_back(Scored{e, defined_in, confidence});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.confidence > b.confidence; });
    scored.resize(std::min(scored.size(), kMaxDeadSymbols));

    std::vector<DeadSymbol> out;
    out.reserve(scored.size());
    for (const Scored& s : scored) {
        std::string text = fill(
            "Symbol '{}' defined in '{}' appears to have no references in the ingested context. Verify it is not "
            "used by external consumers before removing.",
            {s.entry->key, depgraph::detail::last_part_after(s.defined_in, "/")});
        out.push_back(DeadSymbol{s.entry->key, std::string(s.defined_in), s.entry->value, s.confidence,
                                 std::move(text)});
    }
    return out;
}

}  // namespace

std::vector<DeadSymbol> detail::dead_symbols(Fragments fragments, const DepGraph& dep_graph) {
    std::vector<Candidate> wanted = candidates(dep_graph);
    if (wanted.empty()) return {};
    // Lowercased name -> whether some content holds it as a word.
    FlatStringMap<bool> found;
    size_t min_len = SIZE_MAX, max_len = 0;
    for (const Candidate& c : wanted) {
        found[c.lowered] = false;
        min_len = std::min(min_len, c.lowered.size());
        max_len = std::max(max_len, c.lowered.size());
    }
    size_t missing = found.size();
    std::string lowered;
    for (const ContextFragment* f : fragments) {
        text::for_each_ident_run(f->content, [&](std::string_view run) {
            if (missing == 0 || run.size() < 2) return;
            // ASCII keeps its length when lowercased.
            if ((run.size() < min_len || run.size() > max_len) && text::is_ascii(run)) return;
            text::to_lower_into(run, lowered);
            if (bool* hit = found.find(lowered); hit && !*hit) {
                *hit = true;
                --missing;
            }
        });
        if (missing == 0) break;
    }
    std::vector<const SymbolEntry*> dead;
    for (const Candidate& c : wanted)
        if (!*found.find(c.lowered)) dead.push_back(c.entry);
    return records(fragments, std::move(dead));
}

std::vector<DeadSymbol> reference::dead_symbols(Fragments fragments, const DepGraph& dep_graph) {
    if (dep_graph.symbol_table().empty()) return {};
    StringSet words;
    for (const ContextFragment* f : fragments)
        text::for_each_ident_run(f->content, [&](std::string_view run) {
            if (run.size() >= 2) words.insert(text::to_lower(run));
        });
    std::vector<const SymbolEntry*> dead;
    for (const Candidate& c : candidates(dep_graph))
        if (!words.contains(c.lowered)) dead.push_back(c.entry);
    return records(fragments, std::move(dead));
}

}  // namespace corvane::health
