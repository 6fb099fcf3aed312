// A turn advance that fails part way (every allocation made to fail in turn,
// allocation_failure.h) leaves the store and what indexes it consistent: the
// eviction and the consolidation with their slot rebuild are made whole or
// not at all. (The learners' clocks of the turn are not taken back.)
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "engine/engine.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

std::vector<std::string> sorted_ids(const FragmentStore& store) {
    std::vector<std::string> ids;
    store.for_each([&](const ContextFragment& f) { ids.push_back(f.fragment_id); });
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The store, the duplicate index, the slot list and the LSH tables agree: the
// slots name the stored fragments in ascending id order, the tables file
// each slot under its fragment's fingerprint as a rebuild would, and the
// duplicate index holds every stored fingerprint and nothing else.
void expect_consistent(const CorvaneEngine& e) {
    const std::vector<std::string> ids = sorted_ids(e.fragments);
    EXPECT_EQ(e.fragment_slot_ids, ids);
    lsh::LshIndex rebuilt = lsh::build_lsh_tables();
    for (size_t i = 0; i < ids.size(); ++i) rebuilt.insert(e.fragments.find(ids[i])->simhash, i);
    for (size_t t = 0; t < rebuilt.tables.size(); ++t)
        for (uint32_t key = 0; key < lsh::kKeyCount; ++key) {
            std::span<const uint64_t> x = e.lsh_index.tables[t].bucket(key), y = rebuilt.tables[t].bucket(key);
            EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "table " << t << " key " << key;
        }
    size_t indexed = 0;
    for (const std::string& id : ids) {
        const ContextFragment& f = *e.fragments.find(id);
        if (!f.has_simhash) continue;
        ++indexed;
        EXPECT_EQ(e.dedup_index.fingerprint(id), f.simhash) << id;
    }
    EXPECT_EQ(e.dedup_index.size(), indexed);
}

// Fragments stored at turn 0 with the engine at turn 70: the turn evicts
// those not touched since, keeping the pinned and those touched at turn 70.
CorvaneEngine engine_to_evict() {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 4);
    for (int i = 0; i < 14; ++i) ingest(e, words(30, i + 1), "src/m" + std::to_string(i) + ".py", 0, i == 3);
    ingest_paths_stubs(e, {{"src/stub.py", 400}});
    int k = 0;
    e.fragments.for_each_mutable([&](ContextFragment& f) {
        if (k++ % 3 == 0) f.turn_last_accessed = 70;
    });
    e.current_turn = 70;
    rebuild_lsh_index(e);  // a stub's slot is filed in the tables from the next rebuild on
    return e;
}

// Near-duplicate texts (fingerprints a few bits apart, texts unequal) with
// the engine at turn 4: the turn consolidates them.
CorvaneEngine engine_to_consolidate() {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 4);
    for (int i = 0; i < 6; ++i) {
        ingest(e, words(60, 7) + "extra" + std::to_string(i), "src/near" + std::to_string(i) + ".py", 0, false);
        ingest(e, words(40, 20 + i), "src/far" + std::to_string(i) + ".py", 0, false);
    }
    e.current_turn = 4;
    e.fragments.for_each_mutable([](ContextFragment& f) { f.turn_last_accessed = 4; });
    return e;
}

class TurnFailure : public testing::TestWithParam<bool> {};

TEST_P(TurnFailure, AFailedTurnLeavesTheStoreConsistent) {
    auto make = GetParam() ? engine_to_consolidate : engine_to_evict;
    const CorvaneEngine before = make();
    expect_consistent(before);
    CorvaneEngine clean = make();
    advance_turn(clean);
    expect_consistent(clean);
    const std::vector<std::string> all = sorted_ids(before.fragments), after = sorted_ids(clean.fragments);
    ASSERT_LT(after.size(), all.size());
    if (GetParam()) EXPECT_GT(clean.total_consolidations, 0u);

    std::optional<CorvaneEngine> e;
    long failures = alloc_failure::sweep([&] { e.emplace(make()); }, [&] { advance_turn(*e); }, [&](bool threw) {
        expect_consistent(*e);
        const std::vector<std::string> left = sorted_ids(e->fragments);
        if (!threw) {
            EXPECT_EQ(left, after);
            return;
        }
        // The fragments leave together or not at all.
        EXPECT_TRUE(left == all || left == after) << left.size() << " fragments left";
        advance_turn(*e);
        expect_consistent(*e);
    });
    EXPECT_GT(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnFailure, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Consolidation" : "Eviction");
});

}  // namespace
}  // namespace corvane::engine
