// Go: package, imports, constants and variables, whole type blocks, and
// function signatures with their bodies reduced.
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

std::string go_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (is_one_char(t)) return;  // a lone "}" or ")"
        if (starts_with_any(t, {"//", "package "})) {
            out.line(l);
        } else if (starts_with_any(t, {"import (", "const (", "var ("})) {
            out.line(l);
            i = keep_through(lines, i, out, [](const Line& x) { return starts(x.trimmed, ")"); });
        } else if (starts_with_any(t, {"import ", "const ", "var "})) {
            out.line(l);
        } else if (starts(t, "type ")) {
            out.line(l);
            i = copy_block(lines, i, balance(t), out, /*keep_blank=*/false);
        } else if (starts(t, "func ")) {
            i = keep_reduced(lines, i, l, out, 0, "\t// ...");
        }
    });
}

}  // namespace corvane::skeleton
