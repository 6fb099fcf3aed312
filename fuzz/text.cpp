// The Unicode text helpers on any bytes. UTF-8 validation agrees with a
// plain table of well-formed sequences; decoding, trimming and splitting
// agree with one forward walk over the characters; case mapping keeps valid
// text valid, its Unicode path agrees with its ASCII path, and mapping in
// pieces agrees with mapping at once.
#include <vector>

#include "fuzz_support.h"

namespace {

using namespace corvane;

// Length of the longest well-formed prefix, from the table of well-formed
// byte sequences: lead byte, then the allowed range of the second byte.
size_t reference_valid_prefix(std::string_view s) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char b = byte(i);
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n || byte(i + 1) < lo || byte(i + 1) > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if ((byte(i + k) & 0xC0) != 0x80) return i;
        i += len;
    }
    return n;
}

// One character of the forward walk: its bytes and whether it is white space.
struct Char {
    size_t start, end;
    bool white;
};

std::vector<Char> walk(std::string_view s) {
    std::vector<Char> chars;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t c = text::decode_utf8(s, i);
        FUZZ_CHECK(i > start && i - start <= 4 && i <= s.size(), s);
        FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF), s);
        chars.push_back({start, i, text::is_white_space(c)});
    }
    return chars;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool is_within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);

    // Validation.
    size_t prefix = text::valid_utf8_prefix(s);
    FUZZ_CHECK(prefix == reference_valid_prefix(s), s);
    bool valid = text::is_valid_utf8(s);
    FUZZ_CHECK(valid == (prefix == s.size()), s);
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    FUZZ_CHECK(text::is_ascii(s) == ascii, s);

    // Decoding: a valid prefix decodes and encodes back to its bytes.
    std::vector<Char> chars = walk(s);
    std::string encoded;
    for (size_t i = 0; i < prefix;) text::append_utf8(encoded, text::decode_utf8(s, i));
    FUZZ_CHECK(encoded == s.substr(0, prefix), s);

    // Trimming: the text between the first and the last character that is not
    // white space.
    size_t first = s.size(), last = 0;
    for (const Char& c : chars) {
        if (c.white) continue;
        if (first == s.size()) first = c.start;
        last = c.end;
    }
    std::string_view start_trimmed = first < s.size() ? s.substr(first) : s.substr(s.size());
    FUZZ_CHECK(text::trim_start(s) == start_trimmed && is_within(text::trim_start(s), s), s);
    FUZZ_CHECK(text::trim_end(s) == s.substr(0, last) && text::trim_end(s).data() == s.data(), s);
    std::string_view trimmed = text::trim(s);
    FUZZ_CHECK(trimmed == (first < last ? s.substr(first, last - first) : std::string_view()), s);

    // Splitting: the maximal runs of characters that are not white space.
    std::vector<std::string_view> runs;
    for (size_t k = 0; k < chars.size();) {
        if (chars[k].white) {
            ++k;
            continue;
        }
        size_t j = k;
        while (j < chars.size() && !chars[j].white) ++j;
        runs.push_back(s.substr(chars[k].start, chars[j - 1].end - chars[k].start));
        k = j;
    }
    std::vector<std::string_view> pieces = text::split_white_space(s);
    FUZZ_CHECK(pieces == runs, s);
    for (std::string_view p : pieces) FUZZ_CHECK(is_within(p, s), s);
    FUZZ_CHECK(text::split_white_space(trimmed) == runs, s);

    // Case mapping.
    std::string lower = text::to_lower(s);
    std::string upper = text::to_upper(s);
    if (valid) {
        FUZZ_CHECK(text::is_valid_utf8(lower) && text::is_valid_utf8(upper), s);
        // Long texts are mapped in pieces: uppercase has no context rule, and
        // lowercase has none besides the final sigma.
        size_t piece = 1 + (s.empty() ? 0 : static_cast<unsigned char>(s[0]) % 16);
        FUZZ_CHECK(text::detail::change_case(s, true, piece) == upper, s);
        if (s.find("\xCE\xA3") == std::string_view::npos)  // U+03A3
            FUZZ_CHECK(text::detail::change_case(s, false, piece) == lower, s);
        for (size_t k = 0; k < chars.size() && k < 8; ++k) {
            size_t i = chars[k].start;
            FUZZ_CHECK(text::is_valid_utf8(text::to_upper_char(text::decode_utf8(s, i))), s);
        }
    }
    if (ascii) {
        FUZZ_CHECK(lower == ascii_lower(s) && upper == ascii_upper(s), s);
        // A non-ASCII letter sends the same text through the Unicode mapping.
        std::string wide(s);
        wide += "\xC3\xA9";  // U+00E9
        FUZZ_CHECK(text::to_lower(wide) == lower + "\xC3\xA9", s);
        FUZZ_CHECK(text::to_upper(wide) == upper + "\xC3\x89", s);
    }
    return 0;
}
