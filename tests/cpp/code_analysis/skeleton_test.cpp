#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "code_analysis/skeleton.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fixture(const std::string& name) { return read_file(std::string(CORVANE_TEST_DATA) + "/skeleton/" + name); }

TEST(SkeletonLines, Split) {
    using Texts = std::vector<std::string_view>;
    struct Case {
        std::string_view content;
        Texts lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"\r\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
        {"a\nb\nc\nd\n", {"a", "b", "c", "d"}},
    };
    for (const Case& c : cases) {
        Texts got;
        for (const Line& l : split_lines(c.content)) got.push_back(l.text);
        EXPECT_EQ(got, c.lines) << testing::PrintToString(std::string(c.content));
    }
}

TEST(SkeletonLines, TrimAndIndent) {
    struct Case {
        std::string_view line, trimmed;
        size_t indent;
    } cases[] = {
        {"\t x \t", "x", 2},
        {"\xC2\xA0\xE2\x80\x83y z\xE3\x80\x80", "y z", 5},  // no-break, em and ideographic spaces
        {"  ", "", 2},
        {"", "", 0},
        {"\x1Fq", "\x1Fq", 0},  // a control character that is not white space
        {"\xEF\xBB\xBFw", "\xEF\xBB\xBFw", 0},  // a byte-order mark is not white space
    };
    for (const Case& c : cases) {
        Lines lines = split_lines(c.line);
        Line l = lines.empty() ? Line{} : lines[0];
        EXPECT_EQ(l.trimmed, c.trimmed) << c.line;
        EXPECT_EQ(l.indent(), c.indent) << c.line;
    }
}

TEST(SkeletonLines, CountCharAndBalance) {
    EXPECT_EQ(count_char("a{{b}", U'{'), 2u);
    EXPECT_EQ(count_char("", U'{'), 0u);
    EXPECT_EQ(count_char("\xE0{", U'{'), 1u);  // an ill-formed byte does not hide the brace
    EXPECT_EQ(count_char("\xC3\xA9\xE2\x82\xAC\xC3\xA9", U'\u00E9'), 2u);
    EXPECT_EQ(count_char("\xC3\xA9", U'\u00C3'), 0u);  // counted by character, not by byte
    EXPECT_EQ(balance("f() { if (x) { y(); }"), 1);
    EXPECT_EQ(balance("}}"), -2);
}

TEST(SkeletonLines, TypeDeclarationTests) {
    for (const char* t : {"class A {", "interface I", "enum E {", "data class D(val x: Int)", "public class C",
                          "private static final class X {", "sealed interface S", "open class O",
                          "public int x; // class of its own"})
        EXPECT_TRUE(is_java_type_def(t)) << t;
    for (const char* t : {"classes", "class", "public void subclassOf(x)", "record R(int x)", "internal class K",
                          "@Entity class E", "void f() { class A }"})
        EXPECT_FALSE(is_java_type_def(t)) << t;
    for (const char* t : {"struct S;", "pub struct P {", "pub(crate) struct Q", "enum E {", "pub enum K",
                          "pub(crate) enum M", "trait T", "pub trait Shape {"})
        EXPECT_TRUE(is_rust_type_def(t)) << t;
    for (const char* t : {"pub(super) struct S", "pub(crate) trait T", "union U {", "structure", "impl S {",
                          "pub(in crate::a) enum E"})
        EXPECT_FALSE(is_rust_type_def(t)) << t;
}

TEST(Skeleton, RuleSetByEnding) {
    struct Case {
        std::string_view source;
        RuleSet rules;
    } cases[] = {
        {"main.PY", RuleSet::Python},
        {"gui/app.pyw", RuleSet::Python},
        {"lib/Foo.JAVA", RuleSet::Java},
        {"a.kt", RuleSet::Java},
        {"x/Program.CSX", RuleSet::Java},
        {"a.\xE2\x84\xAAT", RuleSet::Java},  // KELVIN SIGN lower-cases to "k"
        {"web/x.tsx", RuleSet::JavaScript},
        {"x.mjs", RuleSet::JavaScript},
        {"x.cts", RuleSet::JavaScript},
        {"core.rs", RuleSet::Rust},
        {"main.go", RuleSet::Go},
        {"v.swift", RuleSet::Swift},
        {"inc/x.hxx", RuleSet::Cpp},
        {"x.c", RuleSet::Cpp},
        {"run.ZSH", RuleSet::Shell},
        {"Gemfile.rb", RuleSet::Ruby},
        {"index.php", RuleSet::Php},
        {"C.vue", RuleSet::Vue},
        {"C.svelte", RuleSet::Vue},
        {"index.HTM", RuleSet::Html},
        {"a.less", RuleSet::Css},
        {"script.pyx", RuleSet::None},
        {"build.kts", RuleSet::None},
        {"README.md", RuleSet::None},
        {"Makefile", RuleSet::None},
        {"notes.txt", RuleSet::None},
        {"", RuleSet::None},
        {"py", RuleSet::None},
        {"x.py.bak", RuleSet::None},
        {"x.hh", RuleSet::None},
    };
    for (const Case& c : cases) EXPECT_EQ(rule_set_for(c.source), c.rules) << c.source;
}

// The rule sets as functions of the content, including the two that only
// extract_skeleton reaches.
using Rules = std::string (*)(std::string_view);
std::string java_skeleton(std::string_view content) { return java_rules(split_lines(content)); }
std::string vue_skeleton(std::string_view content) { return vue_rules(split_lines(content)); }

// Each fixture NAME has its expected skeleton in NAME.skel (which ends with
// one line break more than the skeleton).
TEST(Skeleton, GoldenFixtures) {
    struct Case {
        const char* name;
        Rules rules;
    } cases[] = {
        {"server.go", extract_go_skeleton},       {"app.ts", extract_js_skeleton},
        {"OrderService.java", java_skeleton},     {"widget.cpp", extract_cpp_skeleton},
        {"UserController.php", extract_php_skeleton}, {"lib.rs", extract_rust_skeleton},
        {"Model.swift", extract_swift_skeleton},  {"tool.py", extract_python_skeleton},
        {"worker.rb", extract_ruby_skeleton},     {"deploy.sh", extract_shell_skeleton},
        {"page.html", extract_html_skeleton},     {"Comp.vue", vue_skeleton},
        {"site.scss", extract_css_skeleton},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rules(fixture(c.name)) + "\n", fixture(std::string(c.name) + ".skel")) << c.name;
}

// Kotlin and C# go through the entry point: dispatch, rules and acceptance.
TEST(Skeleton, GoldenThroughEntryPoint) {
    for (const char* name : {"Repo.kt", "Program.cs", "lib.rs", "tool.py", "worker.rb", "Model.swift", "app.ts"}) {
        std::optional<std::string> got = extract_skeleton(fixture(name), std::string("src/") + name);
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_EQ(*got + "\n", fixture(std::string(name) + ".skel")) << name;
    }
}

TEST(Skeleton, MinimumLines) {
    const std::string body = "import os\ndef f():\n    x = 1\n    return x + 100000000\n";
    EXPECT_FALSE(extract_skeleton(body, "f.py").has_value());  // four lines
    EXPECT_EQ(extract_skeleton(body + "    y = 2", "f.py"), "import os\ndef f():\n    ...");
    EXPECT_EQ(extract_skeleton(body + "\n", "f.py"), "import os\ndef f():\n    ...");  // an empty fifth line
    EXPECT_FALSE(extract_skeleton(body + "    y = 2", "f.txt").has_value());
}

TEST(Skeleton, Acceptance) {
    // One kept selector line of k bytes, then four dropped lines, 100 bytes
    // in all: the skeleton is the selector line alone.
    auto content = [](size_t k) {
        std::string kept = std::string(k - 2, 'a') + " {";
        std::string s = kept + "\nb\nc\nd\n" + std::string(100 - k - 7, 'x');
        EXPECT_EQ(s.size(), 100u);
        return s;
    };
    EXPECT_EQ(extract_skeleton(content(70), "s.css")->size(), 70u);
    EXPECT_FALSE(extract_skeleton(content(71), "s.css").has_value());

    // Too short: a 9-byte skeleton of a long file; a skeleton of 10 is enough.
    std::string filler = "\ncolor: red;\ncolor: red;\ncolor: red;\ncolor: red;\ncolor: red;";
    EXPECT_FALSE(extract_skeleton("abcdefg {" + filler, "s.css").has_value());
    EXPECT_EQ(extract_skeleton("abcdefgh {" + filler, "s.css"), "abcdefgh {");
    // Nothing kept at all.
    EXPECT_FALSE(extract_skeleton("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm", "x.go").has_value());
    // A file of declarations only keeps nearly all of its bytes.
    EXPECT_FALSE(extract_skeleton("import a\nimport b\nimport c\nimport d\nimport e\n", "x.py").has_value());
}

// Rules shown on small contents, by rule set.
TEST(Skeleton, SmallCases) {
    struct Case {
        Rules rules;
        std::string_view content, skeleton;
    } cases[] = {
        // "\r\n" line ends; runs of blank lines stay, trailing ones go.
        {extract_go_skeleton, "package p\r\n\r\n\r\nfunc f() {\r\n\treturn\r\n}\r\n\r\nfunc g() int { return 1 }\r\n\r\n\r\n",
         "package p\n\n\nfunc f() {\n\t// ...\n}\n\nfunc g() int { return 1 }"},
        // No leading empty lines.
        {extract_go_skeleton, "\n\n  \nx := 1\npackage p\n", "package p"},
        // The "{" of a literal raises the header's balance to 2, so the skip
        // runs past the function's end and swallows the next function.
        {extract_go_skeleton, "func a() { s := \"{\"\n\t_ = s\n}\nfunc b() {\n}\n", "func a() { s := \"{\"\n\t// ...\n}"},

        // An import without ";" or " from " takes lines until one brings
        // either, or the rest of the input (trailing empty lines included).
        {extract_js_skeleton, "import x\n\nconst y = 1\nlet z = 2;\nfoo()", "import x\n\nconst y = 1\nlet z = 2;"},
        {extract_js_skeleton, "import 'a'\nfoo()\n\n", "import 'a'\nfoo()\n"},
        // After a class line without "{", a blank line ends the class and is kept.
        {extract_js_skeleton, "class A\n\nfunction f() {\n  x\n}", "class A\n\nfunction f() {\n    ...\n}"},
        // A comment closed on its own line keeps nothing more.
        {extract_cpp_skeleton, "/* one */\nint x;\n#define A 1", "/* one */\n#define A 1"},

        // A module docstring only on the first line.
        {extract_python_skeleton, "#!/usr/bin/env python\n\"\"\"Usage: tool\nmore\n\"\"\"\n",
         "#!/usr/bin/env python\n\"\"\"Usage: tool"},
        {extract_python_skeleton, "'''One line.'''\nx = 1\n", "'''One line.'''\nx = 1"},
        // Closed on its own line only when the quotes recur after the first three.
        {extract_python_skeleton, "''''''\ny\n", "''''''"},
        {extract_python_skeleton, "''''\ny\n", "''''\ny"},
        {extract_python_skeleton, "\"\"\"\nz\n", "\"\"\"\nz"},
        // The same quotes close a docstring; the other kind does not.
        {extract_python_skeleton, "def f():\n    '''a\n    \"\"\"\n    b'''\n    return 1\n",
         "def f():\n    '''a\n    \"\"\"\n    b'''\n    ..."},
        // A tab counts as one space of the placeholder's indentation.
        {extract_python_skeleton, "class A:\n\tdef f(self):\n\t\tpass\n", "class A:\n\tdef f(self):\n     ..."},

        // "do" and "begin" count as words only.
        {extract_ruby_skeleton, "def a\n  done = 1\n  begin_x\nend\ndef b\nend", "def a\n  # ...\nend\ndef b\n  # ...\nend"},
        // "end " closes when not deeper than the def; "if ... then" opens nothing.
        {extract_ruby_skeleton, "def a\n  x.each do\n  end\nend if y\nZ = 1", "def a\n  # ...\nend\nZ = 1"},
        {extract_ruby_skeleton, "def a\n  do\n  end\n  if x then y end\nend\nW = 2", "def a\n  # ...\nend\nW = 2"},
        // The input ends inside the method: the closing line is still written.
        {extract_ruby_skeleton, "  def a\n    loop do\n", "  def a\n    # ...\n  end"},
        {extract_ruby_skeleton, "\xC3\x89TAT = 1\n\xC3\xA9tat = 1\nX=1", "\xC3\x89TAT = 1"},

        // A block's "end" used as a value closes the block like "end".
        {extract_ruby_skeleton,
         "class A\n  def a\n    xs.map do |x|\n      x\n    end.compact\n  end\n  def b\n    f(xs.each do |x|\n"
         "      x\n    end)\n  end\n  def c\n    g(xs.map do |x|\n      x\n    end, 1)\n  end\n  def d\n  end\nend",
         "class A\n  def a\n    # ...\n  end\n  def b\n    # ...\n  end\n  def c\n    # ...\n  end\n  def d\n"
         "    # ...\n  end\nend"},
        {extract_ruby_skeleton, "def a\n  x\nend_time = 1\nend\ndef b\nend", "def a\n  # ...\nend\ndef b\n  # ...\nend"},

        // The impl's opening brace on a line of its own.
        {extract_rust_skeleton, "impl A for B\n{\n}\nfn g() {\n    x\n}", "impl A for B\n{\n}\nfn g() {\n    ...\n}"},
        // An impl closed on its own line has no body to walk: the next
        // function is still reduced.
        {extract_rust_skeleton, "impl Eq for K {}\nfn g() {\n    x\n}\nfn h() {\n    y\n}",
         "impl Eq for K {}\nfn g() {\n    ...\n}\nfn h() {\n    ...\n}"},
        // After a where clause, the first line holding "{" opens the body.
        {extract_rust_skeleton, "impl<T> A for B<T>\nwhere\n    T: C,\n{\n    fn f(&self) {\n        x\n    }\n}",
         "impl<T> A for B<T>\n{\n    fn f(&self) {\n        ...\n    }\n}"},

        // A one-line script or style element inside an open section leaves
        // that section open.
        {extract_html_skeleton,
         "<style>\n  h1 { color: red; }\n<style>p{}</style>\n  p {\n    margin: 0;\n  }\n</style>\n<p>x</p>",
         "<style>\n<style>p{}</style>\n  h1 { color: red; }\n  p {\n  }\n</style>\n<p>x</p>"},
        {extract_html_skeleton,
         "<script>\nfunction f() {\n  x();\n}\n<script src=\"a.js\"></script>\nconst y = 2;\n</script>\n<p>x</p>",
         "<script>\n<script src=\"a.js\"></script>\nfunction f() {\n    ...\n}\nconst y = 2;\n</script>\n<p>x</p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rules(c.content), c.skeleton) << c.content;
}

TEST(Skeleton, SvelteThroughEntryPoint) {
    std::string svelte =
        "<script>\n"
        "  export let name;\n"
        "  function greet() {\n"
        "    alert(name);\n"
        "  }\n"
        "  const veryLongNameForPadding = computeSomethingExpensive(name, 1, 2, 3);\n"
        "</script>\n"
        "<h1>Hello {name}</h1>\n"
        "<style>\n"
        "  h1 { color: purple; }\n"
        "  p {\n"
        "    margin: 0;\n"
        "    padding: 0;\n"
        "  }\n"
        "</style>\n";
    EXPECT_EQ(extract_skeleton(svelte, "App.svelte"),
              "<script>\n</script>\n<h1>Hello {name}</h1>\n<style>\n  h1 { color: purple; }\n  p {\n  }\n</style>");
}

}  // namespace
}  // namespace corvane::skeleton
