#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "code_analysis/depgraph.h"

namespace corvane::depgraph {

namespace {

// Keywords of up to 8 bytes are compared as 64-bit integers holding their
// bytes; each length has its sorted table.
constexpr uint64_t pack(std::string_view w) {
    uint64_t v = 0;
    for (size_t i = 0; i < w.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
    return v;
}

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
static_assert(std::size(kKeywords) == 199);

struct ShortTables {
    std::array<std::array<uint64_t, 40>, 9> keys{};  // by length 0..8, sorted
    std::array<size_t, 9> count{};
};

const ShortTables& short_tables() {
    static const ShortTables t = [] {
        ShortTables s;
        for (std::string_view w : kKeywords)
            if (w.size() <= 8) s.keys[w.size()][s.count[w.size()]++] = pack(w);
        for (size_t len = 0; len <= 8; ++len)
            std::sort(s.keys[len].begin(), s.keys[len].begin() + static_cast<std::ptrdiff_t>(s.count[len]));
        return s;
    }();
    return t;
}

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

bool is_keyword(std::string_view word) {
    size_t len = word.size();
    if (len < 2 || len > 16) return false;
    if (len <= 8) {
        const ShortTables& t = short_tables();
        uint64_t key = 0;
        std::memcpy(&key, word.data(), len);  // little-endian, as pack() lays bytes out
        const uint64_t* begin = t.keys[len].data();
        return std::binary_search(begin, begin + t.count[len], key);
    }
    for (std::string_view w : kKeywords)
        if (w.size() == len && w == word) return true;
    return false;
}

std::vector<std::string> extract_identifiers(std::string_view text) {
    std::vector<std::string> out;
    for_each_identifier(text, [&](std::string_view token) { out.emplace_back(token); });
    return out;
}

std::optional<std::string> extract_fn_name_from_line(std::string_view line) {
    return name_after(text::trim(line), "fn ");
}

std::optional<std::string> extract_struct_name_from_line(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    for (std::string_view marker : {"struct ", "class ", "enum "})
        if (auto name = name_after(trimmed, marker)) return name;
    return std::nullopt;
}

}  // namespace corvane::depgraph
