// Code entities: the prefix scan per language family and the doc readers.
#include <gtest/gtest.h>

#include "cogops/cogops.h"

namespace corvane::cogops {
namespace {

// Holds the parts of a CodeEntity these tests compare, without file_path and docstring, so whole
// result lists can be compared with ==.
struct Found {
    std::string name, kind;
    size_t line;
    std::string signature;
    bool operator==(const Found&) const = default;
};

// Lets gtest print a Found in failure messages.
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << f.name << ", " << f.kind << ", " << f.line << ", " << f.signature << "}";
}

// Runs the extractor, checks that every entity carries the path it was given, and reduces each to
// a Found.
std::vector<Found> scan(std::string_view content, std::string_view path) {
    std::vector<Found> out;
    for (const CodeEntity& e : extract_entities(content, path)) {
        EXPECT_EQ(e.file_path, path);
        out.push_back({e.name, e.kind, e.line, e.signature});
    }
    return out;
}

struct LineCase {
    std::string_view path, line;
    std::vector<Found> found;  // line numbers are 1
};

// Each instantiation below feeds single-line cases to the Declarations test.
class OneLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OneLine, Declarations) {
    const LineCase& c = GetParam();
    EXPECT_EQ(scan(c.line, c.path), c.found) << c.path << ": " << c.line;
}

// Struct, enum and trait signatures come out as "pub <kind> <name>" whatever the visibility, with
// generics and bodies cut. Function signatures keep their text up to the body. Names starting with
// "_", pub(super), const fn, impl blocks and functions without a parameter list give nothing, and
// only the first declaration on a line counts.
INSTANTIATE_TEST_SUITE_P(
    Rust, OneLine,
    ::testing::Values(
        LineCase{"a.rs", "pub struct Cache<K, V> {", {{"Cache", "struct", 1, "pub struct Cache"}}},
        LineCase{"a.rs", "struct Point(f64, f64);", {{"Point", "struct", 1, "pub struct Point"}}},
        LineCase{"a.rs", "struct Unit;", {{"Unit", "struct", 1, "pub struct Unit"}}},
        LineCase{"a.rs", "enum enumeration_mode {", {}},
        LineCase{"a.rs", "pub enum enumeration_mode {", {{"enumeration_mode", "enum", 1, "pub enum enumeration_mode"}}},
        LineCase{"a.rs", "enum Kind<T> {", {{"Kind", "enum", 1, "pub enum Kind"}}},
        LineCase{"a.rs", "pub trait Shape: Debug {", {{"Shape", "trait", 1, "pub trait Shape"}}},
        LineCase{"a.rs", "trait Walk<T> {", {{"Walk", "trait", 1, "pub trait Walk"}}},
        LineCase{"a.rs", "    pub fn new(size: usize) -> Self {",
                 {{"new", "function", 1, "pub fn new(size: usize) -> Self"}}},
        LineCase{"a.rs", "pub async fn fetch<T>(url: &str) -> T",
                 {{"fetch", "function", 1, "pub async fn fetch<T>(url: &str) -> T"}}},
        LineCase{"a.rs", "pub(crate) fn inner() {}", {{"inner", "function", 1, "pub(crate) fn inner()"}}},
        LineCase{"a.rs", "async fn go() {", {{"go", "function", 1, "async fn go()"}}},
        LineCase{"a.rs", "fn _helper() {}", {}},
        LineCase{"a.rs", "pub fn", {}},
        LineCase{"a.rs", "pub fn x", {}},
        LineCase{"a.rs", "pub(super) fn hidden() {}", {}},
        LineCase{"a.rs", "const fn c() {}", {}},
        LineCase{"a.rs", "impl Cache {", {}},
        LineCase{"a.rs", "pub struct A; pub fn b() {}", {{"A", "struct", 1, "pub struct A"}}},
        LineCase{"a.rs", "struct  {", {}},
        LineCase{"a.rs", "fn", {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A class needs a colon, and a def keeps its text up to the first colon, so "int::" loses both.
// Names starting with "_" are skipped, except __init__ (not __repr__), and an unfinished parameter
// list gives nothing. The paths x.pyw and a bare "py" also scan as Python.
INSTANTIATE_TEST_SUITE_P(
    Python, OneLine,
    ::testing::Values(
        LineCase{"a.py", "class Foo(Base):", {{"Foo", "class", 1, "class Foo(Base):"}}},
        LineCase{"a.py", "class Bar:", {{"Bar", "class", 1, "class Bar:"}}},
        LineCase{"a.py", "class Baz", {}},
        LineCase{"a.py", "def __init__(self):", {{"__init__", "function", 1, "def __init__(self)"}}},
        LineCase{"a.py", "def _private(self):", {}},
        LineCase{"a.py", "def __repr__(self):", {}},
        LineCase{"a.py", "async def load(path):", {{"load", "function", 1, "async def load(path)"}}},
        LineCase{"a.py", "def f() -> int::", {{"f", "function", 1, "def f() -> int"}}},
        LineCase{"a.py", "def split(a,", {}},
        LineCase{"a.py", "@decorator", {}},
        LineCase{"a.py", "def", {}},
        LineCase{"x.pyw", "def main():", {{"main", "function", 1, "def main()"}}},
        LineCase{"py", "def main():", {{"main", "function", 1, "def main()"}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Signatures keep the whole line, brace included. Function names keep their generics (id<T>) while
// class names stop before them. Export default, arrow functions, anonymous functions and
// interfaces give nothing.
INSTANTIATE_TEST_SUITE_P(
    Script, OneLine,
    ::testing::Values(
        LineCase{"a.ts", "export async function loadUser(id: string): Promise<User> {",
                 {{"loadUser", "function", 1, "export async function loadUser(id: string): Promise<User> {"}}},
        LineCase{"a.ts", "export default function App() {", {}},
        LineCase{"a.js", "const f = () => 1", {}},
        LineCase{"a.ts", "export function id<T>(x: T): T", {{"id<T>", "function", 1, "export function id<T>(x: T): T"}}},
        LineCase{"a.tsx", "export class Store<T> extends Base {",
                 {{"Store", "class", 1, "export class Store<T> extends Base {"}}},
        LineCase{"a.jsx", "class View{", {{"View", "class", 1, "class View{"}}},
        LineCase{"a.js", "function (x) {", {}},
        LineCase{"a.js", "async function run() {", {{"run", "function", 1, "async function run() {"}}},
        LineCase{"a.ts", "interface Shape {", {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Extensions are matched by exact case on the final path component, so lib.RS, a.PY, x.py.bak and
// dir.rs/file scan as nothing.
TEST(Entities, LanguageComesFromTheExactExtension) {
    for (std::string_view path : {"Makefile", "notes.md", "lib.RS", "a.PY", "x.py.bak", "dir.rs/file"})
        EXPECT_TRUE(extract_entities("def main():\nfn main() {}\n", path).empty()) << path;
    std::string_view content = "class A {\ndef f(x):\n";
    EXPECT_EQ(scan(content, "x.ts"), (std::vector<Found>{{"A", "class", 1, "class A {"}}));
    EXPECT_EQ(scan(content, "x.py"), (std::vector<Found>{{"f", "function", 2, "def f(x)"}}));
}

TEST(Entities, LinesAndLineNumbers) {
    std::string_view content = "pub struct Cache<K, V> {\r\n}\r\n\n    fn run() {\n";
    // Line numbers count every line, blank ones too, and a CRLF ending is stripped before the
    // scan.
    EXPECT_EQ(scan(content, "src/cache.rs"),
              (std::vector<Found>{{"Cache", "struct", 1, "pub struct Cache"}, {"run", "function", 4, "fn run()"}}));
    // Only a final carriage return with no line feed after it stays on its line, and a trailing
    // line feed adds no empty line.
    EXPECT_EQ(split_source_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
    EXPECT_EQ(split_source_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_source_lines("").empty());
}

TEST(Entities, RustDocAbove) {
    std::string_view content =
        "/// not reached\n"
        "let x = 1;\n"
        "/// First line.\n"
        "///Second\n"
        "\n"
        "#[derive(Debug)]\n"
        "pub struct S;\n"
        "// plain comment\n"
        "fn f() {}\n";
    auto found = extract_entities(content, "a.rs");
    ASSERT_EQ(found.size(), 2u);
    // Consecutive "///" lines above the item are joined with a space, stepping over "#[derive]"
    // and blank lines. The text after "///" loses one leading space, and the "let" line stops the
    // search before the first doc line.
    EXPECT_EQ(found[0].docstring, "First line. Second");
    // A plain "//" comment is not a doc comment.
    EXPECT_EQ(found[1].docstring, "");

    // More than 10 lines up is not looked at; 200 characters at most.
    std::vector<std::string_view> lines(12, "");
    lines[0] = "/// far";
    lines[1] = "/// near";
    lines[11] = "fn f() {}";
    // From index 11 the search reaches at most index 1, so "far" at index 0 is never seen.
    EXPECT_EQ(get_rust_doc(lines, 11), "near");
    std::string long_doc = "/// " + std::string(150, 'x') + "\u00e9";
    std::vector<std::string_view> two = {long_doc, long_doc, "fn f() {}"};
    std::string doc = get_rust_doc(two, 2);
    // Each doc line is 151 characters (150 x's and é). With the joining space, 48 more x's reach
    // the 200-character cap, so the cap counts characters, not bytes.
    EXPECT_EQ(doc, std::string(150, 'x') + "\u00e9 " + std::string(48, 'x'));
    // Nothing stands above index 0.
    EXPECT_EQ(get_rust_doc(two, 0), "");
    std::vector<std::string_view> empty_doc = {"///", "/// a", "fn f() {}"};
    // An empty "///" contributes an empty piece, leaving the joining space in front.
    EXPECT_EQ(get_rust_doc(empty_doc, 2), " a");
}

TEST(Entities, PythonDocstringBelow) {
    auto doc_of = [](std::string_view content) {
        auto found = extract_entities(content, "a.py");
        return found.empty() ? std::string("<none>") : found[0].docstring;
    };
    // The opening line holds nothing after the quotes, so its empty piece leaves a leading space
    // before Summary.
    EXPECT_EQ(doc_of("def f():\n    \"\"\"\n    Summary\n    \"\"\"\n"), " Summary");
    EXPECT_EQ(doc_of("def f():\n    '''One line.'''\n"), "One line.");
    EXPECT_EQ(doc_of("class C:\n    \"\"\"Starts here\n    and goes on.\n    \"\"\"\n"), "Starts here and goes on.");
    // Single-quote triples do not close a double-quote docstring, so the next line joins it.
    EXPECT_EQ(doc_of("def f():\n    \"\"\"Mixed'''\n    x\n"), "Mixed''' x");
    EXPECT_EQ(doc_of("def f():\n    x = 1\n"), "");
    EXPECT_EQ(doc_of("def f():\n"), "");
    // Two quotes are not a docstring opener.
    EXPECT_EQ(doc_of("def f():\n    \"\"\n"), "");
    // A one-line docstring keeps all its length, and the last three
    // characters are cut whatever they are.
    std::string long_line = "\"\"\"" + std::string(300, 'd') + "\"\"\"";
    EXPECT_EQ(doc_of("def f():\n" + long_line + "\n"), std::string(300, 'd'));
    // After the opening triple, the line's last three characters are dropped: here a quote, the
    // space and x.
    EXPECT_EQ(doc_of("def f():\n\"\"\"Doc.\"\"\" x\n"), "Doc.\"\"");
    EXPECT_EQ(doc_of("def f():\n\"\"\"\u00e9\u00e9\"\"\"\n"), "\u00e9\u00e9");
    // At most the 9 lines after the opening line; 200 characters at most.
    std::string many = "def f():\n\"\"\"\n";
    for (int i = 1; i <= 12; ++i) many += "l" + std::to_string(i) + "\n";
    // The empty opening piece gives the leading space, and l10 to l12 fall outside the window.
    EXPECT_EQ(doc_of(many), " l1 l2 l3 l4 l5 l6 l7 l8 l9");
    std::string wide = "def f():\n\"\"\"" + std::string(250, 'w') + "\n";
    // Without a closing triple on the opening line, the text is cut to 200 characters, unlike the
    // one-line form above.
    EXPECT_EQ(doc_of(wide), std::string(200, 'w'));
    std::vector<std::string_view> lines = {"\"\"\"x"};
    EXPECT_EQ(get_next_docstring(lines, 1), "");
    // The index names the line where the docstring opens; one past the end yields an empty string.
    EXPECT_EQ(get_next_docstring(lines, 0), "x");
}

}  // namespace
}  // namespace corvane::cogops
