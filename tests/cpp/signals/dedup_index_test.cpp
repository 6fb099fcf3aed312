/*
 * Tests a near-duplicate index keyed by id. Per id it keeps a simhash fingerprint and a
 * whitespace-insensitive content hash, and per band it keeps lists of ids that share that band's
 * bits of the fingerprint. An insert counts as a duplicate only when some other listed id has the
 * same content hash and a fingerprint within the Hamming threshold; a duplicate is counted but not
 * stored. The tests check the default layout, bucket order across removals, stale list entries
 * left by re-inserts, and agreement with a literal model under random operations. They also check
 * that undo records restore the index exactly, and cover JSON writing, reading and reader errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "signals/dedup.h"
#include "json_testing.h"

namespace corvane::dedup {
namespace {

using Ids = std::vector<std::string_view>;

// Threshold 3 gives four 16-bit bands read from the low bits upward: 0x0123456789ABCDEF splits
// into 0xCDEF, 0x89AB, 0x4567, 0x0123.
TEST(DedupIndex, NewIndex) {
    DedupIndex d(3);
    EXPECT_EQ(d.hamming_threshold(), 3u);
    EXPECT_EQ(d.num_bands(), 4u);
    EXPECT_EQ(d.bits_per_band(), 16u);
    EXPECT_EQ(d.band_map_count(), 4u);
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(d.duplicates_detected(), 0u);
    EXPECT_EQ(d.extract_bands(0x0123456789ABCDEFULL), (std::vector<uint64_t>{0xCDEF, 0x89AB, 0x4567, 0x0123}));
}

TEST(DedupIndex, RepeatsAreDuplicatesUpToWhiteSpaceOnly) {
    DedupIndex d(3);
    std::string text = "fn parse(input: &str) -> Result<Ast, Error> { lex(input) }";
    // The first insert finds nothing; the second returns the id it matched, and that duplicate is
    // neither stored nor given a fingerprint.
    EXPECT_EQ(d.insert("a", text), std::nullopt);
    EXPECT_EQ(d.insert("b", text), "a");
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.duplicates_detected(), 1u);
    EXPECT_FALSE(d.fingerprint("b"));

    // Only whitespace differences may still count as a duplicate; case, an extra character or one
    // changed letter each change the content hash.
    struct Case {
        std::string text;
        bool duplicate;
    } cases[] = {
        {"  fn parse(input: &str)\n-> Result<Ast, Error>\t{ lex(input) }\n", true},
        {"FN PARSE(INPUT: &STR) -> RESULT<AST, ERROR> { LEX(INPUT) }", false},  // same fingerprint
        {"fn parse(input: &str) -> Result<Ast, Error> { lex(input) };", false},
        {"fn parse(input: &str) -> Result<Ast, Error> { lex(inpvt) }", false},
    };
    // The ids run c0 to c3; c0 is the whitespace variant and is rejected, so c1, c2 and c3 join
    // "a" and the size reaches 4.
    int next = 0;
    for (const Case& c : cases) {
        std::string id = "c" + std::to_string(next++);
        auto found = d.insert(id, c.text);
        EXPECT_EQ(found.has_value(), c.duplicate) << c.text;
        if (found) EXPECT_EQ(*found, "a");
    }
    // One duplicate from "b" plus one from c0 gives 2.
    EXPECT_EQ(d.duplicates_detected(), 2u);
    EXPECT_EQ(d.size(), 4u);
    // The uppercase text keeps the fingerprint because words are lowercased, yet its content hash
    // differs, which is why it was stored.
    EXPECT_EQ(d.fingerprint("c1"), d.fingerprint("a"));
    EXPECT_NE(d.stored_content_hash("c1"), d.stored_content_hash("a"));
}

// A zero threshold still accepts Hamming distance 0, and whitespace-only differences leave both
// hashes equal.
TEST(DedupIndex, ThresholdZeroStillFindsExactRepeats) {
    DedupIndex d(0);
    EXPECT_EQ(d.insert("a", "same words here"), std::nullopt);
    EXPECT_EQ(d.insert("b", "same  words\nhere"), "a");
}

// Empty and whitespace-only texts share fingerprint 0 and the content hash of "", so e2 matches
// e1. Punctuation-only texts also get fingerprint 0 but keep their own content hash, and
// "---\n***" joins to "--- ***", matching p1.
TEST(DedupIndex, WordlessTextsShareFingerprintZero) {
    DedupIndex d(3);
    EXPECT_EQ(d.insert("e1", ""), std::nullopt);
    EXPECT_EQ(d.insert("e2", " \n\t\xC2\xA0"), "e1");
    EXPECT_EQ(d.insert("p1", "--- ***"), std::nullopt);  // fingerprint 0, another content hash
    EXPECT_EQ(d.insert("p2", "***"), std::nullopt);
    EXPECT_EQ(d.insert("p3", "---\n***"), "p1");
    // All three stored ids sit in bucket value 0 of every band, in insertion order; e2 and p3 were
    // duplicates and were never added.
    for (size_t band = 0; band < 4; ++band) EXPECT_EQ(d.bucket(band, 0), (Ids{"e1", "p1", "p2"}));
}

// A word-less text per number: its digits in base 6 written as punctuation.
std::string punctuation(int i) {
    // The digits come out least significant first and the loop stops once i reaches 0, so distinct
    // numbers give distinct strings; for example 7 gives "**" and 0 gives "-".
    std::string s;
    do {
        s += "-*#~+="[i % 6];
        i /= 6;
    } while (i > 0);
    return s;
}

// Every text here has fingerprint 0, so a single list per band takes all 20000 ids, which stresses
// growth and removal inside one bucket.
TEST(DedupIndex, SharedBucketGrowsAndShrinksInOrder) {
    // Many word-less texts: one list per band holds every id.
    DedupIndex d(3);
    const int n = 20000;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d.insert("z" + std::to_string(i), punctuation(i)), std::nullopt);
    EXPECT_EQ(d.size(), static_cast<size_t>(n));
    EXPECT_EQ(d.bucket(0, 0).size(), static_cast<size_t>(n));
    // The surrounding whitespace leaves the content hash unchanged, so the match is found among
    // 20000 candidates sharing the bucket.
    EXPECT_EQ(d.insert("again", "\n" + punctuation(777) + " "), "z777");
    // Removing every even id must leave the odd ids in their original order.
    for (int i = 0; i < n; i += 2) d.remove("z" + std::to_string(i));
    Ids left = d.bucket(3, 0);
    ASSERT_EQ(left.size(), static_cast<size_t>(n / 2));
    EXPECT_EQ(left.front(), "z1");
    EXPECT_EQ(left[1], "z3");
    EXPECT_EQ(left.back(), "z" + std::to_string(n - 1));
    for (int i = 1; i < n; i += 2) d.remove("z" + std::to_string(i));
    // Once a list empties it is dropped, so no band keeps any bucket.
    EXPECT_EQ(d.bucket_count(0), 0u);
    EXPECT_EQ(d.size(), 0u);
    // z5 was removed, so the same text no longer has a match.
    EXPECT_EQ(d.insert("z5", punctuation(5)), std::nullopt);  // no longer a duplicate
}

// Re-inserting an id replaces its stored hashes but appends to the band lists without clearing
// earlier entries. Removal clears only the lists for the current fingerprint.
TEST(DedupIndex, ReinsertingAnIdKeepsFormerBucketEntries) {
    DedupIndex d(3);
    std::string t1 = "alpha beta gamma delta", t2 = "something else entirely here";
    uint64_t f1 = simhash(t1), f2 = simhash(t2);
    std::vector<uint64_t> b1 = d.extract_bands(f1), b2 = d.extract_bands(f2);
    // The two texts must differ in band 0, or the list checks below would merge.
    ASSERT_NE(b1[0], b2[0]);

    EXPECT_EQ(d.insert("x", t1), std::nullopt);
    // The only candidate is "x" itself, which is skipped, so the text is stored again and band 0
    // gains a second "x".
    EXPECT_EQ(d.insert("x", t1), std::nullopt);  // the id itself is never a candidate
    EXPECT_EQ(d.bucket(0, b1[0]), (Ids{"x", "x"}));
    EXPECT_EQ(d.insert("x", t2), std::nullopt);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.fingerprint("x"), f2);
    EXPECT_EQ(d.stored_content_hash("x"), content_hash(t2));
    EXPECT_EQ(d.bucket(0, b1[0]), (Ids{"x", "x"}));
    EXPECT_EQ(d.bucket(0, b2[0]), (Ids{"x"}));

    // The old text is no longer held by "x": no duplicate.
    EXPECT_EQ(d.insert("y", t1), std::nullopt);
    EXPECT_EQ(d.bucket(0, b1[0]), (Ids{"x", "x", "y"}));

    // Removal drops "x" only from the lists for t2's bands; that band-0 list empties and is
    // deleted, while t1's list keeps both stale "x" entries and "y".
    d.remove("x");
    EXPECT_EQ(d.size(), 1u);
    EXPECT_FALSE(d.fingerprint("x"));
    EXPECT_FALSE(d.stored_content_hash("x"));
    EXPECT_EQ(d.bucket(0, b2[0]), Ids{});
    EXPECT_EQ(d.bucket_count(0), 1u);
    EXPECT_EQ(d.bucket(0, b1[0]), (Ids{"x", "x", "y"}));  // stale entries stay
    // No stored id holds t2 any more, so nothing matches.
    EXPECT_EQ(d.insert("z", t2), std::nullopt);
}

TEST(DedupIndex, RemoveIgnoresUnknownIdsAndFreesTheText) {
    DedupIndex d(3);
    // Removing an unknown id does nothing, whether the index is empty or not; removing "a" twice
    // is the same as removing it once.
    d.remove("nobody");
    EXPECT_EQ(d.insert("a", "one two three four"), std::nullopt);
    d.remove("nobody");
    EXPECT_EQ(d.size(), 1u);
    d.remove("a");
    d.remove("a");
    EXPECT_EQ(d.size(), 0u);
    for (size_t band = 0; band < 4; ++band) EXPECT_EQ(d.bucket_count(band), 0u);
    // The freed text is no longer found, and the duplicate count stays 0.
    EXPECT_EQ(d.insert("b", "one two three four"), std::nullopt);
    EXPECT_EQ(d.duplicates_detected(), 0u);
}

// ---- against a plain model of the record ---------------------------------------

// The record's fields and the insert/remove steps written out literally.
struct PlainIndex {
    // The Hamming threshold, compared with <=.
    uint32_t threshold;
    // Four band maps, each from a 16-bit band value to the ids in insertion order.
    std::vector<std::map<uint64_t, std::vector<std::string>>> buckets{4};
    std::map<std::string, uint64_t> fingerprints, content_hashes;
    uint64_t duplicates = 0;

    // Band i is bits 16*i through 16*i+15 of the fingerprint.
    uint64_t band(uint64_t fp, size_t i) const { return (fp >> (16 * i)) & 0xFFFF; }

    // All acceptable answers: every duplicate candidate, or {""} for none.
    std::set<std::string> insert(const std::string& id, const std::string& text) {
        // Candidates are gathered from all four bands into a set. The index may report any one of
        // them, so the model returns them all.
        uint64_t fp = simhash(text), ch = content_hash(text);
        std::set<std::string> candidates;
        for (size_t i = 0; i < 4; ++i) {
            auto it = buckets[i].find(band(fp, i));
            if (it == buckets[i].end()) continue;
            for (const std::string& c : it->second)
                if (c != id) candidates.insert(c);
        }
        std::set<std::string> found;
        for (const std::string& c : candidates) {
            // Stale list entries can name removed ids, which have no stored hashes; these are
            // skipped.
            if (!fingerprints.count(c) || !content_hashes.count(c)) continue;
            // A match needs an equal content hash and a fingerprint within the threshold.
            if (content_hashes[c] == ch && hamming_distance(fingerprints[c], fp) <= threshold) found.insert(c);
        }
        if (!found.empty()) {
            ++duplicates;
            return found;
        }
        // A new text overwrites the id's hashes and appends to the band lists; earlier entries are
        // left in place, which models the stale entries.
        fingerprints[id] = fp;
        content_hashes[id] = ch;
        for (size_t i = 0; i < 4; ++i) buckets[i][band(fp, i)].push_back(id);
        // {""} lines up with got.value_or("") in the caller when no duplicate exists.
        return {""};
    }

    // Removal uses the current fingerprint only, so lists from earlier texts of the same id keep
    // their entries.
    void remove(const std::string& id) {
        auto it = fingerprints.find(id);
        if (it == fingerprints.end()) return;
        uint64_t fp = it->second;
        fingerprints.erase(it);
        content_hashes.erase(id);
        for (size_t i = 0; i < 4; ++i) {
            auto b = buckets[i].find(band(fp, i));
            if (b == buckets[i].end()) continue;
            // std::erase removes every copy of the id from the list, including the repeats left by
            // re-inserts.
            std::erase(b->second, id);
            // Empty lists are erased so that bucket counts can be compared.
            if (b->second.empty()) buckets[i].erase(b);
        }
    }
};

// Compares size, duplicate count, per-id hashes, and every band list element by element. Equal
// bucket counts rule out lists in the index that the model lacks.
void expect_same_state(const DedupIndex& d, PlainIndex& m, const std::vector<std::string>& ids) {
    ASSERT_EQ(d.size(), m.fingerprints.size());
    ASSERT_EQ(d.duplicates_detected(), m.duplicates);
    for (const std::string& id : ids) {
        auto fp = m.fingerprints.find(id);
        ASSERT_EQ(d.fingerprint(id), fp == m.fingerprints.end() ? std::nullopt : std::optional(fp->second));
        auto ch = m.content_hashes.find(id);
        ASSERT_EQ(d.stored_content_hash(id), ch == m.content_hashes.end() ? std::nullopt : std::optional(ch->second));
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(d.bucket_count(i), m.buckets[i].size());
        for (const auto& [value, list] : m.buckets[i]) {
            Ids got = d.bucket(i, value);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), list.begin(), list.end())) << "band " << i;
        }
    }
}

// Thresholds 0, 3 and 64 cover exact fingerprints only, a narrow margin, and any distance (where
// only the content hash decides).
TEST(DedupIndex, AgreesWithThePlainModel) {
    // Few ids and few texts, so that repeats, re-inserts under new texts,
    // stale entries and removals all happen often. Texts share words so
    // that fingerprints share some bands.
    const std::vector<std::string> texts = {
        "", "  ", "---", "a", "A", "a b", "a  b", "a b c", "a b c d", "a b d c", "x y z w v", "x y z w u",
        "x\ny z w v", "the same", "THE SAME", "the same.", "one two three four five six",
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("id" + std::to_string(i));
    for (uint32_t threshold : {0u, 3u, 64u}) {
        // A fixed seed per threshold makes every failing step reproducible.
        std::mt19937_64 rng(threshold + 11);
        DedupIndex d(threshold);
        PlainIndex m{threshold};
        for (int step = 0; step < 3000; ++step) {
            const std::string& id = ids[rng() % ids.size()];
            // About one step in four is a removal.
            if (rng() % 4 == 0) {
                d.remove(id);
                m.remove(id);
            } else {
                const std::string& text = texts[rng() % texts.size()];
                auto got = d.insert(id, text);
                std::set<std::string> allowed = m.insert(id, text);
                // The index's answer, or "" for none, must be one of the model's acceptable
                // results.
                ASSERT_TRUE(allowed.count(got.value_or(""))) << "step " << step << ": " << id << " <- " << text;
            }
            expect_same_state(d, m, ids);
        }
    }
}

// ---- recorded changes ---------------------------------------------------------------

std::string to_json(const DedupIndex& d);

// Random runs of inserts and removals made with an undo record (re-inserts
// under new texts, removals that empty bucket lists, entries and nodes freed
// and taken again within a run), each taken back or kept: the index is then,
// byte for byte in its JSON form and in what it does after, the index that
// only saw the runs kept, made without a record.
TEST(DedupIndex, RecordedRunsTakenBackOrKept) {
    // A small pool of texts and six ids make re-inserts, stale entries and emptied lists common
    // within a run.
    const std::vector<std::string> texts = {"", "a b c", "a b c d", "a b d c", "x y z w v", "x y z w u",
                                            "the same", "THE SAME", "one two three four five six"};
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back("id" + std::to_string(i));
    std::mt19937_64 rng(7);
    DedupIndex d(3), kept(3);
    long taken_back = 0;
    for (int run = 0; run < 600; ++run) {
        struct Step {
            const std::string* id;
            const std::string* text;  // null: a removal
        };
        // Each run has 1 to 6 steps, and about a third of them are removals.
        std::vector<Step> steps(1 + rng() % 6);
        for (Step& s : steps) {
            s.id = &ids[rng() % ids.size()];
            s.text = rng() % 3 == 0 ? nullptr : &texts[rng() % texts.size()];
        }
        DedupIndex::Undo u;
        // plain replays the run from the kept state without a record, giving the state the
        // recorded run must reach.
        DedupIndex plain = kept;
        for (const Step& s : steps) {
            if (!s.text) {
                d.remove(*s.id, &u);
                plain.remove(*s.id);
            } else {
                // insert_hashed takes precomputed hashes and the record, and must answer as a
                // plain insert does.
                ASSERT_EQ(d.insert_hashed(*s.id, simhash(*s.text), content_hash(*s.text), &u), plain.insert(*s.id, *s.text));
            }
        }
        ASSERT_EQ(to_json(d), to_json(plain));
        // About half the runs are taken back with undo. The rest are kept with finish, and plain
        // then becomes the new kept state.
        if (rng() % 2 == 0) {
            d.undo(u);
            ++taken_back;
        } else {
            d.finish(u);
            kept = std::move(plain);
        }
        ASSERT_EQ(to_json(d), to_json(kept)) << "run " << run;
    }
    // With 600 runs and even odds, more than 200 undos confirms that both paths were exercised.
    EXPECT_GT(taken_back, 200);
}

// ---- JSON form ---------------------------------------------------------------------

std::string to_json(const DedupIndex& d) { return testing::to_json(d, write_dedup_index); }
DedupIndex from_json(std::string_view text) { return testing::read_json(text, read_dedup_index); }
std::string read_error(std::string_view text) { return testing::json_error(text, read_dedup_index); }

// After "abc" and the duplicate " abc ", only "a" is stored and duplicates_detected is 1. Both
// hashes equal hash_token("abc"), 0xb04fd23c98500190, whose bands from the low end are 0x0190=400,
// 0x9850=38992, 0xd23c=53820 and 0xb04f=45135.
constexpr const char* kAbcIndex =
    "{\"hamming_threshold\":3,\"num_bands\":4,\"bits_per_band\":16,"
    "\"buckets\":[{\"400\":[\"a\"]},{\"38992\":[\"a\"]},{\"53820\":[\"a\"]},{\"45135\":[\"a\"]}],"
    "\"fingerprints\":{\"a\":12704604231530709392},\"content_hashes\":{\"a\":12704604231530709392},"
    "\"duplicates_detected\":1}";

// An empty index writes four empty band maps, and the seven fields appear in this fixed order.
TEST(DedupIndexJson, WritesTheSevenFieldsInOrder) {
    DedupIndex d(3);
    d.insert("a", "abc");
    d.insert("b", " abc ");
    EXPECT_EQ(to_json(d), kAbcIndex);
    EXPECT_EQ(to_json(DedupIndex(7)),
              "{\"hamming_threshold\":7,\"num_bands\":4,\"bits_per_band\":16,\"buckets\":[{},{},{},{}],"
              "\"fingerprints\":{},\"content_hashes\":{},\"duplicates_detected\":0}");
}

TEST(DedupIndexJson, ReadsBothFormsAndKeepsBehaving) {
    // The array form lists the same seven fields by position.
    std::string array_form =
        "[3,4,16,[{\"400\":[\"a\"]},{\"38992\":[\"a\"]},{\"53820\":[\"a\"]},{\"45135\":[\"a\"]}],"
        "{\"a\":12704604231530709392},{\"a\":12704604231530709392},1]";
    for (std::string_view text : {std::string_view(kAbcIndex), std::string_view(array_form)}) {
        DedupIndex d = from_json(text);
        EXPECT_EQ(to_json(d), kAbcIndex);
        EXPECT_EQ(d.size(), 1u);
        // A read index must keep working, finding "a" and counting a second duplicate.
        EXPECT_EQ(d.insert("c", "abc"), "a");
        EXPECT_EQ(d.duplicates_detected(), 2u);
    }

    // Round trip of a busy index, stale entries and repeated ids included.
    DedupIndex d(2);
    // 200 inserts over 70 ids and 90 texts create re-inserts, duplicates and stale entries;
    // removing every third id then leaves emptied and stale lists.
    for (int i = 0; i < 200; ++i) d.insert("f" + std::to_string(i % 70), "text number " + std::to_string(i % 90));
    for (int i = 0; i < 70; i += 3) d.remove("f" + std::to_string(i));
    DedupIndex back = from_json(to_json(d));
    EXPECT_EQ(back.size(), d.size());
    EXPECT_EQ(back.duplicates_detected(), d.duplicates_detected());
    EXPECT_EQ(back.hamming_threshold(), 2u);
    for (int i = 0; i < 70; ++i) {
        std::string id = "f" + std::to_string(i);
        EXPECT_EQ(back.fingerprint(id), d.fingerprint(id));
        EXPECT_EQ(back.stored_content_hash(id), d.stored_content_hash(id));
    }
    for (size_t band = 0; band < 4; ++band) {
        ASSERT_EQ(back.bucket_count(band), d.bucket_count(band));
        for (int i = 0; i < 90; ++i) {
            // Each text's band value is a bucket key that may hold entries, so comparing all 90
            // covers the filled lists.
            uint64_t value = d.extract_bands(simhash("text number " + std::to_string(i)))[band];
            EXPECT_EQ(back.bucket(band, value), d.bucket(band, value));
        }
    }
}

// With content_hashes absent, the read "a" has a fingerprint but no content hash, so it never
// matches. "b" is stored fresh and becomes the match for later copies, even when the id "a" is
// inserted again.
TEST(DedupIndexJson, WithoutContentHashesNothingReadIsADuplicate) {
    std::string text = kAbcIndex;
    text.replace(text.find(",\"content_hashes\""), std::string(",\"content_hashes\":{\"a\":12704604231530709392}").size(),
                 "");
    DedupIndex d = from_json(text);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.insert("b", "abc"), std::nullopt);
    EXPECT_EQ(d.insert("c", "abc"), "b");
    EXPECT_EQ(d.insert("a", "abc"), "b");
}

TEST(DedupIndexJson, OtherBandLayouts) {
    // Two bands of 32 bits over two band maps, one unused band map more.
    std::string text =
        "{\"hamming_threshold\":0,\"num_bands\":2,\"bits_per_band\":32,\"buckets\":[{},{},{}],"
        "\"fingerprints\":{},\"duplicates_detected\":0}";
    // Three band maps for two bands is accepted; the extra map stays empty.
    DedupIndex d = from_json(text);
    // Two 32-bit bands read from the low end; 0x98500190 is the low half of the "abc" fingerprint
    // given above.
    EXPECT_EQ(d.extract_bands(0x0123456789ABCDEFULL), (std::vector<uint64_t>{0x89ABCDEF, 0x01234567}));
    EXPECT_EQ(d.insert("a", "abc"), std::nullopt);
    EXPECT_EQ(d.insert("b", "abc"), "a");
    EXPECT_EQ(d.bucket(0, 0x98500190), (Ids{"a"}));
    EXPECT_EQ(d.bucket_count(2), 0u);
    // Bands reaching past bit 63 read no bits.
    DedupIndex wide = from_json(
        "{\"hamming_threshold\":0,\"num_bands\":3,\"bits_per_band\":40,\"buckets\":[{},{},{}],"
        "\"fingerprints\":{},\"duplicates_detected\":0}");
    // Three 40-bit bands over 64 bits: band 0 gets bits 0-39, band 1 only bits 40-63 (24 ones),
    // and band 2 starts past the end and reads 0.
    EXPECT_EQ(wide.extract_bands(UINT64_MAX), (std::vector<uint64_t>{0xFFFFFFFFFF, 0xFFFFFF, 0}));
}

TEST(DedupIndexJson, ReaderFailures) {
    const std::string buckets4 = "\"buckets\":[{},{},{},{}]";
    // Builds an object from a head of fields and a buckets field, closing it with the two
    // remaining required fields.
    auto with = [&](std::string head, std::string buckets) {
        return "{" + head + buckets + ",\"fingerprints\":{},\"duplicates_detected\":0}";
    };
    std::string ok_head = "\"hamming_threshold\":3,\"num_bands\":4,\"bits_per_band\":16,";
    struct Case {
        std::string input;
        std::string message;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected struct DedupIndex at line 1 column 1"},
        {"[3,4,16,[{},{},{},{}],{},{}]",
         "invalid length 6, expected struct DedupIndex with 7 elements at line 1 column 28"},
        {"{\"num_bands\":4,\"bits_per_band\":16," + buckets4 + ",\"fingerprints\":{},\"duplicates_detected\":0}",
         "missing field `hamming_threshold` at line 1 column 100"},
        {"{" + ok_head + buckets4 + ",\"fingerprints\":{}}", "missing field `duplicates_detected` at line 1 column 98"},
        {with(ok_head + "\"num_bands\":4,", buckets4), "duplicate field `num_bands` at line 1 column 67"},
        {with("\"hamming_threshold\":4294967296,\"num_bands\":4,\"bits_per_band\":16,", buckets4),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {with("\"hamming_threshold\":-1,\"num_bands\":4,\"bits_per_band\":16,", buckets4),
         "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {with(ok_head, "\"buckets\":{}"), "invalid type: map, expected a sequence at line 1 column 67"},
        {with(ok_head, "\"buckets\":[{\"x1\":[]}]"), "invalid value: string \"x1\", expected u64 at line 1 column 73"},
        {with(ok_head, "\"buckets\":[{\"-1\":[]}]"), "invalid value: string \"-1\", expected u64 at line 1 column 73"},
        {with(ok_head, "\"buckets\":[{\"" + std::string(5000, '7') + "\":[]}]"),
         "invalid value: string \"" + std::string(4096, '7') + "...\", expected u64 at line 1 column 5071"},
        {with(ok_head, "\"buckets\":[{\"1\":[7]}]"), "invalid type: integer `7`, expected a string at line 1 column 74"},
        {"{" + ok_head + buckets4 + ",\"fingerprints\":{\"a\":1.5},\"duplicates_detected\":0}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 103"},
        {with(ok_head, "\"buckets\":[{},{},{}]"),
         "invalid value: integer `4`, expected at most 3 bands, one per band map at line 1 column 119"},
        {with("\"hamming_threshold\":3,\"num_bands\":4,\"bits_per_band\":0,", buckets4),
         "invalid value: integer `0`, expected a band width from 1 to 63 bits at line 1 column 121"},
        {with("\"hamming_threshold\":3,\"num_bands\":4,\"bits_per_band\":64,", buckets4),
         "invalid value: integer `64`, expected a band width from 1 to 63 bits at line 1 column 122"},
    };
    // Messages name the problem and end with the line and column where reading stopped. Overlong
    // keys are cut to 4096 characters plus "...", num_bands may not exceed the number of band
    // maps, and bits_per_band must be 1 to 63.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace corvane::dedup
