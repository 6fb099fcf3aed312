// Structure findings of the health report: god files (reverse dependencies),
// layer violations (import lines), naming issues (file names).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "base/number_format.h"
#include "base/strings.h"
#include "base/text.h"
#include "code_analysis/health.h"
#include "code_analysis/line_rules.h"

namespace corvane::health {

namespace {

using Fragments = std::span<const ContextFragment* const>;
using depgraph::detail::last_part_after;

// Layer keywords, in test order.
constexpr std::string_view kDomain[] = {"model", "entity", "domain", "schema", "types"};
constexpr std::string_view kData[] = {"repository", "repo", "store", "dao", "db", "database", "migration"};
constexpr std::string_view kService[] = {"service", "manager", "engine", "provider", "processor", "worker"};
constexpr std::string_view kApi[] = {"controller", "handler", "route", "router", "endpoint", "api", "middleware"};
constexpr std::string_view kPresentation[] = {"view", "component", "page", "screen", "widget", "ui", "template"};
constexpr std::string_view kTest[] = {"test", "spec", "mock", "stub", "fixture"};

struct Layer {
    std::string_view name;
    std::span<const std::string_view> keywords;
};

// Lowest index first; a text belongs to the first layer with a keyword in it.
constexpr std::array<Layer, 6> kLayers = {{
    {"domain", kDomain},
    {"data", kData},
    {"service", kService},
    {"api", kApi},
    {"presentation", kPresentation},
    {"test", kTest},
}};
constexpr size_t kTestLayer = 5;

// ---- god files --------------------------------------------------------------

constexpr size_t kMinFragmentsForGodFiles = 3;
constexpr size_t kMinReverseDeps = 3;

std::string god_file_text(std::string_view source, size_t count, double z) {
    return fill("'{}' has {} reverse dependencies ({}\u03c3 above average). Consider splitting into: interface "
                "(stable) + implementation (volatile) to reduce coupling through established boundary.",
                {last_part_after(source, "/"), std::to_string(count), format_fixed(z, 1)});
}

// ---- layer violations -------------------------------------------------------

// Case-insensitive ASCII tests on the line as stored. Lowercasing maps ASCII
// to ASCII, and no other character lowercases to text that could complete
// one of the import patterns (the only ones that give ASCII at all are the
// Kelvin sign, to "k", and the dotted capital I, to "i" and a combining
// dot), so these tests find exactly the lines whose lowercase form is an
// import line.
bool ascii_starts_with_ci(std::string_view s, std::string_view lower_prefix) {
    if (s.size() < lower_prefix.size()) return false;
    for (size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// lower_part starts with a lowercase ASCII letter.
bool ascii_contains_ci(std::string_view s, std::string_view lower_part) {
    char first = lower_part[0], upper = static_cast<char>(first - 32);
    for (size_t at = 0; at + lower_part.size() <= s.size(); ++at) {
        if (s[at] != first && s[at] != upper) continue;
        if (ascii_starts_with_ci(s.substr(at), lower_part)) return true;
    }
    return false;
}

bool may_be_import_line(std::string_view line) {
    return ascii_starts_with_ci(line, "import ") || ascii_starts_with_ci(line, "from ") ||
           ascii_starts_with_ci(line, "use ") || ascii_starts_with_ci(line, "#include") ||
           ascii_contains_ci(line, "require(");
}

bool is_import_line(std::string_view lowered) {
    return starts_with_any(lowered, {"import ", "from ", "use ", "#include"}) || contains(lowered, "require(");
}

// Calls f(line) for each line of the content cut at "\n", a final "\r" removed.
template <class F>
void for_each_raw_line(std::string_view content, F&& f) {
    depgraph::detail::for_each_piece(content, '\n', [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
    });
}

// The importer's layer index, or none when the fragment is not checked.
std::optional<size_t> importer_layer(const ContextFragment& f) {
    std::optional<size_t> layer = layer_of(text::to_lower(f.source));
    if (!layer || *layer == kTestLayer) return std::nullopt;
    return layer;
}

// Appends the violation of one line when it is one; `lowered` is the
// lowercased line.
void check_line(const ContextFragment& f, size_t importer, std::string_view line, std::string_view lowered,
                std::vector<ArchViolation>& out) {
    if (!is_import_line(lowered)) return;
    std::optional<size_t> imported = layer_of(lowered);
    if (!imported || *imported < importer + 2) return;
    std::string_view from = kLayers[importer].name, to = kLayers[*imported].name;
    std::string text = fill("'{}' (layer: {}) imports from '{}' layer \u2014 this violates dependency direction. "
                            "Introduce an interface/port in the {} layer that {} implements.",
                            {last_part_after(f.source, "/"), from, to, from, to});
    out.push_back(ArchViolation{f.fragment_id, f.source, std::string(from), std::string(to),
                                std::string(text::trim(line)), std::move(text)});
}

// ---- naming -----------------------------------------------------------------

constexpr size_t kMinStem = 3;

// The second-to-last piece of the file name split at "."; the whole name
// when it has no ".".
std::string_view stem_of(std::string_view file_name) {
    size_t last = file_name.rfind('.');
    if (last == std::string_view::npos) return file_name;
    return last_part_after(file_name.substr(0, last), ".");
}

char32_t first_char(std::string_view s) {
    size_t i = 0;
    return text::decode_utf8(s, i);
}

bool has_uppercase(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (text::is_uppercase(text::decode_utf8(s, i))) return true;
    return false;
}

// Pieces between "_" and "-", empty ones dropped, each with its first
// character uppercased, joined.
std::string pascal_case(std::string_view stem) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= stem.size(); ++i) {
        if (i < stem.size() && stem[i] != '_' && stem[i] != '-') continue;
        std::string_view piece = stem.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        size_t rest = 0;
        out += text::to_upper_char(text::decode_utf8(piece, rest));
        out += piece.substr(rest);
    }
    return out;
}

// "_" before every uppercase character but the first, each character
// replaced by the first character of its lowercase mapping, "-" by "_".
std::string snake_case(std::string_view stem) {
    std::string out, one;
    for (size_t i = 0; i < stem.size();) {
        size_t start = i;
        char32_t c = text::decode_utf8(stem, i);
        if (start > 0 && text::is_uppercase(c)) out += '_';
        text::to_lower_into(stem.substr(start, i - start), one);
        size_t end = 0;
        text::decode_utf8(one, end);
        out += std::string_view(one).substr(0, end);
    }
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

std::optional<NamingIssue> naming_issue(std::string_view source) {
    std::string_view file_name = last_part_after(source, "/");
    std::string_view stem = stem_of(file_name);
    if (stem.size() < kMinStem) return std::nullopt;
    const bool py = source.ends_with(".py");
    if (py || source.ends_with(".rs")) {
        if (!has_uppercase(stem)) return std::nullopt;
        std::string text = fill("Rename '{}' to '{}' (snake_case) for {} convention compliance.",
                                {file_name, snake_case(stem), py ? "Python PEP-8" : "Rust module"});
        return NamingIssue{std::string(source), "snake_case",
                           text::is_uppercase(first_char(stem)) ? "PascalCase" : "camelCase", std::move(text)};
    }
    if (ends_with_any(source, {".js", ".ts", ".jsx", ".tsx"})) {
        if (!contains(source, "/components/") || text::is_uppercase(first_char(stem))) return std::nullopt;
        std::string text =
            fill("React component '{}' should be PascalCase. Rename to '{}'.", {file_name, pascal_case(stem)});
        return NamingIssue{std::string(source), "PascalCase (React component)", "non-PascalCase", std::move(text)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<size_t> layer_of(std::string_view lowered) {
    for (size_t i = 0; i < kLayers.size(); ++i)
        if (contains_any(lowered, kLayers[i].keywords)) return i;
    return std::nullopt;
}

std::string_view layer_name(size_t index) { return kLayers[index].name; }

std::vector<GodFile> detail::god_files(Fragments fragments, const DepGraph& dep_graph) {
    const size_t n = fragments.size();
    if (n < kMinFragmentsForGodFiles) return {};
    std::vector<size_t> counts(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        counts[i] = dep_graph.reverse_dep_count(fragments[i]->fragment_id);
        sum += static_cast<double>(counts[i]);
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (size_t c : counts) squares += (static_cast<double>(c) - mean) * (static_cast<double>(c) - mean);
    const double std_dev = std::sqrt(squares / static_cast<double>(n));
    const double threshold = mean + 2.0 * std_dev;

    std::vector<GodFile> out;
    for (size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(counts[i]);
        if (!(c > threshold) || counts[i] < kMinReverseDeps) continue;
        const double z = std_dev > 0.0 ? (c - mean) / std_dev : 0.0;
        const ContextFragment& f = *fragments[i];
        out.push_back(
            GodFile{f.fragment_id, f.source, counts[i], round_to(z, 2), god_file_text(f.source, counts[i], z)});
    }
    std::stable_sort(out.begin(), out.end(), [](const GodFile& a, const GodFile& b) { return a.z_score > b.z_score; });
    return out;
}

std::vector<ArchViolation> detail::arch_violations(Fragments fragments) {
    std::vector<ArchViolation> out;
    std::string lowered;
    for (const ContextFragment* f : fragments) {
        std::optional<size_t> importer = importer_layer(*f);
        if (!importer) continue;
        for_each_raw_line(f->content, [&](std::string_view line) {
            if (!may_be_import_line(line)) return;
            text::to_lower_into(line, lowered);
            check_line(*f, *importer, line, lowered, out);
        });
    }
    return out;
}

std::vector<ArchViolation> reference::arch_violations(Fragments fragments) {
    std::vector<ArchViolation> out;
    for (const ContextFragment* f : fragments) {
        std::optional<size_t> importer = importer_layer(*f);
        if (!importer) continue;
        for_each_raw_line(f->content, [&](std::string_view line) {
            check_line(*f, *importer, line, text::to_lower(line), out);
        });
    }
    return out;
}

std::vector<NamingIssue> detail::naming_issues(Fragments fragments) {
    std::vector<NamingIssue> out;
    for (const ContextFragment* f : fragments)
        if (std::optional<NamingIssue> issue = naming_issue(f->source)) out.push_back(std::move(*issue));
    return out;
}

}  // namespace corvane::health
