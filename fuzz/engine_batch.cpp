// Batch ingest and path stubs on any texts: pieces of the input separated
// by 0x1E are paths of stubs first (up to the first empty piece; a stub's
// size is its path's length cubed), then contents and sources of batch items
// in turn; a second batch repeats the first half of the items as the stubs'
// "file:" sources. The store, the duplicate index and the slot list must
// stay in step, every score in [0, 1], every token count at least 1, and the
// stored entropy scores those of the plain serial measures.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz_support.h"

using namespace corvane;

namespace {

void check_store(const CorvaneEngine& e, std::string_view detail) {
    size_t stubs = 0;
    e.fragments.for_each([&](const ContextFragment& f) {
        FUZZ_CHECK(f.token_count >= 1, detail);
        FUZZ_CHECK(f.entropy_score >= 0.0 && f.entropy_score <= 1.0, detail);
        FUZZ_CHECK(std::find(e.fragment_slot_ids.begin(), e.fragment_slot_ids.end(), f.fragment_id) !=
                       e.fragment_slot_ids.end(),
                   f.fragment_id);
        if (!f.has_simhash) {
            ++stubs;
            FUZZ_CHECK(f.fragment_id.starts_with("sh") && f.source.starts_with("file:"), f.fragment_id);
        } else {
            FUZZ_CHECK(e.dedup_index.fingerprint(f.fragment_id) == f.simhash, f.fragment_id);
        }
    });
    FUZZ_CHECK(e.dedup_index.size() + stubs == e.fragments.size(), detail);
    FUZZ_CHECK(e.fragments.size() <= e.max_fragments, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> pieces = fuzz::split_at(input, '\x1e');

    CorvaneEngine e = engine::make_engine_with_instance({.max_fragments = 24}, 1);
    std::vector<engine::PathSize> paths;
    size_t i = 0;
    for (; i < pieces.size() && !pieces[i].empty(); ++i) {
        uint64_t n = pieces[i].size();
        paths.push_back({std::string(pieces[i]), n * n * n});
    }
    engine::StubsResult s = engine::ingest_paths_stubs(e, paths);
    FUZZ_CHECK(s.shadows_created + s.skipped == s.total_input && s.total_input == paths.size(), input);
    check_store(e, input);

    std::vector<engine::BatchItem> items;
    for (++i; i < pieces.size(); i += 2) {
        std::string_view source = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view("x.py");
        items.push_back({std::string(pieces[i]), std::string(source), static_cast<uint32_t>(items.size() % 3 * 7)});
    }
    // The plain serial measures of the same items against the same store.
    std::vector<engine::PreComputed> records;
    for (const engine::BatchItem& it : items) {
        engine::PreComputed r = engine::precompute_item(it);
        FUZZ_CHECK(r.token_count >= 1, it.content);
        FUZZ_CHECK(!r.skeleton_token_estimate || *r.skeleton_token_estimate < r.token_count, it.source);
        FUZZ_CHECK(r.language == engine::language_for_path(text::to_lower(it.source)), it.source);
        records.push_back(std::move(r));
    }
    std::vector<uint64_t> sample = engine::novelty_sample(e.fragments, records);
    FUZZ_CHECK(sample.size() <= 50, input);

    uint64_t first_number = e.id_counter + 1;
    engine::BatchIngestResult r = engine::batch_ingest(e, items);
    FUZZ_CHECK(r.empty_batch == items.empty(), input);
    FUZZ_CHECK(r.ingested + r.duplicates <= items.size(), input);
    FUZZ_CHECK(r.empty_batch || r.total_fragments == e.fragments.size(), input);
    check_store(e, input);
    for (size_t k = 0; k < items.size(); ++k) {
        const ContextFragment* f = e.fragments.find(engine::format_fragment_id(e.instance_tag, first_number + k));
        if (f == nullptr) continue;
        double expected = engine::batch_entropy_score(records[k], sample, sample.size() >= 5);
        if (records[k].criticality != Criticality::Normal) expected = std::max(expected, 0.5);
        FUZZ_CHECK(f->entropy_score == expected, items[k].content);
        FUZZ_CHECK(f->token_count == records[k].token_count, items[k].content);
    }

    // Items for the stubs' sources replace them.
    std::vector<engine::BatchItem> replacing;
    for (size_t k = 0; k < paths.size() && k < 4; ++k)
        replacing.push_back({"replaces " + paths[k].path, "file:" + paths[k].path, 0});
    engine::batch_ingest(e, replacing);
    check_store(e, input);
    engine::advance_turn(e);
    check_store(e, input);
    return 0;
}
