// Boilerplate share, information score and source-type multiplier.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/no_destroy.h"
#include "base/strings.h"
#include "base/text.h"
#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

using namespace std::string_view_literals;

// Whole trimmed lines that are boilerplate (case matters).
constexpr std::string_view kBoilerplateLines[] = {
    "{"sv, "}"sv, "["sv, "]"sv, ")"sv,                                              //
    "};"sv, "},"sv, "})"sv, "];"sv, "],"sv, "({"sv,                                 //
    "});"sv, "..."sv, "\"\"\""sv, "'''"sv, "---"sv,                                 //
    "pass"sv, "null"sv, "null,"sv, "true,"sv,                                       //
    "Ok(())"sv, "Err(e)"sv, "false,"sv, "break;"sv,                                 //
    "Ok(());"sv, "todo!()"sv, "return;"sv, "super();"sv,                            //
    "@Override"sv, "return 0;"sv, "continue;"sv, "return nil"sv, "return err"sv,   //
    "return None"sv, "return self"sv, "return True"sv, "return False"sv,            //
    "'use strict';"sv, "\"use strict\";"sv,                                         //
    "unreachable!()"sv, "module.exports"sv, "export default"sv,                     //
    "if err != nil {"sv, "return nil, err"sv, "return nil, nil"sv,                  //
    "unimplemented!()"sv, "return fmt.Errorf("sv,
};

// Prefixes that make a trimmed line boilerplate on their own: imports and
// declarations, and manifest keys.
constexpr std::string_view kBoilerplatePrefixes[] = {
    "import "sv, "from "sv, "use "sv, "mod "sv, "require("sv, "#include "sv, "#pragma "sv,
    "apiVersion:"sv, "kind:"sv, "metadata:"sv, "spec:"sv, "namespace:"sv, "labels:"sv, "annotations:"sv,
    "name:"sv, "resources:"sv, "type: "sv, "selector:"sv, "template:"sv, "containers:"sv, "ports:"sv,
};

// The rules that are not a plain line or prefix, after those.
bool special_boilerplate(std::string_view line) {
    // "package main" is boilerplate; a package line that opens a block with '{' is not.
    if (line.starts_with("package ")) return line.find('{') == std::string_view::npos;
    // Dunder method headers such as "def __init__(self):" count; "def __x(self)" does not, since
    // it lacks "__(".
    if (line.starts_with("def __")) return line.find("__(") != std::string_view::npos;
    return false;
}

// Scans both tables linearly and then the special rules; BoilerplateIndex must give the same
// answers as this.
bool is_boilerplate(std::string_view line) {
    for (std::string_view exact : kBoilerplateLines)
        if (line == exact) return true;
    for (std::string_view prefix : kBoilerplatePrefixes)
        if (line.starts_with(prefix)) return true;
    return special_boilerplate(line);
}

// The exact lines and the prefixes grouped by their first byte: a line is
// compared only with those that begin as it does.
class BoilerplateIndex {
public:
    // Counting sort by first byte: counts land one place up, a prefix sum turns them into start
    // offsets, and a copy of the offsets serves as fill cursors. Every pattern in both tables is
    // non-empty, which text[0] needs.
    BoilerplateIndex() {
        std::vector<Pattern> all;
        for (std::string_view e : kBoilerplateLines) all.push_back({e, false});
        for (std::string_view p : kBoilerplatePrefixes) all.push_back({p, true});
        // The count for byte b goes to start_[b + 1], so after the sum start_[b] is where b's
        // patterns begin and start_[256] is the total.
        for (const Pattern& p : all) ++start_[static_cast<unsigned char>(p.text[0]) + 1];
        for (size_t b = 0; b < 256; ++b) start_[b + 1] += start_[b];
        patterns_.resize(all.size());
        std::array<uint16_t, 257> next = start_;
        // Within one byte, patterns keep table order, exact lines before prefixes; the order does
        // not change the yes-or-no result.
        for (const Pattern& p : all) patterns_[next[static_cast<unsigned char>(p.text[0])]++] = p;
    }

    // Whether a line that is not empty is boilerplate.
    bool matches(std::string_view line) const {
        // The line must be non-empty; boilerplate_share only passes trimmed non-empty lines.
        // "return nil" is compared only with the patterns that start with 'r'.
        const unsigned char b = static_cast<unsigned char>(line[0]);
        for (uint16_t k = start_[b]; k < start_[b + 1]; ++k) {
            const Pattern& p = patterns_[k];
            if (p.prefix ? line.starts_with(p.text) : line == p.text) return true;
        }
        // The special rules run last, as in is_boilerplate, so both functions agree.
        return special_boilerplate(line);
    }

private:
    struct Pattern {
        std::string_view text;
        bool prefix = false;
    };
    std::vector<Pattern> patterns_;
    std::array<uint16_t, 257> start_{};  // patterns_[start_[b], start_[b + 1]) begin with byte b
};

// Gives the boilerplate share of the non-empty trimmed lines, splitting on '\n'. "import os\n\nx =
// 1\n" keeps "import os" and "x = 1", one of them boilerplate, for 0.5.
template <class IsBoilerplate>
double boilerplate_share(std::string_view text, IsBoilerplate&& is) {
    size_t kept = 0, boilerplate = 0;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        // With no newline left, a length of npos takes the rest of the text.
        std::string_view line = text::trim(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (!line.empty()) {
            ++kept;
            if (is(line)) ++boilerplate;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    // Text with no non-empty line counts as all boilerplate.
    if (kept == 0) return 1.0;
    return static_cast<double>(boilerplate) / static_cast<double>(kept);
}

}  // namespace

double boilerplate_ratio(std::string_view text) {
    // The index is built on the first call and kept for the program's life.
    static const NoDestroy<BoilerplateIndex> index;
    return boilerplate_share(text, [](std::string_view line) { return index->matches(line); });
}

namespace reference {
double boilerplate_ratio(std::string_view text) { return boilerplate_share(text, is_boilerplate); }
}  // namespace reference

namespace {

// Sums 0.4 times the normalized Shannon entropy, 0.3 times the non-boilerplate share and the
// caller's novelty term, subtracts a divergence penalty, and clamps the result to [0, 1].
double combine_information(std::string_view text, double novelty) {
    double shannon, divergence;
    shannon_and_divergence(text, shannon, divergence);
    double density = 0.4 * normalized_shannon(shannon);
    double boilerplate = 0.3 * (1.0 - boilerplate_ratio(text));
    // The penalty starts above 1.5 and reaches its cap of 0.15 at 2.5; a divergence of 2.0 costs
    // 0.15 * 0.5 = 0.075.
    double penalty = divergence > 1.5 ? 0.15 * std::min(divergence - 1.5, 1.0) : 0.0;
    return std::clamp(density + boilerplate + novelty - penalty, 0.0, 1.0);
}

}  // namespace

double information_score(std::string_view text, std::span<const std::string_view> others) {
    // Whitespace-only text scores 0. With no others the novelty term is the full 0.3; otherwise it
    // is 0.3 times one minus the redundancy, so a redundancy of 0.5 gives 0.15.
    if (text::trim(text).empty()) return 0.0;
    return combine_information(text,
                               others.empty() ? 0.3 : 0.3 * (1.0 - cross_fragment_redundancy(text, others)));
}

double information_score_sampled(std::string_view text, const RedundancySample& others) {
    if (text::trim(text).empty()) return 0.0;
    return combine_information(text, others.size() == 0 ? 0.3 : 0.3 * (1.0 - others.cross_fragment_redundancy(text)));
}

// The sample is asked about the given pieces, while entropy and boilerplate still come from the
// whole text.
double information_score_sampled(std::string_view text, std::span<const std::string_view> pieces,
                                 const RedundancySample& others) {
    if (text::trim(text).empty()) return 0.0;
    return combine_information(
        text, others.size() == 0 ? 0.3 : 0.3 * (1.0 - others.cross_fragment_redundancy_of_pieces(pieces)));
}

// Suffix tests on the lowercased path run in order and the first hit wins; anything not listed
// gets 0.55.
double source_type_multiplier(std::string_view path) {
    std::string p = text::to_lower(path);
    if (ends_with_any(p, {".py", ".pyw", ".go", ".rs", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".java", ".kt",
                          ".scala", ".cs", ".fs", ".swift", ".cpp", ".cc", ".c", ".h", ".hpp", ".rb", ".php",
                          ".ex", ".exs", ".dart", ".lua", ".zig"}))
        return 1.0;
    if (ends_with_any(p, {".yaml", ".yml", ".json", ".toml"})) return 0.35;
    if (ends_with_any(p, {".md", ".rst", ".txt"})) return 0.45;
    // "dockerfile" may appear anywhere in the path, but only after the earlier suffix tests.
    // docker/Dockerfile.prod gives 0.4, while dockerfile.py has already returned 1.0.
    if (p.find("dockerfile") != std::string::npos || ends_with_any(p, {".sh", ".bash", ".zsh"})) return 0.4;
    if (p.ends_with(".sql")) return 0.75;
    if (ends_with_any(p, {".html", ".htm", ".css", ".scss", ".vue", ".svelte"})) return 0.6;
    return 0.55;
}

}  // namespace corvane::entropy
