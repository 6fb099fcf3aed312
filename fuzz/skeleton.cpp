// Skeleton extraction on any content, for each language family: the first
// input byte picks the file ending, the rest is the content. A skeleton is
// returned exactly when the rule set's result passes the acceptance rules (a
// known ending, at least 5 lines, a result that is not blank, of at least 10
// bytes and at most 70% of the content); it is valid UTF-8 when the content
// is.
#include "code_analysis/skeleton_lines.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::skeleton;

// Every ending of the table, some in other cases, and a few it lacks.
constexpr std::string_view kSources[] = {
    "a.py",   "a.pyw",    "a.rs",   "a.js",  "a.jsx",  "a.mjs",   "a.cjs",  "a.ts",    "a.tsx",  "a.mts",
    "a.cts",  "a.go",     "a.java", "a.kt",  "a.cs",   "a.csx",   "a.swift", "a.c",    "a.cc",   "a.cpp",
    "a.h",    "a.hpp",    "a.hxx",  "a.sh",  "a.bash", "a.zsh",   "a.rb",   "a.php",   "a.vue",  "a.svelte",
    "a.html", "a.htm",    "a.css",  "a.scss", "a.less", "src/A.PY", "B.Rs",  "c.TSX",   "d.Java", "e.HTML",
    "f.txt",  "Makefile", "",       "g.py.bak",
};

// The public per-language function, where there is one.
std::optional<std::string> public_function(RuleSet rules, std::string_view content) {
    switch (rules) {
        case RuleSet::Python: return extract_python_skeleton(content);
        case RuleSet::Rust: return extract_rust_skeleton(content);
        case RuleSet::JavaScript: return extract_js_skeleton(content);
        case RuleSet::Go: return extract_go_skeleton(content);
        case RuleSet::Swift: return extract_swift_skeleton(content);
        case RuleSet::Cpp: return extract_cpp_skeleton(content);
        case RuleSet::Shell: return extract_shell_skeleton(content);
        case RuleSet::Ruby: return extract_ruby_skeleton(content);
        case RuleSet::Php: return extract_php_skeleton(content);
        case RuleSet::Html: return extract_html_skeleton(content);
        case RuleSet::Css: return extract_css_skeleton(content);
        default: return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view source = kSources[data[0] % std::size(kSources)];
    std::string_view content = fuzz::as_text(data + 1, size - 1);
    std::string detail = std::string(source) + "\n" + std::string(content);

    std::optional<std::string> skeleton = extract_skeleton(content, source);
    RuleSet rules = rule_set_for(source);
    Lines lines = split_lines(content);
    std::string result = run_rules(rules, lines);
    if (std::optional<std::string> own = public_function(rules, content)) FUZZ_CHECK(*own == result, detail);
    if (text::is_valid_utf8(content)) FUZZ_CHECK(text::is_valid_utf8(result), detail);

    bool accepted = rules != RuleSet::None && lines.size() >= 5 && !text::trim(result).empty() &&
                    result.size() >= 10 &&
                    static_cast<double>(result.size()) <= 0.7 * static_cast<double>(content.size());
    FUZZ_CHECK(skeleton.has_value() == accepted, detail);
    if (skeleton) FUZZ_CHECK(*skeleton == result, detail);
    return 0;
}
