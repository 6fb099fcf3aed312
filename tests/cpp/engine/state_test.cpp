#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <variant>

#include "allocation_failure.h"
#include "base/worker_pool.h"
#include "engine/engine.h"
#include "gzip_testing.h"
#include "host_section_testing.h"
#include "temp_dir_testing.h"
#include "words_testing.h"

namespace corvane::engine {
namespace {

CorvaneEngine fresh(uint64_t instance = 1) { return make_engine_with_instance({}, instance); }

struct Interrupted {};

// A host whose check throws at its n-th call (never for 0), as a signal
// handler would.
struct InterruptingHost : testing::CountingHost {
    int checks = 0, throw_at = 0;
    void check() override {
        EXPECT_FALSE(inside);
        if (++checks == throw_at) throw Interrupted{};
    }
};

// An engine with fragments, a duplicate, a turn and learned state in every
// learner the state holds.
CorvaneEngine busy_engine(uint64_t instance = 1) {
    CorvaneEngine e = fresh(instance);
    for (int i = 0; i < 12; ++i) ingest(e, words(30, i), "src/m" + std::to_string(i) + ".py", 0, i == 3);
    ingest(e, words(30, 2), "src/copy.py", 0, false);  // a duplicate
    ingest(e, "def login(user):\n    return check(user)\n", "src/auth/login.py", 0, false);
    advance_turn(e);
    std::vector<std::string> ids;
    e.fragments.for_each_in_id_order([&](const ContextFragment& f) { ids.push_back(f.fragment_id); });
    std::vector<std::string> three(ids.begin(), ids.begin() + 3), two(ids.begin(), ids.begin() + 2);
    e.resonance_matrix.record_outcome(three, e.current_turn, 1.0);
    e.feedback.record_success(two);
    e.causal_graph.record_trace(e.current_turn, 42, two, {}, 1.0);
    std::vector<cache::FragmentWeight> weights{{0.5, 10}};
    e.cache.store_with_budget("fix the login", two, weights, "{}", 20, e.current_turn, 500);
    e.w_recency = 0.41;
    e.w_prior_semantic = 0.11;
    e.w_resonance = 0.125;
    e.n_feedback_events = 7;
    e.total_optimizations = 3;
    e.total_explorations = 1;
    e.gradient_temperature = 1.5;
    e.gradient_norm_ema = 0.25;
    e.rng_state = 12345;
    return e;
}

// The state's fragments in ascending id order, then the scalars from
// "prism_optimizer" to "cache_snapshot": equal for two engines of the same
// state (the learners' maps have no fixed order; the Python tests compare
// them as parsed values).
std::string canonical(const CorvaneEngine& e) {
    std::string text = export_state(e);
    OwnedEngineState s = read_engine_state(text);
    std::string out;
    json::Writer w(out);
    std::map<std::string, ContextFragment> ordered(s.fragments.begin(), s.fragments.end());
    w.begin_object();
    for (const auto& [id, f] : ordered) {
        w.key(id);
        write_context_fragment(w, f);
    }
    w.end_object();
    size_t from = text.find(",\"prism_optimizer\":"), to = text.find(",\"cache_snapshot\":");
    return out + text.substr(from, to - from);
}

// The object with only the given keys, in the text's order.
std::string only_keys(const std::string& text, std::initializer_list<std::string_view> keys) {
    json::Reader rd(text);
    rd.begin_object("state");
    bool first = true;
    std::string_view key;
    std::string out = "{";
    while (rd.next_key(first, key)) {
        bool keep = std::find(keys.begin(), keys.end(), key) != keys.end();
        std::string k(key);
        rd.expect_colon();
        rd.peek();
        size_t start = rd.position();
        rd.skip_value();
        if (!keep) continue;
        if (out.size() > 1) out += ',';
        out += "\"" + k + "\":" + text.substr(start, rd.position() - start);
    }
    return out + "}";
}

TEST(StateExport, KeysInOrderAndRoundTrip) {
    CorvaneEngine a = busy_engine();
    std::string text = export_state(a);
    const char* keys[] = {"fragments", "dedup_index", "dep_graph", "feedback", "prism_optimizer", "w_recency",
                          "w_frequency", "w_semantic", "w_entropy", "w_prior_recency", "w_prior_frequency",
                          "w_prior_semantic", "w_prior_entropy", "n_feedback_events", "current_turn", "id_counter",
                          "max_fragments", "total_tokens_saved", "total_optimizations", "total_fragments_ingested",
                          "total_duplicates_caught", "total_explorations", "rng_state", "gradient_temperature",
                          "gradient_norm_ema", "cache_snapshot", "resonance_matrix", "prism_optimizer_5d",
                          "w_resonance", "total_consolidations", "consolidation_tokens_saved", "causal_graph"};
    json::Reader rd(text);
    rd.begin_object("state");
    bool first = true;
    std::string_view key;
    size_t i = 0;
    while (rd.next_key(first, key)) {
        ASSERT_LT(i, 32u);
        EXPECT_EQ(key, keys[i++]);
        rd.expect_colon();
        rd.skip_value();
    }
    EXPECT_EQ(i, 32u);

    CorvaneEngine b = fresh(2);
    ImportStateResult r = import_state(b, text);
    ASSERT_TRUE(r.cache_line);
    EXPECT_EQ(*r.cache_line, "[corvane] Warm-start: restored 1 EGSC cache entries\n");
    EXPECT_EQ(canonical(b), canonical(a));
    EXPECT_EQ(b.fragments.size(), a.fragments.size());
    EXPECT_EQ(b.rng_state, 12345u);
    EXPECT_EQ(b.recall_weights.recency, 0.41);
    EXPECT_EQ(b.recall_weights.similarity, a.w_semantic);
    EXPECT_EQ(b.cache.len(), 1u);
    // The rebuilt indexes: every fragment has its slot, the duplicate index
    // holds one of the two equal texts.
    EXPECT_EQ(b.fragment_slot_ids.size(), b.fragments.size());
    EXPECT_EQ(b.dedup_index.size(), a.dedup_index.size());
    EXPECT_FALSE(b.last_optimization);
}

TEST(StateImport, SameContentTwiceIndexesTheSmallerId) {
    CorvaneEngine a = fresh();
    ingest(a, words(20, 1), "a.py", 0, false);
    ingest(a, words(20, 2), "b.py", 0, false);
    std::string text = export_state(a);
    // The second fragment takes the first one's content.
    OwnedEngineState s = read_engine_state(text);
    ASSERT_EQ(s.fragments.size(), 2u);
    std::string first_content = s.fragments.at("f89025cc1_000001").content;
    std::string second = "\"content\":" + std::string("\"") + words(20, 2) + "\"";
    size_t at = text.find(second);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, second.size(), "\"content\":\"" + first_content + "\"");
    CorvaneEngine b = fresh(2);
    import_state(b, text);
    EXPECT_EQ(b.fragments.size(), 2u);
    EXPECT_EQ(b.dedup_index.size(), 1u);
    EXPECT_TRUE(b.dedup_index.fingerprint("f89025cc1_000001"));
    EXPECT_FALSE(b.dedup_index.fingerprint("f89025cc1_000002"));
}

TEST(StateReader, MinimumAndDefaults) {
    CorvaneEngine source = make_engine_with_instance({.hamming_threshold = 5}, 1);
    source.current_turn = 4;
    source.id_counter = 9;
    source.total_explorations = 5;
    source.w_recency = 0.9;  // left out below
    const std::string minimal =
        only_keys(export_state(source), {"fragments", "dedup_index", "dep_graph", "feedback", "current_turn",
                                         "id_counter", "total_tokens_saved", "total_optimizations",
                                         "total_fragments_ingested", "total_duplicates_caught", "total_explorations"});
    OwnedEngineState s = read_engine_state(minimal);
    EXPECT_EQ(s.w_recency, 0.3);
    EXPECT_EQ(s.w_prior_entropy, 0.2);
    EXPECT_EQ(s.max_fragments, 10000u);
    EXPECT_EQ(s.rng_state, 1u);
    EXPECT_EQ(s.gradient_temperature, 2.0);
    EXPECT_FALSE(s.prism_optimizer);
    EXPECT_FALSE(s.cache_snapshot);
    EXPECT_FALSE(s.causal_graph);
    EXPECT_EQ(s.current_turn, 4u);
    EXPECT_EQ(s.dedup_index.hamming_threshold(), 5u);

    CorvaneEngine e = busy_engine();
    PrismOptimizer4 optimizer = e.prism_optimizer;
    ImportStateResult r = import_state(e, minimal);
    EXPECT_FALSE(r.cache_line);
    EXPECT_EQ(e.fragments.size(), 0u);
    EXPECT_EQ(e.cache.len(), 1u);  // no snapshot: the cache keeps its entries
    EXPECT_EQ(e.rng_state, 1u);
    EXPECT_EQ(e.w_resonance, 0.0);
    EXPECT_EQ(e.dedup_index.hamming_threshold(), 5u);
    EXPECT_EQ(e.prism_optimizer.covariance, optimizer.covariance);
}

// The state text of a fresh engine with one key's value replaced (or the
// key added when absent).
std::string with_value(std::string text, const std::string& key, const std::string& value) {
    std::string k = "\"" + key + "\":";
    size_t at = text.find(k);
    if (at == std::string::npos) return text.substr(0, text.size() - 1) + "," + k + value + "}";
    json::Reader rd(std::string_view(text).substr(at + k.size()));
    rd.skip_value();
    text.replace(at + k.size(), rd.position(), value);
    return text;
}

TEST(StateReader, Failures) {
    std::string base = export_state(fresh());
    struct Case {
        std::string text;
        std::string message;  // the start of the reader's message
    } cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"7", "invalid type: integer `7`, expected struct OwnedEngineState"},
        {"{}", "missing field `fragments`"},
        {base + " {}", "trailing characters"},
        {with_value(base, "w_recency", "null"), "invalid type: null, expected f64"},
        {with_value(base, "current_turn", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with_value(base, "id_counter", "-1"), "invalid value: integer `-1`, expected u64"},
        {with_value(base, "id_counter", "3.0"), "invalid type: floating point `3.0`, expected u64"},
        {with_value(base, "cache_snapshot", "{}"), "invalid type: map, expected a string"},
        {"{\"w_recency\":1," + base.substr(1), "duplicate field `w_recency`"},
        {"[{}]", "invalid length 1, expected struct OwnedEngineState with 32 elements"},
        {"{\"x\":" + std::string(200, '['), "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        try {
            read_engine_state(c.text);
            ADD_FAILURE() << c.text.substr(0, 80);
        } catch (const json::ParseError& e) {
            std::string m = e.what();
            EXPECT_TRUE(m.starts_with(c.message)) << m;
            EXPECT_NE(m.find(" at line "), std::string::npos) << m;
        }
    }
    // Missing keys are looked for in declaration order.
    std::string no_dep = base;
    for (const char* key : {"dep_graph", "current_turn"}) {
        std::string k = std::string("\"") + key + "\":";
        size_t at = no_dep.find(k);
        json::Reader rd(std::string_view(no_dep).substr(at + k.size()));
        rd.skip_value();
        no_dep.erase(at, k.size() + rd.position() + 1);
    }
    try {
        read_engine_state(no_dep);
        ADD_FAILURE();
    } catch (const json::ParseError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("missing field `dep_graph`")) << e.what();
    }
    // Unknown keys are skipped, also twice; integers read as floats.
    OwnedEngineState s = read_engine_state("{\"x\":[1,{}],\"x\":null," +
                                           with_value(base, "w_recency", "1").substr(1));
    EXPECT_EQ(s.w_recency, 1.0);
    // A cache snapshot is any string.
    EXPECT_EQ(*read_engine_state(with_value(base, "cache_snapshot", "\"not json\"")).cache_snapshot, "not json");
}

// The values of the object form as an array, the first n of them.
std::string array_form(const std::string& object, size_t n) {
    json::Reader rd(object);
    std::string out = "[";
    rd.begin_object("a record");
    bool first = true;
    std::string_view key;
    size_t count = 0;
    while (rd.next_key(first, key)) {
        rd.expect_colon();
        rd.peek();
        size_t start = rd.position();
        rd.skip_value();
        if (count++ >= n) continue;
        if (out.size() > 1) out += ',';
        out.append(object.substr(start, rd.position() - start));
    }
    return out + "]";
}

TEST(StateReader, ArrayForm) {
    CorvaneEngine a = busy_engine();
    std::string text = export_state(a);
    OwnedEngineState whole = read_engine_state(array_form(text, 32));
    EXPECT_EQ(whole.w_recency, 0.41);
    EXPECT_TRUE(whole.causal_graph);
    OwnedEngineState shortest = read_engine_state(array_form(text, 22));
    EXPECT_EQ(shortest.total_explorations, 1u);
    EXPECT_EQ(shortest.rng_state, 1u);
    EXPECT_FALSE(shortest.cache_snapshot);
    for (size_t n : {4, 21}) {
        try {
            read_engine_state(array_form(text, n));
            ADD_FAILURE() << n;
        } catch (const json::ParseError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("invalid length " + std::to_string(n) +
                                                          ", expected struct OwnedEngineState with 32 elements"))
                << e.what();
        }
    }
    std::string longer = array_form(text, 32);
    longer.insert(longer.size() - 1, ",1");
    EXPECT_THROW(read_engine_state(longer), json::ParseError);
}

TEST(StateImport, FailureChangesNothing) {
    CorvaneEngine e = busy_engine();
    std::string before = export_state(e);
    std::string bad = with_value(before, "w_entropy", "null");
    try {
        import_state(e, bad);
        ADD_FAILURE();
    } catch (const RuntimeError& err) {
        EXPECT_TRUE(std::string(err.what()).starts_with("Deserialization failed: invalid type: null")) << err.what();
    }
    // A 4-dimensional optimizer with a 5-dimensional matrix is refused.
    std::string numbers;
    for (int i = 0; i < 24; ++i) numbers += "1,";
    std::string wrong = with_value(before, "prism_optimizer",
                                   "{\"covariance\":{\"data\":[" + numbers + "1]},\"beta\":0.9,"
                                   "\"learning_rate\":0.1,\"epsilon\":0.001}");
    EXPECT_THROW(import_state(e, wrong), RuntimeError);
    EXPECT_EQ(export_state(e), before);

    // A cache snapshot that does not read only skips the cache.
    ImportStateResult r = import_state(e, with_value(before, "cache_snapshot", "\"[1]\""));
    ASSERT_TRUE(r.cache_line);
    EXPECT_TRUE(r.cache_line->starts_with("[corvane] Cache restore skipped: Cache deserialization failed: "))
        << *r.cache_line;
    EXPECT_EQ(r.cache_line->back(), '\n');
    EXPECT_EQ(e.cache.len(), 1u);
}

TEST(StateExport, NonFiniteIsRefused) {
    CorvaneEngine e = busy_engine();
    ContextFragment* f = e.fragments.find("f89025cc1_000002");
    ASSERT_TRUE(f);
    f->entropy_score = std::numeric_limits<double>::quiet_NaN();
    try {
        export_state(e);
        ADD_FAILURE();
    } catch (const RuntimeError& err) {
        EXPECT_EQ(std::string(err.what()),
                  "Serialization failed: fragment `f89025cc1_000002` has a non-finite `entropy_score`");
    }
    EXPECT_THROW(index_snapshot_json(e), IOError);
    f->entropy_score = 0.5;
    e.w_semantic = std::numeric_limits<double>::infinity();
    try {
        export_state(e);
        ADD_FAILURE();
    } catch (const RuntimeError& err) {
        EXPECT_NE(std::string(err.what()).find("`w_semantic`"), std::string::npos) << err.what();
    }
    try {
        index_snapshot_json(e);
        ADD_FAILURE();
    } catch (const IOError& err) {
        EXPECT_NE(std::string(err.what()).find("`w_semantic`"), std::string::npos) << err.what();
    }
    // Inside the cache snapshot it only leaves the cache out: the rest of
    // the state is still written, and reads back.
    e.w_semantic = 0.25;
    e.cache.set_cost_per_token(std::numeric_limits<double>::infinity());
    {
        std::string text = export_state(e);
        EXPECT_NE(text.find("\"cache_snapshot\":null"), std::string::npos);
        CorvaneEngine other = busy_engine();
        ImportStateResult r = import_state(other, text);
        EXPECT_FALSE(r.cache_line);
        EXPECT_EQ(other.fragments.size(), e.fragments.size());
    }
    e.cache.set_cost_per_token(0.00002);
    CorvaneEngine back = busy_engine();
    ImportStateResult r = import_state(back, export_state(e));
    ASSERT_TRUE(r.cache_line);
    EXPECT_TRUE(r.cache_line->starts_with("[corvane] Warm-start: restored")) << *r.cache_line;
}

// Memory running out anywhere in an export, in the cache's snapshot too,
// fails the whole export: the cache is never left out for it.
TEST(StateExport, AllocationFailureFailsTheWholeExport) {
    const CorvaneEngine e = busy_engine();
    ASSERT_EQ(e.cache.len(), 1u);
    const std::string full = export_state(e);
    std::string text;
    long failures = alloc_failure::sweep([&] { text.clear(); }, [&] { text = export_state(e); }, [&](bool threw) {
        if (!threw) alloc_failure::expect_same_text(text, full);
    });
    EXPECT_GT(failures, 20);
}

// ---- index file ----

class IndexFile : public testing::TempDirTest {
protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& p, std::string_view data) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
};

TEST_F(IndexFile, WriteAndLoad) {
    CorvaneEngine a = busy_engine();
    std::string p = path("index.gz");
    mode_t old = ::umask(0);
    persist_index(a, p);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
    std::string bytes = read(p);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(decode_index_file(bytes), index_snapshot_json(a));

    CorvaneEngine b = fresh(2);
    ingest(b, "something held before", "old.py", 0, false);
    EXPECT_EQ(load_index(b, p), a.fragments.size());
    EXPECT_EQ(b.fragments.size(), a.fragments.size());
    EXPECT_EQ(b.fragment_slot_ids, a.fragment_slot_ids);
    EXPECT_EQ(b.w_recency, 0.41);
    EXPECT_EQ(b.recall_weights.recency, 0.41);
    EXPECT_EQ(b.gradient_temperature, 1.5);
    EXPECT_EQ(b.current_turn, 0u);  // not in the file
    EXPECT_EQ(b.dedup_index.size(), a.dedup_index.size());
    // The LSH tables answer as the original's.
    for (const std::string& id : a.fragment_slot_ids) {
        uint64_t fp = a.fragments.find(id)->simhash;
        EXPECT_EQ(b.lsh_index.query(fp), a.lsh_index.query(fp));
    }
    // A plain file reads the same.
    std::string plain = path("index.json");
    write(plain, index_snapshot_json(a));
    CorvaneEngine c = fresh(3);
    EXPECT_EQ(load_index(c, plain), a.fragments.size());
    EXPECT_EQ(index_snapshot_json(c).size(), index_snapshot_json(b).size());
}

TEST_F(IndexFile, LoadIntoTheSameTagKeepsIdsApart) {
    CorvaneEngine a = busy_engine(5);
    std::string p = path("index.gz");
    persist_index(a, p);
    CorvaneEngine b = fresh(5);  // the same tag: the same ids
    load_index(b, p);
    EXPECT_EQ(b.id_counter, 14u);
    IngestResult r = ingest(b, words(40, 77), "new.py", 0, false);
    EXPECT_EQ(r.status, IngestResult::Ingested);
    EXPECT_EQ(r.fragment_id, format_fragment_id(b.instance_tag, 15));
    EXPECT_EQ(b.fragments.size(), a.fragments.size() + 1);
    // Duplicates of loaded texts are caught as on the original.
    IngestResult d = ingest(b, words(30, 4), "again.py", 0, false);
    IngestResult d0 = ingest(a, words(30, 4), "again.py", 0, false);
    EXPECT_EQ(d.status, IngestResult::Duplicate);
    EXPECT_EQ(d.duplicate_of, d0.duplicate_of);
}

TEST_F(IndexFile, Failures) {
    CorvaneEngine a = busy_engine();
    std::string p = path("index.gz");
    persist_index(a, p);
    std::string good = read(p);
    CorvaneEngine e = busy_engine();
    std::string before = export_state(e);

    auto expect_fail = [&](const std::string& name, std::string_view content, ErrorKind kind,
                           const std::string& message) {
        std::string f = path(name);
        write(f, content);
        try {
            load_index(e, f);
            ADD_FAILURE() << name;
        } catch (const Error& err) {
            EXPECT_EQ(err.kind(), kind) << name << ": " << err.what();
            EXPECT_TRUE(std::string(err.what()).starts_with(message)) << name << ": " << err.what();
        }
        EXPECT_EQ(export_state(e), before) << name;
    };
    expect_fail("empty", "", ErrorKind::Value, "EOF while parsing a value");
    expect_fail("one_byte", "\x1f", ErrorKind::Value, "expected value");
    expect_fail("truncated", std::string_view(good).substr(0, good.size() / 2), ErrorKind::IO,
                "gzip decompression failed: ");
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 5] ^= 1;
    expect_fail("bad_crc", bad_crc, ErrorKind::IO, "gzip decompression failed: ");
    expect_fail("bad_utf8", "{\"fragments\":{\"f\xff\":{}}}", ErrorKind::Value, "invalid unicode code point");
    expect_fail("no_slots", "{\"fragments\":{}}", ErrorKind::Value, "missing field `fragment_slot_ids`");
    expect_fail("short_array", "[{},[],1,1,1,1,0,0,0]", ErrorKind::Value,
                "invalid length 9, expected struct IndexSnapshot with 12 elements");
    try {
        load_index(e, path("missing"));
        ADD_FAILURE();
    } catch (const IOError& err) {
        EXPECT_TRUE(std::string(err.what()).starts_with("No such file or directory (os error 2)")) << err.what();
    }

    // The 10-element array form takes the gradient defaults.
    std::string ten = path("ten.json");
    write(ten, "[{},[],1,1,1,1,0,0,0,0]");
    EXPECT_EQ(load_index(e, ten), 0u);
    EXPECT_EQ(e.gradient_temperature, 2.0);
    EXPECT_EQ(e.gradient_norm_ema, 0.0);
    EXPECT_EQ(e.w_recency, 1.0);
}

TEST_F(IndexFile, HostCheckEndsTheFileRead) {
    CorvaneEngine a = busy_engine();
    std::string p = path("index.gz");
    persist_index(a, p);
    CorvaneEngine e = busy_engine(7);
    std::string before = export_state(e);
    InterruptingHost host;
    host.throw_at = 1;
    EXPECT_THROW(load_index(e, p, &host), Interrupted);
    EXPECT_EQ(export_state(e), before);
    EXPECT_EQ(host.entered, 1);
    EXPECT_EQ(host.left, 1);
}

TEST_F(IndexFile, WriteFailuresLeaveTheTargetAlone) {
    CorvaneEngine a = busy_engine();
    EXPECT_THROW(persist_index(a, path("no/such/dir/index.gz")), IOError);
    EXPECT_FALSE(std::filesystem::exists(path("no")));

    std::string p = path("index.gz");
    persist_index(a, p);
    std::string first = read(p);
    // A stale temporary file is replaced; a link there is removed, not followed.
    write(p + ".tmp", "stale");
    std::string target = path("elsewhere");
    write(target, "keep me");
    persist_index(a, p);
    EXPECT_EQ(read(p), first);
    std::filesystem::create_symlink(target, p + ".tmp");
    persist_index(a, p);
    EXPECT_EQ(read(target), "keep me");
    EXPECT_EQ(read(p), first);

    // A failing write keeps the earlier file and leaves no temporary file.
    a.fragments.find("f89025cc1_000001")->recency_score = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(persist_index(a, p), IOError);
    EXPECT_EQ(read(p), first);
    std::filesystem::create_directory(path("dir_target"));
    a.fragments.find("f89025cc1_000001")->recency_score = 1.0;
    EXPECT_THROW(persist_index(a, path("dir_target")), IOError);  // the rename fails
    EXPECT_FALSE(std::filesystem::exists(path("dir_target.tmp")));
}

// Running out of memory anywhere in a write, in the compressor too, is a
// memory failure (std::bad_alloc; no other error) and keeps the earlier
// file; so is running out of it in a load, in the decompressor too (the
// engine unchanged is shown by the store-failure tests).
TEST_F(IndexFile, RunningOutOfMemoryIsAMemoryFailure) {
    const CorvaneEngine a = busy_engine();
    const std::string p = path("index.gz");
    persist_index(busy_engine(9), p);
    const std::string first = read(p);
    persist_index(a, path("expected.gz"));
    const std::string expected = read(path("expected.gz"));
    long failures = alloc_failure::sweep([] {}, [&] { persist_index(a, p); }, [&](bool threw) {
        EXPECT_EQ(read(p), threw ? first : expected);
        EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
    });
    EXPECT_GT(failures, 3);

    std::optional<CorvaneEngine> e;
    failures = alloc_failure::sweep([&] { e.emplace(busy_engine(7)); }, [&] { load_index(*e, p); }, [](bool) {});
    EXPECT_GT(failures, 10);
}

// Content read in the pipeline (from any size, on a pool of four, through
// windows of any size) loads as when it is read the plain way: the same
// engine, or the same error with the engine left as it was. A text loads
// plain as it loads gzipped.
TEST(IndexFileContent, ReadInThePipelineAsThePlainWay) {
    worker_pool::set_size(4);
    CorvaneEngine a = busy_engine();
    for (int i = 0; i < 60; ++i) ingest(a, words(50, 100 + i), "src/more" + std::to_string(i) + ".py", 0, false);
    std::string text = index_snapshot_json(a);
    ASSERT_TRUE(text.starts_with("{\"fragments\":{"));
    std::string first_id = text.substr(14, text.find('"', 15) - 13);  // with its quotes
    size_t map_end = text.find("},\"fragment_slot_ids\"");
    std::string gz = gzipped(text);
    std::string bad_length = gz;
    bad_length[bad_length.size() - 2] ^= 1;

    struct Case {
        const char* name;
        std::string content;
    };
    // Texts, each loaded gzipped and plain.
    const Case texts[] = {
        {"as written", text},
        {"an id twice: the later record holds",
         text.substr(0, map_end) + "," + first_id + ":" +
             R"({"fragment_id":"x","content":"again","token_count":1,"source":"s","recency_score":1,)"
             R"("frequency_score":0,"semantic_score":0,"entropy_score":0.5,"turn_created":0,)"
             R"("turn_last_accessed":0,"access_count":0,"is_pinned":false,"simhash":0})" +
             text.substr(map_end)},
        {"keys in another order", "{\"w_recency\":1," + text.substr(1)},
        {"a bad record", text.substr(0, map_end) + ",\"x\":{\"content\":1}" + text.substr(map_end)},
        {"a bad key after the map", text.substr(0, text.size() - 1) + ",\"w_entropy\":0}"},
        {"trailing text", text + " x"},
        {"a text of the map only", text.substr(0, map_end + 1)},
        {"cut in a record", text.substr(0, map_end - 40)},
        {"white space between members", text.substr(0, 14) + std::string(20000, ' ') + text.substr(14)},
        {"a member padded with white space",
         text.substr(0, map_end) + ",\"pad\":" + std::string(100000, '\n') +
             R"({"fragment_id":"x","content":"c","token_count":1,"source":"s","recency_score":1,)"
             R"("frequency_score":0,"semantic_score":0,"entropy_score":0.5,"turn_created":0,)"
             R"("turn_last_accessed":0,"access_count":0,"is_pinned":false,"simhash":0})" +
             text.substr(map_end)},
        {"a long unknown key in a record",
         text.substr(0, map_end) + ",\"long\":{\"" + std::string(30000, 'k') + "\":1," +
             R"("fragment_id":"x","content":"c","token_count":1,"source":"s","recency_score":1,)"
             R"("frequency_score":0,"semantic_score":0,"entropy_score":0.5,"turn_created":0,)"
             R"("turn_last_accessed":0,"access_count":0,"is_pinned":false,"simhash":0})" +
             text.substr(map_end)},
        {"an object where the map's first key belongs", text.substr(0, 14) + "{}}" + text.substr(map_end + 1)},
        {"an object before the map's first key", text.substr(0, 14) + "{}" + text.substr(14)},
        {"an array before the map's first key", text.substr(0, 14) + "[1] " + text.substr(14)},
        {"an object after a comma in the map", text.substr(0, map_end) + ",{}" + text.substr(map_end)},
        {"a long unknown value after the map",
         text.substr(0, map_end + 1) + ",\"z\":[\"" + std::string(30000, 'z') + "\"]" + text.substr(map_end + 1)},
    };
    // Gzip streams that go wrong.
    const Case streams[] = {
        {"cut short", gz.substr(0, gz.size() / 2)},
        {"a wrong length", bad_length},
        {"two members", gz + gz},
        {"bad JSON in a stream cut short",
         gzipped(text.substr(0, text.find("\"token_count\":") + 14) + ":" +
                 text.substr(text.find("\"token_count\":") + 14))
             .substr(0, gz.size() / 2)},
    };
    CorvaneEngine before = busy_engine(7);
    auto load = [&](const Case& c, size_t stream_from, size_t window_limit) {
        CorvaneEngine e = busy_engine(7);
        std::string outcome;
        try {
            outcome = std::to_string(load_index_content(e, c.content, stream_from, window_limit));
            outcome += export_state(e);
        } catch (const Error& err) {
            outcome = std::to_string(static_cast<int>(err.kind())) + err.what();
            EXPECT_EQ(export_state(e), export_state(before)) << c.name;
        }
        return outcome;
    };
    auto expect_pipeline_as_plain_way = [&](const Case& c) {
        std::string plain = load(c, SIZE_MAX, kIndexWindowLimit);
        // Windows that hold the whole text, a few segments, or too little.
        for (size_t window : {kIndexWindowLimit, size_t{20000}, size_t{12000}, size_t{100}})
            EXPECT_EQ(load(c, 0, window), plain) << c.name << " in a window of " << window;
        return plain;
    };
    for (const Case& c : texts) {
        std::string plain = expect_pipeline_as_plain_way(c);
        EXPECT_EQ(expect_pipeline_as_plain_way({c.name, gzipped(c.content)}), plain) << c.name << ", gzipped";
    }
    for (const Case& c : streams) expect_pipeline_as_plain_way(c);
    worker_pool::set_size(0);
}

// A load with the host, or "interrupted" once its check threw; the engine
// is unchanged then, and the host holds its lock again.
std::string load_with_host(const std::string& content, size_t stream_from, InterruptingHost& host) {
    CorvaneEngine e = busy_engine(7);
    std::string before = export_state(e);
    std::string outcome;
    try {
        outcome = std::to_string(load_index_content(e, content, stream_from, kIndexWindowLimit, &host));
    } catch (const Interrupted&) {
        outcome = "interrupted";
        EXPECT_EQ(export_state(e), before);
    }
    EXPECT_FALSE(host.inside);
    EXPECT_EQ(host.entered, host.left);
    return outcome;
}

// The load runs outside the host, which checks between pieces of the
// decompression and the reading, in the pipeline and the plain way, gzip or
// plain, and once more at the end; a check that throws ends the load.
TEST(IndexFileContent, HostChecksBetweenPiecesAndItsCheckEndsTheLoad) {
    worker_pool::set_size(4);
    CorvaneEngine a = busy_engine();
    const std::string plain = index_snapshot_json(a), index = gzipped(plain);
    // JSON that fails at once, then 512 MiB of white space that is
    // decompressed before the failure is reported: long enough for more
    // than one check.
    std::string rest = gzipped(std::string(size_t{64} << 20, ' '));
    std::string padded = gzipped("{\"fragments\":{x" + std::string((size_t{64} << 20) - 15, ' '));
    for (int i = 1; i < 8; ++i) padded += rest;
    const std::string count = std::to_string(a.fragments.size());
    struct Case {
        const char* name;
        const std::string& content;
        size_t stream_from;
        int throw_at;
        std::string outcome;
    } cases[] = {
        {"the pipeline", index, 0, 0, count},
        {"the plain way", index, SIZE_MAX, 0, count},
        {"the pipeline, interrupted", index, 0, 1, "interrupted"},
        {"the plain way, interrupted", index, SIZE_MAX, 1, "interrupted"},
        {"the pipeline, interrupted at the end", index, 0, 2, "interrupted"},
        {"plain content in the pipeline", plain, 0, 0, count},
        {"plain content as it is read", plain, SIZE_MAX, 0, count},
        {"plain content in the pipeline, interrupted", plain, 0, 1, "interrupted"},
        {"plain content as it is read, interrupted", plain, SIZE_MAX, 1, "interrupted"},
        {"plain content as it is read, interrupted at the end", plain, SIZE_MAX, 2, "interrupted"},
        {"a long read, interrupted at its second check", padded, SIZE_MAX, 2, "interrupted"},
    };
    for (const Case& c : cases) {
        InterruptingHost host;
        host.throw_at = c.throw_at;
        EXPECT_EQ(load_with_host(c.content, c.stream_from, host), c.outcome) << c.name;
        // The lock is given up at the start and after each check but the
        // last, which comes once the lock is back for good or throws.
        EXPECT_GE(host.checks, 1) << c.name;
        EXPECT_EQ(host.entered, host.checks) << c.name;
    }
    worker_pool::set_size(0);
}

// A host to which a signal comes while the work runs, once it has given its
// lock up for the `signal_at`-th time: every check from then on throws.
struct SignalledHost : testing::CountingHost {
    int signal_at = 0, checks = 0;
    bool signalled = false;
    void enter() override {
        CountingHost::enter();
        if (entered == signal_at) signalled = true;
    }
    void check() override {
        EXPECT_FALSE(inside);
        ++checks;
        if (signalled) throw Interrupted{};
    }
};

// However late in a load the signal comes, the load ends interrupted with
// the engine as it was: the host checks after the last piece of work, before
// the engine changes. Files and content, gzip and plain, in the pipeline
// and the plain way.
TEST_F(IndexFile, ASignalDuringTheLoadEndsItBeforeTheEngineChanges) {
    worker_pool::set_size(4);
    CorvaneEngine a = busy_engine();
    const std::string text = index_snapshot_json(a);
    // Over kIndexStreamFrom, so that a plain file is read in the pipeline.
    const std::string padded = text.substr(0, 14) + std::string(kIndexStreamFrom, ' ') + text.substr(14);
    write(path("index.json"), text);
    write(path("padded.json"), padded);
    write(path("padded.gz"), gzipped(padded));
    using Load = std::function<uint64_t(CorvaneEngine&, HostSection&)>;
    auto file = [&](const char* name) -> Load {
        return [this, name](CorvaneEngine& e, HostSection& host) { return load_index(e, path(name), &host); };
    };
    auto content = [](std::string data, size_t stream_from) -> Load {
        return [data, stream_from](CorvaneEngine& e, HostSection& host) {
            return load_index_content(e, data, stream_from, kIndexWindowLimit, &host);
        };
    };
    const std::pair<const char*, Load> loads[] = {
        {"a plain file", file("index.json")},
        {"a plain file in the pipeline", file("padded.json")},
        {"a gzip file", file("padded.gz")},
        {"plain content in the pipeline", content(text, 0)},
        {"gzip content in the pipeline", content(gzipped(text), 0)},
    };
    for (const auto& [name, load] : loads) {
        for (int at = 1;; ++at) {
            SignalledHost host;
            host.signal_at = at;
            CorvaneEngine e = busy_engine(7);
            const std::string before = export_state(e);
            bool interrupted = false;
            try {
                EXPECT_EQ(load(e, host), a.fragments.size()) << name;
            } catch (const Interrupted&) {
                interrupted = true;
            }
            EXPECT_EQ(interrupted, host.signalled) << name << ", a signal after the lock went " << at << " times";
            if (interrupted) EXPECT_EQ(export_state(e), before) << name;
            EXPECT_FALSE(host.inside);
            EXPECT_EQ(host.entered, host.left);
            if (!host.signalled || ::testing::Test::HasFailure()) break;  // past the last time
        }
    }
    worker_pool::set_size(0);
}

// A load builds its new store on the worker pool, the thread that gave the
// host's lock up checking while it waits for the tasks: a check that throws
// then ends the work with what it threw, the lock held. (The work is long
// enough for the first wait to end before it.)
TEST(IndexFileContent, BuildingTheStoreTakesTheHostsChecks) {
    worker_pool::set_size(4);
    FragmentMap map;
    for (int i = 0; i < 20000; ++i) {
        ContextFragment f;
        f.fragment_id = "f" + std::to_string(i);
        f.content = words(200, i);
        f.source = "src/m" + std::to_string(i) + ".py";
        map.insert_or_assign(f.fragment_id, f);
    }
    const std::vector<LoadedFragment> loaded = loaded_fragments(map);
    const std::pair<const char*, std::function<void(HostChecks&)>> steps[] = {
        {"the hashes", [&](HostChecks& checks) { loaded_fragments(map, &checks); }},
        {"the store", [&](HostChecks& checks) { prepare_store(loaded, 3, std::nullopt, &checks); }},
    };
    for (const auto& [name, step] : steps) {
        InterruptingHost host;
        host.throw_at = 1;
        EXPECT_THROW(outside_host_checked(&host, step), Interrupted) << name;
        EXPECT_EQ(host.checks, 1) << name;
        EXPECT_FALSE(host.inside) << name;
        EXPECT_EQ(host.entered, host.left) << name;
    }
    worker_pool::set_size(0);
}

// A snapshot read, or the kind and text of the error.
using SnapshotOutcome = std::variant<IndexSnapshot, std::string>;
template <class Read>
SnapshotOutcome snapshot_outcome(Read read) {
    try {
        return read();
    } catch (const Error& err) {
        return std::to_string(static_cast<int>(err.kind())) + err.what();
    }
}

// Content read as it is decompressed, in pieces of any size, gives what it
// gives decompressed whole and then read: the same snapshot, or the same
// error at the same place; a bad stream is reported before bad text in it.
TEST(IndexFileContent, ReadAsDecompressedGivesWhatTheWholeTextGives) {
    CorvaneEngine a = busy_engine();
    std::string text = index_snapshot_json(a);
    size_t map_end = text.find("},\"fragment_slot_ids\"");
    std::string spaced = text;
    for (size_t at = spaced.find(",\""); at != std::string::npos; at = spaced.find(",\"", at + 3))
        spaced.replace(at, 1, "\n ,");
    std::string gz = gzipped(text);
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 5] ^= 1;
    size_t colon = text.find("\"token_count\":") + 14;
    std::string bad_json = gzipped(text.substr(0, colon) + ":" + text.substr(colon));
    std::string bad_json_bad_crc = bad_json;
    bad_json_bad_crc[bad_json_bad_crc.size() - 6] ^= 1;
    const std::string cases[] = {
        gz,
        gzipped(spaced),
        gzipped(text.substr(0, map_end) + ",\"big\":{\"fragment_id\":\"x\",\"skip\":[1.5e3,\"" +
                std::string(3000, 'q') + "\",{\"k\":null}],\"n\":1" + std::string(5000, '0') + "}" +
                text.substr(map_end)),
        gz + gz,
        gzipped("{\"" + std::string(40000, 'k') + "\":0," + text.substr(1)),
        gzipped(text.substr(0, map_end) + ",\"big\":{\"" + std::string(40000, 'k') + "\":1}" + text.substr(map_end)),
        gzipped("{\"fragments\":\"" + std::string(40000, 'a') + "\"}"),
        gzipped(text.substr(0, 100)) + gzipped(text.substr(100)),
        gz + "\x1f",
        gz + "junk",
        gz.substr(0, gz.size() / 2),
        gz.substr(0, 10),
        std::string("\x1f\x8b"),
        bad_crc,
        bad_json,
        bad_json_bad_crc,
        bad_json.substr(0, bad_json.size() - 3),
        gzipped(spaced.substr(0, spaced.size() - 40)),
        gzipped(text + "\n\n x"),
        gzipped(""),
        text,
        spaced.substr(0, spaced.size() / 2),
        "[{},[],1,1,1,1,0,0,0,0]",
        "",
    };
    for (const std::string& content : cases) {
        SnapshotOutcome expected = snapshot_outcome([&] { return read_index_snapshot(decode_index_file(content)); });
        const std::string* error = std::get_if<std::string>(&expected);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}, SIZE_MAX}) {
            SnapshotOutcome streamed = snapshot_outcome([&] { return read_index_content(content, piece); });
            EXPECT_TRUE(streamed == expected) << "in pieces of " << piece << ": " << (error ? *error : "a snapshot")
                                              << " / " << (std::holds_alternative<std::string>(streamed)
                                                               ? std::get<std::string>(streamed) : "a snapshot");
        }
    }
}

TEST(IndexReader, Cases) {
    const std::string base =
        R"({"fragments":{},"fragment_slot_ids":["a"],"w_recency":1,"w_frequency":0.5,"w_semantic":0.25,"w_entropy":0,)"
        R"("total_tokens_saved":1,"total_optimizations":2,"total_fragments_ingested":3,"total_duplicates_caught":4})";
    IndexSnapshot s = read_index_snapshot(base + "  \n");
    EXPECT_EQ(s.w_recency, 1.0);
    EXPECT_EQ(s.gradient_temperature, 2.0);
    EXPECT_EQ(s.fragment_slot_ids, std::vector<std::string>{"a"});
    struct Case {
        std::string text, message;
    } cases[] = {
        {"{\"fragment_slot_ids\":[]}", "missing field `fragments`"},
        {base.substr(0, base.size() - 1) + ",\"gradient_temperature\":null}", "invalid type: null, expected f64"},
        {base.substr(0, base.size() - 1) + ",\"fragment_slot_ids\":[]}", "duplicate field `fragment_slot_ids`"},
        {base + "x", "trailing characters"},
        {"[{},[],1,1,1,1,0,0,0,0,2,0,5]", "trailing characters"},
        {"[{},[null],1,1,1,1,0,0,0,0]", "invalid type: null, expected a string"},
        {"[{},[],1,1,1,1,0,-5,0,0]", "invalid value: integer `-5`, expected u64"},
        {"\"x\"", "invalid type: string \"x\", expected struct IndexSnapshot"},
        {"{\"fragments\":\"" + std::string(5000, 'a') + "\"}",
         "invalid type: string \"" + std::string(4096, 'a') + "...\", expected a map at line 1 column 5015"},
        {"{\"" + std::string(5000, 'k') + "\":1}", "missing field `fragments` at line 1 column 5006"},
    };
    for (const Case& c : cases) {
        try {
            read_index_snapshot(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::ParseError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
        }
    }
    // Unknown keys may repeat.
    EXPECT_EQ(read_index_snapshot("{\"z\":1,\"z\":2," + base.substr(1)).total_duplicates_caught, 4u);
}

}  // namespace
}  // namespace corvane::engine
