// Recall: fingerprint recall over the LSH candidates (or the whole store),
// BM25 recall against its oracle, and the store's kept BM25 index.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "code_analysis/depgraph.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

CorvaneEngine fresh() { return make_engine_with_instance({}, 1); }

std::vector<std::string> ids_of(const std::vector<RecallHit>& hits) {
    std::vector<std::string> out;
    for (const RecallHit& h : hits) out.push_back(h.fragment->fragment_id);
    return out;
}

// A small code base: files that share names, paths and identifiers.
CorvaneEngine code_base() {
    CorvaneEngine e = fresh();
    const char* files[][2] = {
        {"def parse_headers(buffer):\n    return decode(buffer)\n", "src/http/parser.py"},
        {"class HeaderParser:\n    def feed(self, data):\n        self.buffer += data\n", "src/http/header_parser.py"},
        {"import parser\nparser.parse_headers(raw)\n", "tests/test_parser.py"},
        {"fn decode(bytes: &[u8]) -> String { String::from_utf8_lossy(bytes).into() }", "src/codec.rs"},
        {"# Notes\nThe parser reads headers first, then the body.", "docs/parser.md"},
        {"SELECT id FROM users WHERE name = ?", "db/query.sql"},
        {"const buffer = new ArrayBuffer(16); decodeBuffer(buffer);", "web/buffer.js"},
        {"unrelated words about weather and rain", "notes.txt"},
    };
    for (auto& f : files) ingest(e, f[0], f[1], 0, false);
    return e;
}

TEST(Recall, EmptyStoreAndZeroTopK) {
    CorvaneEngine e = fresh();
    EXPECT_TRUE(recall(e, "anything", 5).empty());
    EXPECT_TRUE(recall_bm25(e, "anything", 5).empty());
    ingest(e, "alpha beta gamma", "a.py", 0, false);
    EXPECT_TRUE(recall(e, "alpha beta gamma", 0).empty());
    EXPECT_TRUE(recall_bm25(e, "alpha", 0).empty());
    EXPECT_TRUE(recall_bm25(e, "", 5).empty());
    EXPECT_TRUE(recall_bm25(e, "! ? + a", 5).empty());  // no term survives tokenising
}

// An exact copy of the query: similarity 1, so (ws + r wr + e we + u wf) x L.
TEST(Recall, ScoreOfAnExactCopy) {
    CorvaneEngine e = fresh();
    std::string id = ingest(e, "the quick brown fox jumps over the lazy dog", "fox.txt", 0, false).fragment_id;
    const ContextFragment& f = *e.fragments.find(id);
    std::vector<RecallHit> hits = recall(e, f.content, 3);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(hits[0].relevance, 0.45 + 0.25 + 0.20 * f.entropy_score);

    // The learned value multiplies, and the product is capped at 1.
    std::vector<std::string> ids = {id};
    for (int i = 0; i < 5; ++i) e.feedback.record_success(ids);
    double l = e.feedback.learned_value(id);
    ASSERT_GT(l, 1.0);
    EXPECT_DOUBLE_EQ(recall_score(e, f, f.simhash), std::min(l * (0.45 + 0.25 + 0.20 * f.entropy_score), 1.0));
    ContextFragment full = f;
    full.recency_score = full.entropy_score = full.frequency_score = 1.0;
    EXPECT_EQ(recall_score(e, full, full.simhash), 1.0);
    // At distance 64 only recency, entropy and frequency count.
    EXPECT_DOUBLE_EQ(recall_score(e, full, ~full.simhash), std::min(l * (0.25 + 0.20 + 0.10), 1.0));
}

// A score that is not a number is reported as such and ranks after every
// number, whatever the ids; the cap applies to numbers only.
TEST(Recall, AnUndefinedScoreRanksLast) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(ingest(e, "text number " + std::to_string(i) + " of three", "t.txt", 0, false).fragment_id);
    for (const std::string& id : ids) e.fragments.find(id)->simhash = 0x1234;
    rebuild_lsh_index(e);
    e.fragments.find(ids[0])->recency_score = std::numeric_limits<double>::quiet_NaN();
    e.fragments.find(ids[1])->recency_score = 1e300;  // a number above the cap
    std::vector<RecallHit> hits = recall(e, "text number", 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{ids[1], ids[2], ids[0]}));
    EXPECT_EQ(hits[0].relevance, 1.0);
    EXPECT_TRUE(std::isnan(hits[2].relevance));
    EXPECT_EQ(ids_of(recall(e, "text number", 2)), (std::vector<std::string>{ids[1], ids[2]}));
}

TEST(Recall, EqualScoresComeInIdOrder) {
    CorvaneEngine e = fresh();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(ingest(e, "text number " + std::to_string(i) + " of four", "t.txt", 0, false).fragment_id);
    // Same fingerprint and scores for all: the order is the ids'.
    for (int i = 3; i >= 0; --i) {
        ContextFragment& f = *e.fragments.find(ids[i]);
        f.simhash = 0x1234;
        f.entropy_score = 0.5;
    }
    rebuild_lsh_index(e);
    EXPECT_EQ(ids_of(recall(e, "text number", 10)), ids);
    EXPECT_EQ(ids_of(recall(e, "text number", 2)), (std::vector<std::string>{ids[0], ids[1]}));
}

// Slots beyond the list or whose id left the store are skipped; when the
// index returns only such slots nothing is recalled (no full scan).
TEST(Recall, StaleSlots) {
    CorvaneEngine e = fresh();
    std::string a = ingest(e, "alpha beta gamma delta", "a.txt", 0, false).fragment_id;
    std::string b = ingest(e, "epsilon zeta eta theta", "b.txt", 0, false).fragment_id;
    // b's fingerprint is the complement of a's: no probe for a reaches it.
    uint64_t qa = e.fragments.find(a)->simhash;
    e.fragments.find(b)->simhash = ~qa;
    rebuild_lsh_index(e);
    ASSERT_EQ(e.lsh_index.query(qa), std::vector<uint64_t>{0});
    EXPECT_EQ(slot_fragment(e, 0)->fragment_id, a);
    EXPECT_EQ(slot_fragment(e, 2), nullptr);  // the slot list's length
    std::vector<uint64_t> slots = {0, 1, 2, 7};
    EXPECT_EQ(score_lsh_candidates(e, slots, qa).size(), 2u);

    e.fragments.erase(a);
    EXPECT_EQ(slot_fragment(e, 0), nullptr);
    std::vector<RecallHit> hits = score_lsh_candidates(e, slots, qa);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].fragment->fragment_id, b);
    EXPECT_TRUE(recall(e, "alpha beta gamma delta", 5).empty());
}

// Without any LSH candidate every stored fragment is scored.
TEST(Recall, FullScanWhenTheIndexFindsNothing) {
    CorvaneEngine e = fresh();
    ingest(e, "alpha beta gamma delta", "a.txt", 0, false);
    ingest(e, "epsilon zeta eta theta", "b.txt", 0, false);
    e.lsh_index.clear();
    EXPECT_EQ(recall(e, "something else entirely", 5).size(), 2u);
    EXPECT_EQ(score_all_fragments(e, 0).size(), 2u);
}

TEST(Recall, Bm25MatchesTheOracle) {
    CorvaneEngine e = code_base();
    const char* queries[] = {"parser",       "parse_headers buffer", "HeaderParser feed", "decode",
                             "weather rain", "users name",           "zzz nothing",       "buffer decodeBuffer"};
    for (const char* q : queries) {
        for (uint64_t k : {1u, 3u, 8u, 20u}) {
            SCOPED_TRACE(testing::Message() << q << " top " << k);
            std::vector<Bm25RecallHit> got = recall_bm25(e, q, k), want = recall_bm25_reference(e, q, k);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].fragment->fragment_id, want[i].fragment->fragment_id) << i;
                EXPECT_EQ(got[i].score, want[i].score) << i;
            }
        }
    }
    // Every fragment is kept, also at relevance 0, ties in id order.
    std::vector<Bm25RecallHit> all = recall_bm25(e, "weather", 20);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].fragment->source, "notes.txt");
    for (size_t i = 2; i < all.size(); ++i) EXPECT_LT(all[i - 1].fragment->fragment_id, all[i].fragment->fragment_id);
}

// The kept index follows the store: new, removed and copied stores.
TEST(Recall, Bm25IndexFollowsTheStore) {
    CorvaneEngine e = code_base();
    EXPECT_EQ(recall_bm25(e, "kangaroo", 1)[0].score.relevance, 0.0);
    std::string id = ingest(e, "the kangaroo hops", "zoo/kangaroo.txt", 0, false).fragment_id;
    std::vector<Bm25RecallHit> hits = recall_bm25(e, "kangaroo", 1);
    EXPECT_EQ(hits[0].fragment->fragment_id, id);
    EXPECT_GT(hits[0].score.relevance, 0.0);

    CorvaneEngine copy = e;
    e.fragments.erase(id);
    EXPECT_EQ(recall_bm25(e, "kangaroo", 1)[0].score.relevance, 0.0);
    std::vector<Bm25RecallHit> in_copy = recall_bm25(copy, "kangaroo", 1);
    EXPECT_EQ(in_copy[0].fragment, copy.fragments.find(id));

    advance_turn(e);  // a rebuild of the slot list leaves the index as it is
    std::vector<Bm25RecallHit> got = recall_bm25(e, "parser", 8), want = recall_bm25_reference(e, "parser", 8);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, want[i].score);
}

// The store's BM25 index and path groups, kept current through random
// ingests, batch ingests replacing path stubs, evictions and
// consolidations, score every query exactly as ones built from scratch: the
// same lexical scores, the same recall, and the same optimize as an engine
// that builds them afresh for every query.
TEST(Recall, KeptIndexMatchesOneBuiltFromScratch) {
    EngineConfig config;
    config.decay_half_life = 2;
    config.min_relevance = 0.3;
    config.exploration_rate = 0;
    CorvaneEngine kept = make_engine_with_instance(config, 1), fresh = make_engine_with_instance(config, 1);
    const char* words[] = {"parse", "headers", "buffer", "decode", "HeaderParser", "feed", "user_name", "cache",
                           "token", "login", "value", "Config", "http", "server", "x", "data", "read", "write"};
    const char* paths[] = {"src/http/parser.py", "src/http/header_parser.py", "tests/test_parser.py", "lib/cache.rs",
                           "docs/parser.md", "web/buffer.js", "a/mod.rs", "b/mod.rs", "c/mod.rs", "d/mod.rs",
                           "notes.txt", "src/auth/login.py"};
    std::mt19937 rng(5);
    auto pick = [&](auto& array) { return array[rng() % std::size(array)]; };
    auto text = [&] {
        std::string t;
        for (int k = static_cast<int>(rng() % 25) + 3; k > 0; --k)
            t += std::string(pick(words)) + (rng() % 3 ? " " : "(");
        return t + std::to_string(rng());
    };
    auto both = [&](auto&& op) {
        op(kept);
        op(fresh);
    };
    int queries = 0;
    for (int step = 0; step < 300; ++step) {
        unsigned action = rng() % 10;
        if (action < 5) {
            std::string t = text(), p = pick(paths);
            both([&](CorvaneEngine& e) { ingest(e, t, p, 0, false); });
        } else if (action == 5) {
            std::vector<PathSize> stubs = {{pick(paths), 400}, {pick(paths), 90}};
            both([&](CorvaneEngine& e) { ingest_paths_stubs(e, stubs); });
        } else if (action == 6) {
            std::vector<BatchItem> items = {{text(), std::string("file:") + pick(paths), 0}, {text(), pick(paths), 0}};
            both([&](CorvaneEngine& e) { batch_ingest(e, items); });
        } else if (action == 7) {
            both([&](CorvaneEngine& e) { advance_turn(e); });
        } else {
            std::string q = std::string(pick(words)) + " " + pick(words) + (rng() % 2 ? " HeaderParser" : "");
            fresh.fragments.forget_derived();
            SCOPED_TRACE(testing::Message() << "step " << step << " query " << q);
            ++queries;
            // Lexical scores against an index built over the store's fragments.
            std::vector<ContextFragment> docs;
            kept.fragments.for_each([&](const ContextFragment& f) { docs.push_back(f); });
            std::vector<std::string> terms = bm25::tokenize_code(q);
            BM25Index scratch = BM25Index::build(docs, depgraph::is_identifier_token);
            std::vector<BM25Hit> got = kept.fragments.lexical_scores(terms), want = scratch.score_all(terms);
            std::sort(got.begin(), got.end(), [](const BM25Hit& a, const BM25Hit& b) { return a.doc < b.doc; });
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].doc, want[i].doc);
                ASSERT_EQ(got[i].score, want[i].score) << docs[got[i].doc].fragment_id;
            }
            // Path groups: each fragment's path and the counts by path and base name.
            const PathGroups& groups = kept.fragments.path_groups();
            std::map<std::string, uint32_t> per_path, per_base;
            auto base = [](const std::string& p) {
                size_t cut = p.find_last_of("/\\");
                return cut == std::string::npos ? p : p.substr(cut + 1);
            };
            for (const ContextFragment& f : docs) {
                std::string lower = text::to_lower(f.source);
                ++per_path[lower];
                ++per_base[base(lower)];
            }
            kept.fragments.for_each_lexical([&](size_t, const ContextFragment& f, const FragmentFacts&,
                                                const FragmentLexicon&, uint32_t k, const DefinitionKeys&) {
                std::string lower = text::to_lower(f.source);
                ASSERT_EQ(groups.paths[k], lower);
                ASSERT_EQ(groups.fragments_per_path[k], per_path[lower]);
                ASSERT_EQ(groups.base_name_count(k), per_base[base(lower)]);
            });
            // Recall against its oracle.
            std::vector<Bm25RecallHit> r = recall_bm25(kept, q, 5), oracle = recall_bm25_reference(kept, q, 5);
            ASSERT_EQ(r.size(), oracle.size());
            for (size_t i = 0; i < r.size(); ++i) {
                ASSERT_EQ(r[i].fragment->fragment_id, oracle[i].fragment->fragment_id);
                ASSERT_EQ(r[i].score, oracle[i].score);
            }
            // optimize on the kept index and on a fresh one.
            uint32_t budget = 200 + static_cast<uint32_t>(rng() % 600);
            both([&](CorvaneEngine& e) { optimize(e, budget, q); });
            ASSERT_EQ(kept.last_optimization.has_value(), fresh.last_optimization.has_value());
            if (!kept.last_optimization) continue;
            const auto& a = kept.last_optimization->fragment_scores;
            const auto& b = fresh.last_optimization->fragment_scores;
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(kept.last_optimization->fragment_id(i), fresh.last_optimization->fragment_id(i));
                ASSERT_EQ(a[i].semantic, b[i].semantic) << kept.last_optimization->fragment_id(i);
                ASSERT_EQ(a[i].entropy, b[i].entropy);
                ASSERT_EQ(a[i].frequency, b[i].frequency);
                ASSERT_EQ(a[i].selected, b[i].selected);
            }
        }
        ASSERT_EQ(kept.fragments.size(), fresh.fragments.size());
    }
    EXPECT_GT(queries, 30);
}

}  // namespace
}  // namespace corvane::engine
