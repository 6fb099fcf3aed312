#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "base/number_format.h"
#include "witness/witness.h"

namespace corvane::witness {
namespace {

using Steps = std::vector<std::tuple<std::string, std::string, double>>;

Steps steps_of(const Certificate& c) {
    Steps out;
    for (const ProofStep& s : c.proof_path) out.emplace_back(s.op, s.evidence, s.strength);
    return out;
}

Certificate certify(std::string_view claim, std::string_view context, WitnessThresholds t = {}) {
    Claim c;
    c.id = 3;
    c.text = claim;
    return certify_claim(c, context, t);
}

TEST(WitnessCertify, EmptyContext) {
    Certificate plain = certify("the cache is warm", "");
    EXPECT_EQ(plain.label, "unknown");
    EXPECT_EQ(plain.risk, 0.55);
    EXPECT_EQ(plain.evidence_adequacy, 0.0);
    EXPECT_EQ(plain.support_strength, 0.25);  // its slot_support step, dropped from the path
    EXPECT_EQ(steps_of(plain), (Steps{{"weak_evidence", "", 0.0}}));
    EXPECT_EQ(plain.claim_id, 3u);
    EXPECT_EQ(plain.claim_text, "the cache is warm");

    Certificate named = certify("Redis keeps 5 keys", "");
    EXPECT_EQ(named.label, "unknown");
    EXPECT_EQ(named.support_strength, 0.0);
}

TEST(WitnessCertify, GroundedAndContradicted) {
    const std::string claim = "Revenue was 12 million";
    Certificate quoted = certify(claim, "Revenue was 12 million in 2023.");
    EXPECT_EQ(quoted.label, "grounded");
    EXPECT_EQ(quoted.evidence_adequacy, 1.0);
    EXPECT_EQ(steps_of(quoted), (Steps{{"quote_support", "quote_strength=0.82", 0.82},
                                       {"slot_support", "adequacy=1", 0.74},
                                       {"local_entailment", "Revenue was 12 million in 2023.", 0.82}}));
    EXPECT_EQ(quoted.risk, round_to((1 - 0.82) * 0.35, 4));
    EXPECT_EQ(quoted.support_strength, 0.82);

    Certificate reordered = certify(claim, "In 2023 the revenue reached 12 million.");
    EXPECT_EQ(steps_of(reordered), (Steps{{"slot_support", "adequacy=1", 0.74},
                                          {"local_entailment", "In 2023 the revenue reached 12 million.", 0.68}}));
    EXPECT_EQ(reordered.label, "grounded");
    EXPECT_EQ(reordered.risk, round_to((1 - 0.74) * 0.35, 4));

    // "12" is contained in "120": full adequacy, but the numbers disagree.
    Certificate off = certify(claim, "Revenue was 120 million.");
    EXPECT_EQ(off.label, "grounded");
    EXPECT_EQ(off.contradiction_strength, 0.66);
    WitnessThresholds strict;
    strict.contradiction_threshold = 0.65;
    Certificate contradicted = certify(claim, "Revenue was 120 million.", strict);
    EXPECT_EQ(contradicted.label, "contradicted");
    EXPECT_EQ(contradicted.risk, 0.92);
    EXPECT_EQ(steps_of(contradicted), (Steps{{"local_contradiction", "Revenue was 120 million.", 0.66},
                                             {"slot_support", "adequacy=1", 0.74}}));
}

TEST(WitnessCertify, LongQuotation) {
    const std::string claim =
        "The scheduler retries every failed job three times before it marks the job as dead and alerts the on call "
        "engineer";
    Certificate c = certify(claim, "Notes. " + claim + ". More notes.");
    EXPECT_EQ(c.support_strength, 0.95);
    EXPECT_EQ(c.risk, 0.05);
    ASSERT_FALSE(c.proof_path.empty());
    EXPECT_EQ(c.proof_path[0].op, "quote_support");
    EXPECT_EQ(c.proof_path[0].evidence, "quote_strength=0.95");
    EXPECT_EQ(c.proof_path.back().op, "local_entailment");
    EXPECT_EQ(c.proof_path.back().strength, 0.85);
}

TEST(WitnessCertify, UnsupportedWhenAdequateWithoutSupport) {
    // The claim's words are all in the context but its name is not.
    WitnessThresholds t;
    t.adequacy_threshold = 0.1;
    Certificate c = certify("Postgres caches query plans", "The database caches query plans for an hour.", t);
    EXPECT_EQ(c.label, "unsupported");
    EXPECT_EQ(c.risk, 0.8);
    ASSERT_FALSE(c.proof_path.empty());
    EXPECT_EQ(c.proof_path.back().op, "evidence_adequacy");
    EXPECT_EQ(c.proof_path.back().evidence, "The database caches query plans for an hour.");
}

TEST(WitnessCertify, QuestionContexts) {
    // A question suppresses the quote and slot steps even for a verbatim claim.
    Certificate q = certify("Revenue was 12 million", "Revenue was 12 million.\nQuestion: What was revenue?");
    EXPECT_EQ(q.label, "unsupported");
    EXPECT_EQ(q.support_strength, 0.0);
    EXPECT_EQ(q.proof_path.size(), 1u);

    const std::string ctx =
        "Alpha was founded in 1998. Beta was founded in 2004. Question: Which was founded first, Alpha or Beta?";
    Certificate alpha = certify("Alpha was founded first", ctx);
    EXPECT_EQ(alpha.support_strength, 0.76);
    EXPECT_EQ(alpha.label, "grounded");
    EXPECT_EQ(alpha.proof_path[0].op, "local_entailment");
    Certificate beta = certify("Beta was founded first", ctx);
    EXPECT_EQ(beta.contradiction_strength, 0.78);
    EXPECT_EQ(beta.label, "contradicted");
    EXPECT_EQ(beta.risk, 0.92);

    // The larger count wins for "more"; a missing option gives nothing.
    const std::string more = "Gamma has 40 users. " + std::string(300, 'z') +
                             ". Delta has 90 users. Question: Who has more users, Gamma or Delta?";
    EXPECT_EQ(certify("Delta has more users", more).support_strength, 0.76);
    EXPECT_EQ(certify("Gamma has more users", more).contradiction_strength, 0.78);
    const std::string missing = "Alpha was founded in 1998. Question: Which was founded first, Alpha or Beta?";
    Certificate neutral = certify("Alpha was founded first", missing);
    EXPECT_EQ(neutral.support_strength, 0.0);
    EXPECT_EQ(neutral.contradiction_strength, 0.0);
}

TEST(WitnessCertify, NumbersNearAndWindows) {
    EXPECT_EQ(numbers_near("Founded in 1998 by three people", "founded", 260), (std::vector<int32_t>{1998, 3}));
    EXPECT_EQ(numbers_near("a 1 x 2 x", "X", 1), (std::vector<int32_t>{}));
    EXPECT_EQ(numbers_near("1 x2 x 3", "x", 2), (std::vector<int32_t>{1, 2, 2, 3}));
    EXPECT_TRUE(numbers_near("abc", "", 10).empty());
    // A window bound inside a character moves to a character boundary.
    std::vector<int32_t> near = numbers_near("7 \xC3\xA9\xC3\xA9 key", "key", 4);
    EXPECT_TRUE(near.empty());
    // Windows are measured in the text itself, also where lower-casing
    // changes a character's length: the Kelvin sign (3 bytes) becomes "k",
    // "İ" (2 bytes) becomes "i" and a combining dot (3 bytes).
    struct Near {
        std::string text, term;
        size_t span;
        std::vector<int32_t> out;
    } rows[] = {
        {"1990 \u212A\u212A\u212A Alpha", "alpha", 10, {}},
        {"Alpha \u212A\u212A\u212A 1990", "alpha", 10, {}},
        {"1990 \u0130\u0130\u0130 Alpha", "alpha", 12, {1990}},
        {"5 \u212AEY", "key", 2, {5}},  // an occurrence that begins inside a mapped character
        {"5 KEY", "\u212Aey", 2, {5}},
        {"TWO\u0130 x", "x", 10, {}},  // number words in the lower-case window: "twoi"
    };
    for (const Near& r : rows) EXPECT_EQ(numbers_near(r.text, r.term, r.span), r.out) << r.text;

    std::string sentence(2000, 'a');
    for (size_t i = 0; i < sentence.size(); i += 10) sentence[i] = ' ';
    std::vector<std::string> w = sentence_windows(sentence, 900);
    ASSERT_EQ(w.size(), 3u);
    for (const std::string& x : w) EXPECT_LE(x.size(), 900u);
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
    for (const std::string& x : sentence_windows(accents, 901)) EXPECT_EQ(x.size() % 2, 0u);
    EXPECT_TRUE(sentence_windows("", 900).empty());
    EXPECT_EQ(sentence_windows("  ", 900), (std::vector<std::string>{"  "}));

    EXPECT_EQ(coverage_fraction({"Redis", "", "nope"}, "redis is here"), 1.0 / 3);
    EXPECT_EQ(coverage_fraction({}, "x"), 0.0);
    EXPECT_EQ(quote_support("Revenue: was 12 million!", "revenue was 12 million"), 0.82);
    EXPECT_EQ(quote_support("x", "!!"), 0.0);
    EXPECT_EQ(slot_support("nothing", "Redis is 5", 1.0), 0.0);
    EXPECT_EQ(slot_support("nothing", "it is", 0.0), 0.25);
}

TEST(WitnessCertify, ComparativeWindowsInTheOriginalText) {
    // Beta's year 1990 lies more than 260 bytes before "Alpha" exactly when
    // the filler is longer than 247 bytes, whatever its characters lower-case
    // to: Beta then has the earliest year and the claim is contradicted.
    auto label = [](const std::string& filler) {
        std::string ctx = "Beta: 1990. " + filler +
                          " Alpha was founded in 2000. Beta was founded in 2010.\nQuestion: Which was founded first, "
                          "Alpha or Beta?";
        return certify("Alpha was founded first", ctx).label;
    };
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Row {
        std::string filler, label;
    } rows[] = {
        {std::string(270, 'x'), "contradicted"},
        {repeat("\u212A", 90), "contradicted"},  // 270 bytes, 90 once lower-cased
        {std::string(200, 'x'), "grounded"},
        {repeat("\u0130", 100), "grounded"},  // 200 bytes, 300 once lower-cased
    };
    for (const Row& r : rows) EXPECT_EQ(label(r.filler), r.label) << r.filler.size();
}

TEST(WitnessCertify, NanThresholdsNeverPass) {
    WitnessThresholds t{NAN, NAN, NAN};
    Certificate c = certify("Revenue was 12 million", "Revenue was 12 million in 2023.", t);
    EXPECT_EQ(c.label, "unknown");
    WitnessThresholds zero{0, 0, 0};
    EXPECT_EQ(certify("x", "", zero).label, "contradicted");
}

}  // namespace
}  // namespace corvane::witness

namespace corvane::witness {
namespace {

std::string as_json(const Certificate& c) {
    WitnessPayload p;
    p.witness.certificates.push_back(c);
    std::string out;
    write_witness_payload(out, p);
    return out;
}

// Claims certified together against one context get the certificates each
// gets alone by searching every window for each of its terms.
TEST(WitnessCertify, ClaimsTogetherAgreeWithSearchingEachWindow) {
    std::string common;  // "The" and "Redis" in every sentence: terms most windows hold
    for (int i = 0; i < 30; ++i)
        common += "The Redis node " + std::to_string(i % 7) + " stores " + std::to_string(10 + i) + " keys. ";
    // Numbers in one long sentence, cut into windows, and a claim with so
    // many of them that its evidence is searched by the automaton of all
    // claims' terms.
    std::string long_numbers = "Values", many_numbers = "Counts";
    for (int i = 0; i < 800; ++i) long_numbers += " " + std::to_string(10000 + i * 3);
    for (int i = 0; i < 450; ++i) many_numbers += " " + std::to_string(10000 + i * (i % 9 ? 3 : 7));
    const std::string contexts[] = {
        "",
        "Revenue was 120 million in 2023. Redis stores 5 keys. \"token bucket\" limits per NASA rules.\nNASA NASA.",
        "Alpha was founded in 1998. Beta was founded in 2004. Question: Which was founded first, Alpha or Beta?",
        std::string(1500, 'x') + " Redis 5. Redis Redis 12 12 twelve. " + std::string(950, 'y') + " keys keys.",
        common,
        long_numbers + ".",
    };
    std::string repeats;  // entities and numbers repeated many times, some absent from every context
    for (int i = 0; i < 40; ++i) repeats += i % 3 ? "Redis 5 NASA 12 " : "Kafka 77 twelve ";
    std::vector<Claim> claims;
    for (const std::string& text :
         {std::string("Revenue was 12 million"), std::string("Redis stores 5 keys and NASA has 12"),
          std::string("\"token bucket\" rules"), std::string("Alpha was founded first"), std::string("keys stored twice"),
          std::string("12 12 Redis"), std::string("xx"), repeats + "keys",
          // more terms than are searched one by one
          std::string("Redis, NASA, Alpha and Beta stored 5, 12, 120, 1998, 2004, 2023 and 77 keys"),
          std::string("The Redis node 3 stores 13 keys"), std::string("The Redis node stores keys"),
          std::string("The node 9 stores 99 keys"), std::string("\"12\" keys and 12 NASA"), many_numbers}) {
        Claim c;
        c.id = claims.size();
        c.text = text;
        claims.push_back(c);
    }
    for (const std::string& ctx : contexts)
        for (WitnessThresholds t : {WitnessThresholds{}, WitnessThresholds{0.3, 0.5, 0.2}}) {
            std::vector<Certificate> together = certify_claims(claims, index_context(ctx), t);
            ASSERT_EQ(together.size(), claims.size());
            for (size_t i = 0; i < claims.size(); ++i) {
                EXPECT_EQ(as_json(together[i]), as_json(reference::certify_claim(claims[i], ctx, t))) << claims[i].text;
                EXPECT_EQ(as_json(certify_claim(claims[i], ctx, t)), as_json(together[i])) << claims[i].text;
            }
        }
}

// A whole analysis certifies every claim as the oracle does, on random
// answers and contexts made of a few names, words and numbers (so that most
// windows hold some of each claim's terms), with and without a comparative
// question, and on a real text: this project's README, its sentences as
// the answer with some numbers and names changed.
TEST(WitnessCertify, AnalysisAgreesWithTheOracle) {
    auto check = [](const std::string& context, const std::string& answer, const std::string& what) {
        WitnessPayload p = analyze_with_policy(context, answer, "audit", "auto", {});
        std::vector<Claim> claims = extract_claims(answer);
        ASSERT_EQ(p.witness.certificates.size(), claims.size()) << what;
        for (size_t i = 0; i < claims.size(); ++i)
            ASSERT_EQ(as_json(p.witness.certificates[i]), as_json(reference::certify_claim(claims[i], context, {})))
                << what << ": " << claims[i].text;
    };
    const std::string_view words[] = {"The", "Redis", "node", "stores", "keys", "12", "120", "3", "Kafka",
                                      "logs", "twelve", "\"token bucket\"", "is", "has", "NASA", "was", "not"};
    std::mt19937_64 rng(11);
    auto sentence = [&] {
        std::string s;
        for (size_t k = 3 + rng() % 8; k > 0; --k) {
            s += words[rng() % std::size(words)];
            s += ' ';
        }
        s.back() = rng() % 5 ? '.' : '\n';
        return s;
    };
    for (int round = 0; round < 150; ++round) {
        std::string context, answer;
        for (size_t k = rng() % 60; k > 0; --k) context += sentence() + " ";
        for (size_t k = 1 + rng() % 12; k > 0; --k) answer += sentence() + " ";
        if (round % 4 == 1) context += "Question: Which came first, Redis or Kafka?";
        check(context, answer, "round " + std::to_string(round));
    }

    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/../../../README.md", std::ios::binary);
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(readme.size(), 10000u);
    std::string answer;
    std::vector<Sentence> sentences = split_sentences(readme);
    for (size_t k = 0; k < sentences.size(); k += 3) {
        std::string s(sentences[k].text);
        if (k % 2) std::replace(s.begin(), s.end(), '1', '7');
        if (k % 5 == 0) s = "Zorblax " + s;
        answer += s + "\n";
    }
    check(readme, answer, "README");
}

// The evidence of many claims, from one pass over the windows for all of
// them, is what scoring every window for each claim finds: terms across a
// sentence or a 900-byte cut, overlapping and nested terms, terms repeated,
// in both lists or shared by claims, empty terms, case and characters whose
// lower case is longer; terms and words that most windows hold (counted by
// the windows that lack them) and windows that hold nothing of a claim,
// ranked by length among the others.
TEST(WitnessCertify, ClaimEvidenceSameAsScoringEachWindow) {
    struct Terms {
        std::vector<std::string> entities, numbers, words;
    };
    struct Case {
        std::string context;
        std::vector<Terms> claims;
    };
    std::string cut;  // one sentence cut into windows, "Redis 42" across a cut
    for (int i = 0; i < 300; ++i) cut += i == 127 ? "Redis 42 " : "w" + std::to_string(i % 10) + " ";
    std::string many;  // "redis" and "keys" in most sentences, of several lengths
    for (int i = 0; i < 40; ++i)
        many += (i % 5 ? "Redis stores " : "Kafka logs ") + std::string(i % 4, 'z') + " keys " + std::to_string(i % 6) +
                ". ";
    // Windows that hold more items than they have bytes (every piece of
    // "abcdefgh" a term): the items of each window are found again rather
    // than kept.
    std::string pieces_context;
    for (int i = 0; i < 20; ++i) pieces_context += i % 4 ? "abcdefgh. " : "abcd. ";
    Terms pieces;
    for (size_t a = 0; a < 8; ++a)
        for (size_t b = a + 1; b <= 8; ++b) (a % 2 ? pieces.entities : pieces.numbers).push_back(std::string("abcdefgh").substr(a, b - a));
    const Case cases[] = {
        {pieces_context, {pieces, {{"cde"}, {"h."}, {}}}},
        {"", {{{"Redis"}, {"5"}, {"redis"}}}},
        {"Redis stores 5 keys. Redis has 12.",
         {{{"Redis", "redis", "REDIS", "Kafka"}, {"5", "12", "5", "2", "1"}, {}}, {{"Kafka"}, {"12"}, {"stores"}}}},
        {"Ends in Red. Is here.", {{{"Red. Is", "red.", "is here"}, {}, {"ends", "here"}}}},
        {"aaa aaa. aaaa!", {{{"aa", "aaa", "aaaa", "a"}, {"aa", ""}, {}}, {{""}, {""}, {"aaaa"}}}},
        {"line one\nline two. Next", {{{"one\nline", "two.", "two"}, {}, {"line"}}}},
        {"\xC4\xB0stanbul had 15. \xE2\x84\xAA is a sign.",
         {{{"\xC4\xB0stanbul", "i\xCC\x87stanbul", "k is"}, {"15"}, {"sign"}}}},
        {cut, {{{"Redis", "w7 w8", "w0"}, {"42", "4", "7 w8 w9"}, {}}}},
        {"12 and 120 and 1200. 3 then.", {{{}, {"12", "120", "1200", "20", "0 a", "3", "12"}, {"then"}}}},
        {many,
         {{{"Redis"}, {"3"}, {"stores", "keys"}},
          {{"Kafka", "redis"}, {"1", "2"}, {"logs"}},
          {{"zz"}, {}, {"keys", "absent"}},
          {{"nowhere"}, {"77"}, {}},
          {{}, {}, {}}}},
    };
    auto claim_terms_of = [](const std::vector<Terms>& lists) {
        std::vector<detail::ClaimTerms> out;
        for (const Terms& t : lists) out.push_back(detail::claim_terms(t.entities, t.numbers, WordBag(t.words)));
        return out;
    };
    for (const Case& c : cases) {
        ContextIndex idx = index_context(c.context);
        std::vector<detail::ClaimTerms> claims = claim_terms_of(c.claims);
        detail::ClaimItems items(claims);
        for (size_t keep : {size_t{1}, size_t{4}, SIZE_MAX})
            EXPECT_EQ(detail::claim_evidence(idx, items, keep), reference::claim_evidence(idx, claims, keep))
                << c.context << " " << keep;
    }

    // One case spelled out: both windows hold three of the four names; the
    // second holds three of the five numbers, the first two.
    ContextIndex idx = index_context("Redis stores 5 keys. Redis has 12.");
    std::vector<detail::ClaimTerms> one = claim_terms_of({{{"Redis", "redis", "REDIS", "Kafka"}, {"5", "12", "5", "2", "1"}, {}}});
    detail::ClaimItems one_items(one);
    std::vector<detail::ClaimEvidence> e = detail::claim_evidence(idx, one_items, 4);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].in_context, (detail::TermHits{3, 5}));
    ASSERT_EQ(e[0].kept.size(), 2u);
    EXPECT_EQ(e[0].kept[0].window, 1u);
    EXPECT_EQ(e[0].kept[0].score.fn, 0.6);
    EXPECT_EQ(e[0].kept[1].window, 0u);
    EXPECT_EQ(e[0].kept[1].score.fn, 0.4);
    EXPECT_EQ(e[0].kept[1].score.fe, 0.75);

    // Random contexts of short sentences, and long ones that are cut, over a
    // small alphabet; random claims, some of their terms and words taken
    // from the context.
    std::mt19937_64 rng(5);
    const std::string_view alphabet[] = {"a", "B", "1", "2", " ", " ", ". ", "\n", "\xC3\x89", "abcd "};
    auto random_text = [&](size_t n) {
        std::string s;
        while (s.size() < n) s += alphabet[rng() % std::size(alphabet)];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::string context = random_text(rng() % (round % 10 == 0 ? 4000 : 300));
        if (round % 10 == 5) std::replace(context.begin(), context.end(), '.', ',');  // one long sentence
        ContextIndex ix = index_context(context);
        std::vector<Terms> lists(1 + rng() % 5);
        for (Terms& t : lists) {
            for (auto* list : {&t.entities, &t.numbers})
                for (size_t k = rng() % 8; k > 0; --k) {
                    if (rng() % 2 && !context.empty()) {
                        size_t at = rng() % context.size();
                        list->push_back(context.substr(at, 1 + rng() % 6));
                    } else {
                        list->push_back(random_text(rng() % 5));
                    }
                }
            for (size_t k = rng() % 4; k > 0; --k)
                t.words.push_back(ix.words.empty() || rng() % 4 == 0 ? random_text(4)
                                                                       : ix.words.words()[rng() % ix.words.size()]);
        }
        std::vector<detail::ClaimTerms> claims = claim_terms_of(lists);
        detail::ClaimItems items(claims);
        for (size_t keep : {size_t{4}, SIZE_MAX})
            ASSERT_EQ(detail::claim_evidence(ix, items, keep), reference::claim_evidence(ix, claims, keep))
                << round << " " << keep;
    }
}

}  // namespace
}  // namespace corvane::witness

namespace corvane::witness {
namespace {

TEST(WitnessCertify, ContextWordsReadOffTheWindows) {
    std::string long_sentence;
    for (int i = 0; i < 300; ++i) long_sentence += "word" + std::to_string(i % 7) + " ";
    const std::string contexts[] = {"", "  \n ", "Alpha beta-gamma. Delta!\nepsilon-  zeta_eta?  theta",
                                    "caf\xC3\xA9 abcd\xC3\xA9 x-abcd. abcd-\n\xFF" "abcd", long_sentence,
                                    "short one. " + long_sentence + "tail words."};
    for (const std::string& c : contexts) EXPECT_EQ(index_context(c).words.words(), content_words(c).words()) << c;
}

}  // namespace
}  // namespace corvane::witness
