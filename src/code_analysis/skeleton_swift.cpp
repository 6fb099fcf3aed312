// Swift: comments, imports, attributes, and first-column types (methods
// reduced, stored properties kept) and functions (bodies reduced).
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

Member classify_member(std::string_view t) {
    if (starts_with_any(t, {"func ", "static func ", "class func ", "override func ", "private func ", "public func "}))
        return Member::Method;
    // A property with "{" is computed or observed: its accessor lines are
    // then tested as members.
    if (starts_with_any(t, {"var ", "let ", "private ", "public "})) return contains(t, '{') ? Member::Drop : Member::Keep;
    return Member::Drop;
}

}  // namespace

std::string swift_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts(t, "/*")) {
            i = keep_block_comment(lines, i, l, out);
        } else if (starts_with_any(t, {"//", "import ", "@"})) {
            out.line(l);
        } else if (l.indent() > 0) {
            // only first-column lines declare
        } else if (starts_with_any(t, {"class ", "struct ", "enum ", "protocol ", "extension ", "actor "}) ||
                   (starts_with_any(t, {"public ", "private ", "internal ", "open ", "final "}) &&
                    contains_any(t, {"class ", "struct ", "enum ", "protocol ", "extension ", "actor "}))) {
            out.line(l);
            if (contains(t, '{')) i = type_body(lines, i, balance(t), out, classify_member);
        } else if (starts_with_any(t, {"func ", "public func ", "private func "})) {
            i = keep_reduced(lines, i, l, out, 0, "    // ...");
        }
    });
}

}  // namespace corvane::skeleton
