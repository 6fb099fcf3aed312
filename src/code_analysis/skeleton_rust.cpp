// Rust: doc comments and attributes, use/mod/extern lines and groups,
// constants and type aliases, whole struct/enum/trait blocks, impl blocks
// (methods reduced) and functions (bodies reduced).
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

bool is_fn(std::string_view t) { return starts_with_any(t, {"fn ", "pub fn ", "async fn ", "pub async fn ", "pub(crate) fn "}); }

// The lines after an impl line whose balance is `depth`. While the depth is
// below 1 (the "{" comes after a where clause), the first line holding "{"
// opens the body; the impl ends at a "}" line that brings the depth to 0.
// Whether the last kept line holds "{" is carried as a flag (it starts with
// the impl line's), so that no kept line is scanned twice.
size_t impl_body(const Lines& lines, size_t i, long depth, bool last_kept_brace, Output& out) {
    while (i < lines.size()) {
        const Line& l = lines[i++];
        std::string_view t = l.trimmed;
        if (depth < 1 && contains(t, '{')) {
            if (!last_kept_brace) {
                out.line(l);
                last_kept_brace = true;
            }
            depth += balance(t);
            continue;
        }
        if (l.blank()) continue;
        long bal = balance(t);
        depth += bal;
        if (t == "}" && depth <= 0) {
            out.line(l);
            break;
        }
        if (is_fn(t)) {
            out.line(l);
            last_kept_brace = contains(t, '{');
            if (bal >= 1) {
                out.prefixed(l.leading(), "    ...");
                i = skip_body(lines, i, bal, &depth);
                out.padded(l.indent(), "}");
                last_kept_brace = false;
            }
        } else if (starts_with_any(t, {"///", "#["})) {
            out.line(l);
            last_kept_brace = contains(t, '{');
        }
    }
    return i;
}

}  // namespace

std::string rust_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts_with_any(t, {"///", "//!", "#[", "#!["})) {
            out.line(l);
        } else if (starts_with_any(t, {"use ", "mod ", "extern "})) {
            out.line(l);
            if (contains(t, '{') && !contains(t, '}'))
                i = keep_through(lines, i, out, [](const Line& x) { return contains(x.text, '}'); });
        } else if (starts_with_any(t, {"const ", "static ", "pub const ", "pub static ", "type ", "pub type "})) {
            out.line(l);
        } else if (is_rust_type_def(t)) {
            out.line(l);
            i = copy_block(lines, i, balance(t), out, /*keep_blank=*/true);
        } else if (starts_with_any(t, {"impl ", "impl<"})) {
            out.line(l);
            long bal = balance(t);
            // An impl whose braces close on its own line ("impl Eq for K {}")
            // has no body to walk.
            if (!contains(t, '{') || bal >= 1) i = impl_body(lines, i, bal, contains(t, '{'), out);
        } else if (is_fn(t)) {
            i = keep_reduced(lines, i, l, out, l.indent(), "    ...");
        }
    });
}

}  // namespace corvane::skeleton
