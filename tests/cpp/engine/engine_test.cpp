#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "signals/entropy.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

CorvaneEngine fresh(EngineConfig c = {}, uint64_t instance = 1) { return make_engine_with_instance(c, instance); }

TEST(Construction, InstanceTagAndIds) {
    EXPECT_EQ(instance_tag_for(1), 0x910A2DEC89025CC1ULL);
    CorvaneEngine first = fresh({}, 1), second = fresh({}, 2);
    EXPECT_EQ(first.rng_state, first.instance_tag | 1);
    EXPECT_EQ(ingest(first, "alpha beta", "a.py", 0, false).fragment_id, "f89025cc1_000001");
    EXPECT_EQ(ingest(second, "alpha beta", "a.py", 0, false).fragment_id, "f1c9756ce_000001");
    EXPECT_EQ(format_fragment_id(0xABCDEF0012345678ULL, 0x1234567), "f12345678_1234567");
    // Engines built in turn take increasing instance numbers.
    CorvaneEngine a = make_engine({}), b = make_engine({});
    EXPECT_NE(a.instance_tag, b.instance_tag);
}

TEST(Construction, ClampsAndStoredValues) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        EngineConfig config;
        double exploration, skeleton, belief, reference, floor;
    } cases[] = {
        {{}, 0.1, 0.70, 0.50, 0.15, 0.10},
        {{.exploration_rate = 1.7, .ios_skeleton_info_factor = 0.0, .ios_belief_info_factor = 5},
         1.0, 0.01, 0.99, 0.15, 0.10},
        {{.exploration_rate = -0.2, .ios_reference_info_factor = -1, .ios_diversity_floor = 2}, 0.0, 0.70, 0.50, 0.01, 1.0},
    };
    for (const Case& c : cases) {
        CorvaneEngine e = fresh(c.config);
        EXPECT_EQ(e.exploration_rate, c.exploration);
        EXPECT_EQ(e.ios_skeleton_info_factor, c.skeleton);
        EXPECT_EQ(e.ios_belief_info_factor, c.belief);
        EXPECT_EQ(e.belief_factor_base, c.belief);
        EXPECT_EQ(e.ios_reference_info_factor, c.reference);
        EXPECT_EQ(e.ios_diversity_floor, c.floor);
    }
    CorvaneEngine n = fresh({.exploration_rate = nan});
    EXPECT_TRUE(std::isnan(n.exploration_rate));  // plain comparisons let NaN pass
    CorvaneEngine w = fresh({.w_recency = 1, .w_frequency = 1, .w_semantic = 1, .w_entropy = 1});
    EXPECT_EQ(w.w_recency + w.w_frequency + w.w_semantic + w.w_entropy, 4.0);
    EXPECT_EQ(w.w_prior_entropy, 1.0);
    EXPECT_EQ(w.current_turn, 0u);
    EXPECT_EQ(w.fragments.size(), 0u);
    EXPECT_EQ(w.lsh_index.tables.size(), 12u);
}

TEST(Ingest, TokenEstimate) {
    std::string letters(60, 'a'), others(40, '1');
    std::string ascii;  // every ASCII byte: 52 letters of 128
    for (int b = 0; b < 128; ++b) ascii += static_cast<char>(b);
    struct Case {
        std::string text;
        uint32_t tokens;
    } cases[] = {
        {"", 1},
        {letters + others, 25},                     // 40 of 100 not letters
        {std::string(59, 'a') + std::string(41, ' '), 20},  // 41 of 100
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4},  // 16 bytes, all letters
        {"\u4e00\u4e00\u4e00\u4e00", 3},            // 12 bytes of letters of another script
        {"1234567890", 2},
        {ascii, 25},                                // 76 of 128 not letters
        {ascii + ascii.substr(65, 26) + ascii.substr(97, 26), 36},  // 76 of 180
        {"@[`{AZaz@[`{AZaz" + std::string(10, 'q'), 6},  // the bytes around the letter ranges
    };
    for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(Ingest, StatusesCountersAndIds) {
    CorvaneEngine e = fresh();
    IngestResult first = ingest(e, "the quick brown fox jumps over the lazy dog", "notes.txt", 0, false);
    ASSERT_EQ(first.status, IngestResult::Ingested);
    EXPECT_EQ(first.total_fragments, 1u);
    IngestResult dup = ingest(e, "the quick  brown fox jumps over the lazy dog", "other.txt", 7, false);
    ASSERT_EQ(dup.status, IngestResult::Duplicate);
    EXPECT_EQ(dup.duplicate_of, first.fragment_id);
    EXPECT_EQ(dup.tokens_saved, 7u);
    IngestResult third = ingest(e, "something else entirely different", "b.txt", 0, false);
    EXPECT_TRUE(third.fragment_id.ends_with("000003"));  // the duplicate consumed 000002
    EXPECT_EQ(e.total_fragments_ingested, 3u);
    EXPECT_EQ(e.total_duplicates_caught, 1u);
    EXPECT_EQ(e.total_tokens_saved, 7u);
    EXPECT_EQ(e.fragments.size(), 2u);
    EXPECT_EQ(e.fragment_slot_ids.size(), 2u);

    CorvaneEngine capped = fresh({.max_fragments = 1});
    ingest(capped, "one text here", "a.txt", 0, false);
    IngestResult rejected = ingest(capped, "another text there", "b.txt", 0, false);
    EXPECT_EQ(rejected.status, IngestResult::Rejected);
    EXPECT_EQ(rejected.max_fragments, 1u);
    EXPECT_EQ(capped.fragments.size(), 1u);
    EXPECT_EQ(capped.total_fragments_ingested, 2u);
    EXPECT_EQ(capped.id_counter, 1u);  // no id consumed
}

TEST(Ingest, DuplicateRaisesAccessAndFrequency) {
    CorvaneEngine e = fresh();
    std::string a = ingest(e, words(20, 1), "a.txt", 0, false).fragment_id;
    std::string b = ingest(e, words(20, 2), "b.txt", 0, false).fragment_id;
    e.fragments.find(b)->access_count = 4;
    e.fragments.find(a)->access_count = 0;
    e.current_turn = 9;
    ingest(e, words(20, 1), "a.txt", 0, false);
    const ContextFragment* fa = e.fragments.find(a);
    EXPECT_EQ(fa->access_count, 1u);
    EXPECT_EQ(fa->frequency_score, 0.25);
    EXPECT_EQ(fa->turn_last_accessed, 9u);
    ingest(e, words(20, 2), "b.txt", 0, false);  // the largest count: 5 / max(4, 5)
    EXPECT_EQ(e.fragments.find(b)->frequency_score, 1.0);
}

TEST(Ingest, CriticalityPinsAndEntropy) {
    struct Case {
        const char* source;
        const char* content;
        bool caller_pin;
        const char* criticality;
        bool pinned;
    } cases[] = {
        {"src/app.py", "def f(x):\n    return x\n", false, "Normal", false},
        {"src/app.py", "def f(x):\n    return x\n", true, "Normal", true},
        {"src/deep/Cargo.toml", "[package]\nname = \"x\"\n", false, "Important", false},
        {"src/api.py", "def route():\n    pass\n", false, "Important", false},
        {"Cargo.toml", "[package]\nname = \"x\"\n", false, "Critical", true},
        {"LICENSE", "MIT License\n", false, "Safety", true},
        // A secret does not pin: a pinned fragment goes into every selection.
        {"src/keys.py", "api_key = \"abc123\"\n", false, "Normal", false},
        {"src/keys.py", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n", false, "Normal", false},
        {"src/keys.py", "api_key = \"abc123\"\n", true, "Normal", true},
        // Nor by the criticality of its path, which is still reported.
        {".env", "OPENAI_API_KEY=sk-abc123\n", false, "Critical", false},
        {".env", "DEBUG=1\n", false, "Critical", true},
        {"SECURITY.md", "aws_secret_access_key\n", false, "Safety", false},
        {".env", "OPENAI_API_KEY=sk-abc123\n", true, "Critical", true},
    };
    for (const Case& c : cases) {
        CorvaneEngine e = fresh();
        IngestResult r = ingest(e, c.content, c.source, 0, c.caller_pin);
        ASSERT_EQ(r.status, IngestResult::Ingested);
        EXPECT_EQ(guardrails::criticality_name(r.criticality), c.criticality) << c.source;
        EXPECT_EQ(r.is_pinned, c.pinned) << c.source << " " << c.content;
        EXPECT_EQ(e.fragments.find(r.fragment_id)->is_pinned, c.pinned);
        if (r.criticality != Criticality::Normal) EXPECT_GE(r.entropy_score, 0.5);
        EXPECT_EQ(e.fragments.facts(r.fragment_id)->criticality, r.criticality);
    }
}

TEST(Ingest, StoredFragmentAndSkeleton) {
    CorvaneEngine e = fresh();
    e.current_turn = 4;
    std::string code =
        "import os\n\nclass Parser:\n    def parse(self, text):\n        value = text.strip()\n"
        "        return value.split()\n\n    def close(self):\n        return None\n";
    IngestResult r = ingest(e, code, "src/parser.py", 0, false);
    const ContextFragment& f = *e.fragments.find(r.fragment_id);
    EXPECT_EQ(f.content, code);
    EXPECT_EQ(f.recency_score, 1.0);
    EXPECT_EQ(f.turn_created, 4u);
    EXPECT_EQ(f.turn_last_accessed, 4u);
    EXPECT_EQ(f.access_count, 1u);
    EXPECT_TRUE(f.has_simhash);
    EXPECT_EQ(f.simhash, dedup::simhash(code));
    EXPECT_EQ(f.language, "");
    ASSERT_TRUE(f.skeleton_content.has_value());
    EXPECT_EQ(r.skeleton_token_count, estimate_tokens(*f.skeleton_content));
    EXPECT_EQ(f.skeleton_token_count, r.skeleton_token_count);
    double t = f.token_count;
    double expected = std::clamp((0.3 + 0.7 * t / (t + 80)) * entropy::information_score(code, {}) * 1.0, 0.0, 1.0);
    EXPECT_EQ(f.entropy_score, expected);
    EXPECT_EQ(e.lsh_index.query(f.simhash), std::vector<uint64_t>{0});

    IngestResult plain = ingest(e, "just a line of prose", "notes.txt", 0, false);
    EXPECT_FALSE(plain.skeleton_token_count.has_value());
}

// The information sample is the contents of the 50 smallest ids, not the 50
// most recent ones.
TEST(Ingest, InformationSampleIsTheSmallestIds) {
    FragmentStore store;
    auto add = [&](std::string id, std::string content) {
        ContextFragment f;
        f.fragment_id = std::move(id);
        f.content = std::move(content);
        return store.insert(std::move(f), {});
    };
    for (int i = 60; i > 0; --i) ASSERT_TRUE(add("id" + std::to_string(100 + i), words(12, i)));
    auto expected = [&] {
        std::vector<std::string> texts;
        store.for_each_in_id_order([&](const ContextFragment& f) {
            if (texts.size() < 50) texts.push_back(f.content);
        });
        return texts;
    };
    auto check = [&](std::string_view text) {
        std::vector<std::string> texts = expected();
        std::vector<std::string_view> v(texts.begin(), texts.end());
        EXPECT_EQ(entropy::information_score_sampled(text, store.information_sample()),
                  entropy::information_score(text, v));
        EXPECT_EQ(store.information_sample().size(), texts.size());
    };
    std::string probe = words(12, 55) + words(12, 3);
    check(probe);
    ASSERT_TRUE(store.erase("id103"));   // a member leaves
    check(probe);
    ASSERT_TRUE(add("id099", words(12, 58)));  // a smaller id joins
    check(probe);
    ASSERT_TRUE(add("id200", words(12, 3)));  // a larger one does not
    check(probe);
    EXPECT_FALSE(add("id200", "other"));  // a held id keeps its fragment
    EXPECT_EQ(store.find("id200")->content, words(12, 3));

    // A copy walks and samples its own entries.
    FragmentStore copy = store;
    store.find("id200")->access_count = 9;
    store.clear();
    size_t walked = 0;
    copy.for_each([&](const ContextFragment& f) { walked += copy.find(f.fragment_id) == &f; });
    EXPECT_EQ(walked, copy.size());
    size_t ordered = 0;
    std::string last;
    copy.for_each_in_id_order([&](const ContextFragment& f) {
        ordered += copy.find(f.fragment_id) == &f && f.fragment_id > last;
        last = f.fragment_id;
    });
    EXPECT_EQ(ordered, copy.size());
    EXPECT_EQ(copy.max_access_count(), 0u);
    store = copy;
    EXPECT_EQ(store.size(), copy.size());
    check(probe);
}

TEST(Ingest, NeverReplacesAStoredFragment) {
    CorvaneEngine e = fresh();
    IngestResult a = ingest(e, "first text of the store", "a.txt", 0, false);
    e.id_counter = 0;  // as a state whose counter lags behind its ids would leave it
    IngestResult b = ingest(e, "second text, different", "b.txt", 0, false);
    EXPECT_NE(a.fragment_id, b.fragment_id);
    EXPECT_TRUE(b.fragment_id.ends_with("000002"));
    EXPECT_EQ(e.fragments.find(a.fragment_id)->content, "first text of the store");
    EXPECT_EQ(e.fragments.size(), 2u);
}

TEST(Turns, DecayAndEvictionBoundary) {
    for (uint32_t turns : {64u, 65u}) {
        CorvaneEngine e = fresh();
        std::string id = ingest(e, "a fragment that fades", "a.txt", 0, false).fragment_id;
        for (uint32_t t = 0; t < turns; ++t) advance_turn(e);
        EXPECT_EQ(e.current_turn, turns);
        EXPECT_EQ(e.fragments.contains(id), turns == 64) << turns;
        EXPECT_EQ(e.dedup_index.size(), turns == 64 ? 1u : 0u);
    }
    CorvaneEngine zero = fresh({.decay_half_life = 0});
    std::string id = ingest(zero, "halves every turn", "a.txt", 0, false).fragment_id;
    advance_turn(zero);
    EXPECT_EQ(zero.fragments.find(id)->recency_score, 0.5);
    zero.fragments.find(id)->turn_last_accessed = 50;  // ahead of the turn
    advance_turn(zero);
    EXPECT_EQ(zero.fragments.find(id)->recency_score, 1.0);
}

TEST(Turns, EvictionCandidates) {
    CorvaneEngine e = fresh();
    struct Case {
        double recency;
        bool pinned;
        bool evicted;
    } cases[] = {{0.04, false, true}, {0.0, true, false}, {0.05, false, false}, {1.0, false, false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string id = ingest(e, words(10, static_cast<int>(i)), "a.txt", 0, cases[i].pinned).fragment_id;
        e.fragments.find(id)->recency_score = cases[i].recency;
        std::vector<std::string> ids = eviction_candidates(e.fragments, 0.05);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), cases[i].evicted) << i;
    }
    EXPECT_TRUE(eviction_candidates(e.fragments, std::numeric_limits<double>::quiet_NaN()).empty());
}

// A NaN threshold evicts nothing from either place, so a later ingest of the
// same text is a duplicate of a fragment that is still stored.
TEST(Turns, OnePredicateForStoreAndDuplicateIndex) {
    CorvaneEngine e = fresh({.min_relevance = std::numeric_limits<double>::quiet_NaN()});
    std::string id = ingest(e, "kept whatever its recency", "a.txt", 0, false).fragment_id;
    for (int t = 0; t < 100; ++t) advance_turn(e);
    EXPECT_TRUE(e.fragments.contains(id));
    IngestResult again = ingest(e, "kept whatever its recency", "a.txt", 0, false);
    ASSERT_EQ(again.status, IngestResult::Duplicate);
    EXPECT_TRUE(e.fragments.contains(again.duplicate_of));
}

TEST(Turns, RebuildGivesDenseSlotsInIdOrder) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(ingest(e, words(15, i), "a.txt", 0, i % 3 == 0).fragment_id);
    for (const std::string& id : ids) e.fragments.find(id)->turn_last_accessed = 0;
    e.fragments.find(ids[7])->turn_last_accessed = 70;
    for (int t = 0; t < 70; ++t) advance_turn(e);
    // Pinned 0, 3 and 6 stay, and 7, accessed at turn 70.
    std::vector<std::string> expected = {ids[0], ids[3], ids[6], ids[7]};
    EXPECT_EQ(e.fragment_slot_ids, expected);
    for (size_t slot = 0; slot < expected.size(); ++slot) {
        std::vector<uint64_t> hits = e.lsh_index.query(e.fragments.find(expected[slot])->simhash);
        EXPECT_NE(std::find(hits.begin(), hits.end(), slot), hits.end());
        for (uint64_t h : hits) EXPECT_LT(h, expected.size());
    }
}

TEST(Stats, FreshEngineAndCounts) {
    CorvaneEngine e = fresh();
    EngineStats s = stats(e);
    EXPECT_EQ(s.session.avg_entropy, 0.0);
    EXPECT_EQ(s.policy.adaptive_exploration_rate, 2.0);
    EXPECT_EQ(s.policy.explore_ratio, 0.0);
    EXPECT_EQ(s.policy.exploit_ratio, 0.0);
    EXPECT_TRUE(s.last_selected_ids.empty());

    ingest(e, words(30, 1), "a.py", 0, true);
    ingest(e, words(30, 2), "b.py", 4000000000u, false);
    ingest(e, words(30, 3), "c.py", 4000000000u, false);
    e.total_optimizations = 3;
    e.total_explorations = 1;
    e.total_tokens_saved = 12345;
    auto names = std::make_shared<StoreNames>();
    for (const char* id : {"x", "y", "z"}) {
        names->text += id;
        names->ends.push_back(names->text.size());
        names->ends.push_back(names->text.size());  // no source
    }
    e.last_optimization = OptimizationSnapshot{{{.selected = true}, {}, {.selected = true}}, names, {}, 0.5};
    s = stats(e);
    EXPECT_EQ(s.session.total_fragments, 3u);
    EXPECT_EQ(s.session.pinned, 1u);
    EXPECT_EQ(s.session.total_tokens_tracked,
              static_cast<uint32_t>(e.fragments.find(format_fragment_id(e.instance_tag, 1))->token_count +
                                    8000000000ull));  // wraps in 32 bits
    EXPECT_EQ(s.policy.total_exploitations, 2u);
    EXPECT_EQ(s.policy.explore_ratio, 0.3333);
    EXPECT_EQ(s.policy.exploit_ratio, 0.6667);
    EXPECT_EQ(s.savings.estimated_cost_saved_usd, 0.037);
    EXPECT_EQ(s.last_selected_ids, (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(s.dedup.indexed_fragments, 3u);
}

TEST(Stats, SettersAndClassification) {
    CorvaneEngine e = fresh();
    set_exploration_rate(e, 1.7);
    EXPECT_EQ(e.exploration_rate, 1.0);
    set_exploration_rate(e, -2);
    EXPECT_EQ(e.exploration_rate, 0.0);
    update_belief_utilization(e, std::numeric_limits<double>::quiet_NaN(), 2.0);
    EXPECT_EQ(e.belief_util_ema, 0.5);
    EXPECT_DOUBLE_EQ(e.full_util_ema, 0.55);
    update_belief_utilization(e, 0.0, std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(e.belief_util_ema, 0.45);
    EXPECT_DOUBLE_EQ(e.full_util_ema, 0.55);
    for (const char* q : {"fix the crash", "document the api", "hello", "write tests for x"}) {
        TaskClassification c = classify_task(q);
        EXPECT_EQ(c.budget_multiplier, TaskType::classify(q).budget_multiplier());
        EXPECT_EQ(c.task_type, TaskType::classify(q).name());
    }
}

}  // namespace
}  // namespace corvane::engine
