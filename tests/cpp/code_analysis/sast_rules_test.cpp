#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "code_analysis/sast.h"
#include "code_analysis/sast_match.h"

namespace corvane::sast {
namespace {

std::string family(std::string_view id) { return std::string(id.substr(0, id.find('-'))); }

TEST(SastRules, CountsBySeverityTaintAndLanguage) {
    ASSERT_EQ(SAST_RULES.size(), 151u);
    std::map<Severity, int> by_severity;
    int taint = 0;
    std::vector<std::string> language_free;
    for (const SastRule& r : SAST_RULES) {
        ++by_severity[r.severity];
        taint += r.taint;
        if (r.languages.empty()) language_free.emplace_back(r.id);
    }
    EXPECT_EQ(by_severity[Severity::Critical], 58);
    EXPECT_EQ(by_severity[Severity::High], 69);
    EXPECT_EQ(by_severity[Severity::Medium], 24);
    EXPECT_EQ(by_severity[Severity::Low], 0);
    EXPECT_EQ(by_severity[Severity::Info], 0);
    EXPECT_EQ(taint, 44);
    EXPECT_EQ(language_free, (std::vector<std::string>{"SEC-001", "SEC-002", "SEC-003", "SEC-004", "SEC-005",
                                                       "SEC-006", "SEC-007", "SEC-008", "SQL-005", "PATH-002",
                                                       "PATH-004", "CRYPTO-001", "CRYPTO-002", "CRYPTO-003",
                                                       "CRYPTO-006", "CRYPTO-007", "AUTH-001", "AUTH-002",
                                                       "AUTH-004", "AUTH-005"}));
}

TEST(SastRules, FamiliesInOrderNumberedFromOne) {
    const std::vector<std::pair<std::string, int>> expected = {
        {"SEC", 8},   {"SQL", 6},   {"PATH", 4},  {"CMD", 5},   {"CRYPTO", 7}, {"DESER", 5}, {"XSS", 5},
        {"AUTH", 7},  {"MEM", 3},   {"LOG", 3},   {"NODE", 10}, {"GO", 5},     {"JAVA", 6},  {"DOCKER", 5},
        {"TF", 4},    {"K8S", 4},   {"SHELL", 4}, {"CPP", 11},  {"SWIFT", 7},  {"CS", 6},    {"PHP", 9},
        {"VUE", 4},   {"NG", 5},    {"SVELTE", 2}, {"HTML", 6}, {"CSS", 5},    {"FE", 5},
    };
    std::vector<std::pair<std::string, int>> seen;
    for (const SastRule& r : SAST_RULES) {
        std::string f = family(r.id);
        if (seen.empty() || seen.back().first != f) seen.emplace_back(f, 0);
        char number[4];
        std::snprintf(number, sizeof number, "%03d", ++seen.back().second);
        EXPECT_EQ(r.id, f + "-" + number);
    }
    EXPECT_EQ(seen, expected);
}

TEST(SastRules, CategoriesInOrderOfFirstUse) {
    std::vector<std::string_view> categories;
    for (const SastRule& r : SAST_RULES)
        if (std::find(categories.begin(), categories.end(), r.category) == categories.end())
            categories.push_back(r.category);
    EXPECT_EQ(categories, (std::vector<std::string_view>{
                              "Hardcoded Secrets", "SQL Injection", "Path Traversal", "Command Injection",
                              "Insecure Cryptography", "Unsafe Deserialization", "XSS", "Insecure Auth",
                              "Memory Safety", "Information Disclosure", "Prototype Pollution", "SSRF", "ReDoS",
                              "Open Redirect", "Insecure Config", "XXE", "Container Security",
                              "Infrastructure Security", "Supply Chain", "Insecure Permissions", "Buffer Overflow",
                              "Format String", "Integer Overflow", "Insecure Storage", "Insecure Deserialization",
                              "TLS/SSL", "Code Injection", "File Inclusion", "Template Injection",
                              "Security Misconfiguration", "CSS Injection", "CSRF", "Insecure Transport",
                              "Origin Validation"}));
    std::vector<std::string_view> secret_rules;
    for (const SastRule& r : SAST_RULES)
        if (r.category == kSecretCategory) secret_rules.push_back(r.id);
    EXPECT_EQ(secret_rules, (std::vector<std::string_view>{"SEC-001", "SEC-002", "SEC-003", "SEC-004", "SEC-005",
                                                           "SEC-006", "SEC-007", "SEC-008", "DOCKER-003"}));
}

// The scan compares patterns, requires and excludes as stored, so they must
// already be lowercase.
TEST(SastRules, TextsAreStoredLowercaseAndComplete) {
    for (const SastRule& r : SAST_RULES) {
        EXPECT_FALSE(r.pattern.empty()) << r.id;
        for (std::string_view t : {r.pattern, r.requires_, r.excludes}) EXPECT_EQ(text::to_lower(t), t) << r.id;
        EXPECT_FALSE(r.description.empty()) << r.id;
        EXPECT_FALSE(r.fix.empty()) << r.id;
        for (size_t i = 0; i < r.languages.size(); ++i) {
            Language l = r.languages[i];
            if (l == Language::Hcl) EXPECT_TRUE(r.languages.contains(Language::Tf)) << r.id;
            if (l == Language::Bash) EXPECT_TRUE(r.languages.contains(Language::Sh)) << r.id;
        }
    }
    const SastRule& html006 = *std::find_if(SAST_RULES.begin(), SAST_RULES.end(),
                                            [](const SastRule& r) { return r.id == "HTML-006"; });
    std::vector<std::string_view> names;
    for (size_t i = 0; i < html006.languages.size(); ++i) names.push_back(language_name(html006.languages[i]));
    EXPECT_EQ(names, (std::vector<std::string_view>{"html", "vue", "svelte", "js", "ts"}));
}

TEST(SastRules, TaintSources) {
    ASSERT_EQ(TAINT_SOURCES.size(), 67u);
    EXPECT_EQ(TAINT_SOURCES[0], "request.");
    EXPECT_EQ(TAINT_SOURCES[13], "getenv(");
    EXPECT_EQ(TAINT_SOURCES[30], "getenv(");
    EXPECT_EQ(TAINT_SOURCES[66], "r.postform");
    for (std::string_view t : TAINT_SOURCES) EXPECT_EQ(text::to_lower(t), t);
}

// The one-pass automaton and the pattern-by-pattern search agree on lines
// built from the texts themselves, their prefixes and assorted glue.
TEST(SastMatcher, AgreesWithReferenceSearch) {
    std::vector<std::string> pieces;
    for (const SastRule& r : SAST_RULES) pieces.emplace_back(r.pattern);
    for (std::string_view t : TAINT_SOURCES) pieces.emplace_back(t);
    for (std::string_view t : detail::kPropagationMarkers) pieces.emplace_back(t);
    const size_t whole = pieces.size();
    for (size_t i = 0; i < whole; ++i)
        if (pieces[i].size() > 2) pieces.push_back(pieces[i].substr(0, pieces[i].size() - 1));
    const std::vector<std::string> glue = {"", "", " ", "f", "_", "x", "(", "\"", "=", "\xC3\xA9", "\xE2\x80\x94",
                                           "\xFF", "9", "$", "."};

    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    size_t lines_with_rules = 0;
    for (int k = 0; k < 20000; ++k) {
        std::string line;
        for (size_t parts = 1 + pick(4); parts > 0; --parts) {
            line += glue[pick(glue.size())];
            line += pieces[pick(pieces.size())];
        }
        line += glue[pick(glue.size())];
        detail::LineMatch fast = detail::match_line(line);
        ASSERT_EQ(fast, detail::match_line_reference(line)) << line;
        lines_with_rules += fast.any_rule();
    }
    EXPECT_GT(lines_with_rules, 10000u);  // the corpus exercises matches, not only misses
    for (const char* line : {"", "gets(", "fgets(", "_gets(", "\xC3\xA9gets(", "\xE2\x80\x94gets(", "fgets(a); gets(b)",
                             "url(javascript:", "$_getx"})
        EXPECT_EQ(detail::match_line(line), detail::match_line_reference(line)) << line;
}

}  // namespace
}  // namespace corvane::sast
