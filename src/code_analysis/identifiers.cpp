/*
 * Decides whether a word is a keyword, collects identifier tokens from text, and reads the name
 * that follows a declaration marker on a line. A compile-time bitmap over (length, first byte,
 * last byte) classes turns away most non-keywords before any set lookup. Names are read as UTF-8
 * identifier characters after the first occurrence of a marker in the trimmed line.
 */
#include "base/no_destroy.h"
#include "base/text.h"
#include "base/word_set.h"
#include "code_analysis/depgraph.h"

namespace corvane::depgraph {

namespace {

// Keywords are grouped by length, and spellings that differ in case, such as "true" and "True",
// appear as separate entries.
constexpr std::string_view kKeywords[] = {
    // 2
    "if", "as", "or", "in", "is", "fn", "go", "do",
    // 3
    "def", "for", "try", "and", "not", "let", "mut", "pub", "use", "mod", "ref", "var", "new", "any", "map", "end",
    "die", "int", "str",
    // 4
    "from", "else", "elif", "with", "None", "True", "self", "pass", "impl", "enum", "loop", "move", "type", "this",
    "void", "case", "func", "chan", "goto", "lock", "lazy", "weak", "auto", "then", "when", "redo", "echo", "exit",
    "list", "true", "null", "bool",
    // 5
    "class", "while", "False", "break", "raise", "yield", "async", "await", "trait", "where", "match", "const",
    "crate", "super", "throw", "catch", "keyof", "infer", "never", "defer", "range", "final", "using", "event",
    "fixed", "guard", "inout", "begin", "elsif", "until", "retry", "print", "isset", "unset", "empty", "endif",
    "false", "float", "array",
    // 6
    "import", "return", "except", "lambda", "struct", "static", "unsafe", "extern", "typeof", "delete", "switch",
    "export", "module", "public", "select", "throws", "native", "assert", "sealed", "record", "params", "inline",
    "sizeof", "friend", "rescue", "ensure", "unless", "global", "endfor", "string", "number", "object", "symbol",
    "bigint",
    // 7
    "finally", "default", "require", "extends", "declare", "unknown", "private", "package", "permits", "virtual",
    "partial", "foreach", "checked", "unowned", "mutable", "nullptr", "alignas", "alignof", "defined", "include",
    // 8
    "continue", "function", "abstract", "readonly", "override", "volatile", "strictfp", "internal", "delegate",
    "protocol", "required", "mutating", "indirect", "register", "template", "typename", "explicit", "operator",
    "noexcept", "decltype", "endwhile",
    // 9 and longer
    "interface", "namespace", "satisfies", "protected", "transient", "unchecked", "extension", "typealias",
    "constexpr", "endswitch", "undefined", "instanceof", "implements", "const_cast", "endforeach", "constructor",
    "fallthrough", "convenience", "nonmutating", "static_cast", "synchronized", "dynamic_cast", "include_once",
    "require_once", "associatedtype", "reinterpret_cast",
};
// Adding or removing a keyword requires updating this count.
static_assert(std::size(kKeywords) == 199);

// Only the first occurrence of the marker counts, and it may sit inside a longer word, so "defn
// foo" with "fn " yields "foo". A marker followed by a non-identifier character, as in "fn (",
// yields none.
std::optional<std::string> name_after(std::string_view line, std::string_view marker) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + marker.size(), i = start;
    while (i < line.size()) {
        size_t next = i;
        if (!text::is_ident_char(text::decode_utf8(line, next))) break;
        i = next;
    }
    if (i == start) return std::nullopt;
    return std::string(line.substr(start, i - start));
}

}  // namespace

namespace {

// A bit per (length, first byte, last byte) class of the keywords: most
// words that are no keyword fall in a class with none, and are refused
// without a lookup.
class KeywordClasses {
public:
    // Runs at compile time for kKeywordClasses and sets one bit for each keyword's class.
    constexpr KeywordClasses() {
        for (std::string_view k : kKeywords) {
            size_t c = class_of(k);
            bits_[c >> 6] |= uint64_t{1} << (c & 63);
        }
    }
    // False proves the word is no keyword. True may be a collision, so the word set makes the
    // final decision.
    bool may_hold(std::string_view w) const {
        size_t c = class_of(w);
        return bits_[c >> 6] >> (c & 63) & 1;
    }

private:
    // Produces a 12-bit class index, 0 to 4095. It reads front() and back(), so w must not be
    // empty.
    static constexpr size_t class_of(std::string_view w) {
        return (w.size() * 0x9E5u ^ static_cast<unsigned char>(w.front()) * 0x3Bu ^
                static_cast<unsigned char>(w.back()) * 0x1C7u) & 4095u;
    }
    // 64 words of 64 bits cover the 4096 classes that the 4095 mask allows.
    uint64_t bits_[64] = {};
};
constexpr KeywordClasses kKeywordClasses;

}  // namespace

bool is_keyword(std::string_view word) {
    static const NoDestroy<WordSet> keywords(kKeywords);
    // The empty check must come before may_hold, because class_of needs at least one byte.
    if (word.empty() || !kKeywordClasses.may_hold(word)) return false;
    return keywords->contains(word);
}

// Copies every accepted token in text order, keeping duplicates.
std::vector<std::string> extract_identifiers(std::string_view text) {
    std::vector<std::string> out;
    for_each_identifier(text, [&](std::string_view token) { out.emplace_back(token); });
    return out;
}

std::optional<std::string> extract_fn_name_from_line(std::string_view line) {
    return name_after(text::trim(line), "fn ");
}

// Tries the markers in order and returns the first name found. For "enum class Color", "struct "
// is absent and "class " yields "Color" before "enum " is tried.
std::optional<std::string> extract_struct_name_from_line(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    for (std::string_view marker : {"struct ", "class ", "enum "})
        if (auto name = name_after(trimmed, marker)) return name;
    return std::nullopt;
}

}  // namespace corvane::depgraph
