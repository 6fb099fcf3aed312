// C and C++: comments, preprocessor lines, using and typedef lines, class
// and struct bodies (method bodies reduced), function definitions (bodies
// reduced) and whole enum blocks.
#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// A line with "(" and "{" that is no control statement and has at least two
// words (return type and name) before its first "(".
bool is_function_definition(std::string_view t) {
    size_t paren = t.find('(');
    if (paren == std::string_view::npos || !contains(t, '{')) return false;
    if (starts_with_any(t, {"if ", "for ", "while ", "switch ", "return "})) return false;
    size_t words = 0;
    text::for_each_white_space_piece(t.substr(0, paren), [&](std::string_view) { ++words; });
    return words >= 2;
}

// Every member line is kept; those with "(" and "{" get their bodies reduced.
Member classify_member(std::string_view t) { return contains(t, '(') && contains(t, '{') ? Member::Method : Member::Keep; }

}  // namespace

std::string cpp_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts(t, "/*")) {
            i = keep_block_comment(lines, i, l, out);
        } else if (starts_with_any(t, {"//", "#", "using ", "typedef ", "namespace "})) {
            out.line(l);
        } else if (starts_with_any(t, {"class ", "struct ", "template"}) && (contains(t, '{') || !ends(t, ";"))) {
            // A forward declaration (no "{", ends with ";") is tested below.
            out.line(l);
            if (contains(t, '{')) i = type_body(lines, i, balance(t), out, classify_member);
        } else if (is_function_definition(t)) {
            i = keep_reduced(lines, i, l, out, l.indent(), "    // ...");
        } else if (starts(t, "enum ")) {
            out.line(l);
            if (contains(t, '{')) i = copy_block(lines, i, balance(t), out, /*keep_blank=*/true);
        }
    });
}

}  // namespace corvane::skeleton
