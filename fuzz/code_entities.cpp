// The code-entity scanner on arbitrary source bytes under each language
// family: entities come in line order, at most one per line, each with a
// name, a kind of its family, a line that starts with a declaration prefix,
// and doc texts of at most 200 characters. The doc readers take any index.
//
// Input: one byte choosing the path's extension, then the content.
#include "base/strings.h"
#include "cogops/cogops.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

size_t chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) text::decode_utf8(s, i);
    return n;
}

constexpr std::string_view kPaths[] = {"a.rs", "a.py", "a.pyw", "a.ts", "a.tsx", "a.js", "a.jsx", "a.md", "py", "a.RS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view path = kPaths[data[0] % std::size(kPaths)];
    std::string_view content = fuzz::as_text(data + 1, size - 1);
    std::vector<std::string_view> lines = cogops::split_source_lines(content);
    std::vector<cogops::CodeEntity> found = cogops::extract_entities(content, path);
    size_t last_line = 0;
    for (const cogops::CodeEntity& e : found) {
        FUZZ_CHECK(e.line > last_line && e.line <= lines.size(), content);
        last_line = e.line;
        FUZZ_CHECK(!e.name.empty() && e.file_path == path, content);
        FUZZ_CHECK(chars(e.docstring) <= 200 || path != "a.rs", content);
        std::string_view line = text::trim(lines[e.line - 1]);
        if (path == "a.rs") {
            FUZZ_CHECK(e.kind == "struct" || e.kind == "enum" || e.kind == "trait" || e.kind == "function", content);
            FUZZ_CHECK(e.kind != "function" || (contains(line, '(') && !e.name.starts_with('_')), content);
            FUZZ_CHECK(e.kind == "function" || e.signature == "pub " + e.kind + " " + e.name, content);
        } else if (path == "a.py" || path == "a.pyw" || path == "py") {
            FUZZ_CHECK(e.kind == "class" || e.kind == "function", content);
            FUZZ_CHECK(contains(line, ':') && line.starts_with(e.signature), content);
            FUZZ_CHECK(!e.name.starts_with('_') || e.name == "__init__" || e.kind == "class", content);
        } else {
            FUZZ_CHECK(e.kind == "class" || e.kind == "function", content);
            FUZZ_CHECK(e.docstring.empty() && e.signature == line, content);
        }
        FUZZ_CHECK(contains(e.signature, e.name) || e.kind == "function", content);
    }
    if (path == "a.md" || path == "a.RS") FUZZ_CHECK(found.empty(), content);
    for (size_t i = 0; i < lines.size() && i < 64; ++i) {
        FUZZ_CHECK(chars(cogops::get_rust_doc(lines, i)) <= 200, content);
        std::string doc = cogops::get_next_docstring(lines, i);
        std::string_view line = text::trim(lines[i]);
        FUZZ_CHECK(doc.empty() || line.starts_with("\"\"\"") || line.starts_with("'''"), content);
    }
    FUZZ_CHECK(cogops::get_next_docstring(lines, lines.size()).empty(), content);
    return 0;
}
