// JavaScript and TypeScript: doc comments, import statements, and the
// first-column functions, classes (methods reduced), variables (object and
// function bodies dropped) and type declarations.
#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// A class member is a method when it starts with "constructor(" or
// "async ", or when its name part (after a leading "static ", "get " or
// "set ") holds "(" after a non-empty run of identifier characters.
bool is_method(std::string_view t) {
    if (starts_with_any(t, {"constructor(", "async "})) return true;
    std::string_view name = t;
    if (starts_with_any(t, {"static ", "get ", "set "})) name = t.substr(t.find(' ') + 1);
    size_t paren = name.find('(');
    if (paren == std::string_view::npos || paren == 0) return false;
    std::string_view head = name.substr(0, paren);
    for (size_t k = 0; k < head.size();)
        if (!text::is_ident_char(text::decode_utf8(head, k))) return false;
    return true;
}

// The lines after a class line; `depth` is the class line's balance. The
// class ends at the line that brings the depth below 1, or at a blank line
// while the depth is 0 or below (after a class line without "{").
size_t class_body(const Lines& lines, size_t i, long depth, Output& out) {
    while (i < lines.size()) {
        const Line& l = lines[i++];
        if (l.blank()) {
            if (depth > 0) continue;
            out.line(l);
            break;
        }
        depth += balance(l.trimmed);
        if (depth < 1) {
            out.line(l);
            break;
        }
        if (is_method(l.trimmed) && contains(l.trimmed, '{')) i = keep_reduced(lines, i, l, out, l.indent(), "    ...", &depth);
    }
    return i;
}

}  // namespace

std::string js_rules(const Lines& lines) {
    return walk(lines, [&](const Line& l, size_t& i, Output& out) {
        std::string_view t = l.trimmed;
        if (starts(t, "/**")) {
            i = keep_block_comment(lines, i, l, out);
        } else if (starts(t, "import ")) {
            // One piece, extended by following lines until the text holds
            // ";" or " from ".
            out.line(l);
            bool done = contains(l.text, ';') || contains(l.text, " from ");
            while (!done && i < lines.size()) {
                std::string_view next = lines[i++].text;
                out.extend_last(next);
                done = contains(next, ';') || contains(next, " from ");
            }
        } else if (l.indent() > 0) {
            // only first-column lines declare
        } else if (starts_with_any(t, {"function ", "async function ", "export function ", "export async function ",
                                  "export default function "})) {
            i = keep_reduced(lines, i, l, out, 0, "    ...");
        } else if (starts_with_any(t, {"class ", "export class ", "export default class "})) {
            out.line(l);
            i = class_body(lines, i, contains(t, '{') ? balance(t) : 0, out);
        } else if (starts_with_any(t, {"const ", "let ", "var ", "export const ", "export let "})) {
            out.line(l);
            if (contains(t, '{') && !contains(t, '}')) {
                i = skip_body(lines, i, balance(t));
                out.text("};");
            }
        } else if (starts_with_any(t, {"interface ", "export interface ", "type ", "export type "})) {
            out.line(l);
            if (contains(t, '{') && !contains(t, '}')) i = copy_block(lines, i, balance(t), out, /*keep_blank=*/true);
        }
    });
}

}  // namespace corvane::skeleton
