/*
 * Classifies texts by keyword tables: a query into a TaskType, a path into a Criticality, and a
 * content into whether it carries a secret. Each test lowercases its input and matches plain
 * substrings, prefixes, suffixes or whole file names. The first rule that hits is taken, so the
 * order of the tables and of the checks settles ties. The multiplier and name tables are indexed
 * by enum value and must follow the enums' declaration order.
 */
#include "signals/guardrails.h"

#include <algorithm>
#include <string>

#include "base/no_destroy.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/word_set.h"

namespace corvane {

namespace {

struct KeywordGroup {
    TaskType::Kind kind;
    std::string_view keywords[8];  // unused places left empty
};

// In the order they are tested, which differs from the declaration order.
constexpr KeywordGroup kTaskGroups[] = {
    {TaskType::BugTracing, {"bug", "error", "fail", "crash", "fix", "debug", "trace", "broken"}},
    {TaskType::Refactoring, {"refactor", "rename", "move", "extract", "restructure"}},
    {TaskType::Testing, {"test", "spec", "assert"}},
    {TaskType::CodeReview, {"review", "audit", "check"}},
    {TaskType::CodeGeneration, {"create", "implement", "build", "add", "write", "generate"}},
    {TaskType::Documentation, {"doc", "readme", "comment"}},
    {TaskType::Exploration, {"explore", "understand", "what", "how", "why"}},
};

// Indexed by Kind, so the eight entries follow the enum's declaration order, not kTaskGroups'
// order; for example CodeGeneration is 0.7 and Exploration 1.3.
constexpr double kBudgetMultipliers[] = {1.5, 1.0, 0.7, 1.0, 1.3, 0.8, 0.6, 1.0};
constexpr std::string_view kTaskNames[] = {"BugTracing", "Refactoring", "CodeGeneration", "CodeReview",
                                           "Exploration", "Testing", "Documentation", "Unknown"};

// Whole lowercased file names that rank Safety at any depth.
constexpr std::string_view kSafetyNames[] = {
    "license", "license.md", "license.txt", "codeowners", "security.md", "security.txt", "terraform.tfstate",
    "terraform.tfstate.backup",
};

constexpr std::string_view kConfigNames[] = {
    ".env",
    "go.mod", "go.sum",
    "main.tf", "podfile", "app.vue",
    "setup.py", "makefile", "cartfile", ".babelrc",
    "setup.cfg",
    "cargo.toml", "cargo.lock", ".gitignore", ".env.local", "outputs.tf", "backend.tf", "chart.yaml", "values.yml",
    "program.cs", "startup.cs", "dockerfile",
    "values.yaml", ".prettierrc",
    "package.json", ".env.example", "variables.tf", "providers.tf", "angular.json", ".eslintrc.js",
    "tsconfig.json", ".dockerignore", "package.swift", ".eslintrc.cjs",
    "pyproject.toml", "cmakelists.txt", "vite.config.ts", "vite.config.js", "next.config.js", "next.config.ts",
    "nuxt.config.ts", "nuxt.config.js", "jest.config.js", "jest.config.ts", ".eslintrc.json",
    "vite.config.mts", "next.config.mjs", "next.config.mts", "nuxt.config.mjs", "remix.config.js",
    "remix.config.ts", "babel.config.js",
    "requirements.txt", "terraform.tfvars", "appsettings.json", "svelte.config.js", "svelte.config.ts",
    "astro.config.mjs", "gatsby-config.js", "gatsby-config.ts", "vitest.config.ts", "vitest.config.js",
    "eslint.config.js", ".prettierrc.json",
    "package-lock.json", "kustomization.yml", "webpack.config.js", "webpack.config.ts", "postcss.config.js",
    "babel.config.json", "eslint.config.mjs",
    "docker-compose.yml", "kustomization.yaml", "tailwind.config.js", "tailwind.config.ts", "postcss.config.mjs",
    "prettier.config.js",
    "docker-compose.yaml", "tailwind.config.mjs",
};
// Breaks the build if an entry is added or removed without updating the count.
static_assert(std::size(kConfigNames) == 79);

constexpr std::string_view kSchemaSuffixes[] = {".proto", ".graphql", ".schema.json", ".schema.ts", ".d.ts"};
// Matched as whole names only, so my_types.py does not count here.
constexpr std::string_view kModelNames[] = {"types.rs", "types.py", "types.ts", "models.py", "schema.py",
                                            "schema.rs"};
constexpr std::string_view kTestSuffixes[] = {"_test.rs",  "_test.go",  ".test.ts",  ".test.tsx",
                                              ".test.js",  ".test.jsx", ".spec.ts",  ".spec.tsx",
                                              ".spec.js",  ".spec.jsx", "_spec.rb"};

}  // namespace

// Groups are tested in table order and keywords in place order, as substrings of the lowercased
// query, so the earliest group wins. "fix the failing test" is BugTracing even though "test" is
// present. "show the address" is CodeGeneration through "add" inside "address", before
// Exploration's "how" inside "show" is tried.
TaskType TaskType::classify(std::string_view query) {
    std::string lower = text::to_lower(query);
    for (const KeywordGroup& group : kTaskGroups)
        for (std::string_view keyword : group.keywords)
            if (!keyword.empty() && lower.find(keyword) != std::string::npos) return group.kind;
    return Unknown;
}

double TaskType::budget_multiplier() const { return kBudgetMultipliers[kind_]; }

std::string_view TaskType::name() const { return kTaskNames[kind_]; }

namespace guardrails {

std::string_view criticality_name(Criticality c) {
    static constexpr std::string_view kNames[] = {"Normal", "Important", "Critical", "Safety"};
    return kNames[static_cast<size_t>(c)];
}

// Checks run in a fixed order and the first hit returns: safety names, configuration names ranked
// by depth, schema suffixes, model names, Terraform files by depth, test names, then interface
// words.
Criticality file_criticality(std::string_view path) {
    // Each set is built on the first call and never destroyed.
    static const NoDestroy<WordSet> safety_names(kSafetyNames);
    static const NoDestroy<WordSet> config_names(kConfigNames);
    std::string lower = text::to_lower(path);
    std::string_view name = lower;
    // The name is what follows the last '/' and then the last '\\', so Unix and Windows paths both
    // reduce to the bare file name.
    name = name.substr(name.rfind('/') + 1);  // npos + 1 == 0: the whole path
    name = name.substr(name.rfind('\\') + 1);
    // Depth counts every separator in the whole path. "Cargo.toml" and "app/.env" have depth 0 and
    // 1 and are Critical; "crates/x/Cargo.toml" has depth 2 and is Important.
    size_t depth = 0;
    for (char c : lower) depth += c == '/' || c == '\\';
    Criticality by_depth = depth <= 1 ? Criticality::Critical : Criticality::Important;

    // Safety is tested first, so it outranks every other rule.
    if (safety_names->contains(name)) return Criticality::Safety;
    if (config_names->contains(name)) return by_depth;
    // Tested before the "api" substring rule, so api.schema.json returns here.
    if (ends_with_any(name, kSchemaSuffixes)) return Criticality::Important;
    if (std::ranges::find(kModelNames, name) != std::end(kModelNames)) return Criticality::Important;
    // Terraform files outside the configuration list, such as network.tf, rank by depth like
    // configuration.
    if (name.ends_with(".tf") || name.ends_with(".hcl")) return by_depth;
    if (name.starts_with("test_") || ends_with_any(name, kTestSuffixes)) return Criticality::Important;
    // Plain substrings of the name: rapid.py contains "api" and is Important.
    if (contains_any(name, {"interface", "contract", "api"})) return Criticality::Important;
    return Criticality::Normal;
}

// The text is lowercased first, so the markers match in any case. The key header and the AWS
// setting count anywhere, even inside comments; the key names count only on a non-comment line
// that also has an '='.
bool has_safety_signal(std::string_view content) {
    std::string lower = text::to_lower(content);
    if (contains_any(lower, {"-----begin private key-----", "-----begin rsa private key-----", "aws_secret_access_key"}))
        return true;

    std::string_view rest = lower;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without '\n' takes the rest and ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A '\r' is stripped only before a '\n'; a final line keeps it, which does not change the
        // substring tests.
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        line = text::trim_start(line);
        // Leading spaces are removed first, so indented comment lines are skipped too. Lines
        // starting with '-' or '*' are skipped along with the comment markers.
        if (line.empty() || starts_with_any(line, {"#", "//", "/*", "*", "-", "\"\"\"", "'''"})) continue;
        // Any '=' and any of the names anywhere on the line suffice: "api_key = x" and "x =
        // cfg.private_key" both count, "api_key: x" does not.
        if (contains(line, '=') && contains_any(line, {"secret_key", "api_key", "private_key"})) return true;
    }
    return false;
}

}  // namespace guardrails
}  // namespace corvane
