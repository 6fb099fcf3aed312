/*
 * Tests the identifier helpers from depgraph.h. extract_identifiers splits text into word tokens,
 * dropping keywords and one-character tokens; is_keyword looks a word up in a multi-language
 * keyword set; and the line scanners pull a function name after fn or a type name after struct,
 * class or enum.
 */
#include <gtest/gtest.h>

#include "code_analysis/depgraph.h"

namespace corvane::depgraph {
namespace {

using Tokens = std::vector<std::string>;

TEST(Identifiers, Extraction) {
    struct Case {
        const char* text;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {"+-*/ ( ) ;", {}},
        {"if x_1 == self.y", {"x_1"}},
        {"foo.bar(foo)", {"foo", "bar", "foo"}},
        {"None True none TRUE", {"none", "TRUE"}},
        {"snake_case-kebab getUserName", {"snake_case", "kebab", "getUserName"}},
        {"3.14 0x1F", {"14", "0x1F"}},
        {"a \xC3\xA9 _ 7 __init__", {"\xC3\xA9", "__init__"}},
        {"caf\xC3\xA9\xC2\xB7x \xE2\x85\xA0\xE2\x85\xA1", {"caf\xC3\xA9", "\xE2\x85\xA0\xE2\x85\xA1"}},
        {"$value", {"value"}},
    };
    // Tokens come in source order with duplicates kept; dots, hyphens and $ split words. 3.14
    // gives 14 because 3 has one character, and 0x1F shows that numbers are not otherwise dropped.
    for (const Case& c : cases) EXPECT_EQ(extract_identifiers(c.text), c.tokens) << c.text;
}

TEST(Identifiers, KeywordSet) {
    for (const char* w : {"if", "def", "None", "True", "False", "self", "print", "reinterpret_cast",
                          "associatedtype", "endforeach", "undefined", "bigint", "nullptr", "fn", "go", "do", "mut",
                          "elif", "lock", "await", "inout", "endwhile", "constexpr", "static_cast", "synchronized",
                          "require_once", "fallthrough", "instanceof"})
        EXPECT_TRUE(is_keyword(w)) << w;
    // Matching is case-sensitive and whole-word, so none, If, printf and selfish are not keywords.
    for (const char* w : {"", "i", "none", "If", "NULL", "true_", "selfish", "printf", "reinterpret_casts", "x"})
        EXPECT_FALSE(is_keyword(w)) << w;
}

TEST(Identifiers, DeclaredNames) {
    struct Case {
        const char* line;
        std::optional<std::string> fn_name, type_name;
    } cases[] = {
        {"pub async fn handle_request(req)", "handle_request", std::nullopt},
        {"fn  main()", std::nullopt, std::nullopt},
        {"fn<T>", std::nullopt, std::nullopt},
        {"// see fn render", "render", std::nullopt},
        {"  \u00A0fn \xC3\xA9t\xC3\xA9()", "\xC3\xA9t\xC3\xA9", std::nullopt},
        {"typedef struct node_t {", std::nullopt, "node_t"},
        {"pub struct Point<T>", std::nullopt, "Point"},
        {"public class Foo extends Bar", std::nullopt, "Foo"},
        {"enum Color {", std::nullopt, "Color"},
        {"subclass Widget", std::nullopt, "Widget"},
        {"struct {", std::nullopt, std::nullopt},
        {"struct { enum Kind", std::nullopt, "Kind"},
        {"enum E; struct S", std::nullopt, "S"},
    };
    // fn must be followed by exactly one space and a name, anywhere on the line, even inside a
    // comment. Type names are found even inside a longer word like subclass, an anonymous struct
    // yields nothing, and enum E; struct S gives S, not E.
    for (const Case& c : cases) {
        EXPECT_EQ(extract_fn_name_from_line(c.line), c.fn_name) << c.line;
        EXPECT_EQ(extract_struct_name_from_line(c.line), c.type_name) << c.line;
    }
}

}  // namespace
}  // namespace corvane::depgraph
