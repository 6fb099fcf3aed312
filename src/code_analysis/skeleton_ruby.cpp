// Ruby: comments, requires and mixins, "end" lines, attribute macros,
// class and module lines, constants, and def lines with their bodies
// reduced (the end of a method is found by counting block openers).
#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// t starts with the word w (not followed by an identifier character).
bool starts_word(std::string_view t, std::string_view w) {
    if (!starts(t, w)) return false;
    if (t.size() == w.size()) return true;
    size_t k = w.size();
    return !text::is_ident_char(text::decode_utf8(t, k));
}

// A line that opens a block closed by "end": "do" blocks (with or without
// block parameters), "if" without "then", "unless", "while", "begin".
bool opens_block(std::string_view t) {
    return starts_word(t, "do") || ends(t, " do") || (contains(t, " do |") && ends(t, "|")) ||
           (starts(t, "if ") && !contains(t, "then")) || starts_with_any(t, {"unless ", "while "}) || starts_word(t, "begin");
}

// A block's "end" used as a value, "end.compact", "end)" or "end,": it
// closes the block like a bare "end".
bool closes_as_value(std::string_view t) {
    return starts_word(t, "end") && t.size() > 3 && t[3] != ' ' && t[3] != '\t';
}

// Consumes a method body after its def line, through the "end" that closes
// it or to the end of the input.
size_t end_scan(const Lines& lines, size_t i, size_t def_indent) {
    long open = 1;
    while (i < lines.size()) {
        const Line& l = lines[i++];
        std::string_view t = l.trimmed;
        if (t == "end" || closes_as_value(t)) {
            --open;
        } else if (t.size() == 1 || t.size() == 2) {
            if (t == "do") ++open;
        } else if (starts(t, "end ") && l.indent() <= def_indent) {
            --open;
        } else if (starts_with_any(t, {"def ", "class ", "module "}) || opens_block(t)) {
            ++open;
        }
        if (open < 1) break;
    }
    return i;
}

bool starts_upper(std::string_view t) {
    size_t k = 0;
    return !t.empty() && text::is_uppercase(text::decode_utf8(t, k));
}

}  // namespace

std::string ruby_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts_with_any(t, {"#", "require ", "require_relative ", "include ", "extend ", "gem "}) || t == "end" ||
                   starts_with_any(t, {"attr_", "class ", "module "})) {
            out.line(l);
        } else if (starts(t, "def ")) {
            out.line(l);
            out.padded(l.indent(), "  # ...");
            i = end_scan(lines, i, l.indent());
            out.padded(l.indent(), "end");
        } else if (starts_upper(t) && contains(t, " = ")) {
            out.line(l);
        }
    });
}

}  // namespace corvane::skeleton
