#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "host_section_testing.h"
#include "engine/engine.h"
#include "signals/dedup.h"
#include "signals/entropy.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

CorvaneEngine fresh(EngineConfig c = {}) { return make_engine_with_instance(c, 1); }

std::vector<BatchItem> distinct_items(int n, const std::string& dir = "src/") {
    std::vector<BatchItem> items;
    for (int i = 0; i < n; ++i) items.push_back({words(40, i + 1), dir + "m" + std::to_string(i) + ".py", 0});
    return items;
}

void fill_cache(CorvaneEngine& e) {
    std::vector<std::string> ids = {"x"};
    ASSERT_TRUE(e.cache.store_with_budget("q", ids, {}, "r", 10, 0, 100));
    ASSERT_FALSE(e.cache.empty());
}

// Pool sizes restored after a test.
struct PoolSize {
    explicit PoolSize(size_t n) { worker_pool::set_size(n); }
    ~PoolSize() { worker_pool::set_size(0); }
};

TEST(BatchTables, TokensLanguageAndSkeletonEstimate) {
    struct Case {
        std::string source;
        size_t bytes;
        uint32_t given;
        uint32_t tokens;
        std::string_view language;
        std::optional<uint32_t> skeleton;
    } cases[] = {
        {"main.py", 300, 0, 100, "python", 20},
        {"src/MAIN.PY", 300, 0, 100, "python", 20},  // suffixes are matched lower-cased
        {"a.pyw", 30, 0, 10, "python", std::nullopt},  // 10 tokens: no estimate
        {"lib.rs", 350, 0, 100, "rust", 25},
        {"lib.rs", 35, 0, 10, "rust", std::nullopt},
        {"a.py", 33, 0, 11, "python", 3},  // max(2.2, 3)
        {"a.py", 5, 11, 11, "python", 3},  // a given count is kept, also for the estimate
        {"notes.txt", 450, 0, 100, "unknown", std::nullopt},
        {"a.ts", 32, 0, 10, "typescript", std::nullopt},
        {"a.mts", 320, 0, 80, "unknown", 17},  // a ratio without a language; other path: 4 bytes per token
        {"App.vue", 400, 0, 100, "unknown", 28},
        {"a.json", 28, 0, 10, "json", std::nullopt},
        {"a.c", 380, 0, 100, "c", 30},
        {"a.hpp", 380, 0, 100, "cpp", 30},
        {"a.scss", 300, 0, 100, "css", 30},
        {"run.sh", 320, 0, 100, "shell", 20},
        {"q.sql", 350, 0, 100, "sql", std::nullopt},
        {"README.md", 45, 0, 10, "markdown", std::nullopt},
        {"x.cs", 35, 0, 10, "csharp", std::nullopt},
        {"x.css", 30, 0, 10, "css", std::nullopt},
        {"Makefile", 0, 0, 1, "unknown", std::nullopt},  // empty: 0 / 4, raised to 1
    };
    for (const Case& c : cases) {
        std::string content(c.bytes, 'a');
        PreComputed r = precompute_item({content, c.source, c.given});
        EXPECT_EQ(r.token_count, c.tokens) << c.source << " " << c.bytes;
        EXPECT_EQ(r.language, c.language) << c.source;
        EXPECT_EQ(r.skeleton_token_estimate, c.skeleton) << c.source << " " << c.bytes;
    }
    // Paths without a listed suffix: 5 bytes per token when more than 40% of
    // the characters are not alphabetic, else 4.
    EXPECT_EQ(estimate_item_tokens(std::string(60, 'a') + std::string(40, '1'), "Makefile"), 25u);
    EXPECT_EQ(estimate_item_tokens(std::string(59, 'a') + std::string(41, ' '), "Makefile"), 20u);
    EXPECT_EQ(estimate_item_tokens(std::string(59, 'a') + std::string(41, ' '), "x.py"), 33u);
}

TEST(BatchTables, PrecomputeMeasures) {
    std::string content = "-----BEGIN PRIVATE KEY-----\n" + words(30, 3);
    PreComputed r = precompute_item({content, "Cargo.toml", 0});
    EXPECT_EQ(r.simhash, dedup::simhash(content));
    EXPECT_EQ(r.content_hash, dedup::content_hash(content));
    EXPECT_EQ(r.criticality, Criticality::Critical);
    EXPECT_TRUE(r.has_safety_signal);
    EXPECT_EQ(r.kolmogorov_entropy, entropy::kolmogorov_entropy(content));
    EXPECT_EQ(r.language, "toml");
    EXPECT_EQ(r.content, content);
    EXPECT_EQ(r.source, "Cargo.toml");
}

PreComputed record(uint64_t fp, double k, uint32_t tokens, std::string source = "a.py") {
    PreComputed r;
    r.simhash = fp;
    r.kolmogorov_entropy = k;
    r.token_count = tokens;
    r.source = std::move(source);
    return r;
}

TEST(BatchEntropy, NoveltyAgainstTheSample) {
    const double k = 0.6;
    const double length80 = 0.65;  // 0.3 + 0.7 x 80 / 160
    ASSERT_EQ(entropy::source_type_multiplier("a.py"), 1.0);
    std::vector<uint64_t> sample = {0xFFull, 0xF0F0ull, 0, 0, 0x1ull};
    struct Case {
        const char* what;
        uint64_t fp;
        std::vector<uint64_t> sample;
        bool novelty;
        double base;
    } cases[] = {
        {"switch off: the compression entropy", 0xFF, sample, false, k},
        {"its own fingerprint: novelty 0", 0xFF, sample, true, 0.7 * k - 0.15 * 0.5},
        {"fingerprint 0: novelty 0.5, no penalty", 0, sample, true, 0.3 * 0.5 + 0.7 * k},
        {"16 bits from the nearest: novelty 0.25", 0xFFFFull << 40 | 0xFF, sample, true,
         0.3 * 0.25 + 0.7 * k - 0.15 * 0.0},
        {"only zero fingerprints: novelty 0.7", 0xFF, {0, 0, 0, 0, 0}, true, 0.3 * 0.7 + 0.7 * k},
    };
    for (const Case& c : cases) {
        double got = batch_entropy_score(record(c.fp, k, 80), c.sample, c.novelty);
        EXPECT_NEAR(got, std::clamp(c.base, 0.0, 1.0) * length80, 1e-12) << c.what;
    }
    // Near the sample the penalty grows: 4 bits away is novelty 1/16, d = 1.875.
    double got = batch_entropy_score(record(0xF, 0.0, 80), {0xFF, 1, 2, 3, 4}, true);
    EXPECT_NEAR(got, std::max(0.3 / 16 - 0.15 * 0.375, 0.0) * length80, 1e-12);
    // Clamped to [0, 1]; the source's type and the length weigh in.
    EXPECT_EQ(batch_entropy_score(record(0xFF, 0.0, 80), sample, true), 0.0);
    EXPECT_NEAR(batch_entropy_score(record(0xFF, 1.0, 1000000, "notes.md"), sample, false),
                entropy::source_type_multiplier("notes.md") * (0.3 + 0.7 * 1e6 / (1e6 + 80)), 1e-12);
}

TEST(BatchEntropy, SampleAndStubMap) {
    CorvaneEngine e = fresh();
    for (int i = 0; i < 30; ++i) ingest(e, words(20, 100 + i), "s" + std::to_string(i) + ".py", 0, false);
    ingest_paths_stubs(e, {{"a/b.py", 10}, {"c/d.py", 10}});
    std::vector<PreComputed> records;
    for (int i = 0; i < 100; ++i) records.push_back(record(1000 + i, 0.5, 10));
    std::vector<uint64_t> sample = novelty_sample(e.fragments, records);
    ASSERT_EQ(sample.size(), 50u);
    std::vector<uint64_t> stored;
    e.fragments.for_each([&](const ContextFragment& f) {
        if (f.has_simhash && stored.size() < 25) stored.push_back(f.simhash);
    });
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), sample.begin()));
    for (size_t j = 0; j < 25; ++j) EXPECT_EQ(sample[25 + j], 1000 + 4 * j);  // step 100 / 25

    CorvaneEngine empty = fresh();
    std::vector<PreComputed> three = {record(7, 0, 1), record(0, 0, 1), record(9, 0, 1)};
    EXPECT_EQ(novelty_sample(empty.fragments, three), (std::vector<uint64_t>{7, 0, 9}));

    StringMap<std::string> stubs = stub_ids_by_source(e.fragments);
    ASSERT_EQ(stubs.size(), 2u);
    EXPECT_EQ(stubs.at("file:a/b.py"), format_stub_id(e.instance_tag, 31));
    EXPECT_EQ(stubs.at("file:c/d.py"), format_stub_id(e.instance_tag, 32));
}

TEST(BatchIngest, EmptyBatchChangesNothing) {
    CorvaneEngine e = fresh();
    fill_cache(e);
    BatchIngestResult r = batch_ingest(e, {});
    EXPECT_TRUE(r.empty_batch);
    EXPECT_EQ(r.ingested + r.total_tokens + r.duplicates + r.duration_ms, 0u);
    EXPECT_EQ(e.cache.len(), 1u);
    EXPECT_EQ(e.total_fragments_ingested, 0u);
    EXPECT_EQ(e.id_counter, 0u);
}

TEST(BatchIngest, StoredFragments) {
    CorvaneEngine e = fresh();
    e.current_turn = 4;
    std::string code = "def f():\n    return 1\n" + words(30, 9);
    std::vector<BatchItem> items = {
        {code, "pkg/sub/mod.rs", 0},
        {words(30, 2), "Cargo.toml", 0},
        {"-----BEGIN PRIVATE KEY-----\n" + words(30, 4), "pkg/sub/key.txt", 25},
        {"OPENAI_API_KEY=sk-abc123\n" + words(30, 5), ".env", 0},
    };
    BatchIngestResult r = batch_ingest(e, items);
    EXPECT_FALSE(r.empty_batch);
    EXPECT_EQ(r.ingested, 4u);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_EQ(r.total_fragments, 4u);
    EXPECT_EQ(r.phase3_ms, r.duration_ms - std::min(r.duration_ms, r.phase1_ms + r.phase2_ms));
    ASSERT_EQ(e.fragment_slot_ids.size(), 4u);
    EXPECT_EQ(e.dedup_index.size(), 4u);
    EXPECT_EQ(e.total_fragments_ingested, 4u);

    uint64_t total_tokens = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        std::string id = format_fragment_id(e.instance_tag, i + 1);
        EXPECT_EQ(e.fragment_slot_ids[i], id);
        const ContextFragment* f = e.fragments.find(id);
        ASSERT_NE(f, nullptr);
        PreComputed p = precompute_item(items[i]);
        EXPECT_EQ(f->content, items[i].content);
        EXPECT_EQ(f->source, items[i].source);
        EXPECT_EQ(f->token_count, p.token_count);
        EXPECT_EQ(f->simhash, p.simhash);
        EXPECT_TRUE(f->has_simhash);
        EXPECT_EQ(f->recency_score, 1.0);
        EXPECT_EQ(f->frequency_score, 0.0);
        EXPECT_EQ(f->turn_created, 4u);
        EXPECT_EQ(f->turn_last_accessed, 4u);
        EXPECT_EQ(f->access_count, 1u);
        EXPECT_FALSE(f->skeleton_content.has_value());
        EXPECT_EQ(f->skeleton_token_count, p.skeleton_token_estimate);
        EXPECT_EQ(f->language, p.language);
        EXPECT_EQ(e.fragments.facts(id)->criticality, p.criticality);
        total_tokens += p.token_count;
        // Every fragment is found in the LSH tables under its slot.
        bool filed = false;
        for (uint64_t slot : e.lsh_index.query(f->simhash)) filed |= slot == i;
        EXPECT_TRUE(filed);
    }
    EXPECT_EQ(r.total_tokens, total_tokens);
    const ContextFragment* rs = e.fragments.find(format_fragment_id(e.instance_tag, 1));
    EXPECT_EQ(rs->language, "rust");
    EXPECT_TRUE(rs->skeleton_token_count.has_value());
    EXPECT_FALSE(rs->is_pinned);
    const ContextFragment* cargo = e.fragments.find(format_fragment_id(e.instance_tag, 2));
    EXPECT_TRUE(cargo->is_pinned);  // Critical
    EXPECT_GE(cargo->entropy_score, 0.5);
    const ContextFragment* key = e.fragments.find(format_fragment_id(e.instance_tag, 3));
    EXPECT_EQ(key->token_count, 25u);
    EXPECT_FALSE(key->is_pinned);  // a secret is not pinned, as in ingest
    const ContextFragment* env = e.fragments.find(format_fragment_id(e.instance_tag, 4));
    EXPECT_EQ(e.fragments.facts(env->fragment_id)->criticality, Criticality::Critical);
    EXPECT_FALSE(env->is_pinned);  // nor by its path's criticality
}

TEST(BatchIngest, DuplicatesStoreNothingYetClearTheCache) {
    CorvaneEngine e = fresh();
    ingest(e, words(30, 1), "a.py", 0, false);
    ingest(e, words(30, 2), "b.py", 0, false);
    std::string first = format_fragment_id(e.instance_tag, 1);
    e.fragments.find(first)->frequency_score = 0.25;
    fill_cache(e);
    uint64_t lookups = e.cache.counters().total_lookups;
    e.current_turn = 7;
    BatchIngestResult r = batch_ingest(e, {{words(30, 1), "c.py", 40}, {"  " + words(30, 2), "d.py", 0}});
    EXPECT_EQ(r.ingested, 0u);
    EXPECT_EQ(r.duplicates, 2u);
    EXPECT_EQ(r.total_tokens, 0u);
    EXPECT_EQ(r.total_fragments, 2u);
    EXPECT_TRUE(e.cache.empty());
    EXPECT_EQ(e.cache.counters().total_lookups, lookups);
    EXPECT_EQ(e.total_duplicates_caught, 2u);
    EXPECT_EQ(e.total_tokens_saved, 40u + estimate_item_tokens("  " + words(30, 2), "d.py"));
    EXPECT_EQ(e.total_fragments_ingested, 4u);
    EXPECT_EQ(e.id_counter, 4u);  // duplicates consume ids
    const ContextFragment* d = e.fragments.find(first);
    EXPECT_EQ(d->access_count, 2u);
    EXPECT_EQ(d->turn_last_accessed, 7u);
    EXPECT_EQ(d->frequency_score, 0.25);  // left unchanged
    EXPECT_EQ(e.fragment_slot_ids.size(), 2u);

    // A batch that stores something clears the cache as well; an empty cache stays as it is.
    fill_cache(e);
    EXPECT_EQ(batch_ingest(e, {{words(30, 3), "e.py", 0}}).ingested, 1u);
    EXPECT_TRUE(e.cache.empty());
    EXPECT_EQ(batch_ingest(e, {{words(30, 4), "f.py", 0}}).ingested, 1u);
}

TEST(BatchIngest, CapacityDropsTheRest) {
    CorvaneEngine e = fresh({.max_fragments = 10});
    BatchIngestResult r = batch_ingest(e, distinct_items(100));
    EXPECT_EQ(r.ingested, 10u);
    EXPECT_EQ(r.total_fragments, 10u);
    EXPECT_EQ(e.total_fragments_ingested, 10u);
    EXPECT_EQ(e.id_counter, 10u);
    r = batch_ingest(e, distinct_items(3));
    EXPECT_EQ(r.ingested + r.duplicates, 0u);
    EXPECT_EQ(e.total_fragments_ingested, 10u);
    // Ids run on after the ingest counter and skip ids a store already holds.
    CorvaneEngine f = fresh();
    ingest(f, "alpha beta gamma", "a.py", 0, false);
    f.id_counter = 0;
    batch_ingest(f, {{"delta epsilon zeta", "b.py", 0}});
    EXPECT_TRUE(f.fragments.contains(format_fragment_id(f.instance_tag, 2)));
}

TEST(BatchIngest, StubsAreReplacedByExactSource) {
    CorvaneEngine e = fresh();
    StubsResult s = ingest_paths_stubs(e, {{"src/a/b.py", 900}, {"src/a/b.py", 450}, {"lib/b.py", 1}});
    EXPECT_EQ(s.shadows_created, 3u);
    ASSERT_EQ(e.fragments.size(), 3u);
    BatchIngestResult r = batch_ingest(e, {
        {words(30, 1), "file:src/a/b.py", 0},
        {words(30, 2), "file:src/a/b.py", 0},  // the map's stub is gone already
        {words(30, 3), "lib/b.py", 0},         // not "file:lib/b.py": the stub stays
    });
    EXPECT_EQ(r.ingested, 3u);
    // One of the two stubs of src/a/b.py was replaced, the other stays.
    size_t stubs = 0, of_ab = 0;
    e.fragments.for_each([&](const ContextFragment& f) {
        if (!f.has_simhash) {
            ++stubs;
            of_ab += f.source == "file:src/a/b.py";
        }
    });
    EXPECT_EQ(stubs, 2u);
    EXPECT_EQ(of_ab, 1u);
    EXPECT_EQ(e.fragments.size(), 5u);
    EXPECT_EQ(r.total_fragments, 5u);
    // The replaced stub's slot stays behind until the next rebuild.
    EXPECT_EQ(e.fragment_slot_ids.size(), 6u);
    EXPECT_EQ(e.dedup_index.size(), 3u);
}

TEST(PathStubs, Fields) {
    CorvaneEngine e = fresh();
    e.current_turn = 3;
    ingest(e, "alpha beta gamma", "x.py", 0, false);
    StubsResult s = ingest_paths_stubs(
        e, {{"src/a/b.py", 900}, {"tests/b.py", 1}, {"C:\\proj\\main.rs", 45}, {"plain", UINT64_MAX}, {"", 9}});
    EXPECT_EQ(s.shadows_created, 5u);
    EXPECT_EQ(s.total_input, 5u);
    EXPECT_EQ(s.skipped, 0u);
    struct Expect {
        std::string content, source;
        uint32_t tokens;
    } expect[] = {
        {"// b.py", "file:src/a/b.py", 200},
        {"// b.py", "file:tests/b.py", 2},
        {"// main.rs", "file:C:\\proj\\main.rs", 10},
        {"// plain", "file:plain", UINT32_MAX},
        {"// ", "file:", 2},
    };
    for (size_t i = 0; i < 5; ++i) {
        std::string id = format_stub_id(e.instance_tag, i + 2);  // after the ingested fragment's id
        EXPECT_EQ(e.fragment_slot_ids[i + 1], id);
        const ContextFragment* f = e.fragments.find(id);
        ASSERT_NE(f, nullptr) << id;
        EXPECT_EQ(f->content, expect[i].content);
        EXPECT_EQ(f->source, expect[i].source);
        EXPECT_EQ(f->token_count, expect[i].tokens);
        EXPECT_EQ(f->recency_score, 0.2);
        EXPECT_EQ(f->entropy_score, 0.35);
        EXPECT_EQ(f->access_count, 0u);
        EXPECT_EQ(f->turn_created, 3u);
        EXPECT_FALSE(f->is_pinned);
        EXPECT_EQ(f->simhash, 0u);
        EXPECT_FALSE(f->has_simhash);
        EXPECT_EQ(f->language, "");
    }
    EXPECT_EQ(format_stub_id(e.instance_tag, 2).substr(0, 2), "sh");
    EXPECT_EQ(format_stub_id(0xABCDEF0012345678ULL, 0x1234567), "sh12345678_1234567");
    // Stubs touch neither the duplicate index nor the LSH tables nor the counters.
    EXPECT_EQ(e.dedup_index.size(), 1u);
    EXPECT_EQ(e.lsh_index.query(0).size(), 0u);
    EXPECT_EQ(e.total_fragments_ingested, 1u);
    // The next ingest continues the shared counter.
    EXPECT_EQ(ingest(e, "delta epsilon", "y.py", 0, false).fragment_id, format_fragment_id(e.instance_tag, 7));

    CorvaneEngine small = fresh({.max_fragments = 2});
    ingest(small, "alpha beta gamma", "x.py", 0, false);
    s = ingest_paths_stubs(small, {{"a", 1}, {"b", 1}, {"c", 1}});
    EXPECT_EQ(s.shadows_created, 1u);
    EXPECT_EQ(s.skipped, 2u);
    EXPECT_EQ(small.id_counter, 2u);
}

TEST(BatchIngest, HostLockGivenUpForEachParallelPhase) {
    CorvaneEngine e = fresh();
    testing::CountingHost section;
    batch_ingest(e, distinct_items(5), &section);
    EXPECT_EQ(section.entered, 2);
    EXPECT_EQ(section.left, 2);
    batch_ingest(e, {}, &section);
    EXPECT_EQ(section.entered, 2);
}

// The stored store of a batch run with the given pool size.
std::vector<ContextFragment> run_with_pool(size_t workers, const std::vector<BatchItem>& items,
                                           BatchIngestResult& result) {
    PoolSize pool(workers);
    CorvaneEngine e = fresh();
    for (int i = 0; i < 8; ++i) ingest(e, words(25, 500 + i), "stored" + std::to_string(i) + ".go", 0, false);
    ingest_paths_stubs(e, {{"src/m3.py", 100}});
    result = batch_ingest(e, items);
    std::vector<ContextFragment> out;
    e.fragments.for_each_in_id_order([&](const ContextFragment& f) { out.push_back(f); });
    return out;
}

TEST(BatchIngest, SameResultWithOneWorkerAndWithSeveral) {
    std::vector<BatchItem> items = distinct_items(300);
    items[3].source = "file:src/m3.py";
    items[10].content = items[2].content;  // a duplicate inside the batch
    items[20] = {"", "empty.txt", 0};
    items[21] = {"!!! ??? ...", "marks.md", 0};
    BatchIngestResult one, many;
    std::vector<ContextFragment> serial = run_with_pool(1, items, one);
    std::vector<ContextFragment> parallel = run_with_pool(6, items, many);
    EXPECT_EQ(one.ingested, many.ingested);
    EXPECT_EQ(one.duplicates, 1u);
    EXPECT_EQ(many.duplicates, 1u);
    EXPECT_EQ(one.total_tokens, many.total_tokens);
    EXPECT_EQ(serial, parallel);

    // The plain serial computation of the same scores.
    CorvaneEngine e = fresh();
    std::vector<PreComputed> records;
    for (const BatchItem& it : items) records.push_back(precompute_item(it));
    std::vector<uint64_t> sample = novelty_sample(e.fragments, records);
    batch_ingest(e, items);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i == 10) continue;
        const ContextFragment* f = e.fragments.find(format_fragment_id(e.instance_tag, i + 1));
        ASSERT_NE(f, nullptr);
        double expected = batch_entropy_score(records[i], sample, sample.size() >= 5);
        if (records[i].criticality != Criticality::Normal) expected = std::max(expected, 0.5);
        EXPECT_EQ(f->entropy_score, expected) << i;
    }
}

}  // namespace
}  // namespace corvane::engine
