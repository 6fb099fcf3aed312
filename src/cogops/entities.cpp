// Code entities: declarations of a source file found by a line-by-line
// prefix scan (Rust; Python; JavaScript and TypeScript), with their doc
// texts. Each trimmed line is looked at on its own; nothing is parsed.
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

// Script covers both JavaScript and TypeScript, because one scan serves both. None makes
// extract_entities return nothing.
enum class Language { None, Rust, Python, Script };

Language language_of(std::string_view file_path) {
    size_t dot = file_path.rfind('.');
    // The extension is matched case-sensitively. A path with no dot is compared whole, so
    // "main.RS" and "Makefile" both give None.
    std::string_view ext = dot == std::string_view::npos ? file_path : file_path.substr(dot + 1);
    if (ext == "rs") return Language::Rust;
    if (ext == "py" || ext == "pyw") return Language::Python;
    if (ext == "js" || ext == "ts" || ext == "jsx" || ext == "tsx") return Language::Script;
    return Language::None;
}

// The text after `prefix`, or "" when `s` does not start with it.
std::string_view strip_or_empty(std::string_view s, std::string_view prefix) {
    // strip_or_empty("structure", "struct ") gives "", so a keyword that only starts a longer word
    // yields an empty name, and that name is dropped.
    return s.starts_with(prefix) ? s.substr(prefix.size()) : std::string_view();
}

std::string_view strip_if(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The text up to the first of `stops` (all of it when none occurs), trimmed.
std::string_view first_piece(std::string_view s, std::string_view stops) {
    // first_piece("Point<T> {", " <{(;") gives "Point".
    return text::trim(s.substr(0, s.find_first_of(stops)));
}

// Holds every line of the file, not only the current one, so the doc lookups can read lines above
// or below a declaration.
struct Scan {
    std::span<const std::string_view> lines;
    std::string_view file_path;
    std::vector<CodeEntity> out;

    void add(size_t index, std::string_view name, const char* kind, std::string docstring, std::string signature) {
        out.push_back({std::string(name), kind, std::string(file_path), index + 1, std::move(docstring),
                       std::move(signature)});
    }

    void rust(size_t i, std::string_view line) {
        if (line.size() < 3) return;
        if (line.starts_with("pub struct ") || line.starts_with("struct ")) {
            // "pub struct Point { x: i32 }" loses "pub " and then "struct ", leaving "Point". The
            // signature is always rebuilt as "pub struct Point", even for a struct that is not
            // pub.
            std::string_view name = first_piece(strip_or_empty(strip_if(line, "pub "), "struct "), " <{(;");
            if (!name.empty()) add(i, name, "struct", get_rust_doc(lines, i), fill("pub struct {}", {name}));
        } else if (line.starts_with("pub enum ") || (line.starts_with("enum ") && !contains(line, "enumeration"))) {
            std::string_view name = first_piece(strip_or_empty(strip_if(line, "pub "), "enum "), " <{");
            if (!name.empty()) add(i, name, "enum", get_rust_doc(lines, i), fill("pub enum {}", {name}));
        } else if (line.starts_with("pub trait ") || line.starts_with("trait ")) {
            std::string_view name = first_piece(strip_or_empty(strip_if(line, "pub "), "trait "), " <{:");
            if (!name.empty()) add(i, name, "trait", get_rust_doc(lines, i), fill("pub trait {}", {name}));
        } else if (starts_with_any(line, {"pub fn ", "fn ", "pub async fn ", "async fn ", "pub(crate) fn "}) &&
                   contains(line, '(')) {
            // The name follows the first "fn ", so "pub async fn load<T>(x)" gives "load". A name
            // starting with "_" is not reported.
            std::string_view name = first_piece(line.substr(line.find("fn ") + 3), "(<");
            if (name.empty() || name.starts_with('_')) return;
            // The signature is the line up to its first "{": "fn add(a: u8) -> u8 {" becomes "fn
            // add(a: u8) -> u8".
            std::string signature(text::trim(line.substr(0, line.find('{'))));
            add(i, name, "function", get_rust_doc(lines, i), std::move(signature));
        }
    }

    void python(size_t i, std::string_view line) {
        if (line.size() < 4) return;
        // The line must hold a ":" somewhere, so a class or def whose colon comes on a later line
        // is not reported.
        if (line.starts_with("class ") && contains(line, ':')) {
            std::string_view name = first_piece(line.substr(6), "(:");
            if (!name.empty()) add(i, name, "class", get_next_docstring(lines, i + 1), std::string(line));
        } else if ((line.starts_with("def ") || line.starts_with("async def ")) && contains(line, ':')) {
            // 4 and 10 are the lengths of "def " and "async def ".
            std::string_view name = first_piece(line.substr(line.starts_with("def ") ? 4 : 10), "(");
            // "_helper" and "__repr__" are skipped. Only "__init__" passes among names starting
            // with "_".
            if (name.empty() || (name.starts_with('_') && name != "__init__")) return;
            std::string_view signature = line;
            while (signature.ends_with(':')) signature.remove_suffix(1);
            add(i, name, "function", get_next_docstring(lines, i + 1), std::string(signature));
        }
    }

    void script(size_t i, std::string_view line) {
        if (line.starts_with("class ") || line.starts_with("export class ")) {
            std::string_view name = first_piece(strip_or_empty(strip_if(line, "export "), "class "), " {<");
            // Script entities always carry an empty docstring and the whole trimmed line as their
            // signature.
            if (!name.empty()) add(i, name, "class", "", std::string(line));
        } else if (starts_with_any(line,
                                   {"function ", "export function ", "async function ", "export async function "})) {
            std::string_view name = first_piece(line.substr(line.find("function ") + 9), "(");
            if (!name.empty()) add(i, name, "function", "", std::string(line));
        }
    }
};


}  // namespace

std::vector<std::string_view> split_source_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        size_t nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        // A "\r" is dropped only before a "\n". "a\r\nb\n" gives ["a", "b"], with no empty last
        // line, and empty content gives no lines.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        content.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<CodeEntity> extract_entities(std::string_view content, std::string_view file_path) {
    Language language = language_of(file_path);
    if (language == Language::None) return {};
    std::vector<std::string_view> lines = split_source_lines(content);
    // scan.lines refers to the local vector, which lives until the scan's result is moved out.
    Scan scan{lines, file_path, {}};
    for (size_t i = 0; i < lines.size(); ++i) {
        // Trimming first lets indented methods and nested declarations match the same prefixes as
        // top-level ones.
        std::string_view line = text::trim(lines[i]);
        switch (language) {
            case Language::Rust: scan.rust(i, line); break;
            case Language::Python: scan.python(i, line); break;
            case Language::Script: scan.script(i, line); break;
            case Language::None: break;
        }
    }
    return std::move(scan.out);
}

// Walks upward from the declaration through at most 10 lines. It collects "///" lines, passes over
// blank lines and "#[" attributes, and stops at any other line.
std::string get_rust_doc(std::span<const std::string_view> lines, size_t index) {
    std::vector<std::string_view> docs;  // bottom to top
    size_t limit = index < 10 ? index : 10;
    for (size_t k = 1; k <= limit && index - k < lines.size(); ++k) {
        std::string_view line = text::trim(lines[index - k]);
        if (line.starts_with("///"))
            docs.push_back(text::trim(line.substr(3)));
        else if (!line.empty() && !line.starts_with("#["))
            break;
    }
    std::string joined;
    // Lines were gathered bottom to top, so they are joined in reverse: "/// a" above "/// b"
    // gives "a b".
    for (size_t k = docs.size(); k-- > 0;) {
        if (k + 1 != docs.size()) joined += ' ';
        joined += docs[k];
    }
    return std::string(text::first_chars(joined, 200));
}

std::string get_next_docstring(std::span<const std::string_view> lines, size_t index) {
    if (index >= lines.size()) return {};
    std::string_view line = text::trim(lines[index]);
    // Only a line that opens with three double or three single quotes starts a docstring.
    if (line.size() <= 2 || !(line.starts_with("\"\"\"") || line.starts_with("'''"))) return {};
    std::string_view delimiter = line.substr(0, 3);
    std::string_view after = line.substr(3);
    // The one-line form needs more than 6 characters and a closing delimiter. '"""Doc."""' gives
    // "Doc.", while a bare '""""""' falls to the multi-line path.
    if (line.size() > 6 && contains(after, delimiter)) {
        // One line: between the first three and the last three characters.
        size_t end = line.size();
        // Steps back three whole characters, not three bytes, so a multi-byte character before the
        // closing quotes is never split.
        for (int k = 0; k < 3; ++k) end = text::last_char_start(line.substr(0, end));
        return std::string(text::trim(line.substr(3, end - 3)));
    }
    std::string doc(after);
    // At most 9 further lines are appended. The line holding the closing delimiter ends the scan
    // and contributes no text.
    for (size_t k = index + 1; k < lines.size() && k <= index + 9; ++k) {
        if (contains(lines[k], delimiter)) break;
        doc += ' ';
        doc += text::trim(lines[k]);
    }
    return std::string(text::first_chars(doc, 200));
}

}  // namespace corvane::cogops
