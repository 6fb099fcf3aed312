#include "base/text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Text, CharacterClasses) {
    // White_Space: U+0085 and U+00A0 are white space, U+001C is not.
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'\u001C', U'\u001F', U'a', U'\u200B', U'_'}) EXPECT_FALSE(is_white_space(c));
    // Identifier characters: "_", Alphabetic, and the numeric categories.
    for (char32_t c : {U'_', U'a', U'Z', U'7', U'\u00E9', U'\u0394', U'\u0663', U'\u2160', U'\u00BD', U'\u4E2D'})
        EXPECT_TRUE(is_ident_char(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'-', U'.', U' ', U'\u00B7', U'$'}) EXPECT_FALSE(is_ident_char(c));
    EXPECT_TRUE(is_uppercase(U'\u0394'));
    EXPECT_TRUE(is_lowercase(U'\u00DF'));
    EXPECT_FALSE(is_uppercase(U'1'));
}

TEST(Text, FullCaseMappingOnTheRootLocale) {
    EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
    EXPECT_EQ(to_lower("\u0130stanbul"), "i\u0307stanbul");
    EXPECT_EQ(to_lower("GR\u00D6SSE Gr\u00F6\u00DFe"), "gr\u00F6sse gr\u00F6\u00DFe");
    EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(to_upper_char(U'\u00DF'), "SS");
    EXPECT_EQ(to_lower(std::string("a\xff" "B", 3)), std::string("a\xff" "b", 3));
}

TEST(Text, LongTextsAreMappedInPieces) {
    // Pieces end after ASCII white space, which keeps each word's final sigma,
    // or else on a character boundary.
    std::string greek = "\u039F\u0394\u039F\u03A3 \u039F\u03A3\t\u03A3\u0391\n\u0130\u0130 \u00DF\u00DF";
    std::string letters = "\u00C9\u00C9\u00C9\u00C9\u00C9";
    for (size_t piece : {9, 10, 13, 64}) {
        EXPECT_EQ(detail::change_case(greek, false, piece), to_lower(greek)) << piece;
        EXPECT_EQ(detail::change_case(greek, true, piece), to_upper(greek)) << piece;
    }
    for (size_t piece : {1, 2, 3, 4}) {
        EXPECT_EQ(detail::change_case(letters, false, piece), "\u00E9\u00E9\u00E9\u00E9\u00E9") << piece;
        EXPECT_EQ(detail::change_case("\u00DF\u00DF", true, piece), "SSSS") << piece;
    }
}

TEST(Text, TrimAndSplitOnWhiteSpace) {
    EXPECT_EQ(trim("\u00A0 a b\t\u0085"), "a b");
    EXPECT_EQ(trim("\u001Cx\u001C"), "\u001Cx\u001C");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim_start("  x "), "x ");
    EXPECT_EQ(trim_end("  x \u3000"), "  x");
    std::vector<std::string_view> expected = {"a", "b\u001Cc", "d"};
    EXPECT_EQ(split_white_space(" a\u00A0b\u001Cc\u0085d "), expected);
    EXPECT_TRUE(split_white_space("\u2003 \n").empty());
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the word loop"));
    EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD \xF0\x9F\x98\x80"));
    EXPECT_EQ(valid_utf8_prefix(std::string("abc\xC0\xAF", 5)), 3u);
    EXPECT_EQ(valid_utf8_prefix("ab\xED\xA0\x80"), 2u);
    EXPECT_EQ(valid_utf8_prefix("ab\xF4\x90\x80\x80"), 2u);
    EXPECT_EQ(valid_utf8_prefix("abcdefgh\xE2\x82"), 8u);
    size_t i = 0;
    EXPECT_EQ(decode_utf8("\xE2\x82", i), kReplacement);
    EXPECT_EQ(i, 1u);
}

}  // namespace
}  // namespace corvane::text
