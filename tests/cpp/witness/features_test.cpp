/*
 * Tests the nine continuous features computed for a claim against a context and an optional
 * question, plus the logistic risk model over them and their JSON writer and reader. The feature
 * tests pin exact values on small hand-built texts. longest_common_substring is cross-checked
 * against a reference and a sparse variant on random byte strings. The risk tests probe the floor
 * and ceiling cases and non-finite inputs, and the JSON tests check field order, number forms and
 * parse error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "json_testing.h"
#include "witness/witness.h"

namespace corvane::witness {
namespace {

// Logistic function, used to state expected risks as sigma of a logit.
double sigma(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Fills all nine fields in declaration order, which is also the order the JSON writer and the
// array reader use.
ContinuousFeatures all(double v) { return {v, v, v, v, v, v, v, v, v}; }

// Serialises through write_continuous_features so whole feature sets compare as text, with NaN
// written as null.
std::string direct(const ContinuousFeatures& f) {
    return testing::to_json(f, [](json::Writer& w, const ContinuousFeatures& x) { write_continuous_features(w, x); });
}

// With an empty claim and context, the signed features and quote_support fall to 0, while overlap
// and reverse entailment read as 1. Forward entailment and adequacy equal the passed 0.5.
TEST(WitnessFeatures, EmptyClaimAndContext) {
    ContinuousFeatures f = continuous_features("", "", std::nullopt, 0.5);
    EXPECT_EQ(direct(f),
              R"({"entity_precision":0.0,"number_consistency":0.0,"idf_lex_overlap":1.0,"quote_support":0.0,)"
              R"("forward_entail":0.5,"reverse_entail":1.0,"negation_polarity":0.0,"adequacy":0.5,"qa_alignment":0.0})");
}

// A negative signed value is minus the share missing from the context. For entity_precision, one
// of two names is absent, giving -0.5; names match regardless of case. For number_consistency,
// "15", "16", "16" against "15" loses two of three occurrences, giving -2/3. Extra numbers in the
// context do not lower it.
TEST(WitnessFeatures, SignedFeatures) {
    EXPECT_EQ(continuous_features("Paris hosts ACME", "We met in Paris.", std::nullopt, 0.5).entity_precision, -0.5);
    EXPECT_EQ(continuous_features("Paris hosts ACME", "ACME of paris", std::nullopt, 0.5).entity_precision, 1.0);
    EXPECT_EQ(continuous_features("It costs 15 dollars", "It is cheap", std::nullopt, 0.5).number_consistency, -1.0);
    EXPECT_EQ(continuous_features("It costs 15 dollars", "It costs 15 dollars, not 20", std::nullopt, 0.5)
                  .number_consistency,
              1.0);
    EXPECT_EQ(continuous_features("15 or 16 or 16", "only 15 and 2", std::nullopt, 0.5).number_consistency,
              -2.0 / 3);
    // Many numbers on both sides: those of the claim the context lacks, with repeats.
    std::string claim, context;
    // The claim holds 0..199 and then 0..99 (300 numbers); the context holds the even numbers
    // 0..598. The missing ones are the odd values: 100 from the first run plus 50 repeats from the
    // second, so -150/300.
    for (int i = 0; i < 300; ++i) {
        claim += std::to_string(i % 200) + " ";
        context += std::to_string(2 * i) + " ";
    }
    EXPECT_EQ(continuous_features(claim, context, std::nullopt, 0.5).number_consistency, -150.0 / 300);
    // negation_polarity is -1 when the claim negates what the context affirms, +1 when both
    // negate, and 0 for the unrelated pair below.
    const char* negated = "The service does not retry failed requests";
    EXPECT_EQ(continuous_features(negated, "The service will retry failed requests", std::nullopt, 0.5)
                  .negation_polarity,
              -1.0);
    EXPECT_EQ(continuous_features(negated, "Our service does not retry failed requests", std::nullopt, 0.5)
                  .negation_polarity,
              1.0);
    EXPECT_EQ(continuous_features("cats purr", "dogs bark", std::nullopt, 0.5).negation_polarity, 0.0);
    // More names and shared words than are searched one by one: each word is
    // judged at its first occurrence, even inside a longer word.
    const std::string words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo";
    const std::string negated_last = "alpha bravo charlie delta echo foxtrot golf hotel india juliet, and we do not kilo";
    EXPECT_EQ(continuous_features(words, negated_last, std::nullopt, 0.5).negation_polarity, -1.0);
    EXPECT_EQ(continuous_features("alpha bravo charlie delta echo foxtrot golf hotel india juliet never kilo",
                                  negated_last, std::nullopt, 0.5)
                  .negation_polarity,
              1.0);
    // "kilo" first occurs inside "kilogram", right after "did not". The claim's plain "kilo" is
    // therefore read as contradicted, -1, although the later plain copy would agree.
    EXPECT_EQ(continuous_features(words, "we did not kilogram today. " + words, std::nullopt, 0.5).negation_polarity,
              -1.0);
    // Only the ten comma-separated names count. Seven appear lower-cased in the context and Hotel,
    // India and Juliet are missing, so -3/10.
    EXPECT_EQ(continuous_features("We met Alpha, Bravo, Charlie, Delta, Echo, Foxtrot, Golf, Hotel, India, Juliet.",
                                  "alpha met bravo and charlie, delta, echo, foxtrot and golf.", std::nullopt, 0.5)
                  .entity_precision,
              -0.3);
    // U+180E is not white space: "Foo" and "Bar" are two names, both found.
    EXPECT_EQ(continuous_features("Foo\u180e" "Bar", "Foo met Bar", std::nullopt, 0.5).entity_precision, 1.0);
    // "two" followed by "İ" is no number word: the claim has no number.
    EXPECT_EQ(continuous_features("Redis has two\u0130", "Redis has 3 nodes", std::nullopt, 0.5).number_consistency,
              0.0);
}

// A claim quoted verbatim from the context maxes the overlap, quote and entailment features.
// Adequacy is the passed value held to [0, 1] in these cases: 1.7 gives 1.0 and -0.2 gives 0.0.
TEST(WitnessFeatures, OverlapQuoteAndAdequacy) {
    const char* ctx = "Workers drain the queue every minute. Jobs that fail are retried.";
    ContinuousFeatures f = continuous_features("Workers drain the queue every minute", ctx, std::nullopt, 1.7);
    EXPECT_EQ(f.quote_support, 1.0);
    EXPECT_EQ(f.idf_lex_overlap, 1.0);
    EXPECT_EQ(f.reverse_entail, 1.0);
    EXPECT_EQ(f.forward_entail, 1.0);
    EXPECT_EQ(f.adequacy, 1.0);
    EXPECT_EQ(continuous_features("x", "y", std::nullopt, -0.2).adequacy, 0.0);
    // Two of the three words, "queue" and "workers", are in the context, giving 2/3. A claim of
    // stop words only counts as full overlap.
    EXPECT_EQ(continuous_lex_overlap("queue workers vanish", ctx), 2.0 / 3);
    EXPECT_EQ(continuous_lex_overlap("it is", ctx), 1.0);
    // The look-back is limited in bytes: "do not" right before the target counts.
    EXPECT_TRUE(has_negation_before("we do not cache", "cache"));
    EXPECT_FALSE(has_negation_before("never mind that, we do always and surely cache", "cache"));  // more than 30 bytes back
    // An absent target has nothing to look before, so the result is false.
    EXPECT_FALSE(has_negation_before("cache", "absent"));
    // The 30-byte look-back starting inside a character stays valid.
    EXPECT_FALSE(has_negation_before("\xC3\xA9" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "cache", "cache"));
}

// Alignment is positive when the claim is the span the context gives for the question. It is
// negative when the claim is another span of the context. It is 0 when the claim's value is absent
// from the context, when the question or context is blank, or when the claim has only stop words.
TEST(WitnessFeatures, QaAlignment) {
    const std::string capitals = "The capital of France is Paris. The capital of Spain is Madrid.";
    const std::string bridge = "The bridge opened in 1932. It is 500 meters long.";
    struct Case {
        std::string claim, context, question;
        double qa;
    } cases[] = {
        {"Paris", capitals, "What is the capital of France?", 1.0},
        {"Madrid", capitals, "What is the capital of France?", -1.0},
        {"Paris is the capital of France", capitals, "What is the capital of France?", 1.0},
        {"Lyon is the capital of France", capitals, "What is the capital of France?", 2.0 / 3},
        {"500", bridge, "When was the bridge opened?", -1.0},
        {"1950", bridge, "When was the bridge opened?", 0.0},
        {"1932", bridge, "When was the bridge opened?", 1.0},
        {"Paris", capitals, "   ", 0.0},
        {"Paris", "   ", "What is the capital of France?", 0.0},
        {"it is", capitals, "What is the capital of France?", 0.0},
        // A claim whose words barely follow the best window.
        {"France capital Paris", capitals, "What is the capital of France?",
         -std::min((0.34 - 1.0 / 3) * 1.2 + 0.6, 1.0)},
    };
    // EXPECT_DOUBLE_EQ allows rounding in computed fractions such as 2/3.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(continuous_features(c.claim, c.context, c.question, 0.5).qa_alignment, c.qa)
            << c.claim << " / " << c.question;
    // Without a question the feature is 0, even for the correct answer.
    EXPECT_EQ(continuous_features("Paris", capitals, std::nullopt, 0.5).qa_alignment, 0.0);
}

// The fixed cases show the result is bounded by the shorter string, e.g. "aaaa" against "aa" gives
// 2.
TEST(WitnessFeatures, LongestCommonSubstringAgainstTheTable) {
    EXPECT_EQ(longest_common_substring("", "abc"), 0u);
    EXPECT_EQ(longest_common_substring("xabcy", "zzabcq"), 3u);
    EXPECT_EQ(longest_common_substring("aaaa", "aa"), 2u);
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        auto random_text = [&](size_t max_len, int alphabet) {
            std::string s(rng() % (max_len + 1), 'a');
            // The byte 0xC3 is picked with chance 1/alphabet, so the implementations must agree on
            // byte strings that are not valid UTF-8. With alphabet 1 every byte is 0xC3, which
            // forces long repeated runs.
            for (char& c : s) c = static_cast<char>(rng() % alphabet == 0 ? 0xC3 : 'a' + rng() % alphabet);
            return s;
        };
        int alphabet = 1 + static_cast<int>(rng() % 4);
        std::string a = random_text(40, alphabet), b = random_text(120, alphabet);
        size_t expected = reference::longest_common_substring(a, b);
        EXPECT_EQ(longest_common_substring(a, b), expected) << a << " / " << b;
        EXPECT_EQ(detail::longest_common_substring_sparse(a, b), expected) << a << " / " << b;
    }
    using S = std::vector<std::string>;
    // This works on token vectors: "b","c" are adjacent in both, giving 2. The "a" after "c" in
    // the second vector does not extend the run because order matters.
    EXPECT_EQ(longest_contiguous_run(S{"a", "b", "c"}, S{"x", "b", "c", "a"}), 2u);
    EXPECT_EQ(longest_contiguous_run(S{}, S{"a"}), 0u);
}

// The logit is 6 with every feature at zero and -13.2 with every feature at one.
TEST(WitnessRisk, Model) {
    EXPECT_DOUBLE_EQ(continuous_risk(all(0)), sigma(6));
    EXPECT_NEAR(continuous_risk(all(1)), sigma(-13.2), 1e-15);
    // A qa_alignment of -0.5 with the rest at 1 brings the logit just above zero, so the risk
    // lands barely over 0.5.
    ContinuousFeatures half = all(1);
    half.qa_alignment = -0.5;
    EXPECT_GT(continuous_risk(half), 0.5);
    EXPECT_LT(continuous_risk(half), 0.5001);
    // Any of the four signed features at -1 or below forces the risk to exactly 1.0, even when
    // every other feature is at its best.
    for (double ContinuousFeatures::*signed_field :
         {&ContinuousFeatures::entity_precision, &ContinuousFeatures::number_consistency,
          &ContinuousFeatures::negation_polarity, &ContinuousFeatures::qa_alignment}) {
        for (double v : {-1.0, -3.0}) {
            ContinuousFeatures f = all(1);
            f.*signed_field = v;
            EXPECT_EQ(continuous_risk(f), 1.0);
        }
    }
    // A negative quote_support scores the same as zero, so this unsigned feature does not lower
    // risk below its zero value.
    ContinuousFeatures unsigned_negative = all(0);
    unsigned_negative.quote_support = -5;
    EXPECT_DOUBLE_EQ(continuous_risk(unsigned_negative), sigma(6));
    // The model does not cap adequacy: 100 drives the risk below 1e-30.
    ContinuousFeatures big = all(0);
    big.adequacy = 100;
    EXPECT_LT(continuous_risk(big), 1e-30);
    // A NaN adequacy scores as zero, while an infinite reverse_entail drives the risk to exactly
    // 0.
    ContinuousFeatures nan = all(0);
    nan.adequacy = NAN;
    EXPECT_DOUBLE_EQ(continuous_risk(nan), sigma(6));
    ContinuousFeatures inf = all(0);
    inf.reverse_entail = INFINITY;
    EXPECT_EQ(continuous_risk(inf), 0.0);
}

// NaN is written as null and whole numbers keep ".0"; tiny and huge values use 1e-6 and 1e+20. The
// sorted writer orders keys alphabetically. The reader takes an object in any key order, skipping
// unknown fields even when nested, or a nine-element array in declaration order, with white space
// around it.
TEST(WitnessFeaturesJson, Forms) {
    ContinuousFeatures f{-0.5, 1, 0.25, 1e-6, 1e20, 0, -1, 0.5, NAN};
    EXPECT_EQ(direct(f),
              R"({"entity_precision":-0.5,"number_consistency":1.0,"idf_lex_overlap":0.25,"quote_support":1e-6,)"
              R"("forward_entail":1e+20,"reverse_entail":0.0,"negation_polarity":-1.0,"adequacy":0.5,"qa_alignment":null})");
    EXPECT_EQ(testing::to_json(f, [](json::Writer& w,
                                     const ContinuousFeatures& x) { write_continuous_features_sorted(w, x); }),
              R"({"adequacy":0.5,"entity_precision":-0.5,"forward_entail":1e+20,"idf_lex_overlap":0.25,)"
              R"("negation_polarity":-1.0,"number_consistency":1.0,"qa_alignment":null,"quote_support":1e-6,)"
              R"("reverse_entail":0.0})");
    f.qa_alignment = 0.125;
    ContinuousFeatures back = read_continuous_features(direct(f));
    EXPECT_EQ(direct(back), direct(f));
    ContinuousFeatures arr = read_continuous_features(" [1,2,3,4,5,6,7,8,9]\n ");
    EXPECT_EQ(arr.entity_precision, 1.0);
    EXPECT_EQ(arr.qa_alignment, 9.0);
    ContinuousFeatures extra = read_continuous_features(
        R"({"x":[1,{"y":null}],"qa_alignment":9,"adequacy":8,"negation_polarity":7,"reverse_entail":6,)"
        R"("forward_entail":5,"quote_support":4,"idf_lex_overlap":3,"number_consistency":2,"entity_precision":1})");
    EXPECT_EQ(direct(extra), direct(arr));
}

// Each message ends with the line and column where parsing stopped. A ten-element array is
// reported as trailing characters rather than as a length error, and an empty input reports column
// 0.
TEST(WitnessFeaturesJson, ReaderErrors) {
    auto error = [](std::string_view text) {
        try {
            read_continuous_features(text);
        } catch (const json::ParseError& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    const std::string nine = R"("entity_precision":1,"number_consistency":1,"idf_lex_overlap":1,"quote_support":1,)"
                             R"("forward_entail":1,"reverse_entail":1,"negation_polarity":1,"adequacy":1,)";
    EXPECT_EQ(error(R"({"entity_precision": 1})"), "missing field `number_consistency` at line 1 column 23");
    EXPECT_EQ(error("{" + nine + R"("adequacy":1,"qa_alignment":1})"),
              "duplicate field `adequacy` at line 1 column 166");
    EXPECT_EQ(error("{" + nine + R"("qa_alignment":null})"),
              "invalid type: null, expected f64 at line 1 column 175");
    EXPECT_EQ(error("[1,2,3]"), "invalid length 3, expected struct ContinuousFeatures with 9 elements at line 1 column 7");
    EXPECT_EQ(error("[1,2,3,4,5,6,7,8,9,10]"), "trailing characters at line 1 column 20");
    EXPECT_EQ(error("{" + nine + R"("qa_alignment":1}x)"), "trailing characters at line 1 column 174");
    EXPECT_EQ(error("\"x\""), "invalid type: string \"x\", expected struct ContinuousFeatures at line 1 column 3");
    EXPECT_EQ(error(""), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace corvane::witness
