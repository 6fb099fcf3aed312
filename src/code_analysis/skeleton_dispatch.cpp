// The entry point: rule set by file ending, minimum size, acceptance; and
// the public per-language functions over a content.
#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// One row of the extension table: a lower-case file ending and the rule set it selects.
struct Ending {
    std::string_view suffix;
    RuleSet rules;
};

// Rows are tested in table order against the lower-cased path, and the first match wins. No ending
// here is the tail of another ending in a real path (".ts" is not the tail of "x.mts", nor ".h" of
// "x.hpp"), so at most one row fits. Kotlin and C# share the Java rules, and Svelte the Vue rules.
constexpr Ending kEndings[] = {
    {".py", RuleSet::Python},      {".pyw", RuleSet::Python},    {".rs", RuleSet::Rust},
    {".js", RuleSet::JavaScript},  {".jsx", RuleSet::JavaScript}, {".mjs", RuleSet::JavaScript},
    {".cjs", RuleSet::JavaScript}, {".ts", RuleSet::JavaScript},  {".tsx", RuleSet::JavaScript},
    {".mts", RuleSet::JavaScript}, {".cts", RuleSet::JavaScript}, {".go", RuleSet::Go},
    {".java", RuleSet::Java},      {".kt", RuleSet::Java},        {".cs", RuleSet::Java},
    {".csx", RuleSet::Java},       {".swift", RuleSet::Swift},    {".c", RuleSet::Cpp},
    {".cc", RuleSet::Cpp},         {".cpp", RuleSet::Cpp},        {".h", RuleSet::Cpp},
    {".hpp", RuleSet::Cpp},        {".hxx", RuleSet::Cpp},        {".sh", RuleSet::Shell},
    {".bash", RuleSet::Shell},     {".zsh", RuleSet::Shell},      {".rb", RuleSet::Ruby},
    {".php", RuleSet::Php},        {".vue", RuleSet::Vue},        {".svelte", RuleSet::Vue},
    {".html", RuleSet::Html},      {".htm", RuleSet::Html},       {".css", RuleSet::Css},
    {".scss", RuleSet::Css},       {".less", RuleSet::Css},
};

// Acceptance limits of extract_skeleton: kMinLines counts split lines of the content, kMinBytes
// counts bytes of the result, and kMaxShare bounds the result's bytes as a share of the content's
// bytes.
constexpr size_t kMinLines = 5;
constexpr size_t kMinBytes = 10;
constexpr double kMaxShare = 0.7;

}  // namespace

// Maps the chosen rule set to its function over the split lines; RuleSet::None falls out of the
// switch and yields an empty string.
std::string run_rules(RuleSet rules, const Lines& lines) {
    switch (rules) {
        case RuleSet::Python: return python_rules(lines);
        case RuleSet::Rust: return rust_rules(lines);
        case RuleSet::JavaScript: return js_rules(lines);
        case RuleSet::Go: return go_rules(lines);
        case RuleSet::Java: return java_rules(lines);
        case RuleSet::Swift: return swift_rules(lines);
        case RuleSet::Cpp: return cpp_rules(lines);
        case RuleSet::Shell: return shell_rules(lines);
        case RuleSet::Ruby: return ruby_rules(lines);
        case RuleSet::Php: return php_rules(lines);
        case RuleSet::Vue: return vue_rules(lines);
        case RuleSet::Html: return html_rules(lines);
        case RuleSet::Css: return css_rules(lines);
        case RuleSet::None: break;
    }
    return {};
}

// The whole path is lower-cased first, so "Main.JAVA" picks the Java rules; a path with none of
// the endings, such as "Makefile", gives RuleSet::None.
RuleSet rule_set_for(std::string_view source) {
    std::string path = text::to_lower(source);
    std::string_view p = path;
    for (const Ending& e : kEndings)
        if (p.ends_with(e.suffix)) return e.rules;
    return RuleSet::None;
}

// The ending is tested before any splitting, so a file with an unknown ending is never split.
// Example: 1000 bytes of content give a limit of 700, so a 701-byte result is refused, while a
// 700-byte one passes if it has at least 10 bytes and is not all white space.
std::optional<std::string> extract_skeleton(std::string_view content, std::string_view source) {
    RuleSet rules = rule_set_for(source);
    if (rules == RuleSet::None) return std::nullopt;
    Lines lines = split_lines(content);
    if (lines.size() < kMinLines) return std::nullopt;
    std::string result = run_rules(rules, lines);
    if (static_cast<double>(result.size()) > kMaxShare * static_cast<double>(content.size())) return std::nullopt;
    if (result.size() < kMinBytes || text::trim(result).empty()) return std::nullopt;
    return result;
}

// These wrappers split the content and run one rule set with none of the acceptance tests, so they
// may return an empty or full-size result.
std::string extract_python_skeleton(std::string_view content) { return python_rules(split_lines(content)); }
std::string extract_rust_skeleton(std::string_view content) { return rust_rules(split_lines(content)); }
std::string extract_go_skeleton(std::string_view content) { return go_rules(split_lines(content)); }
std::string extract_js_skeleton(std::string_view content) { return js_rules(split_lines(content)); }
std::string extract_swift_skeleton(std::string_view content) { return swift_rules(split_lines(content)); }
std::string extract_cpp_skeleton(std::string_view content) { return cpp_rules(split_lines(content)); }
std::string extract_shell_skeleton(std::string_view content) { return shell_rules(split_lines(content)); }
std::string extract_ruby_skeleton(std::string_view content) { return ruby_rules(split_lines(content)); }
std::string extract_php_skeleton(std::string_view content) { return php_rules(split_lines(content)); }
std::string extract_html_skeleton(std::string_view content) { return html_rules(split_lines(content)); }
std::string extract_css_skeleton(std::string_view content) { return css_rules(split_lines(content)); }

}  // namespace corvane::skeleton
