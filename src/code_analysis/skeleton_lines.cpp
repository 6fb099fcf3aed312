/*
 * Splits a content into Line views and holds the helpers the rule sets share: brace balance,
 * character counting, the type-declaration tests and the body walkers. Each walker takes the index
 * of the line after a header and returns the index after the lines it consumed, which the rule
 * sets store back into walk's index. Lines are views into the content, which must outlive them.
 */
#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

// Newlines are counted first so the vector is reserved once. Example: "a\r\nb\n" gives the lines
// "a" and "b"; a "\r" is dropped only when a "\n" follows it.
Lines split_lines(std::string_view content) {
    Lines lines;
    size_t newlines = 0;
    for (size_t at = content.find('\n'); at != std::string_view::npos; at = content.find('\n', at + 1)) ++newlines;
    lines.reserve(newlines + 1);
    const char* p = content.data();
    const char* end = p + content.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        size_t len = static_cast<size_t>(stop - p);
        if (nl && len > 0 && stop[-1] == '\r') --len;
        std::string_view line(p, len);
        lines.push_back({line, text::trim(line)});
        if (!nl) break;
        p = nl + 1;
    }
    return lines;
}

// Braces inside string literals and comments count too, so a line holding a quoted "{" has balance
// 1.
long balance(std::string_view s) {
    long b = 0;
    for (char c : s) b += (c == '{') - (c == '}');
    return b;
}

bool is_one_char(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    text::decode_utf8(s, i);
    return i == s.size();
}

size_t count_char(std::string_view line, char32_t c) {
    // An ASCII character never occurs inside a multi-byte sequence, and an
    // ill-formed byte decodes as U+FFFD, so bytes can be counted directly.
    if (c < 0x80) return static_cast<size_t>(std::count(line.begin(), line.end(), static_cast<char>(c)));
    size_t n = 0;
    for (size_t i = 0; i < line.size();) n += text::decode_utf8(line, i) == c;
    return n;
}

bool is_java_type_def(std::string_view t) {
    if (starts_with_any(t, {"class ", "interface ", "enum ", "data class "})) return true;
    return starts_with_any(t, {"public ", "private ", "protected ", "abstract ", "final ", "static ", "sealed ", "open "}) &&
           contains_any(t, {"class ", "interface ", "enum "});
}

bool is_rust_type_def(std::string_view t) {
    return starts_with_any(t, {"struct ", "pub struct ", "pub(crate) struct ", "enum ", "pub enum ", "pub(crate) enum ",
                          "trait ", "pub trait "});
}

// Stops at the first line where the running balance is 0 or below, or at the end of an unclosed
// input. Example: with bal 1, the lines "if (x) {" (2), "}" (1) and "}" (0) consume three lines.
size_t skip_body(const Lines& lines, size_t i, long bal, long* depth) {
    while (i < lines.size()) {
        long b = balance(lines[i++].trimmed);
        bal += b;
        if (depth) *depth += b;
        if (bal <= 0) break;
    }
    return i;
}

// The balance is tested before each line, so a bal of 0 or below copies nothing.
size_t copy_block(const Lines& lines, size_t i, long bal, Output& out, bool keep_blank) {
    while (bal > 0 && i < lines.size()) {
        const Line& l = lines[i++];
        bal += balance(l.trimmed);
        if (keep_blank || !l.blank()) out.line(l);
    }
    return i;
}

size_t keep_block_comment(const Lines& lines, size_t i, const Line& opening, Output& out) {
    out.line(opening);
    if (contains(opening.trimmed, "*/")) return i;
    return keep_through(lines, i, out, [](const Line& l) { return contains(l.text, "*/"); });
}

// A header with balance below 1, such as "int f();" or one whose "{" is on the next line, is kept
// alone. The placeholder and "}" lines start with pad spaces, not with the header's own leading
// white space.
size_t keep_reduced(const Lines& lines, size_t i, const Line& header, Output& out, size_t pad,
                    std::string_view placeholder, long* depth) {
    out.line(header);
    long bal = balance(header.trimmed);
    if (bal < 1) return i;
    out.padded(pad, placeholder);
    i = skip_body(lines, i, bal, depth);
    out.padded(pad, "}");
    return i;
}

}  // namespace corvane::skeleton
