// Optimize on any texts, and the readers behind it: the selection kept in
// the response cache (a cache snapshot can come from outside), the wiki
// links of a belief, and the definition sites against the plain search.
// Pieces of the input separated by 0x1E are ingested as contents and
// sources; the first piece is also the query and the cached text.
#include <string>
#include <vector>

#include "cogops/wiki_links.h"
#include "engine/optimize_internal.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> pieces = fuzz::split_at(input, '\x1e');
    std::string_view first = pieces.empty() ? std::string_view() : pieces[0];

    if (auto cached = engine::opt::read_cached_selection(first)) {
        for (size_t i = 1; i < cached->scalars.size(); ++i)
            FUZZ_CHECK(cached->scalars[i - 1].first < cached->scalars[i].first, first);
    }
    std::vector<std::string> links = cogops::extract_wiki_links(first);
    for (size_t i = 0; i < links.size(); ++i) {
        FUZZ_CHECK(!links[i].empty() && first.find(links[i]) != std::string_view::npos, first);
        for (size_t j = 0; j < i; ++j) FUZZ_CHECK(links[i] != links[j], first);
    }

    CorvaneEngine e = engine::make_engine_with_instance({.exploration_rate = 0.5, .max_fragments = 16}, 1);
    for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
        std::vector<DefinitionSite> sites = definition_sites(pieces[i]);
        for (std::string_view name : engine::opt::identifier_words(first))
            FUZZ_CHECK(defines_name(pieces[i], sites, name) == engine::opt::defines_symbol(pieces[i], name),
                       pieces[i]);
        engine::ingest(e, pieces[i], pieces[i + 1], 0, i % 4 == 1);
    }
    if (e.fragments.size() >= 1) {
        std::string id = e.fragment_slot_ids[0];
        engine::set_belief(e, id, first, 3);
    }
    for (uint32_t budget : {0u, 50u, 4000u}) {
        double rec = e.w_recency, sem = e.w_semantic;
        engine::OptimizeResult r = engine::optimize(e, budget, first);
        FUZZ_CHECK(e.w_recency == rec && e.w_semantic == sem, first);
        if (!r.cache_hit) {
            FUZZ_CHECK(e.last_optimization && e.last_optimization->fragment_scores.size() == e.fragments.size(), first);
        }
        engine::explain_selection(e);
        engine::advance_turn(e);
    }
    return 0;
}
