#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace corvane::text {
namespace {

// Next value of a small deterministic generator (64-bit LCG).
uint64_t next(uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

// `count` pieces drawn from `pieces`, joined.
template <size_t N>
std::string random_text(const char* const (&pieces)[N], int count, uint64_t& state) {
    std::string s;
    for (int k = 0; k < count; ++k) s += pieces[(next(state) >> 33) % N];
    return s;
}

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

TEST(Text, AsciiLowercasingChangesOnlyCapitals) {
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
    std::string expected = all;
    for (char& ch : expected)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_EQ(to_lower(all), expected);
    std::string out = "longer than the text that replaces it";
    to_lower_into("AbC", out);
    EXPECT_EQ(out, "abc");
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

// The copy is to_lower's (mapped in the same pieces), and every
// character's bytes in the copy lead back to the character: where
// lower-casing changes a character's length (the Kelvin sign, I with a dot,
// the ohm sign, the angstrom sign, capital sharp s, A with a stroke) later
// offsets move by the difference.
TEST(Text, LoweredTextMapsOffsetsBack) {
    const std::string texts[] = {
        "",
        "Plain ASCII Text",
        "\u212A\u212A\u212Aey 7",
        "\u0130stanbul \u0130",
        "\u2126hm \u212Bngstr\u00F6m \u1E9E \u023A",
        "\u212A\u00C9\u0130A\u212A",  // next to characters that change at the same length
        "\u039F\u0394\u039F\u03A3 \u03A3\u0391",  // final sigma: same length either way
        std::string("a\xff\u212A\xc3 B\u0130", 10),  // ill-formed bytes stay as they are
    };
    for (const std::string& t : texts) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{1} << 20}) {
            LoweredText lt(t, piece);
            ASSERT_EQ(lt.lowered(), detail::change_case(t, false, piece)) << t << " " << piece;
            size_t src = 0, dst = 0;
            while (src < t.size()) {
                size_t next = src;
                decode_utf8(t, next);
                size_t len = to_lower(t.substr(src, next - src)).size();
                EXPECT_EQ(lt.source_start(dst), src) << t << " " << piece;
                EXPECT_EQ(lt.source_end(dst + len), next) << t << " " << piece;
                if (len != next - src)
                    for (size_t d = dst + 1; d < dst + len; ++d) {
                        EXPECT_EQ(lt.source_start(d), src) << t;
                        EXPECT_EQ(lt.source_end(d), next) << t;
                    }
                src = next;
                dst += len;
            }
            EXPECT_EQ(dst, lt.lowered().size()) << t;
            EXPECT_EQ(lt.source_start(dst), t.size()) << t;
            EXPECT_EQ(lt.source_end(0), 0u) << t;
        }
    }
}

TEST(Text, TrimAndSplitOnWhiteSpace) {
    EXPECT_EQ(trim("\u00A0 a b\t\u0085"), "a b");
    EXPECT_EQ(trim("\u001Cx\u001C"), "\u001Cx\u001C");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim_start("  x "), "x ");
    // Indentation is skipped eight bytes at a time, then byte by byte.
    for (size_t spaces : {7, 8, 9, 16, 23, 40}) {
        std::string pad(spaces, ' ');
        EXPECT_EQ(trim_start(pad + "x y"), "x y");
        EXPECT_EQ(trim_start(pad + "\t\u00A0x"), "x");
        EXPECT_EQ(trim_start(pad + "\u001Cx"), "\u001Cx");
        EXPECT_EQ(trim_start(pad), "");
        EXPECT_EQ(trim(pad + "x" + pad), "x");
    }
    EXPECT_EQ(trim_end("  x \u3000"), "  x");
    std::vector<std::string_view> expected = {"a", "b\u001Cc", "d"};
    EXPECT_EQ(split_white_space(" a\u00A0b\u001Cc\u0085d "), expected);
    EXPECT_TRUE(split_white_space("\u2003 \n").empty());
}

// The white-space walk decodes only after the lead bytes C2, E1, E2 and E3.
TEST(Text, NonAsciiWhiteSpaceStartsWithFewLeadBytes) {
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (!is_white_space(c)) continue;
        std::string s;
        append_utf8(s, c);
        unsigned char lead = static_cast<unsigned char>(s[0]);
        EXPECT_TRUE(lead == 0xC2 || (lead >= 0xE1 && lead <= 0xE3)) << static_cast<uint32_t>(c);
        EXPECT_EQ(white_space_length_at(s, 0), s.size());
    }
}

TEST(Text, WhiteSpaceMasksOfSixteenBytes) {
    unsigned char block[16];
    uint64_t state = 3;
    for (int round = 0; round < 2000; ++round) {
        unsigned maybe = 0, ascii = 0;
        for (int k = 0; k < 16; ++k) {
            unsigned char b = static_cast<unsigned char>(next(state) >> (round % 2 ? 56 : 58));  // half the rounds mostly low bytes
            block[k] = b;
            maybe |= unsigned(b <= 0x20 || b >= 0x80) << k;
            ascii |= unsigned(b == ' ' || (b >= 0x09 && b <= 0x0D)) << k;
        }
        ASSERT_EQ(detail::maybe_white_space_16(block), maybe);
        ASSERT_EQ(detail::ascii_white_space_16(block), ascii);
    }
}

// Splitting agrees with a walk that decodes every character, on well-formed
// and ill-formed text alike.
TEST(Text, SplitMatchesCharacterWalk) {
    const char* pieces[] = {"a",        " ",        "\xC2\x85", "\xC2\xA0", "\xC2",     "\xE2\x80\xA8",
                            "\xE2\x80", "\xE3\x80\x80", "\xE1\x9A\x80", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF",
                            "\xE2\x81\x9F", "\x1C", "\t\r\n", "\xE2\x82\xAC", "abcdefghijklmnopqrstu",
                            "                    ", "\x7F\x80", "\x0E\x08\x21\x20"};
    uint64_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
        const std::string s = random_text(pieces, 2 + round % 40, state);
        ASSERT_EQ(split_white_space(s), reference::split_white_space(s)) << s;
    }
}

TEST(Text, IdentifierRunsMatchCharacterWalk) {
    const char* pieces[] = {"a",  "_",     "Z9",           " ",        "(",          "\xC3\xA9", "\xE2\x82\xAC",
                            "\xFF", "\xC3", "\xF0\x9F\x98\x80", "\xD9\xA3", "abcdefghijklmn", "0123456789",
                            "\x7F", "@`[{", "::", "\t\n"};
    auto runs = [](std::string_view s, bool fast) {
        std::vector<std::string_view> out;
        auto add = [&](std::string_view r) { out.push_back(r); };
        if (fast)
            for_each_ident_run(s, add);
        else
            reference::for_each_ident_run(s, add);
        return out;
    };
    uint64_t state = 777;
    for (int round = 0; round < 3000; ++round) {
        const std::string s = random_text(pieces, 1 + round % 50, state);
        ASSERT_EQ(runs(s, true), runs(s, false)) << s;
    }
    // Every ASCII byte, in and out of the sixteen-byte steps.
    std::string all;
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
    for (size_t shift = 0; shift < 17; ++shift) {
        std::string s = std::string(shift, 'x') + all + all;
        EXPECT_EQ(runs(s, true), runs(s, false));
    }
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
