/*
 * Tests claim extraction. Each answer goes through extract_claims, is reduced to text, byte
 * offsets and kind, and is compared with an expected list. The helpers for segment cleaning, code
 * detection, verb detection, fact signals and compound splitting are checked on their own. The
 * last test feeds ill-formed bytes and asks only that every start offset stays within the answer.
 */
#include <gtest/gtest.h>

#include "witness/witness.h"

namespace corvane::witness {
namespace {

// Leaves out the claim id, so cases compare only text, start and end byte offsets and kind. The
// defaulted equality lets EXPECT_EQ compare whole vectors.
struct Expected {
    std::string text;
    uint64_t start, end;
    std::string kind;
    bool operator==(const Expected&) const = default;
};

// While copying, checks that ids run 0, 1, 2 in output order. A gap or a reordering then fails
// inside this helper and not in the later case comparison.
std::vector<Expected> claims_of(std::string_view answer) {
    std::vector<Expected> out;
    uint64_t id = 0;
    for (const Claim& c : extract_claims(answer)) {
        EXPECT_EQ(c.id, id++);
        out.push_back({c.text, c.start, c.end, c.kind});
    }
    return out;
}

// A compound sentence yields the whole sentence first and then each side with its own absolute
// offsets, e.g. the second part at 24..48. "A is 1 and B is 2" stays one claim. A sentence
// repeated as a sentence collapses to one claim, but the same words as a sentence and as a bullet
// give two.
TEST(WitnessClaims, Extraction) {
    struct Case {
        std::string_view answer;
        std::vector<Expected> claims;
    } cases[] = {
        {"", {}},
        {" \n\t ", {}},
        {"The cache holds 12 entries.", {{"The cache holds 12 entries.", 0, 27, "quantity"}}},
        {"What does the cache hold?", {}},
        {"Is the cache warm", {}},
        {"Don't cache it", {{"Don't cache it", 0, 14, "proposition"}}},
        {"- The API returns 404\n- Timeout is 30s",
         {{"The API returns 404", 0, 19, "quantity"}, {"Timeout is 30s", 22, 36, "quantity"}}},
        {"Redis stores 5 keys and Postgres stores 12 rows.",
         {{"Redis stores 5 keys and Postgres stores 12 rows.", 0, 48, "quantity"},
          {"Redis stores 5 keys", 0, 19, "quantity"},
          {"Postgres stores 12 rows.", 24, 48, "quantity"}}},
        {"Redis has 5 keys; Postgres has 12 rows",
         {{"Redis has 5 keys; Postgres has 12 rows", 0, 38, "quantity"},
          {"Redis has 5 keys", 0, 16, "quantity"},
          {"Postgres has 12 rows", 18, 38, "quantity"}}},
        {"A is 1 and B is 2", {{"A is 1 and B is 2", 0, 17, "quantity"}}},
        {"1. Install the package", {{"1.", 0, 2, "quantity"}, {"Install the package", 3, 22, "proposition"}}},
        {"| Name | Value |", {{"Name | Value", 0, 12, "proposition"}}},
        {"|---|---|", {}},
        {"```python\n```", {}},
        {"Use foo_bar() to reset.", {{"Use foo_bar() to reset.", 0, 23, "code_ref"}}},
        {"Redis is fast. Redis is fast.", {{"Redis is fast.", 0, 14, "proposition"}}},
        {"Redis is fast.\n- Redis is fast",
         {{"Redis is fast.", 0, 14, "proposition"}, {"Redis is fast", 15, 28, "proposition"}}},
        // A cleaned bullet keeps the offset of the line's first character.
        {"  * `Kafka` keeps 7 days", {{"Kafka` keeps 7 days", 2, 21, "quantity"}}},
        // Plain prose without names, numbers, code or a claim verb is no claim.
        {"it went well", {}},
        {"OK", {{"OK", 0, 2, "proposition"}}},
        {"JSON", {}},
        {"json", {}},
        // "two" followed by "İ" is no number word: the full lower case joins
        // them into the run "twoi".
        {"Redis has two\u0130", {{"Redis has two\u0130", 0, 15, "proposition"}}},
    };
    // The answer is streamed on failure, so a broken row can be identified.
    for (const Case& c : cases) EXPECT_EQ(claims_of(c.answer), c.claims) << c.answer;
}

// clean_claim_segment strips bullet signs, backticks and bold marks. It joins table cells with " |
// " and drops alignment cells, but leaves numbered prefixes and single-cell rows as they are.
TEST(WitnessClaims, Helpers) {
    EXPECT_EQ(clean_claim_segment("  `- * + x`  "), "x");
    EXPECT_EQ(clean_claim_segment("- * item"), "item");
    EXPECT_EQ(clean_claim_segment("12. Twelve"), "12. Twelve");
    EXPECT_EQ(clean_claim_segment("| a | :--: | b |"), "a | b");
    EXPECT_EQ(clean_claim_segment("| only |"), "| only |");
    EXPECT_EQ(clean_claim_segment("**Note:**"), "Note");
    EXPECT_TRUE(looks_like_code_claim("See Module loader"));
    EXPECT_FALSE(looks_like_code_claim("a module"));
    EXPECT_TRUE(looks_like_code_claim("a::b"));
    EXPECT_TRUE(contains_claim_verb("x is y"));
    EXPECT_FALSE(contains_claim_verb("is y"));
    EXPECT_FALSE(has_fact_signal("it went well"));
    EXPECT_TRUE(has_fact_signal("version 3"));
}

// Starts are absolute from the base 10. "Postgres" is 18 bytes into the segment, so 28, and
// "Mongo" is 31 bytes in, so 41. The parts from the ';' split come before those from the "AND"
// split.
TEST(WitnessClaims, CompoundParts) {
    using Parts = std::vector<std::pair<uint64_t, std::string>>;
    EXPECT_EQ(split_compound_claims(10, "Redis has 5 keys; Postgres AND Mongo hold 12 rows"),
              (Parts{{10, "Redis has 5 keys"},
                     {28, "Postgres AND Mongo hold 12 rows"},
                     {10, "Redis has 5 keys; Postgres"},
                     {41, "Mongo hold 12 rows"}}));
    // When one side, here the single word "Short", does not qualify, no parts are returned at all
    // rather than one.
    EXPECT_TRUE(split_compound_claims(0, "Short; Redis has 5 keys").empty());
}

// Only the start offset is bounded here; the text and kind of claims cut from broken UTF-8 are not
// checked.
TEST(WitnessClaims, ArbitraryBytesKeepOffsetsInRange) {
    const std::string_view answers[] = {"\xFF\xFE. Redis 5.\n- \xC3", "| \xE2\x82 | x |\n1.\n\n", "\"\" \"a\" 12,3"};
    for (std::string_view a : answers)
        for (const Claim& c : extract_claims(a)) EXPECT_LE(c.start, a.size()) << a;
}

}  // namespace
}  // namespace corvane::witness
