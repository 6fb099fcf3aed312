// Python: the module docstring, first-column comments, imports,
// decorators, class lines and def lines with their docstrings (bodies
// replaced by "..."), and first-column assignments and statements.
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// When lines[i] opens a docstring (three double or single quotes), keeps it
// and, unless it closes on the same line, the lines through the closing
// quotes. Returns the next index.
size_t docstring(const Lines& lines, size_t i, Output& out) {
    if (i >= lines.size()) return i;
    std::string_view t = lines[i].trimmed;
    if (t.size() < 3 || !(starts(t, "\"\"\"") || starts(t, "'''"))) return i;
    std::string_view quotes = t.substr(0, 3);
    out.line(lines[i++]);
    if (contains(t.substr(3), quotes)) return i;
    return keep_through(lines, i, out, [quotes](const Line& l) { return contains(l.text, quotes); });
}

}  // namespace

std::string python_rules(const Lines& lines) {
    Output out(output_reserve(lines));
    walk_from(lines, docstring(lines, 0, out), out, [&](const Line& l, size_t& i, Output&) {
        std::string_view t = l.trimmed;
        if (starts(t, "#")) {
            if (l.indent() == 0) out.line(l);
        } else if (starts_with_any(t, {"import ", "from "})) {
            out.line(l);
            while (i < lines.size() && starts(lines[i].trimmed, ",")) out.line(lines[i++]);
        } else if (starts(t, "@")) {
            out.line(l);
        } else if (starts(t, "class ") && contains(t, ':')) {
            out.line(l);
            i = docstring(lines, i, out);
        } else if (starts_with_any(t, {"def ", "async def "}) && contains(t, ':')) {
            out.line(l);
            i = docstring(lines, i, out);
            out.padded(l.indent() + 4, "...");
            while (i < lines.size() && (lines[i].blank() || lines[i].indent() > l.indent())) ++i;
        } else if (l.indent() == 0 && (contains(t, '=') || contains(t, ':') || starts(t, "__"))) {
            out.line(l);
        }
    });
    return out.finish();
}

}  // namespace corvane::skeleton
