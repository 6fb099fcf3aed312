// Code skeletons: a condensed copy of a source file that keeps the lines
// declaring its structure (imports, types, signatures, constants,
// decorators, documentation comments) and replaces function bodies by
// placeholder lines. Every function here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::skeleton {

// The skeleton of `content`, with the rule set chosen by the lower-cased
// ending of `source`; none for an unknown ending, fewer than 5 lines, or a
// result that is blank, shorter than 10 bytes or longer than 70% of the
// content.
std::optional<std::string> extract_skeleton(std::string_view content, std::string_view source);

// The rule sets, without the size and acceptance tests (result possibly
// empty). Java, Kotlin, C#, Vue and Svelte are reached through
// extract_skeleton only.
std::string extract_python_skeleton(std::string_view content);
std::string extract_rust_skeleton(std::string_view content);
std::string extract_go_skeleton(std::string_view content);
std::string extract_js_skeleton(std::string_view content);  // JavaScript and TypeScript
std::string extract_swift_skeleton(std::string_view content);
std::string extract_cpp_skeleton(std::string_view content);  // C and C++
std::string extract_shell_skeleton(std::string_view content);
std::string extract_ruby_skeleton(std::string_view content);
std::string extract_php_skeleton(std::string_view content);
std::string extract_html_skeleton(std::string_view content);
std::string extract_css_skeleton(std::string_view content);  // CSS, SCSS, Less

// Occurrences of the character c in line, counted by Unicode scalar value.
size_t count_char(std::string_view line, char32_t c);

// Type-declaration tests on a trimmed line: the Java, Kotlin and C# family,
// and Rust (struct, enum, trait with the visibilities the rules know).
bool is_java_type_def(std::string_view trimmed);
bool is_rust_type_def(std::string_view trimmed);

}  // namespace corvane::skeleton
