/*
 * Tests DepGraph::auto_link, which reads one fragment's text line by line, records the names it
 * defines and the names it exports across languages, and adds an edge from the fragment to the
 * owner of each name it mentions. Definitions and exports go into a symbol table and an export map
 * keyed by name, where a later fragment replaces an earlier owner. Mentions are resolved against
 * the table as it stood before the call, and a fragment gets no edge to itself. Alongside the rule
 * tables, several tests check the fast detail helpers against their plain reference versions on
 * random and very long inputs. Random bytes are also fed in to show that linking completes without
 * a fault.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/text.h"
#include "code_analysis/depgraph.h"

namespace corvane {
namespace {

using Names = std::set<std::string>;
using Edges = std::vector<Dependency>;
using Exports = std::map<std::string, CrossLangExport>;

// The names the symbol table holds, without their owners.
Names symbols_of(const DepGraph& g) {
    Names out;
    for (const auto& e : g.symbol_table()) out.insert(e.key);
    return out;
}

// Copies the export map into a std::map so whole maps can be compared with ==.
Exports exports_of(const DepGraph& g) {
    Exports out;
    for (const auto& e : g.cross_lang_exports()) out.emplace(e.key, e.value);
    return out;
}

// Builds the edge auto_link is expected to add, with the expected strength for each kind; any
// other kind, such as CrossLanguageFFI, gets 0.95.
Dependency edge(const char* source, const char* target, DepType type) {
    double strength = type == DepType::Import          ? 1.0
                      : type == DepType::TypeReference ? 0.9
                      : type == DepType::FunctionCall  ? 0.7
                                                       : 0.95;
    return Dependency{source, target, type, strength};
}

// Links the fragments in order into a new graph.
DepGraph linked(std::initializer_list<std::pair<const char*, const char*>> fragments) {
    // One graph for all fragments, so later fragments resolve names defined by earlier ones.
    DepGraph g;
    for (const auto& [id, content] : fragments) g.auto_link(id, content);
    return g;
}

TEST(AutoLinkDefinitions, OneNamePerLine) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: the line defines nothing
    } cases[] = {
        // def and class
        {"class Foo(Base):", "Foo"},
        {"class Foo:", "Foo"},
        {"def __init__(self):", "__init__"},
        {"def (x):", nullptr},
        {"async def f():", nullptr},
        // fn, struct, enum, trait
        {"fn main() {", "main"},
        {"pub fn new() -> Self {", "new"},
        {"pub struct Point {", "Point"},
        {"struct Foo;", "Foo;"},
        {"enum Color {", "Color"},
        {"trait Shape<T> {", "Shape<T>"},
        {"pub fn", nullptr},
        // function
        {"function foo(a) {", "foo"},
        {"export default function () {", nullptr},
        {"async function load$() {", "load"},
        {"function (a, b) {", nullptr},
        // const and let bound to functions; other bindings pass on
        {"const handler = async (e) => {", "handler"},
        {"export const App = () => {", "App"},
        {"let _private = function () {", "_private"},
        {"const x = 5;", nullptr},
        {"const [a, b] = useState(() => 0)", nullptr},
        {"const 2x = () => 1", nullptr},
        {"export default () => {}", nullptr},
        {"export const enum Dir {", "Dir"},
        {"export default class Foo {", nullptr},
        // interface, type, enum
        {"interface Props<T> {", "Props"},
        {"export interface State{", "State"},
        {"type Props = {", "Props"},
        {"export type Id<T>= string", "Id"},
        {"const enum Flags {", "Flags"},
        {"type Server struct {", "Server"},
        {"type ID string", "ID"},
        {"type Alias", nullptr},
        {"export type Later", nullptr},
        // func
        {"func main() {", "main"},
        {"func (s *Server) Start() error {", "Start"},
        {"func (s *Server)", nullptr},
        // modifier lines
        {"public class UserService {", "UserService"},
        {"public interface Repo<T> {", "Repo"},
        {"open class Base(x: Int)", "Base"},
        {"data class User(val id: Int)", "User"},
        {"public abstract class Shape implements Area {", "Shape"},
        {"public class", nullptr},
        {"export class Foo {", nullptr},
        {"internal class Bar", nullptr},
        {"public static void main(String[] args) {", "main"},
        {"private fun load(id: Int)", "load"},
        {"public Widget() {", "Widget"},
        {"public static(x)", nullptr},
        {"public int count;", nullptr},
        // namespace, typedef, module
        {"namespace App.Core {", "App.Core"},
        {"namespace {", nullptr},
        {"typedef struct node {", nullptr},
        {"typedef int mystruct_t;", nullptr},
        {"module counter(clk);", "counter(clk)"},
        {"module App::Core", "App"},
        // no rule
        {"x = Foo()", nullptr},
        {"", nullptr},
    };
    // A fresh graph per line, so each case stands alone. A plain definition may add a symbol but
    // never an export.
    for (const Case& c : cases) {
        DepGraph g;
        g.auto_link("f1", c.line);
        // The whole table is compared, so a line must not add a second name either.
        EXPECT_EQ(symbols_of(g), c.name ? Names{c.name} : Names{}) << c.line;
        EXPECT_TRUE(g.cross_lang_exports().empty()) << c.line;
    }
}

TEST(AutoLinkDefinitions, LinesAreTrimmedAndEachCounts) {
    // Leading spaces and tabs and a trailing \r are removed before the rules run, and the blank
    // line is passed over. Definitions alone make no edges.
    DepGraph g = linked({{"f1", "  def parse(x):\r\n\tclass Node:\n\n    fn run() {\n"}});
    EXPECT_EQ(symbols_of(g), (Names{"parse", "Node", "run"}));
    // find returns a pointer to the owning fragment's id.
    EXPECT_EQ(*g.symbol_table().find("run"), "f1");
    EXPECT_EQ(g.edge_count(), 0u);
}

// Exports sit on the line before a definition, on the same line, or inside a #[pymethods] block. A
// case with no name after its marker exports nothing.
TEST(AutoLinkExports, EveryTestOnEveryLine) {
    using E = CrossLangExport;
    struct Case {
        const char* content;
        Exports exports;
    } cases[] = {
        {"#[pyfunction]\nfn add(a: i64, b: i64) -> i64 {", {{"add", E{"f1", "pyo3"}}}},
        {"#[pyfunction] fn inline_fn() {}", {{"inline_fn", E{"f1", "pyo3"}}}},
        {"#[pyo3(name = \"x\")]\npub fn renamed()", {{"renamed", E{"f1", "pyo3"}}}},
        {"#[pyfunction]", {}},
        {"#[pyclass]\npub struct Counter {", {{"Counter", E{"f1", "pyo3"}}}},
        {"#[pyclass(module = \"m\")]\nstruct Point", {{"Point", E{"f1", "pyo3"}}}},
        {"#[pymethods]\nimpl Counter {\n    fn new() -> Self {\n        Counter { n: 0 }\n    }\n"
         "    pub fn incr(&mut self) {}\n    fn helper;\n}\nfn outside() {}",
         {{"new", E{"f1", "pyo3"}}, {"incr", E{"f1", "pyo3"}}}},
        {"#[pymethods]\nstruct X {}\nfn a() {}", {}},
        {"JNIEXPORT jint JNICALL Java_com_example_Math_add(JNIEnv *env)", {{"add", E{"f1", "jni"}}}},
        {"JNIEXPORT void Java_Foo_(JNIEnv *env)", {}},
        {"public native int sum(int a, int b);", {{"sum", E{"f1", "jni"}}}},
        {"native (x)", {}},
        {"//export AddInts", {{"AddInts", E{"f1", "cgo"}}}},
        {"//export  Two Words ", {{"Two Words", E{"f1", "cgo"}}}},
        {"#[wasm_bindgen]\npub fn greet(name: &str)", {{"greet", E{"f1", "wasm"}}}},
        {"#[napi]\npub fn sum(a: u32)", {{"sum", E{"f1", "napi"}}}},
        {"pub extern \"C\" fn ffi_init() {", {{"ffi_init", E{"f1", "c_ffi"}}}},
        {"pub extern \"c\" fn ffi_init() {", {}},
        {"extern \"C\"\nfn next_line() {", {}},
        {"int api_call(void) __attribute__((visibility(\"default\")));", {{"api_call", E{"f1", "c_ffi"}}}},
        {"__attribute__((visibility(\"default\"))) int f(void);", {{"__attribute__", E{"f1", "c_ffi"}}}},
        // Several tests on one line: the later export of a name replaces the earlier.
        {"#[pyfunction] #[napi] fn both()", {{"both", E{"f1", "napi"}}}},
    };
    for (const Case& c : cases) {
        DepGraph g;
        g.auto_link("f1", c.content);
        EXPECT_EQ(exports_of(g), c.exports) << c.content;
        // Each exported name must also be in the symbol table, owned by f1.
        for (const auto& [name, e] : c.exports) {
            const std::string* owner = g.symbol_table().find(name);
            ASSERT_NE(owner, nullptr) << name;
            EXPECT_EQ(*owner, "f1");
        }
    }
}

TEST(AutoLinkEdges, ReferenceKinds) {
    // A defines Config, and the way B mentions it decides the kind of edge.
    const char* config = "class Config:\n    pass";
    struct Case {
        const char* content;
        DepType kind;
        // The number of edges expected from B, one per mention.
        size_t mentions = 1;
    } cases[] = {
        {"def run(cfg: Config):", DepType::TypeReference},
        {"def load() -> Config:", DepType::TypeReference},
        {"List<Config> all;", DepType::TypeReference},
        {"assert isinstance(_, Config)", DepType::TypeReference},
        {"x: configuration = Config()", DepType::TypeReference},  // no word boundary
        {"ok = isinstance(x, Config)", DepType::FunctionCall},
        {"c = Config()", DepType::FunctionCall},
        {"from settings import Config", DepType::Import},
        {"import { Config } from './cfg'\nlet c: Config", DepType::Import, 2},
    };
    for (const Case& c : cases) {
        DepGraph g = linked({{"A", config}, {"B", c.content}});
        // Edges(n, e) is n copies of one edge. In the import case both mentions give Import edges,
        // since a name imported anywhere in the fragment makes every mention an Import.
        EXPECT_EQ(g.outgoing("B"), Edges(c.mentions, edge("B", "A", c.kind))) << c.content;
    }
}

TEST(AutoLinkEdges, EveryMentionGivesAnEdge) {
    DepGraph g = linked({{"A", "def parse_cfg(x):\n    return x"},
                         {"B", "result = parse_cfg(5)"},
                         {"C", "parse_cfg(1) + parse_cfg(2)\nprint(parse_cfg)"},
                         {"D", "from a import parse_cfg\nparse_cfg()"}});
    EXPECT_EQ(g.outgoing("B"), Edges{edge("B", "A", DepType::FunctionCall)});
    EXPECT_EQ(g.outgoing("C"), Edges(3, edge("C", "A", DepType::FunctionCall)));
    EXPECT_EQ(g.outgoing("D"), Edges(2, edge("D", "A", DepType::Import)));
    // reverse_deps lists one source per edge, with duplicates kept, in the order the edges were
    // added.
    EXPECT_EQ(g.reverse_deps("A"), (std::vector<std::string>{"B", "C", "C", "C", "D", "D"}));
    EXPECT_TRUE(g.outgoing("A").empty());
    EXPECT_TRUE(g.reverse_deps("B").empty());
}

TEST(AutoLinkEdges, OwnDefinitionsAndLatestOwner) {
    DepGraph g;
    g.auto_link("A", "def run(): pass\nrun()\nrun()");
    // There is no earlier owner to link to, and the fragment's own mentions are skipped.
    EXPECT_EQ(g.edge_count(), 0u);  // the first fragment links to nothing
    EXPECT_EQ(*g.symbol_table().find("run"), "A");

    g.auto_link("B", "def run(): return 1\nrun()");  // resolves to A, then owns run
    EXPECT_EQ(g.outgoing("B"), Edges(2, edge("B", "A", DepType::FunctionCall)));
    EXPECT_EQ(*g.symbol_table().find("run"), "B");

    g.auto_link("C", "run()");
    EXPECT_EQ(g.outgoing("C"), Edges{edge("C", "B", DepType::FunctionCall)});

    // B now owns run, so this mention is skipped and B keeps its two earlier edges.
    g.auto_link("B", "run()");  // a fragment never links to itself
    EXPECT_EQ(g.outgoing("B").size(), 2u);
}

TEST(AutoLinkEdges, CrossLanguage) {
    DepGraph g;
    // A both exports ffi_init through extern "C" and mentions it. As owner and exporter it gets no
    // edge of its own.
    g.auto_link("A", "pub extern \"C\" fn ffi_init() {\n    ffi_init();\n}");
    EXPECT_EQ(g.edge_count(), 0u);  // its own export is skipped

    // A reference edge per mention, then a cross-language edge per mention.
    g.auto_link("B", "ffi_init(); x = ffi_init");
    EXPECT_EQ(g.outgoing("B"), (Edges{edge("B", "A", DepType::FunctionCall), edge("B", "A", DepType::FunctionCall),
                                      edge("B", "A", DepType::CrossLanguageFFI),
                                      edge("B", "A", DepType::CrossLanguageFFI)}));

    // A name defined by one fragment and exported by another links to both.
    g.auto_link("C", "def ffi_init():\n    pass");
    g.auto_link("D", "ffi_init()");
    // C now owns the symbol while A keeps the export, so D gets one call edge to C and one FFI
    // edge to A.
    EXPECT_EQ(g.outgoing("D"),
              (Edges{edge("D", "C", DepType::FunctionCall), edge("D", "A", DepType::CrossLanguageFFI)}));
    // One node for each of the four fragment ids linked.
    EXPECT_EQ(g.node_count(), 4u);
}

// ---- the fast paths against the plain algorithm ------------------------------

std::string random_text(std::mt19937& rng, std::initializer_list<const char*> pieces, size_t count) {
    // Concatenates count pieces drawn uniformly from the list, so a seed gives the same text every
    // run. The list must not be empty.
    std::vector<const char*> p(pieces);
    std::uniform_int_distribution<size_t> pick(0, p.size() - 1);
    std::string s;
    for (size_t i = 0; i < count; ++i) s += p[pick(rng)];
    return s;
}

TEST(TypePositionIndex, AgreesWithThePlainSearch) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // The content is lowercased first, as plain_new_edges does before the same check. é and i
        // with a combining dot are several bytes long, so byte and character offsets differ.
        std::string content = text::to_lower(random_text(
            rng, {": ", "-> ", "<", "isinstance(_, ", "a", "b", "ab", " ", ":", "-", "\xC3\xA9", "i\xCC\x87", "\n",
                  ", ", "> ", ","},
            1 + round % 90));
        std::vector<std::string> symbols;
        for (int k = 0; k < 12; ++k) symbols.push_back(random_text(rng, {"a", "b", "\xC3\xA9", "i\xCC\x87"}, 1 + k % 4));
        size_t longest = 0;
        for (const std::string& s : symbols) longest = std::max(longest, s.size());
        // The index is built once per content for names up to the longest symbol and is then asked
        // about each symbol.
        depgraph::detail::TypePositionIndex index(content, longest);
        for (const std::string& s : symbols)
            EXPECT_EQ(index.contains(s), depgraph::detail::in_type_position_reference(content, s))
                << content << " / " << s;
    }
}

TEST(DefinedName, AgreesWithEveryRuleTried) {
    // Real definition forms, near misses such as "fo" and "fnx", and a line starting with
    // non-ASCII bytes.
    std::vector<std::string> lines = {
        "", "d", "de", "def", "def f(x):", "class A(B):", "fn run() {", "pub fn go<T>(x: T)", "pub struct S {",
        "struct P<T>", "enum E {", "trait T:", "function f(a) {", "export default function g() {",
        "async function h()", "export async function k()", "const f = (a) => a", "let g = function() {}",
        "export const h = async function() {}", "export let z = (", "export default x => 1", "interface I<T> {",
        "export interface J {", "type T = A | B", "export type U = string", "export enum Color {",
        "const enum Dir {", "export const enum X {", "func main() {", "func (s *S) Name() string {",
        "type Reader interface {", "public class Foo {", "private static int bar(int x) {",
        "protected void baz()", "abstract class Q", "final class R", "data class D(val x: Int)",
        "sealed class S", "open class O", "static int count(void)", "override fun f()", "suspend fun s()",
        "namespace app {", "typedef struct node {", "module Foo;", "return x", "self.x = 1", "if x:", "import os",
        "fo", "fnx", "class", "public if (x)", "\xC3\xA9t\xC3\xA9 = 1"};
    // Every start with a few following texts, and each cut short.
    const char* starts[] = {"def ", "class ", "fn ", "pub fn ", "struct ", "function ", "export ", "const ",
                            "let ", "interface ", "type ", "func ", "public ", "static ", "namespace ",
                            "typedef ", "module ", "data class ", "async function "};
    const char* rests[] = {"x(a):", "Y {", "z = (a) => a", "(s S) N() {", "struct T", "A = B", "if (x)"};
    for (const char* st : starts)
        for (const char* r : rests) {
            std::string l = std::string(st) + r;
            // Every prefix of each start plus rest, from empty to whole, so each keyword is cut at
            // every byte.
            for (size_t cut = 0; cut <= l.size(); ++cut) lines.push_back(l.substr(0, cut));
        }
    for (const std::string& l : lines)
        EXPECT_EQ(depgraph::detail::defined_name(l), depgraph::detail::defined_name_reference(l)) << l;
}

// The outgoing edges one call adds, by the plain reading of the rules: every
// mention looked up and tested on its own.
Edges plain_new_edges(const DepGraph& before, const std::string& id, const std::string& content) {
    // Owners come from the table before this call, so names the fragment defines now still resolve
    // to their earlier owners.
    Edges out;
    std::string lower = text::to_lower(content);
    StringSet imports = DepGraph::extract_import_targets(content);
    // One entry per mention, in text order, so repeated mentions give repeated edges.
    std::vector<std::string> idents = depgraph::extract_identifiers(content);
    for (const std::string& i : idents) {
        const std::string* owner = before.symbol_table().find(i);
        // Unknown names and names the fragment already owns give no edge.
        if (!owner || *owner == id) continue;
        // Import comes before type position, and type position before a plain call. The type check
        // looks for the lowercased name in the lowercased text.
        DepType kind = imports.count(i)                                                           ? DepType::Import
                       : depgraph::detail::in_type_position_reference(lower, text::to_lower(i)) ? DepType::TypeReference
                                                                                                : DepType::FunctionCall;
        out.push_back(edge(id.c_str(), owner->c_str(), kind));
    }
    return out;
}

// One growing graph, so later fragments link to names defined by earlier ones, including a name
// given in two cases.
TEST(AutoLinkEdges, AgreesWithThePlainReading) {
    std::mt19937 rng(11);
    DepGraph g;
    std::map<DepType, size_t> kinds;
    for (int n = 0; n < 80; ++n) {
        std::string id = "f";
        id += std::to_string(n);
        std::string content = random_text(
            rng, {"def alpha(x):\n", "class Beta:\n", "fn gamma() {\n", "alpha(", "Beta", "gamma", " ", ": ", "-> ", "<",
                  "isinstance(_, ", "from m import alpha\n", "\xC3\x89t\xC3\xA9", "\n", "def \xC3\xA9t\xC3\xA9():\n",
                  "ALPHA", "x: alphabet\n"},
            20 + n % 30);
        Edges expected = plain_new_edges(g, id, content);
        // Only the edges this call appends are compared, after any the id already had.
        size_t before = g.outgoing(id).size();
        g.auto_link(id, content);
        Edges after = g.outgoing(id);
        EXPECT_EQ(Edges(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()), expected) << content;
        for (const Dependency& d : expected) ++kinds[d.dep_type];
    }
    // The inputs reach every kind of reference, many times.
    for (DepType t : {DepType::Import, DepType::TypeReference, DepType::FunctionCall}) EXPECT_GT(kinds[t], 20u);
}

// Method blocks nest when a "#[pymethods]" line stands inside an earlier
// block: the inner block's methods are found again, later, and their last
// find decides the kind.
TEST(AutoLinkExports, NestedMethodBlocksRegisterAsThePlainReading) {
    using Registered = std::vector<depgraph::detail::BridgeExport>;
    struct Case {
        const char* content;
        Registered expected;
    } cases[] = {
        // The jni find of run comes after the outer block's find and before
        // the inner block's: run ends as pyo3.
        {"#[pymethods]\nimpl A {\nJNIEXPORT void Java_p_run(\n#[pymethods]\nimpl B {\nfn run(\n",
         {{"run", "pyo3"}}},
        // Here the jni find comes last.
        {"#[pymethods]\nimpl A {\nfn run(\nJNIEXPORT void Java_p_run(\n", {{"run", "jni"}}},
        // Closed blocks stand apart; a "}" ends the inner block only.
        {"#[pymethods]\nimpl A {\nfn a(\n#[pymethods]\nimpl B {\n}\nfn b(\n}\nfn c(\n",
         {{"a", "pyo3"}, {"b", "pyo3"}}},
        {"#[pymethods]\nimpl A {\nfn a(\n}\n#[pymethods]\nimpl B {\nfn b(\n}\n", {{"a", "pyo3"}, {"b", "pyo3"}}},
        // An inner block that ends at once, and one on the last lines.
        {"#[pymethods]\nimpl A {\n#[pymethods]\nimpl B {\n}\nfn a(\n#[pymethods]\nimpl C {", {{"a", "pyo3"}}},
    };
    // The fast and the reference readers must both give the listed registrations. The graph's
    // export map must then hold each name with the last kind found for it.
    for (const Case& c : cases) {
        EXPECT_EQ(depgraph::detail::bridge_exports(c.content), c.expected) << c.content;
        EXPECT_EQ(depgraph::detail::bridge_exports_reference(c.content), c.expected) << c.content;
        DepGraph g;
        g.auto_link("F", c.content);
        Exports want;
        // A later entry for a name overwrites an earlier one, as in the graph's own map.
        for (const auto& [name, kind] : c.expected) want[name] = CrossLangExport{"F", std::string(kind)};
        EXPECT_EQ(exports_of(g), want) << c.content;
    }

    // Generated contents of blocks that open, close or never close.
    std::mt19937 rng(3);
    // Random mixes of opened, unopened and closed blocks with other export forms, from no pieces
    // up to 39. Both lists must match entry for entry, order included.
    for (int n = 0; n < 400; ++n) {
        std::string content = random_text(rng, {"#[pymethods]\nimpl X {\n", "#[pymethods]\nimpl Y\n", "fn a(\n",
                                                "pub fn b(x) {\n", "fn c(\n", "}\n", "{\n", "} }\n",
                                                "JNIEXPORT Java_q_a(\n", "//export b\n", "native int c(\n", "\n"},
                                          n % 40);
        EXPECT_EQ(depgraph::detail::bridge_exports(content), depgraph::detail::bridge_exports_reference(content))
            << content;
    }
}

// Blocks that never close used to be read in full once per "#[pymethods]"
// line, which took quadratic time: 40 000 of them took 20 seconds, and a
// 12 MB text hours. Each method line is now read at most twice.
TEST(AutoLinkExports, UnclosedMethodBlocks) {
    std::string content;
    // 50 000 open blocks in one text, each naming m. The single expected entry shows that repeats
    // collapse into one export.
    for (size_t i = 0; i < 50000; ++i) content += "#[pymethods]\nimpl X {\nfn m(\n";
    DepGraph g;
    g.auto_link("F", content);
    EXPECT_EQ(exports_of(g), (Exports{{"m", CrossLangExport{"F", "pyo3"}}}));
}

// Long runs of markers before a long name used to make the index sort
// texts that shared long beginnings, in quadratic time (80 kB took 0.2
// seconds, 12 MB would take hours); the texts now end at the first byte no
// name holds.
TEST(TypePositionIndex, LongMarkerRunsBeforeLongNames) {
    // Names of 200 000 bytes after long runs of '<', ': ' or spaces.
    const size_t n = 200000;
    std::string name(n, 'a');
    for (const std::string& content : {std::string(n, '<') + name, [&] {
                                           std::string s;
                                           for (size_t k = 0; k < n / 2; ++k) s += ": ";
                                           return s + name;
                                       }(),
                                       std::string(n / 2, ' ') + "-> " + name + "<" + name}) {
        // Built for names up to n + 1 bytes, so name + "a" is a query the index must answer, here
        // with false.
        depgraph::detail::TypePositionIndex index(content, n + 1);
        EXPECT_TRUE(index.contains(name));
        // "a" is found too, as the first byte of the name right after a marker.
        EXPECT_TRUE(index.contains("a"));
        // None of the texts holds a run of n + 1 'a' bytes.
        EXPECT_FALSE(index.contains(name + "a"));
        EXPECT_FALSE(index.contains("b"));
    }
    DepGraph g;
    // A defines the long name, so B's mention of it resolves to A.
    g.auto_link("A", "def " + name + "():\n");
    g.auto_link("B", std::string(n, '<') + name + "\n");
    // The '<' before the name makes B's mention a TypeReference.
    EXPECT_EQ(g.outgoing("B"), (Edges{edge("B", "A", DepType::TypeReference)}));
}

TEST(AutoLinkEdges, AnyBytesLinkWithoutFault) {
    // Fragments of every rule's pieces, cut anywhere, with stray bytes: the
    // rules meet unclosed quotes and braces, missing names and broken UTF-8.
    std::mt19937 rng(5);
    DepGraph g;
    for (int n = 0; n < 300; ++n) {
        std::string content = random_text(
            rng, {"#[pyfunction]", "#[pymethods]\nimpl ", "{", "}", "fn ", "(", ")", "\"", "'", "JNIEXPORT Java_",
                  "native ", "//export ", "extern \"C\" ", "__attribute__ visibility", "import ", "from ", " import ",
                  "use ", "require(", "const ", "= ", "<script src=\"", "templateUrl: ", "#include <", "using ", ";",
                  "def ", "class ", "func (", ") ", "type ", "public ", "namespace ", "module ", "\r\n", "\n", " ",
                  "\xC3", "\xA9", "\xE2\x80\xA8", "/", ".", ",", ":", "ab", "Cd"},
            n % 40);
        std::string id = "f";
        // Ids repeat every 50 rounds, so fragments are linked again on top of their earlier edges
        // and symbols.
        id += std::to_string(n % 50);
        g.auto_link(id, content);
    }
    // The random mix must still produce some edges and symbols, not just finish.
    EXPECT_GT(g.edge_count(), 0u);
    EXPECT_FALSE(g.symbol_table().empty());
}

}  // namespace
}  // namespace corvane
