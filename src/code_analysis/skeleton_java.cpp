// Java, Kotlin and C#: comments, package and import lines, annotations, and
// type bodies with their fields and modified methods (bodies reduced).
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

Member classify_member(std::string_view t) {
    if (starts(t, "@") || is_java_type_def(t)) return Member::Keep;
    if (contains(t, '(') && t.size() > 6 &&
        starts_with_any(t, {"public ", "private ", "protected ", "static ", "final ", "abstract ", "synchronized ",
                       "native ", "override ", "suspend ", "default "}))
        return Member::Method;
    if (ends(t, ";") && !contains(t, '(')) return Member::Keep;  // a field
    return Member::Drop;
}

}  // namespace

std::string java_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts(t, "/*")) {
            i = keep_block_comment(lines, i, l, out);
        } else if (starts_with_any(t, {"//", "package ", "import ", "@"})) {
            out.line(l);
        } else if (is_java_type_def(t)) {
            // A type whose "{" stands on a later line is kept alone.
            out.line(l);
            if (contains(t, '{')) i = type_body(lines, i, balance(t), out, classify_member);
        }
    });
}

}  // namespace corvane::skeleton
