/*
 * Checks how EgscCache writes itself to text with export_cache and reads that text back with
 * import_cache. Most tests export a cache, edit the text with replaced to build a chosen input,
 * import it and compare state, slot order or the error. busy_cache supplies a populated source
 * with hits, feedback and invalidations, so round trips cover more than empty defaults. Error
 * tests pin each message after a common prefix and expect a failed import to leave the target
 * exactly as it was. Other tests pin lenient reading: short or long sketch rows, positional
 * structs, unknown fields and region names with leading zeros.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cache/cache.h"
#include "cache_testing.h"

namespace corvane::cache {
namespace {

using namespace testing;
using Kind = CacheLookup::Kind;

// Every failed import's error starts with this text; tests compare only what follows it.
constexpr std::string_view kPrefix = "Cache deserialization failed: ";

// Replaces the first occurrence of `from` in the text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // The expectation flags a pattern that is missing, so an export format change fails the test
    // instead of silently producing an unedited input.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A cache with entries of different hit counts, feedback, invalidations,
// a learned region and savings.
EgscCache busy_cache() {
    // Four entries at budget 100 with distinct token counts and turns 1 to 4, then three, one, two
    // and zero hits, so each entry has a different quality × hits product.
    EgscCache c;
    EXPECT_TRUE(store(c, "low", {"f1", "f2"}, 100, "R-low", 10, 1));
    EXPECT_TRUE(store(c, "high", {"f2", "f3"}, 100, "R-high", 20, 2));
    EXPECT_TRUE(store(c, "never hit", {"f1"}, 100, "R-none", 30, 3));
    EXPECT_TRUE(store(c, "mid", {"f3"}, 100, "R-mid", 40, 4));
    for (int i = 0; i < 3; ++i) c.lookup_with_budget("high", Ids{"f2", "f3"}, 100);
    c.lookup_with_budget("low", Ids{"f1", "f2"}, 100);
    c.lookup_with_budget("mid", Ids{"f3"}, 100);
    c.lookup_with_budget("mid", Ids{"f3"}, 100);
    // A miss with no stored entry still moves the counters and learned state that the snapshot
    // carries.
    c.lookup_with_budget("a miss", Ids{"f3"}, 100);
    c.record_feedback_with_budget("mid", Ids{"f3"}, 100, true);
    // Invalidating f1 reaches "low" and "never hit"; the resulting depth counts [1,0,1,0] are the
    // ones the failure cases edit.
    c.invalidate_weighted(StringSet{"f1"}, StringMap<uint32_t>{{"f1", 0}, {"f9", 2}});
    return c;
}

TEST(Snapshot, EmptyCache) {
    EgscCache c;
    std::string text = c.export_cache();
    // Exact prefix and suffix pin the field order and the number format, for example 2.0 rather
    // than 2.
    EXPECT_TRUE(text.starts_with("{\"entries\":[],\"thompson_gate\":{\"alpha_succ\":2.0,")) << text;
    EXPECT_NE(text.find("\"adaptive_thresholds\":{},\"current_turn\":0,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"invalidation_depth_counts\":[0,0,0,0],\"hard_invalidations\":0,"
                                      "\"soft_invalidations\":0}"));

    // Importing an empty snapshot empties the target and takes the learned state.
    EgscCache target = busy_cache();
    // Captured before the import because the snapshot does not carry savings, so they must survive
    // it.
    std::vector<double> savings = target.savings();
    Outcome<uint64_t> n = target.import_cache(text);
    ASSERT_TRUE(n) << n.error;
    // The returned value counts the entries read from the text, here none.
    EXPECT_EQ(*n.value, 0u);
    EXPECT_EQ(target.len(), 0u);
    EXPECT_EQ(target.counters(), CacheCounters{});
    EXPECT_EQ(target.thompson_gate(), ThompsonGate{});
    EXPECT_TRUE(target.adaptive_thresholds().empty());
    EXPECT_EQ(target.savings(), savings);  // savings are not part of it
}

TEST(Snapshot, RoundTrip) {
    EgscCache c = busy_cache();
    std::string text = c.export_cache();

    EgscCache d;
    Outcome<uint64_t> n = d.import_cache(text);
    ASSERT_TRUE(n) << n.error;
    // All four busy_cache entries come back, with every learned component checked below.
    EXPECT_EQ(*n.value, 4u);
    EXPECT_EQ(d.len(), 4u);
    EXPECT_EQ(d.counters(), c.counters());
    EXPECT_EQ(d.thompson_gate(), c.thompson_gate());
    EXPECT_EQ(d.hit_predictor(), c.hit_predictor());
    EXPECT_EQ(d.freq_sketch(), c.freq_sketch());
    EXPECT_EQ(d.shift_detector(), c.shift_detector());
    EXPECT_EQ(d.config(), c.config());
    EXPECT_EQ(d.adaptive_thresholds(), c.adaptive_thresholds());
    EXPECT_EQ(d.current_turn(), c.current_turn());
    // Written again, the text is the same.
    EXPECT_EQ(d.export_cache(), text);

    // Slot order is the exported order: quality x hits, highest first, the
    // never-hit entry last.
    std::vector<uint64_t> slots = d.slot_keys();
    ASSERT_EQ(slots.size(), 4u);
    // Products traced: 3 × 0.5 = 1.5, then 2 × 0.21 = 0.42, then 1 × 0.35 = 0.35, then 0 for the
    // entry never hit.
    EXPECT_EQ(d.find(slots[0])->response, "R-high");  // 3 hits x 0.5
    EXPECT_EQ(d.find(slots[1])->response, "R-mid");   // 2 hits x 0.21 (one success)
    EXPECT_EQ(d.find(slots[2])->response, "R-low");    // 1 hit x 0.35 (invalidated)
    EXPECT_EQ(d.find(slots[3])->response, "R-none");
    for (uint64_t key : c.keys()) {
        const CacheEntry& a = *c.find(key);
        const CacheEntry& b = *d.find(key);
        EXPECT_EQ(a.fragment_ids->to_strings(), b.fragment_ids->to_strings());
        EXPECT_EQ(a.quality_score, b.quality_score);
        EXPECT_EQ(a.hit_count, b.hit_count);
        EXPECT_EQ(a.cascade_count, b.cascade_count);
        EXPECT_EQ(a.context_entropy, b.context_entropy);
        EXPECT_EQ(a.last_hit_at, b.last_hit_at);
    }
    // Lookups find the same entries, exactly and by fingerprint.
    EXPECT_EQ(d.lookup_with_budget("high", Ids{"f2", "f3"}, 100).response, "R-high");
    // "High!" differs in case and punctuation, so the exact key misses, but the fingerprint still
    // matches the imported entry.
    CacheLookup semantic = d.lookup_with_budget("High!", Ids{"f2", "f3"}, 100);
    EXPECT_EQ(semantic.kind, Kind::SemanticHit);
    EXPECT_EQ(semantic.response, "R-high");
}

TEST(Snapshot, ProductOrderIsStable) {
    EgscCache c;
    // The response equals the query so the order can be read from the text.
    for (const char* q : {"first", "second", "third"}) ASSERT_TRUE(store(c, q, {"f"}, 1, q));
    std::vector<uint64_t> order = c.keys();
    // All products 0: the cache's own order is kept.
    EgscCache d;
    ASSERT_TRUE(d.import_cache(c.export_cache()));
    // With every product 0 the sort keeps the cache's existing order rather than reshuffling ties.
    EXPECT_EQ(d.slot_keys(), order);
    // A product that is not a number stays where it is too.
    EgscCacheTestAccess::entry(c, order[1]).quality_score = std::nan("");
    EgscCacheTestAccess::entry(c, order[1]).hit_count = 3;
    // One hit at default quality gives "third" a positive product, so it moves ahead of "first" at
    // 0.
    EgscCacheTestAccess::entry(c, order[2]).hit_count = 1;
    std::string text = c.export_cache();
    // NaN has no JSON form and is written as null.
    size_t nan_at = text.find("\"quality_score\":null");
    ASSERT_NE(nan_at, std::string::npos);
    EXPECT_LT(text.find("\"response\":\"third\""), text.find("\"response\":\"first\""));
    // ... and such a snapshot cannot be read back.
    Outcome<uint64_t> n = d.import_cache(text);
    ASSERT_FALSE(n);
    // The reader wants a number for quality_score, so null is rejected.
    EXPECT_TRUE(n.error.starts_with(std::string(kPrefix) + "invalid type: null, expected f64")) << n.error;
}

TEST(Snapshot, SketchRowsCutAndPadded) {
    EgscCache c;
    std::string text = c.export_cache();
    // The default sketch is four rows of 256 zero counters.
    std::string zeros_row = "[0";
    for (int i = 1; i < 256; ++i) zeros_row += ",0";
    zeros_row += "]";
    std::string counters = "[" + zeros_row + "," + zeros_row + "," + zeros_row + "," + zeros_row + "]";
    ASSERT_NE(text.find(counters), std::string::npos);

    // Rows of n copies of each value.
    auto rows = [](int n, std::initializer_list<int> values) {
        std::string r = "[";
        for (int v : values) {
            if (r.size() > 1) r.append(",");
            r.append("[");
            for (int i = 0; i < n; ++i) {
                if (i) r.append(",");
                r.append(std::to_string(v));
            }
            r.append("]");
        }
        r.append("]");
        return r;
    };
    EgscCache short_rows;
    // Three rows of 10 are read with each row padded with zeros to 256 and the missing fourth row
    // all zero.
    ASSERT_TRUE(short_rows.import_cache(replaced(text, counters, rows(10, {3, 4, 5}))));
    const auto& s = short_rows.freq_sketch().counters;
    EXPECT_EQ(s[0][9], 3);
    EXPECT_EQ(s[0][10], 0);
    EXPECT_EQ(s[2][0], 5);
    EXPECT_EQ(s[3][0], 0);

    EgscCache long_rows;
    // Five rows of 300 are cut to four rows of 256, so the fifth row's 255s are dropped and row 3
    // holds 4 throughout.
    ASSERT_TRUE(long_rows.import_cache(replaced(text, counters, rows(300, {1, 2, 3, 4, 255}))));
    EXPECT_EQ(long_rows.freq_sketch().counters[3][255], 4);
    EXPECT_EQ(long_rows.freq_sketch().counters[0][0], 1);
}

TEST(Snapshot, SameKeyTwice) {
    EgscCache c;
    ASSERT_TRUE(store(c, "q", {"f"}, 1, "earlier"));
    std::string text = c.export_cache();
    // Entries are exported as [key, entry] pairs; start skips the outer bracket and end keeps the
    // pair's closing bracket.
    size_t start = text.find("[[") + 1;
    size_t end = text.find("]],\"thompson_gate\"") + 1;
    std::string pair = text.substr(start, end - start);
    std::string later = replaced(pair, "\"earlier\"", "\"later\"");
    // The same pair appears twice, the second carrying "later" as its response.
    std::string doubled = text.substr(0, start) + pair + "," + later + text.substr(end);

    EgscCache d;
    Outcome<uint64_t> n = d.import_cache(doubled);
    ASSERT_TRUE(n) << n.error;
    EXPECT_EQ(*n.value, 2u);
    // Both pairs are counted as read, but they share one key, so the cache holds one entry: the
    // later one.
    EXPECT_EQ(d.len(), 1u);
    ASSERT_EQ(d.slot_keys().size(), 2u);
    EXPECT_EQ(d.lookup_with_budget("q", Ids{"f"}, 1).response, "later");
    // The fingerprint path also reaches the later response, not the earlier one.
    EXPECT_EQ(d.lookup_with_budget("Q!", Ids{"f"}, 1).response, "later");
}

TEST(Snapshot, RepeatedIdsKeptOnce) {
    EgscCache c;
    ASSERT_TRUE(store(c, "q", {"a", "b"}, 1, "r"));
    // Unsorted ids with a repeat still describe the set {a, b}.
    std::string text = replaced(c.export_cache(), "\"fragment_ids\":[\"a\",\"b\"]",
                                "\"fragment_ids\":[\"b\",\"a\",\"b\"]");
    EgscCache d;
    ASSERT_TRUE(d.import_cache(text));
    // The ids are stored sorted and deduplicated, so the key built from {a, b} finds the entry.
    EXPECT_EQ(d.find(key_of(d, "q", {"a", "b"}, 1))->fragment_ids->to_strings(), (Ids{"a", "b"}));
    EXPECT_EQ(d.lookup_with_budget("q", Ids{"b", "a"}, 1).kind, Kind::ExactHit);
}

TEST(Snapshot, PairKeyDecides) {
    // The entry is filed under the pair's key whatever its own exact_hash says.
    EgscCache c;
    ASSERT_TRUE(store(c, "q", {"f"}, 1, "r"));
    uint64_t key = key_of(c, "q", {"f"}, 1);
    // Only the pair's key is changed; the entry's own exact_hash field keeps the real key.
    std::string text = replaced(c.export_cache(), "[[" + std::to_string(key) + ",", "[[42,");
    EgscCache d;
    ASSERT_TRUE(d.import_cache(text));
    ASSERT_NE(d.find(42), nullptr);
    EXPECT_EQ(d.find(42)->exact_hash, key);
    // An exact lookup computes the real key, which files nothing, so the match comes from the
    // fingerprint.
    EXPECT_EQ(d.lookup_with_budget("q", Ids{"f"}, 1).kind, Kind::SemanticHit);
}

TEST(Snapshot, ArrayForms) {
    EgscCache c;
    std::string text = c.export_cache();
    std::string config =
        "{\"max_entries\":1024,\"initial_hamming_threshold\":8,\"min_jaccard\":0.7,\"enable_entropy_gate\":true,"
        "\"enable_submodular_eviction\":true}";
    ASSERT_NE(text.find(config), std::string::npos);
    EgscCache d;
    // A struct may also be read as a positional array in field order.
    ASSERT_TRUE(d.import_cache(replaced(text, config, "[5,3,0.5,false,true]")));
    EXPECT_EQ(d.config(), (EgscConfig{5, 3, 0.5, false, true}));
    Outcome<uint64_t> bad = d.import_cache(replaced(text, config, "[5,3,0.5,false]"));
    // The position suffix varies with the input, so it is cut before comparing.
    EXPECT_EQ(bad.error.substr(0, bad.error.find(" at line")),
              std::string(kPrefix) + "invalid length 4, expected struct EgscConfig with 5 elements");
}

TEST(Snapshot, ReaderFailures) {
    EgscCache source = busy_cache();
    const std::string text = source.export_cache();
    // Each case holds one malformed input and the start of its message. Examples: "[]" is read as
    // a positional snapshot of 22 fields; an extra weight or depth count overruns a fixed-length
    // array and is reported as trailing characters; a 5000-digit region name is quoted cut to 4096
    // characters followed by "...".
    struct Case {
        std::string input;
        std::string message;  // after the prefix, before " at line"
    } cases[] = {
        {"", "EOF while parsing a value"},
        {"[]", "invalid length 0, expected struct CacheSnapshot with 22 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct CacheSnapshot"},
        {text + " {}", "trailing characters"},
        {replaced(text, "\"config\":", "\"konfig\":"), "missing field `config`"},
        {replaced(text, "\"current_turn\":", "\"current_turn\":1,\"current_turn\":"),
         "duplicate field `current_turn`"},
        {replaced(text, "\"weights\":[", "\"weights\":[1.0,"), "trailing characters"},
        {replaced(text, "\"invalidation_depth_counts\":[", "\"invalidation_depth_counts\":[1,"), "trailing characters"},
        {replaced(text, "\"invalidation_depth_counts\":[1,0,1,0]", "\"invalidation_depth_counts\":[1,0,1]"),
         "invalid length 3, expected an array of length 4"},
        {replaced(text, "\"counters\":[[0,", "\"counters\":[[256,"), "invalid value: integer `256`, expected u8"},
        {replaced(text, "\"counters\":[[0,", "\"counters\":[[-1,"), "invalid value: integer `-1`, expected u8"},
        {replaced(text, "\"total_lookups\":", "\"total_lookups\":-"), "invalid value: integer `-"},
        {replaced(text, "\"current_turn\":", "\"current_turn\":4294967296"),
         "invalid value: integer `4294967296"},
        {replaced(text, "\"alpha_succ\":", "\"alpha_succ\":null,\"x\":"), "invalid type: null, expected f64"},
        {replaced(text, "\"enable_entropy_gate\":true", "\"enable_entropy_gate\":1"),
         "invalid type: integer `1`, expected a boolean"},
        {replaced(text, "\"fragment_ids\":[", "\"fragment_ids\":[1,"), "invalid type: integer `1`, expected a string"},
        {replaced(text, "[[", "[[1,"), "invalid type: integer"},
        {replaced(text, "\"effective_budget\":100", "\"effective_budget\":1.5"), "invalid type: floating point `1.5`"},
        {replaced(text, "\"adaptive_thresholds\":{", "\"adaptive_thresholds\":{\"" + std::string(5000, '9') + "\":3,"),
         "invalid value: string \"" + std::string(4096, '9') + "...\", expected u16 at line 1 column "},
    };
    for (const Case& k : cases) {
        // A fresh busy_cache per case, so each failure is tested against populated state.
        EgscCache c = busy_cache();
        std::string before = c.export_cache();
        Outcome<uint64_t> n = c.import_cache(k.input);
        ASSERT_FALSE(n) << k.message;
        EXPECT_TRUE(n.error.starts_with(std::string(kPrefix) + k.message)) << n.error;
        // Every message carries the position where reading stopped.
        EXPECT_NE(n.error.find(" at line "), std::string::npos) << n.error;
        // A failed import must leave the cache exactly as before, with nothing partly applied.
        EXPECT_EQ(c.export_cache(), before) << "unchanged after: " << k.message;
    }
}

TEST(Snapshot, FixedLengths) {
    EgscCache c;
    const std::string text = c.export_cache();
    // The default weights are five values.
    std::string weights = "\"weights\":[0.1,0.05,0.05,0.1,0.3]";
    ASSERT_NE(text.find(weights), std::string::npos);
    struct Case {
        const char* replacement;
        const char* message;
    } cases[] = {
        {"\"weights\":[0.1,0.05,0.05,0.1]", "invalid length 4, expected an array of length 5"},
        {"\"weights\":[0.1,0.05,0.05,0.1,0.3,0.5]", "trailing"},
        {"\"weights\":[0.1,0.05,0.05,0.1,0.3],\"lr\":0.01,\"updates\":0,\"weights\":[0,0,0,0,0]", "duplicate field `weights`"},
    };
    // Four values are too few, six leave a trailing element, and a second weights field is a
    // duplicate.
    for (const Case& k : cases) {
        EgscCache d;
        Outcome<uint64_t> n = d.import_cache(replaced(text, weights, k.replacement));
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error.starts_with(std::string(kPrefix) + k.message)) << n.error;
    }
}

TEST(Snapshot, RegionKeys) {
    EgscCache c;
    const std::string text = c.export_cache();
    // Every decimal text of a value from 0 to 65535 names a region, leading
    // zeros and all.
    struct Case {
        const char* members;
        bool ok;
        // The region is checked afterwards to hold threshold 3; -1 skips the check.
        int region = -1;  // read as this region (threshold 3)
    } cases[] = {
        {"{\"0\":3,\"65535\":12}", true, 0},
        {"{\"000001\":3}", true, 1},
        {"{\"0000000000000000000065535\":3}", true, 65535},
        {"{\"00000\":3}", true, 0},
        {"{\"000000\":3}", true, 0},
        {"{\"065536\":3}", false},
        {"{\"65536\":3}", false},
        {"{\"100000\":3}", false},
        {"{\"99999999999999999999\":3}", false},
        {"{\"-1\":3}", false},
        {"{\"+1\":3}", false},
        {"{\" 1\":3}", false},
        {"{\"1.0\":3}", false},
        {"{\"abc\":3}", false},
        {"{\"\":3}", false},
        {"{\"12\":4294967296}", false},
    };
    for (const Case& k : cases) {
        EgscCache d;
        Outcome<uint64_t> n =
            d.import_cache(replaced(text, "\"adaptive_thresholds\":{}", std::string("\"adaptive_thresholds\":") + k.members));
        // Only decimal digits naming a value up to 65535 are accepted, and a threshold above the
        // u32 range is rejected.
        EXPECT_EQ(bool(n), k.ok) << k.members << " " << n.error;
        if (!k.ok) {
            EXPECT_TRUE(n.error.starts_with(kPrefix)) << n.error;
        }
        if (k.region >= 0) EXPECT_EQ(d.adaptive_threshold(static_cast<uint16_t>(k.region)), 3u) << k.members;
    }
    // A region named twice, in any form, keeps the later threshold.
    EgscCache d;
    ASSERT_TRUE(d.import_cache(
        replaced(text, "\"adaptive_thresholds\":{}", "\"adaptive_thresholds\":{\"7\":3,\"9\":1,\"007\":5}")));
    // "7" and "007" name the same region, so the later threshold 5 replaces 3 and two regions
    // remain.
    EXPECT_EQ(d.adaptive_threshold(7), 5u);
    EXPECT_EQ(d.adaptive_thresholds().size(), 2u);
}

TEST(Snapshot, UnknownKeysSkippedAndWhiteSpace) {
    EgscCache c = busy_cache();
    std::string text = c.export_cache();
    // An unknown field with a nested value is skipped, and whitespace before and after the object
    // is accepted.
    std::string spaced = "\n " + replaced(text, "{\"entries\":", "{\"note\":[1,{\"a\":null}],\"entries\":") + " \t\n";
    EgscCache d;
    Outcome<uint64_t> n = d.import_cache(spaced);
    ASSERT_TRUE(n) << n.error;
    // The four entries still load despite the added field and spacing.
    EXPECT_EQ(*n.value, 4u);
}

TEST(Snapshot, SavingsPercentilesSurviveImport) {
    EgscCache c = busy_cache();
    CacheStats before = c.stats();
    // Importing an empty snapshot resets entries but not the savings the percentiles are computed
    // from.
    ASSERT_TRUE(c.import_cache(EgscCache().export_cache()));
    CacheStats after = c.stats();
    EXPECT_EQ(after.p50_cost_saved, before.p50_cost_saved);
    EXPECT_EQ(after.p95_cost_saved, before.p95_cost_saved);
    EXPECT_EQ(after.p99_cost_saved, before.p99_cost_saved);
}

TEST(Snapshot, ImportedStateWorks) {
    // Invalidation, eviction and gc run on imported entries.
    EgscCache c = busy_cache();
    // max_entries 2 here is replaced by the snapshot's configuration on import.
    EgscCache d(EgscConfig{.max_entries = 2});
    ASSERT_TRUE(d.import_cache(c.export_cache()));
    EXPECT_EQ(d.config().max_entries, 1024u);  // the snapshot's configuration
    // f3 appears in "high" and "mid", so two entries are invalidated.
    EXPECT_EQ(d.invalidate_weighted(StringSet{"f3"}, {}), 2u);
    // The fast victim search must agree with the reference search on imported entries, before and
    // after gc.
    EXPECT_EQ(d.find_victim(), d.find_victim_reference());
    d.gc(0.3);
    EXPECT_EQ(d.find_victim(), d.find_victim_reference());
}

}  // namespace
}  // namespace corvane::cache
