// Security scan of one text: line rules matched by substring on the
// lowercased text, a light taint analysis through assignments, a confidence
// per finding and a risk score for the whole text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sast {

// Ranked 0 to 4 in declaration order.
enum class Severity : uint8_t { Info, Low, Medium, High, Critical };

std::string_view severity_name(Severity s);  // "Info" ... "Critical"
double severity_weight(Severity s);          // 0.5, 1.5, 3.0, 6.5, 9.5

// The languages a rule can name: the languages of sources, plus "hcl",
// "bash" and "k8s", which no source maps to.
enum class Language : uint8_t {
    Py, Rs, Js, Ts, Go, Java, Cs, Swift, C, Cpp, Php, Rb, Sh, Dockerfile, Tf, Vue, Svelte, Html, Css,
    Hcl, Bash, K8s,
};
inline constexpr size_t kLanguageCount = 22;
inline constexpr std::array<std::string_view, kLanguageCount> kLanguageNames = {
    "py", "rs", "js", "ts", "go", "java", "cs", "swift", "c", "cpp", "php", "rb", "sh", "dockerfile", "tf",
    "vue", "svelte", "html", "css", "hcl", "bash", "k8s",
};
inline std::string_view language_name(Language l) { return kLanguageNames[static_cast<size_t>(l)]; }

// A rule's languages in their stored order, with a bit set for lookups.
// Empty means every language.
struct LanguageList {
    std::array<Language, 5> items{};
    uint8_t count = 0;
    uint32_t mask = 0;

    constexpr bool empty() const { return count == 0; }
    constexpr size_t size() const { return count; }
    constexpr Language operator[](size_t i) const { return items[i]; }
    constexpr bool contains(Language l) const { return (mask >> static_cast<unsigned>(l)) & 1u; }
};

// Parses "vue, js, ts" at compile time; an unknown name does not compile.
consteval LanguageList langs(std::string_view text) {
    LanguageList out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ',' && text[j] != ' ') ++j;
        if (j == i) break;
        std::string_view name = text.substr(i, j - i);
        size_t k = 0;
        while (k < kLanguageCount && kLanguageNames[k] != name) ++k;
        if (k == kLanguageCount || out.count == out.items.size()) throw "bad language list";
        out.items[out.count++] = static_cast<Language>(k);
        out.mask |= 1u << k;
        i = j;
    }
    return out;
}

struct SastRule {
    std::string_view id;        // "SEC-001"
    std::string_view category;  // "Hardcoded Secrets"
    Severity severity;
    uint32_t cwe;
    LanguageList languages;
    bool taint;                 // fires only on taint-source lines or lines naming a tainted variable
    std::string_view pattern;   // lowercase; the lowercased line must contain it
    std::string_view requires_; // lowercase; empty when the rule has none ("requires" is a keyword)
    std::string_view excludes;  // lowercase; empty when the rule has none
    std::string_view description;
    std::string_view fix;
    // Lines of this rule carry a credential by construction: its findings are
    // redacted like those of secret rules.
    bool redact = false;
    // The pattern counts only where it is not preceded by an identifier
    // character (so "gets(" is not found in "fgets(").
    bool word_start = false;
};

inline constexpr size_t kRuleCount = 151;
inline constexpr size_t kTaintSourceCount = 67;
inline constexpr std::string_view kSecretCategory = "Hardcoded Secrets";

extern const std::array<SastRule, kRuleCount> SAST_RULES;
extern const std::array<std::string_view, kTaintSourceCount> TAINT_SOURCES;

struct SastFinding {
    std::string rule_id;
    uint32_t cwe = 0;
    Severity severity = Severity::Info;
    std::string category;
    uint64_t line_number = 0;
    std::string line_content;
    double confidence = 0.0;
    std::string description;
    std::string fix;
    bool taint_flow = false;
};

struct SastReport {
    std::string source;
    std::vector<SastFinding> findings;
    double risk_score = 0.0;
    uint64_t critical_count = 0;
    uint64_t high_count = 0;
    uint64_t medium_count = 0;
    uint64_t low_count = 0;
    uint64_t info_count = 0;
    std::optional<std::string> top_fix;

    // One compact JSON object, keys in declaration order.
    std::string serialize() const;
};

// Scans `content` line by line; `source` is its path. Never fails.
SastReport scan_content(std::string_view content, std::string_view source);

namespace reference {
// The same scan over the whole content at once (every line split, lowered
// and matched up front): the test oracle of the streaming scan.
SastReport scan_content(std::string_view content, std::string_view source);
}  // namespace reference

// The variable a line assigns to, ASCII letters lowercased; none when the
// line assigns to no plain name.
std::optional<std::string> extract_assignment_lhs(std::string_view line);

namespace detail {

// What the scan reads from the source path.
struct SourceKind {
    std::optional<Language> language;  // none for data files and unknown endings
    bool data_file = false;            // documentation and data formats
    bool test_path = false;            // test or mock code: findings start at a lower confidence
};
SourceKind classify_source(std::string_view source);

// Whether `rule` applies to a source of this kind (language test only).
bool rule_applies(const SastRule& rule, const SourceKind& kind);

// The text shown for a line that carries a secret: "name = [REDACTED]" when
// the text before the first "=" has the shape of an assignment target
// (declaration words, then one name or dotted name, holding no token), else
// a fixed text. `key_material` (a line of a private key) always gives the
// fixed text.
std::string redact_line(std::string_view trimmed_line, bool key_material = false);

// Credential material in a line, whatever rule fires on it: a private key
// (see PrivateKeyLines), a URL with "user:password@", a "-p"/"--password"/
// "-u user:pass" argument, a Bearer or Basic token, or a run of 32 or more
// base64 or hex characters. `line` is the line in its own case.
bool carries_credential(std::string_view line);

// Lines of a private key: its BEGIN and END markers and every line between
// them. Lines are given in order, each lowercased.
struct PrivateKeyLines {
    bool in_block = false;
    bool next(std::string_view lower);
};
bool has_long_base64_run(std::string_view s);

// The lines the scan reads: they end at "\n" or "\r\n", and a final line
// feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view content);

}  // namespace detail

}  // namespace corvane::sast
