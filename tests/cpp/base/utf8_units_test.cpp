/*
 * Checks the UTF-8 sizing and widening helpers against a plain decode. For valid text, utf8_layout
 * gives the code-point count and max_bound, the smallest of 0x7F, 0xFF, 0xFFFF and 0x10FFFF that
 * covers the widest code point. utf8_to_units then fills 8-, 16- or 32-bit units with the same
 * code points whenever max_bound fits the unit. Ill-formed text (a stray continuation byte, a
 * cut-short sequence, an overlong form, a surrogate, a value above U+10FFFF) gets no layout at
 * all. The expected values come from plain_code_points, which is only called on valid text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8_units.h"

namespace corvane::text {
namespace {

// The code points of valid UTF-8, one decode at a time.
std::vector<uint32_t> plain_code_points(std::string_view s) {
    std::vector<uint32_t> out;
    // decode_utf8 moves i past the character it returns, so the loop visits each code point once.
    for (size_t i = 0; i < s.size();) out.push_back(decode_utf8(s, i));
    return out;
}

template <class Unit>
std::vector<uint32_t> units(std::string_view s, size_t n) {
    // The buffer has exactly n units and utf8_to_units is given no length, so callers pass the
    // code-point count; the result is widened to uint32_t so that every unit width compares
    // against the same expected vector.
    std::vector<Unit> buf(n);
    utf8_to_units(s, buf.data());
    return std::vector<uint32_t>(buf.begin(), buf.end());
}

TEST(Utf8Units, LayoutAndUnitsFollowTheWidestCodePoint) {
    const std::string ascii_run(37, 'a');
    const struct {
        std::string text;
        char32_t bound;
    } cases[] = {
        {"", 0x7F},
        {"plain ASCII\n", 0x7F},
        {ascii_run + "\xC3\xA9" + ascii_run, 0xFF},                       // U+00E9
        {"\xC2\x80", 0xFF},                                              // U+0080
        {ascii_run + "\xC4\x80", 0xFFFF},                                // U+0100
        {"\xE2\x82\xAC and \xEF\xBF\xBD", 0xFFFF},                       // U+20AC, U+FFFD itself
        {"\xC3\xA9\xF0\x9F\x98\x80" + ascii_run, 0x10FFFF},              // U+1F600
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},                                  // U+10FFFF
    };
    for (const auto& c : cases) {
        std::optional<Utf8Layout> layout = utf8_layout(c.text);
        ASSERT_TRUE(layout) << c.text;
        std::vector<uint32_t> expected = plain_code_points(c.text);
        EXPECT_EQ(layout->code_points, expected.size()) << c.text;
        EXPECT_EQ(layout->max_bound, c.bound) << c.text;
        EXPECT_EQ(units<uint32_t>(c.text, expected.size()), expected) << c.text;
        // Narrow units are tried only where the bound fits them: the U+20AC case goes into 16 and
        // 32 bits but not 8, while the U+00E9 case goes into all three.
        if (c.bound <= 0xFFFF) {
            EXPECT_EQ(units<uint16_t>(c.text, expected.size()), expected) << c.text;
        }
        if (c.bound <= 0xFF) {
            EXPECT_EQ(units<uint8_t>(c.text, expected.size()), expected) << c.text;
        }
    }
}

TEST(Utf8Units, InvalidTextHasNoLayout) {
    const std::string ascii_run(20, 'a');
    const std::string cases[] = {
        "\x80",                      // a lone continuation byte
        ascii_run + "\xC3",          // cut short at the end
        "\xC0\xAF",                  // overlong
        "\xE0\x80\xAF",              // overlong
        "\xED\xA0\x80",              // a surrogate
        "\xF4\x90\x80\x80",          // beyond U+10FFFF
        "\xFF" + ascii_run,
    };
    for (const std::string& s : cases) EXPECT_FALSE(utf8_layout(s)) << s;
}

}  // namespace
}  // namespace corvane::text
