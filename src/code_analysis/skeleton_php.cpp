// PHP: open and close tags, comments and attributes, namespace and use
// lines, type bodies (methods reduced, properties and constants kept) and
// functions (bodies reduced).
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// Lines under six characters are dropped outright. A method is a line starting "function ", or one
// starting with a modifier that also holds "function ". A line with a visibility word, no "{" and
// a "$" or " const " is kept: "public const X = 1;" is kept, but "const X = 1;" is dropped.
Member classify_member(std::string_view t) {
    if (t.size() < 6) return Member::Drop;
    if (starts(t, "function ") ||
        (starts_with_any(t, {"public ", "private ", "protected ", "static ", "abstract ", "final "}) && contains(t, "function ")))
        return Member::Method;
    if (starts_with_any(t, {"public ", "private ", "protected "}) && !contains(t, '{') && (contains(t, '$') || contains(t, " const ")))
        return Member::Keep;
    return Member::Drop;
}

}  // namespace

std::string php_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        // Single-character lines such as braces are dropped, except a lone "#".
        if (is_one_char(t)) {
            if (t == "#") out.line(l);
        } else if (starts_with_any(t, {"<?", "?>", "//", "#"})) {
            out.line(l);
        } else if (starts(t, "/*")) {
            i = keep_block_comment(lines, i, l, out);
        } else if (t.size() == 3) {
            // "});", "?>;" and the like
        } else if (starts_with_any(t, {"namespace ", "use "})) {
            out.line(l);
        } else if (starts_with_any(t, {"class ", "interface ", "trait ", "enum "}) ||
                   (starts_with_any(t, {"abstract ", "final ", "readonly "}) &&
                    contains_any(t, {"class ", "interface ", "trait ", "enum "}))) {
            out.line(l);
            // The type body is walked only when "{" is on the declaration line, starting from that
            // line's brace balance.
            if (contains(t, '{')) i = type_body(lines, i, balance(t), out, classify_member);
        } else if (starts(t, "function ")) {
            // A function at any indentation has its signature kept and its body replaced by the
            // placeholder.
            i = keep_reduced(lines, i, l, out, 0, "    // ...");
        }
    });
}

}  // namespace corvane::skeleton
