// UTF-8 text laid out as fixed-width code units: what a host string of one,
// two or four bytes per code point needs to hold a text, and the copy into
// such units. Long texts (an exported state) are measured in one pass and
// copied in a second, sixteen ASCII bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::text {

struct Utf8Layout {
    size_t code_points = 0;
    // The bound of the widest code point's class: 0x7F (ASCII), 0xFF,
    // 0xFFFF or 0x10FFFF. The text holds a code point above the next lower
    // bound, so the class is the narrowest one that fits.
    char32_t max_bound = 0x7F;
};

// The layout of a valid UTF-8 text; none when the text is not valid UTF-8.
std::optional<Utf8Layout> utf8_layout(std::string_view s);

// Writes the code points of a valid UTF-8 text, one unit each; `out` holds
// utf8_layout(s)->code_points units, each wide enough for every code point.
void utf8_to_units(std::string_view s, uint8_t* out);
void utf8_to_units(std::string_view s, uint16_t* out);
void utf8_to_units(std::string_view s, uint32_t* out);

}  // namespace corvane::text
