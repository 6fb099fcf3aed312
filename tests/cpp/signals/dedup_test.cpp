/*
 * Tests the hashing primitives behind deduplication. hash_token hashes bytes exactly as given, and
 * content_hash hashes the whitespace-separated pieces joined by single spaces. simhash
 * fingerprints lowercased words, stripped of edge punctuation, and is compared with a reference
 * version. The expected values show each word voting when there are fewer than three words, and
 * each run of three consecutive words voting otherwise, with a bit set only where more than half
 * the votes set it. hamming_distance counts differing bits.
 */
#include "signals/dedup.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace corvane::dedup {
namespace {

uint64_t H(std::string_view s) { return hash_token(s); }
// Sets a bit where at least two of the three inputs set it, giving the expected fingerprint for
// three votes.
uint64_t majority(uint64_t a, uint64_t b, uint64_t c) { return (a & b) | (a & c) | (b & c); }

// No lowercasing or trimming: a changed case or a leading space gives another hash.
TEST(TokenHash, HashesTheTextUnchanged) {
    EXPECT_EQ(H("abc"), 0xb04fd23c98500190ULL);
    EXPECT_EQ(H(""), 0x04b2008fd98c1dd4ULL);  // d41d8cd98f00b204 read little-endian
    EXPECT_NE(H("ABC"), H("abc"));
    EXPECT_NE(H(" abc"), H("abc"));
}

// The expected hash is built independently from the reference splitter, and content_hash_of_pieces
// must agree when given the fast splitter's pieces.
TEST(ContentHash, HashesThePiecesJoinedBySingleSpaces) {
    const std::string cases[] = {
        "",
        " \t\r\n",
        "abc",
        "  a  b\t\tc \n",
        "x\xC2\xA0y\xE3\x80\x80z\xC2\x85",  // non-ASCII white space between pieces
        "caf\xC3\xA9 na\xC3\xAFve",
        std::string(300, ' ') + "def f():\n" + std::string(70, '\t') + "return 1\n",
    };
    for (const std::string& text : cases) {
        std::string joined;
        // Pieces are joined with one space each and no leading or trailing space, so "" and
        // whitespace-only texts both hash as "".
        for (std::string_view piece : text::reference::split_white_space(text)) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        EXPECT_EQ(content_hash(text), hash_token(joined)) << text;
        EXPECT_EQ(content_hash_of_pieces(text::split_white_space(text)), hash_token(joined)) << text;
    }
    EXPECT_EQ(content_hash(" a \n b "), content_hash("a b"));
}

// Texts with no word characters give 0. Inner punctuation such as "_", "+" or an apostrophe stays
// in the word, and only edge characters are stripped.
TEST(SimHash, ExactFingerprints) {
    struct Case {
        std::string text;
        uint64_t expected;
    } cases[] = {
        {"", 0},
        {" \t\r\n\v\f", 0},
        {"\xC2\x85\xC2\xA0\xE2\x80\x83\xE3\x80\x80", 0},  // U+0085 U+00A0 U+2003 U+3000
        {"--- *** ...", 0},
        {"ABC!", H("abc")},
        {"abc", H("abc")},
        {"Hello   World", H("hello") & H("world")},
        {"hello, world", H("hello") & H("world")},
        {"hello\nworld", H("hello") & H("world")},
        {"a_b", H("a_b")},
        {"_a_", H("_a_")},
        {"(a+b)", H("a+b")},
        {"don't", H("don't")},
        {"one two three", H("one two three")},
        {"x x x x", H("x x x")},
        {"The quick brown fox", H("the quick brown") & H("quick brown fox")},
        {"a b c d e", majority(H("a b c"), H("b c d"), H("c d e"))},
        // White_Space separates words; U+001C is no white space and stays inside.
        {"a\xC2\x85" "b", H("a") & H("b")},
        {"a\xC2\xA0" "b", H("a") & H("b")},
        {"a\x1C" "b", H("a\x1C" "b")},
        {"\x1C" "a\x1C", H("a")},
        // Non-ASCII letters and digits are word characters; the lowercase
        // mapping is the full one, context included.
        {"Gr\xC3\xB6\xC3\x9F" "e,", H("gr\xC3\xB6\xC3\x9F" "e")},
        {"\xC4\xB0stanbul", H("i\xCC\x87stanbul")},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", H("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")},
        {"\xC2\xBD\xE2\x80\x94", H("\xC2\xBD")},  // ½ (No) kept, em dash stripped
        // Lowercasing lengthens words (Ⱥ: 2 bytes, ⱥ: 3) with no slack around them.
        {"\xC8\xBA\xC8\xBA a", H("\xE2\xB1\xA5\xE2\xB1\xA5") & H("a")},
        {"\xC4\xB0\xC4\xB0 b c", H("i\xCC\x87i\xCC\x87 b c")},
    };
    // The fast and reference versions must each give the exact expected value.
    for (const Case& c : cases) {
        EXPECT_EQ(simhash(c.text), c.expected) << c.text;
        EXPECT_EQ(simhash_reference(c.text), c.expected) << c.text;
    }
}

// The fraction of non-ASCII pieces cycles through 0, 0, 5, 50 and 400 per thousand. Every
// hundredth round builds 2000 to 4999 pieces; the others build fewer than 120.
TEST(SimHash, AgreesWithTheReferenceOnRandomTexts) {
    // ASCII pieces, and pieces mixing every kind of separator, cased
    // non-ASCII letters, marks, symbols and ill-formed bytes. Texts range
    // from pure ASCII (taken 64 bytes at a time) to mostly non-ASCII, and
    // from empty to thousands of words (tens of thousands of votes).
    const std::vector<std::string> ascii = {
        "a", "Zeta", "_x", "x_", "42", "don't", "(call)", "--", "...", "Mixed", "CASE", " ", "  ", "\t", "\n",
        "\r\n", "\x1C", "\x1F", "'", "\"", "averyveryverylongidentifier_with_many_parts_to_cross_blocks",
    };
    const std::vector<std::string> other = {
        "\xC2\x85", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xC3\x89t\xC3\xA9", "\xC3\x9F", "\xC4\xB0",
        "\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xD0\x96", "\xE4\xB8\xAD", "\xD9\xA3", "\xC2\xBD", "\xF0\x9F\x98\x80",
        "e\xCC\x81", "\xE2\x80\x94", "\xFF", "\xC3", "\xE2\x82",
    };
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4000; ++round) {
        int other_per_mille = std::array{0, 0, 5, 50, 400}[round % 5];
        size_t n = round % 100 == 99 ? 2000 + rng() % 3000 : rng() % 120;
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            const auto& from = static_cast<int>(rng() % 1000) < other_per_mille ? other : ascii;
            text += from[rng() % from.size()];
        }
        // The seeded generator makes any mismatch reproducible, and the failing text is printed.
        ASSERT_EQ(simhash(text), simhash_reference(text)) << text;
    }
}

TEST(SimHash, CaseSpacingAndEdgePunctuationDoNotMatter) {
    std::string a = "Fix the bug in parser.rs: it drops the last token";
    // Case, whitespace and edge punctuation differ, but the words are the same.
    std::string b = "  fix THE bug\tin (parser.rs) it drops\n\nthe last token!  ";
    EXPECT_EQ(simhash(a), simhash(b));
    // Changing one inner word changes the fingerprint.
    EXPECT_NE(simhash(a), simhash("Fix the bug in lexer.rs: it drops the last token"));
}

TEST(Hamming, CountsDifferingBits) {
    EXPECT_EQ(hamming_distance(0, 0), 0u);
    EXPECT_EQ(hamming_distance(0xDEADBEEF, 0xDEADBEEF), 0u);
    EXPECT_EQ(hamming_distance(0, UINT64_MAX), 64u);
    EXPECT_EQ(hamming_distance(5, 6), 2u);
    // Only the top bit differs, which checks that all 64 bits are counted.
    EXPECT_EQ(hamming_distance(uint64_t{1} << 63, 0), 1u);
}

TEST(ContentHash, IgnoresWhiteSpaceOnly) {
    uint64_t h = content_hash("a b c");
    EXPECT_EQ(h, H("a b c"));
    EXPECT_EQ(content_hash("  a\n\nb\xC2\xA0\tc \xC2\x85"), h);
    // Case, a comma and the U+001C control byte each change the content hash, since only
    // whitespace is normalized.
    EXPECT_NE(content_hash("A b c"), h);
    EXPECT_NE(content_hash("a, b c"), h);
    EXPECT_NE(content_hash("a\x1C" "b c"), h);
    EXPECT_EQ(content_hash(""), content_hash(" \n\t"));
    EXPECT_EQ(content_hash(""), H(""));
}

}  // namespace
}  // namespace corvane::dedup
