// The security scan on any content and path. The one-pass matcher agrees
// with the pattern-by-pattern one on every line; the report's JSON is one
// well-formed value (valid UTF-8 for valid input); findings carry their
// rule's fields, lie on lines of the content, come by severity then line,
// and add up to the totals; the risk score lies in [0, 10]. A line that a
// secret rule (or a rule whose lines carry a credential) matched shows
// nothing after its first "=": all its findings show the text before the
// "=" followed by "= [REDACTED]", or a fixed text. An ASCII content scans the
// same when a line outside ASCII is added after it (the two ways of
// lowercasing).
//
// Input: the path, a NUL byte and the content; without a NUL byte, the first
// byte picks the path and the rest is the content.
#include <algorithm>

#include "code_analysis/sast.h"
#include "code_analysis/sast_match.h"
#include "code_analysis/sast_taint.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::sast;

constexpr std::string_view kSources[] = {
    "app.py",    "lib.rs",     "app.js",       "app.ts",   "main.go",  "A.java", "A.kt",     "P.cs",
    "V.swift",   "x.c",        "x.h",          "x.cpp",    "i.php",    "r.rb",   "run.sh",   "Dockerfile",
    "main.tf",   "C.vue",      "S.svelte",     "i.html",   "s.css",    "README.md", "c.yaml", "d.json",
    "test_x.py", "src/mock.js", "Dockerfile.prod", "build.gradle", "", "App/Views/Main.HTML",
};

const SastRule* rule_of(std::string_view id) {
    for (const SastRule& r : SAST_RULES)
        if (r.id == id) return &r;
    return nullptr;
}

// What a finding of a secret line may show.
bool redacted(std::string_view shown, std::string_view trimmed) {
    if (shown == "[REDACTED \u2014 secret detected]") return true;
    size_t eq = trimmed.find('=');
    return eq != std::string_view::npos && shown == std::string(trimmed.substr(0, eq)) + "= [REDACTED]" &&
           trimmed.substr(0, eq).find_first_of("'\"`:") == std::string_view::npos;
}

void check_report(const SastReport& report, std::string_view content, std::string_view source) {
    std::string detail = std::string(source) + "\n" + std::string(content);
    std::vector<std::string_view> lines = detail::split_lines(content);
    FUZZ_CHECK(report.source == source, detail);

    uint64_t counts[5] = {};
    std::vector<bool> secret_line(lines.size() + 1);
    for (size_t k = 0; k < report.findings.size(); ++k) {
        const SastFinding& f = report.findings[k];
        const SastRule* r = rule_of(f.rule_id);
        FUZZ_CHECK(r != nullptr && f.cwe == r->cwe && f.severity == r->severity && f.category == r->category &&
                       f.description == r->description && f.fix == r->fix && f.taint_flow == r->taint,
                   detail);
        FUZZ_CHECK(f.line_number >= 1 && f.line_number <= lines.size(), detail);
        FUZZ_CHECK(f.confidence >= 0.1 && f.confidence <= 1.0, detail);
        if (k > 0) {
            const SastFinding& p = report.findings[k - 1];
            FUZZ_CHECK(p.severity > f.severity || (p.severity == f.severity && p.line_number <= f.line_number),
                       detail);
        }
        ++counts[static_cast<size_t>(f.severity)];
        if (r->category == kSecretCategory || r->redact) secret_line[f.line_number] = true;
    }
    for (const SastFinding& f : report.findings) {
        std::string_view trimmed = text::trim(lines[f.line_number - 1]);
        // Other lines are redacted too when they carry credential material
        // or matched a secret rule that did not fire.
        if (secret_line[f.line_number])
            FUZZ_CHECK(redacted(f.line_content, trimmed), detail + "\n" + f.line_content);
        else
            FUZZ_CHECK(f.line_content == trimmed || redacted(f.line_content, trimmed), detail);
    }
    FUZZ_CHECK(report.info_count == counts[0] && report.low_count == counts[1] && report.medium_count == counts[2] &&
                   report.high_count == counts[3] && report.critical_count == counts[4],
               detail);
    FUZZ_CHECK(report.risk_score >= 0.0 && report.risk_score <= 10.0, detail);
    if (report.findings.empty()) {
        FUZZ_CHECK(report.risk_score == 0.0 && !report.top_fix, detail);
    } else {
        const SastFinding& top = report.findings[0];
        FUZZ_CHECK(report.top_fix && report.top_fix->starts_with("[" + top.rule_id + "] " + top.description), detail);
    }

    std::string json = report.serialize();
    bool valid = text::is_valid_utf8(content) && text::is_valid_utf8(source);
    json::Reader rd(json, valid);
    try {
        rd.skip_value();
        rd.finish();
    } catch (const json::ParseError& e) {
        fuzz::fail("the report is not one JSON value", json + "\n" + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input = fuzz::as_text(data, size);
    std::string_view source, content;
    if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
        source = input.substr(0, nul);
        content = input.substr(nul + 1);
    } else {
        source = kSources[data[0] % std::size(kSources)];
        content = input.substr(1);
    }

    for (std::string_view line : detail::split_lines(content)) {
        std::string lowered = text::to_lower(line);
        FUZZ_CHECK(detail::match_line(lowered) == detail::match_line_reference(lowered), lowered);
        FUZZ_CHECK(detail::match_line(line) == detail::match_line_reference(line), line);
    }

    // The taint automaton answers as the plain list of names does.
    {
        std::vector<std::string_view> lines = detail::split_lines(content);
        std::vector<std::string> lowered_text, lhs(lines.size());
        std::vector<std::string_view> lowered;
        std::vector<detail::LineMatch> matches;
        for (std::string_view line : lines) lowered_text.push_back(text::to_lower(line));
        for (size_t i = 0; i < lines.size(); ++i) {
            lowered.push_back(lowered_text[i]);
            matches.push_back(detail::match_line(lowered[i]));
            if (auto name = extract_assignment_lhs(lines[i])) lhs[i] = *name;
        }
        auto fast = detail::taint_passes<detail::TaintedNames>(lhs, matches, lowered);
        auto plain = detail::taint_passes<detail::TaintedNamesReference>(lhs, matches, lowered);
        for (std::string_view l : lowered) FUZZ_CHECK(fast.named_in(l) == plain.named_in(l), l);
    }

    SastReport report = scan_content(content, source);
    check_report(report, content, source);
    // The streaming scan reports what the whole-content scan reports.
    FUZZ_CHECK(report.serialize() == sast::reference::scan_content(content, source).serialize(), report.serialize());

    if (text::is_ascii(content)) {
        std::string wider(content);
        wider += "\n\xC3\xA9";  // U+00E9
        SastReport other = scan_content(wider, source);
        FUZZ_CHECK(other.serialize() == report.serialize(), wider);
    }
    return 0;
}
