// Calls that store fragments (ingest, batch ingest, path stubs, state import,
// index load, gzip or plain) change nothing when they fail: every allocation of a call is
// made to fail in turn (allocation_failure.h), and after each failure the
// engine must be as it was, byte for byte in its state text and in what that
// text leaves out (the slot list, the LSH tables, the store's order and the
// order of its map). Trying the call again then gives what the same call
// gives on an engine that never failed.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "base/worker_pool.h"
#include "engine/engine.h"
#include "gzip_testing.h"
#include "words_testing.h"

namespace corvane::engine {

// How a failed comparison shows an ingest's result.
void PrintTo(const IngestResult& r, std::ostream* os) {
    *os << "{status " << r.status << ", id " << r.fragment_id << ", tokens " << r.token_count << ", entropy "
        << r.entropy_score << ", pinned " << r.is_pinned << ", total " << r.total_fragments << ", duplicate_of "
        << r.duplicate_of << "}";
}

namespace {

using alloc_failure::expect_same_text;

// The ids of a store in its order.
std::vector<std::string> store_order(const FragmentStore& store) {
    std::vector<std::string> ids;
    store.for_each([&](const ContextFragment& f) { ids.push_back(f.fragment_id); });
    return ids;
}

// Everything an engine holds that a fragment-storing call may change.
void expect_same_engine(const CorvaneEngine& a, const CorvaneEngine& b) {
    expect_same_text(export_state(a), export_state(b));
    EXPECT_EQ(a.fragment_slot_ids, b.fragment_slot_ids);
    ASSERT_EQ(a.lsh_index.tables.size(), b.lsh_index.tables.size());
    for (size_t t = 0; t < a.lsh_index.tables.size(); ++t) {
        const lsh::LshTable& x = a.lsh_index.tables[t];
        const lsh::LshTable& y = b.lsh_index.tables[t];
        EXPECT_EQ(x.key_count(), y.key_count()) << "table " << t;
        EXPECT_EQ(x.max_slot(), y.max_slot()) << "table " << t;
        for (uint32_t key = 0; key < lsh::kKeyCount; ++key) {
            std::span<const uint64_t> p = x.bucket(key), q = y.bucket(key);
            EXPECT_TRUE(std::equal(p.begin(), p.end(), q.begin(), q.end())) << "table " << t << " key " << key;
        }
    }
    EXPECT_EQ(store_order(a.fragments), store_order(b.fragments));
    // A copy orders its fragments as the store's map holds them.
    EXPECT_EQ(store_order(FragmentStore(a.fragments)), store_order(FragmentStore(b.fragments)));
    EXPECT_EQ(a.dep_graph.id_count(), b.dep_graph.id_count());
    EXPECT_EQ(a.dedup_index.size(), b.dedup_index.size());
    EXPECT_EQ(a.id_counter, b.id_counter);
    EXPECT_EQ(a.total_fragments_ingested, b.total_fragments_ingested);
}

// Sweeps the failures of a call on engines made by `make`: a failure leaves
// the engine as `before` (made by `make`); the call made again then, with
// its result checked by `again`, and a call that succeeds at once leave it
// as `clean`, an engine that made the call and never failed. Returns the
// number of failures.
template <class Make, class Call, class Again>
long sweep_call(Make make, const CorvaneEngine& before, const CorvaneEngine& clean, Call call, Again again) {
    std::optional<CorvaneEngine> e;
    return alloc_failure::sweep([&] { e.emplace(make()); }, [&] { call(*e); }, [&](bool threw) {
        if (!threw) {
            expect_same_engine(*e, clean);
            return;
        }
        expect_same_engine(*e, before);
        again(*e);
        expect_same_engine(*e, clean);
    });
}

// A module that defines a function and a class, calls the function of the
// module before it and refers to its class in type position.
std::string module_text(int i) {
    return "def step_" + std::to_string(i) + "(value):\n    return step_" + std::to_string(i - 1) +
           "(value) + 1\n\nclass Holder" + std::to_string(i) + ":\n    item: Holder" + std::to_string(i - 1) +
           " = None\n# " + words(24, i) + "\n";
}

// The text ingested by the trials: it imports and calls stored definitions,
// refers to a stored class, defines a new function and takes over one
// already defined, and exports two names through a bridge (one new, one
// exported before), calling a name exported by a stored fragment.
const std::string kNewText =
    "from steps import step_3\n"
    "def fresh_entry(x: Holder2) -> Holder5:\n"
    "    return step_3(x) + step_7(x) + bridge_fn(x)\n"
    "def step_4(y):\n"
    "    return y\n"
    "#[pyfunction]\n"
    "fn new_export(a: i32) -> i32 { a }\n"
    "#[pyfunction]\n"
    "fn bridge_fn(a: i32) -> i32 { a }\n";

// An engine of `count` modules, one bridge module and learned state that an
// ingest reads or lowers: two fragments that depend on the next id (so that
// the invalidation walk goes two levels deep) and a cache entry over the
// next id and them. With 12 modules, its store and duplicate-index maps hold
// as many entries as buckets: the next insert rehashes each of them.
CorvaneEngine engine_with_modules(int count) {
    CorvaneEngine e = make_engine_with_instance({.exploration_rate = 0.0}, 3);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(ingest(e, module_text(i), "src/step_" + std::to_string(i) + ".py", 0, false).fragment_id);
    ids.push_back(ingest(e, "#[pyfunction]\nfn bridge_fn(a: i32) -> i32 { a + 1 }\n" + words(20, 99), "src/bridge.rs", 0,
                         false).fragment_id);
    const std::string next = format_fragment_id(e.instance_tag, e.id_counter + 1);
    e.dep_graph.add_dependency({ids[1], next, DepType::FunctionCall, 0.7});
    e.dep_graph.add_dependency({ids[2], ids[1], DepType::Import, 1.0});
    std::vector<std::string> cached = {next, ids[1], ids[2]};
    EXPECT_TRUE(e.cache.store_with_budget("entry point", e.cache.make_id_set(cached), {}, "{}", 10, 0, 800));
    return e;
}

enum class Kind { Ingested, Duplicate };

struct IngestCase {
    const char* name;
    int modules;
    Kind kind;
};

class IngestFailure : public testing::TestWithParam<IngestCase> {};

TEST_P(IngestFailure, AFailedIngestChangesNothing) {
    const IngestCase c = GetParam();
    const std::string text = c.kind == Kind::Duplicate ? module_text(4) : kNewText;
    auto run = [&](CorvaneEngine& e) { return ingest(e, text, "src/new_entry.py", 0, false); };

    const CorvaneEngine before = engine_with_modules(c.modules);
    if (c.modules == 12) {
        // Every map the ingest inserts into is one entry from growing.
        for (size_t band = 0; band < dedup::DedupIndex::kNumBands; ++band)
            ASSERT_EQ(before.dedup_index.bucket_count(band), 13u);
        ASSERT_EQ(before.fragments.size(), 13u);
    }
    CorvaneEngine clean = engine_with_modules(c.modules);
    const IngestResult expected = run(clean);
    ASSERT_EQ(expected.status, c.kind == Kind::Duplicate ? IngestResult::Duplicate : IngestResult::Ingested);
    if (c.kind == Kind::Ingested) {
        // The trial's text links, registers and invalidates.
        EXPECT_GT(clean.dep_graph.edge_count(), before.dep_graph.edge_count());
        EXPECT_GT(clean.dep_graph.cross_lang_exports().size(), before.dep_graph.cross_lang_exports().size());
        EXPECT_LT(clean.cache.find(clean.cache.keys()[0])->quality_score,
                  before.cache.find(before.cache.keys()[0])->quality_score);
    }

    // Tried again with memory to spare, the text is stored (not found a
    // duplicate of itself) as on an engine that never failed.
    long failures = sweep_call([&] { return engine_with_modules(c.modules); }, before, clean, run,
                               [&](CorvaneEngine& e) { EXPECT_EQ(run(e), expected); });
    EXPECT_GT(failures, c.kind == Kind::Duplicate ? 3 : 50);
}

// The engine of the batch trials: modules, a cache entry and three path
// stubs; imported, its duplicate index also holds the stubs (an import
// indexes every stored text), so that replacing one takes it out of there.
CorvaneEngine engine_for_batch(int modules, bool imported, uint64_t room) {
    CorvaneEngine e = engine_with_modules(modules);
    ingest_paths_stubs(e, {{"src/a/first.py", 900}, {"src/b/second.py", 500}, {"lib/third.rs", 90}});
    if (imported) {
        CorvaneEngine g = make_engine_with_instance({.exploration_rate = 0.0}, 3);
        import_state(g, export_state(e));
        e = std::move(g);
    }
    e.max_fragments = e.fragments.size() + room;
    return e;
}

// New texts, a duplicate of a stored module and one of an earlier item, and
// two items that replace stubs.
std::vector<BatchItem> batch_items() {
    return {{words(40, 101), "src/x/new_a.py", 0},        {module_text(2), "src/dup_of_2.py", 0},
            {words(40, 102), "file:src/a/first.py", 0},   {words(40, 101), "src/x/again.py", 0},
            {words(30, 103), "file:lib/third.rs", 0},     {words(35, 104), "src/x/new_b.py", 0}};
}

// A batch's counts (its times vary).
std::vector<uint64_t> counts(const BatchIngestResult& r) {
    return {r.ingested, r.total_tokens, r.duplicates, r.total_fragments, r.empty_batch};
}

struct BatchCase {
    const char* name;
    int modules;
    bool imported;
    uint64_t room;  // places left in the store
};

class BatchIngestFailure : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchIngestFailure, AFailedBatchChangesNothing) {
    const BatchCase c = GetParam();
    auto run = [](CorvaneEngine& e) { return batch_ingest(e, batch_items()); };
    const CorvaneEngine before = engine_for_batch(c.modules, c.imported, c.room);
    ASSERT_FALSE(before.cache.empty());
    CorvaneEngine clean = engine_for_batch(c.modules, c.imported, c.room);
    const BatchIngestResult expected = run(clean);
    EXPECT_GT(expected.duplicates, 0u);
    EXPECT_TRUE(clean.cache.empty());
    EXPECT_FALSE(clean.fragments.contains(format_stub_id(clean.instance_tag, 15)));  // src/a/first.py's stub

    long failures = sweep_call([&] { return engine_for_batch(c.modules, c.imported, c.room); }, before, clean, run,
                               [&](CorvaneEngine& e) { EXPECT_EQ(counts(run(e)), counts(expected)); });
    EXPECT_GT(failures, 50);
}

INSTANTIATE_TEST_SUITE_P(Calls, BatchIngestFailure,
                         testing::Values(BatchCase{"Plain", 6, false, 100}, BatchCase{"Crowded", 9, false, 100},
                                         BatchCase{"StubsIndexed", 6, true, 100},
                                         BatchCase{"StoreFills", 6, true, 2}),
                         [](const testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// Stubs, on a small store and on one whose map grows at the first stub.
class StubsFailure : public testing::TestWithParam<int> {};

TEST_P(StubsFailure, FailedStubsChangeNothing) {
    const int modules = GetParam();
    const std::vector<PathSize> paths = {{"src/a/one.py", 900}, {"two.rs", 3}, {"c:\\w\\three.go", 10000}};
    const CorvaneEngine before = engine_with_modules(modules);
    CorvaneEngine clean = engine_with_modules(modules);
    ingest_paths_stubs(clean, paths);
    ASSERT_EQ(clean.fragments.size(), before.fragments.size() + 3);

    auto run = [&](CorvaneEngine& e) { return ingest_paths_stubs(e, paths); };
    long failures = sweep_call([&] { return engine_with_modules(modules); }, before, clean, run,
                               [&](CorvaneEngine& e) { EXPECT_EQ(run(e).shadows_created, 3u); });
    EXPECT_GT(failures, 10);
}

INSTANTIATE_TEST_SUITE_P(Calls, StubsFailure, testing::Values(6, 12));

// The state of another engine, with fragments, stubs, learned state and
// cached selections; or the same with a cache snapshot that cannot be read.
std::string state_to_import(bool readable_cache) {
    CorvaneEngine source = engine_for_batch(5, false, 100);
    batch_ingest(source, batch_items());
    std::vector<std::string> ids;
    source.fragments.for_each([&](const ContextFragment& f) { ids.push_back(f.fragment_id); });
    record_success(source, std::vector<std::string>(ids.begin(), ids.begin() + 3));
    std::vector<std::string> cached = {ids[0], ids[2]};
    EXPECT_TRUE(source.cache.store_with_budget("imported query", source.cache.make_id_set(cached), {}, "{}", 12, 0, 900));
    std::string text = export_state(source);
    if (!readable_cache) {
        size_t at = text.find("\"cache_snapshot\":\"");
        EXPECT_NE(at, std::string::npos);
        text.insert(at + 18, "not a snapshot");
    }
    return text;
}

class ImportFailure : public testing::TestWithParam<bool> {};

TEST_P(ImportFailure, AFailedImportChangesNothing) {
    const std::string text = state_to_import(GetParam());
    const CorvaneEngine before = engine_for_batch(6, false, 100);
    CorvaneEngine clean = engine_for_batch(6, false, 100);
    const ImportStateResult expected = import_state(clean, text);
    ASSERT_TRUE(expected.cache_line);
    EXPECT_EQ(expected.cache_line->find("skipped") == std::string::npos, GetParam()) << *expected.cache_line;

    auto run = [&](CorvaneEngine& e) { return import_state(e, text); };
    long failures = sweep_call([] { return engine_for_batch(6, false, 100); }, before, clean, run,
                               [&](CorvaneEngine& e) { EXPECT_EQ(run(e).cache_line, expected.cache_line); });
    EXPECT_GT(failures, 50);
}

INSTANTIATE_TEST_SUITE_P(CacheSnapshot, ImportFailure, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Readable" : "Unreadable");
                         });

// Index content: gzip or plain, read in the pipeline from `stream_from`
// bytes on (0: always) or else as it is read.
struct IndexForm {
    const char* name;
    bool gzip;
    size_t stream_from;
};

void PrintTo(const IndexForm& form, std::ostream* os) { *os << form.name; }

class LoadIndexFailure : public testing::TestWithParam<IndexForm> {};

TEST_P(LoadIndexFailure, AFailedLoadChangesNothing) {
    const IndexForm form = GetParam();
    CorvaneEngine source = engine_for_batch(5, false, 100);
    batch_ingest(source, batch_items());
    const std::string text = index_snapshot_json(source);
    const std::string file = form.gzip ? gzipped(text) : text;
    const CorvaneEngine before = engine_for_batch(6, false, 100);
    CorvaneEngine clean = engine_for_batch(6, false, 100);
    const uint64_t expected = load_index_content(clean, file, form.stream_from);
    ASSERT_EQ(expected, source.fragments.size());

    auto run = [&](CorvaneEngine& e) { return load_index_content(e, file, form.stream_from); };
    long failures = sweep_call([] { return engine_for_batch(6, false, 100); }, before, clean, run,
                               [&](CorvaneEngine& e) { EXPECT_EQ(run(e), expected); });
    EXPECT_GT(failures, 50);
}

INSTANTIATE_TEST_SUITE_P(Forms, LoadIndexFailure,
                         testing::Values(IndexForm{"Plain", false, SIZE_MAX}, IndexForm{"PlainPipeline", false, 0},
                                         IndexForm{"Gzip", true, SIZE_MAX}, IndexForm{"GzipPipeline", true, 0}),
                         [](const testing::TestParamInfo<IndexForm>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Calls, IngestFailure,
                         testing::Values(IngestCase{"Ingested", 6, Kind::Ingested},
                                         IngestCase{"IngestedCrowded", 12, Kind::Ingested},
                                         IngestCase{"Duplicate", 6, Kind::Duplicate}),
                         [](const testing::TestParamInfo<IngestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::engine
