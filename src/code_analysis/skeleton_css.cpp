// CSS, SCSS and Less: comments, at-rules, selector lines, closing braces,
// custom properties and variables; declarations are dropped.
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

std::string css_rules(const Lines& lines) {
    return walk(lines, [](const Line& l, size_t&, Output& out) {
        std::string_view t = l.trimmed;
        if (starts_with_any(t, {"/*", "*", "//", "@", "}", "--", "$"}) || ends(t, ",") || contains(t, '{')) out.line(l);
    });
}

}  // namespace corvane::skeleton
