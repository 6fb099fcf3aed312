// Shell: comments, sourced files and exports, functions (bodies reduced)
// and first-column assignments.
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

std::string shell_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts_with_any(t, {"#", "source ", ". ", "export "})) {
            out.line(l);
        } else if (contains(t, '{') && (contains(t, "()") || starts(t, "function "))) {
            i = keep_reduced(lines, i, l, out, 0, "    # ...");
        } else if (l.indent() == 0 && contains(t, '=') && !starts_with_any(t, {"if ", "while ", "for "})) {
            out.line(l);
        }
    });
}

}  // namespace corvane::skeleton
