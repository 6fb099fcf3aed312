// The scan itself: source classification, lines and their lowercased forms,
// taint sources and propagation, comment states, matching, confidence,
// redaction, order and totals.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/number_format.h"
#include "base/strings.h"
#include "base/text.h"
#include "code_analysis/sast.h"
#include "code_analysis/sast_match.h"
#include "code_analysis/sast_taint.h"

namespace corvane::sast {

std::string_view severity_name(Severity s) {
    static constexpr std::string_view kNames[] = {"Info", "Low", "Medium", "High", "Critical"};
    return kNames[static_cast<size_t>(s)];
}

double severity_weight(Severity s) {
    static constexpr double kWeights[] = {0.5, 1.5, 3.0, 6.5, 9.5};
    return kWeights[static_cast<size_t>(s)];
}

namespace detail {

namespace {

struct LanguageRow {
    Language language;
    std::array<std::string_view, 4> endings;  // empty entries unused
    bool file_name_prefix = false;            // test the file name's start instead of the path's end
};

// The first row whose test holds gives the language.
constexpr LanguageRow kLanguageRows[] = {
    {Language::Py, {".py", ".pyw"}},
    {Language::Rs, {".rs"}},
    {Language::Js, {".js", ".jsx", ".mjs", ".cjs"}},
    {Language::Ts, {".ts", ".tsx", ".mts", ".cts"}},
    {Language::Go, {".go"}},
    {Language::Java, {".java", ".kt"}},
    {Language::Cs, {".cs", ".csx"}},
    {Language::Swift, {".swift"}},
    {Language::C, {".c", ".h"}},
    {Language::Cpp, {".cpp", ".cc", ".hpp", ".hxx"}},
    {Language::Php, {".php"}},
    {Language::Rb, {".rb"}},
    {Language::Sh, {".sh", ".bash", ".zsh"}},
    {Language::Dockerfile, {"dockerfile"}, true},
    {Language::Tf, {".tf", ".hcl"}},
    {Language::Vue, {".vue"}},
    {Language::Svelte, {".svelte"}},
    {Language::Html, {".html", ".htm"}},
    {Language::Css, {".css", ".scss", ".less"}},
};

constexpr std::string_view kDataEndings[] = {".md",   ".txt", ".rst", ".svg", ".xml", ".json",
                                             ".yaml", ".yml", ".toml", ".cfg", ".ini", ".csv"};
constexpr std::string_view kTestMarkers[] = {"test_", "_test.", "spec.", "mock"};

}  // namespace

SourceKind classify_source(std::string_view source) {
    const std::string lower = text::to_lower(source);
    const std::string_view path = lower;
    size_t cut = path.find_last_of("/\\");
    const std::string_view file_name = cut == std::string_view::npos ? path : path.substr(cut + 1);

    SourceKind kind;
    for (std::string_view m : kTestMarkers)
        if (path.find(m) != std::string_view::npos) kind.test_path = true;
    for (std::string_view e : kDataEndings)
        if (path.ends_with(e)) kind.data_file = true;
    if (kind.data_file) return kind;
    for (const LanguageRow& row : kLanguageRows) {
        for (std::string_view e : row.endings) {
            if (!e.empty() && (row.file_name_prefix ? file_name.starts_with(e) : path.ends_with(e))) {
                kind.language = row.language;
                return kind;
            }
        }
    }
    return kind;
}

bool rule_applies(const SastRule& rule, const SourceKind& kind) {
    const LanguageList& l = rule.languages;
    if (l.empty()) return !kind.data_file || rule.cwe == 798 || rule.taint;
    if (!kind.language) return false;
    switch (Language lang = *kind.language) {
        case Language::C: return l.contains(lang) || l.contains(Language::Cpp);
        case Language::Cs: return l.contains(lang) || l.contains(Language::Java);
        case Language::Vue:
        case Language::Svelte: return l.contains(lang) || l.contains(Language::Js) || l.contains(Language::Ts);
        default: return l.contains(lang);
    }
}

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `needle` occurs in `s` at a word start (not after a letter, digit
// or "_"), ASCII case ignored.
bool contains_at_word_start(std::string_view s, std::string_view needle) {
    for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
        if (i > 0 && (is_ascii_alnum(s[i - 1]) || s[i - 1] == '_')) continue;
        bool same = true;
        for (size_t k = 0; k < needle.size() && same; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            same = c == needle[k];
        }
        if (same) return true;
    }
    return false;
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != lower[i]) return false;
    }
    return true;
}

constexpr std::string_view kDeclarationWords[] = {"const",    "let",     "var",    "export", "env",  "arg",
                                                  "final",    "static",  "readonly", "private", "public", "val"};

// One name or dotted name: pieces of letters, digits, "_", "-", "$" and "@"
// joined by single dots.
bool is_target_name(std::string_view w) {
    if (w.empty() || w.front() == '.' || w.back() == '.') return false;
    for (size_t i = 0; i < w.size();) {
        size_t at = i;
        char32_t c = text::decode_utf8(w, i);
        if (c == '.') {
            if (w[at + 1] == '.') return false;
            continue;
        }
        if (c != '-' && c != '$' && c != '@' && !text::is_ident_char(c)) return false;
    }
    return true;
}

// Whether the text before a line's first "=" is an assignment target that
// cannot hold the secret itself: optional declaration words, then one name
// that starts no known token ("sk-", "ghp_") and holds no long token run.
bool is_assignment_target(std::string_view before) {
    std::vector<std::string_view> words;
    text::for_each_white_space_piece(before, [&](std::string_view w) { words.push_back(w); });
    if (words.empty()) return false;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (std::none_of(std::begin(kDeclarationWords), std::end(kDeclarationWords),
                         [&](std::string_view d) { return ascii_iequals(words[i], d); }))
            return false;
    std::string_view name = words.back();
    return is_target_name(name) && !contains_at_word_start(name, "sk-") && !contains_at_word_start(name, "ghp_") &&
           !has_long_base64_run(name);
}

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Where an argument may start: the line's start, white space, a quote or an
// opening bracket.
bool argument_start(std::string_view s, size_t i) {
    if (i == 0) return true;
    char c = s[i - 1];
    return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '(' || c == '[' || c == ',';
}

// A URL whose authority holds "user:password@".
bool has_url_credentials(std::string_view s) {
    for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
        size_t end = s.find_first_of("/ \t\"'`?#<>", at + 3);
        std::string_view authority = s.substr(at + 3, end == std::string_view::npos ? s.npos : end - at - 3);
        size_t sign = authority.rfind('@');
        if (sign != std::string_view::npos && authority.substr(0, sign).find(':') != std::string_view::npos)
            return true;
    }
    return false;
}

// A password argument: "-p..." or "--pass...", or "-u user:pass".
bool has_password_argument(std::string_view s) {
    for (size_t i = s.find('-'); i != std::string_view::npos; i = s.find('-', i + 1)) {
        if (!argument_start(s, i)) continue;
        std::string_view rest = s.substr(i);
        if (rest.starts_with("-p") || rest.starts_with("--pass")) return true;
        if (rest.starts_with("-u") && (rest.size() == 2 || is_space(rest[2]) || rest[2] == '\'' || rest[2] == '"')) {
            size_t v = 2;
            while (v < rest.size() && (is_space(rest[v]) || rest[v] == '\'' || rest[v] == '"')) ++v;
            size_t e = v;
            while (e < rest.size() && !is_space(rest[e])) ++e;
            if (rest.substr(v, e - v).find(':') != std::string_view::npos) return true;
        }
    }
    return false;
}

// Whether a token after "Basic" looks like encoded credentials rather than
// a word: six characters or more, with a digit, a base64 sign or an
// upper-case letter after the first.
bool looks_like_token(std::string_view t) {
    if (t.size() < 6) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if ((c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=' || (i > 0 && c >= 'A' && c <= 'Z'))
            return true;
    }
    return false;
}

// "Bearer" followed by white space and a token, or "Basic" followed by one
// that looks encoded.
bool has_auth_token(std::string_view line, std::string_view lower) {
    for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
        for (size_t at = lower.find(scheme); at != std::string_view::npos; at = lower.find(scheme, at + 1)) {
            size_t i = at + scheme.size();
            if (i >= line.size() || !is_space(line[i])) continue;
            while (i < line.size() && is_space(line[i])) ++i;
            size_t e = i;
            while (e < line.size() && !is_space(line[e]) && line[e] != '\'' && line[e] != '"') ++e;
            if (e > i && (scheme == "bearer" || looks_like_token(line.substr(i, e - i)))) return true;
        }
    }
    return false;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

}  // namespace

bool has_long_base64_run(std::string_view s) {
    size_t run = 0;
    for (char c : s) {
        run = is_base64_char(c) ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

bool PrivateKeyLines::next(std::string_view lower) {
    const size_t key = lower.find("private key");
    if (key == std::string_view::npos) return in_block;
    const std::string_view before = lower.substr(0, key);
    const size_t begin = before.rfind("begin"), end = before.rfind("end");
    const bool marker = begin != std::string_view::npos || end != std::string_view::npos;
    // The last marker of the line tells whether a block stays open.
    if (begin != std::string_view::npos && (end == std::string_view::npos || begin > end))
        in_block = true;
    else if (end != std::string_view::npos)
        in_block = false;
    return marker || in_block;
}

bool carries_credential(std::string_view line) {
    if (has_long_base64_run(line) || has_url_credentials(line)) return true;
    const std::string lower = ascii_lower(line);
    return has_password_argument(lower) || has_auth_token(line, lower);
}

std::string redact_line(std::string_view trimmed_line, bool key_material) {
    size_t eq = trimmed_line.find('=');
    if (!key_material && eq != std::string_view::npos) {
        std::string_view before = trimmed_line.substr(0, eq);
        if (is_assignment_target(before)) {
            std::string out(before);
            out += "= [REDACTED]";
            return out;
        }
    }
    return "[REDACTED \u2014 secret detected]";
}

std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(content.substr(pos));
            break;
        }
        size_t end = nl > pos && content[nl - 1] == '\r' ? nl - 1 : nl;
        lines.push_back(content.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace detail

std::optional<std::string> extract_assignment_lhs(std::string_view line) {
    std::string_view t = text::trim(line);
    if (t.empty()) return std::nullopt;
    size_t sign = std::string_view::npos;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '=') continue;
        if (i + 1 < t.size() && t[i + 1] == '=') continue;
        if (i > 0 && (t[i - 1] == '!' || t[i - 1] == '<' || t[i - 1] == '=' || t[i - 1] == '>')) continue;
        sign = i;
        break;
    }
    if (sign == std::string_view::npos) return std::nullopt;

    std::string_view target = text::trim(t.substr(0, sign));
    target = text::trim(target.substr(0, target.find(':')));
    text::for_each_white_space_piece(target, [&](std::string_view word) { target = word; });
    while (!target.empty() && (target.front() == '*' || target.front() == '&')) target.remove_prefix(1);
    while (!target.empty() && target.front() == '$') target.remove_prefix(1);
    if (target.empty()) return std::nullopt;
    for (size_t i = 0; i < target.size();)
        if (!text::is_ident_char(text::decode_utf8(target, i))) return std::nullopt;

    std::string name(target);
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return name;
}

namespace {

constexpr std::string_view kSuppressions[] = {"nosec", "noqa", "sast-ignore"};

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool opens_with_triple_quote(std::string_view t) { return t.starts_with("\"\"\"") || t.starts_with("'''"); }

// Whether the line (trimmed, unchanged case) is a comment line; carries the
// block-comment flag from line to line.
bool comment_line(std::string_view t, bool& in_block) {
    if (in_block) {
        if (contains(t, "*/") || opens_with_triple_quote(t)) in_block = false;
        return true;
    }
    if (t.starts_with("/*")) {
        in_block = !contains(t, "*/");
        return true;
    }
    if (t.size() > 3 && opens_with_triple_quote(t)) {
        std::string_view rest = t.substr(3);
        if (!contains(rest, "\"\"\"") && !contains(rest, "'''")) {
            in_block = true;
            return true;
        }
    }
    return t.starts_with("//") || t.starts_with("#");
}

// The lowercased form of every line, each lowercased once. An ASCII text is
// lowercased whole, which keeps every line at its offsets.
class LoweredLines {
public:
    LoweredLines(std::string_view content, const std::vector<std::string_view>& lines) {
        views_.reserve(lines.size());
        if (text::is_ascii(content)) {
            text_ = text::to_lower(content);
            for (std::string_view l : lines)
                views_.emplace_back(text_.data() + (l.data() - content.data()), l.size());
            return;
        }
        std::vector<size_t> bounds{0};
        bounds.reserve(lines.size() + 1);
        for (std::string_view l : lines) {
            text_ += text::to_lower(l);
            bounds.push_back(text_.size());
        }
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            views_.emplace_back(text_.data() + bounds[i], bounds[i + 1] - bounds[i]);
    }
    std::string_view operator[](size_t i) const { return views_[i]; }
    const std::vector<std::string_view>& views() const { return views_; }

private:
    std::string text_;
    std::vector<std::string_view> views_;
};

void add_totals(SastReport& report) {
    double s = 0.0;
    for (const SastFinding& f : report.findings) {
        switch (f.severity) {
            case Severity::Critical: ++report.critical_count; break;
            case Severity::High: ++report.high_count; break;
            case Severity::Medium: ++report.medium_count; break;
            case Severity::Low: ++report.low_count; break;
            case Severity::Info: ++report.info_count; break;
        }
        s += (f.taint_flow ? 1.3 : 1.0) * severity_weight(f.severity) * f.confidence;
    }
    if (report.findings.empty()) return;
    report.risk_score = round_to(std::min(10.0 * (1.0 - std::exp(-0.25 * s)), 10.0), 2);
    const SastFinding& first = report.findings.front();
    report.top_fix = "[" + first.rule_id + "] " + first.description + " \u2014 " + first.fix;
}

}  // namespace

SastReport reference::scan_content(std::string_view content, std::string_view source) {
    SastReport report;
    report.source = std::string(source);
    const detail::SourceKind kind = detail::classify_source(source);
    detail::LineMatch applicable;
    for (size_t r = 0; r < kRuleCount; ++r)
        if (detail::rule_applies(SAST_RULES[r], kind)) applicable.set_rule(r);

    const std::vector<std::string_view> lines = detail::split_lines(content);
    const size_t n = lines.size();
    const LoweredLines lowered(content, lines);
    std::vector<detail::LineMatch> matches(n);
    for (size_t i = 0; i < n; ++i) matches[i] = detail::match_line(lowered[i]);

    // Taint sources name their assigned variables; then one pass passes the
    // taint on through assignments, each line seeing the names found so far.
    // Without a tainted assignment nothing can be tainted: the names of the
    // propagation lines are only needed once a taint source assigns one.
    std::vector<std::string> lhs(n);
    bool any_source = false;
    for (size_t i = 0; i < n; ++i)
        if (matches[i].taint_source)
            if (std::optional<std::string> name = extract_assignment_lhs(lines[i])) {
                lhs[i] = std::move(*name);
                any_source = true;
            }
    for (size_t i = 0; any_source && i < n; ++i)
        if (matches[i].propagation && lhs[i].empty())
            if (std::optional<std::string> name = extract_assignment_lhs(lines[i])) lhs[i] = std::move(*name);
    const auto tainted = detail::taint_passes<detail::TaintedNames>(lhs, matches, lowered.views());

    const double start_confidence = kind.test_path ? 0.4 : 1.0;
    bool in_block = false;
    detail::PrivateKeyLines keys;
    std::vector<const SastRule*> fired;  // the rules behind the current line's findings
    for (size_t i = 0; i < n; ++i) {
        const std::string_view t = text::trim(lines[i]);
        const bool is_comment = comment_line(t, in_block);
        const bool key_material = keys.next(lowered[i]);
        detail::LineMatch m = matches[i];
        bool any = false;
        for (size_t w = 0; w < m.rules.size(); ++w) any |= (m.rules[w] &= applicable.rules[w]) != 0;
        if (!any) continue;

        const std::string_view line = lowered[i];
        std::optional<bool> taint_eligible;  // worked out when a taint rule first needs it
        double confidence = start_confidence;
        if (std::any_of(std::begin(kSuppressions), std::end(kSuppressions),
                        [&](std::string_view s) { return contains(line, s); }))
            confidence *= 0.1;
        const std::string_view unindented = text::trim_start(line);
        if (unindented.starts_with("#") || unindented.starts_with("//")) confidence *= 0.1;

        const size_t first_of_line = report.findings.size();
        fired.clear();
        bool secret_line = false;
        for (size_t r = 0; r < kRuleCount; ++r) {
            if (!matches[i].has_rule(r)) continue;
            const SastRule& rule = SAST_RULES[r];
            if (!rule.requires_.empty() && !contains(line, rule.requires_)) continue;
            // A secret rule whose texts match marks the line, whether or not
            // its other tests let it fire: another rule's finding on the same
            // line must not show the secret either.
            if (rule.category == kSecretCategory) secret_line = true;
            if (!m.has_rule(r)) continue;
            if (!rule.excludes.empty() &&
                (contains(line, rule.excludes) || (i > 0 && contains(lowered[i - 1], rule.excludes)) ||
                 (i + 1 < n && contains(lowered[i + 1], rule.excludes))))
                continue;
            if (is_comment && rule.cwe != 798) continue;
            if (rule.taint) {
                if (!taint_eligible) taint_eligible = matches[i].taint_source || tainted.named_in(line);
                if (!*taint_eligible) continue;
            }
            double c = confidence;
            if (rule.taint) c = std::min(c * 1.2, 1.0);
            if (c < 0.1) continue;

            fired.push_back(&rule);
            SastFinding& f = report.findings.emplace_back();
            f.rule_id = rule.id;
            f.cwe = rule.cwe;
            f.severity = rule.severity;
            f.category = rule.category;
            f.line_number = i + 1;
            f.confidence = c;
            f.description = rule.description;
            f.fix = rule.fix;
            f.taint_flow = rule.taint;
        }
        // No finding shows a secret: every finding of a line that a secret
        // rule matched, of a rule whose lines carry a credential, or of a
        // line holding credential material shows the line redacted.
        std::optional<std::string> redacted;
        const bool credential = report.findings.size() > first_of_line && !secret_line && !key_material &&
                                detail::carries_credential(t);
        for (size_t k = first_of_line; k < report.findings.size(); ++k) {
            SastFinding& f = report.findings[k];
            if (secret_line || key_material || credential || fired[k - first_of_line]->redact) {
                if (!redacted) redacted = detail::redact_line(t, key_material);
                f.line_content = *redacted;
            } else {
                f.line_content = std::string(t);
            }
        }
    }

    // Findings were made in line order, so a stable sort on severity alone
    // keeps lines ascending within a severity, and table order within a line.
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const SastFinding& a, const SastFinding& b) { return a.severity > b.severity; });
    add_totals(report);
    return report;
}

namespace {

// The lines of a content one at a time, cut as detail::split_lines cuts them.
class LineCursor {
public:
    explicit LineCursor(std::string_view content) : content_(content) {}
    bool next(std::string_view& line) {
        if (pos_ >= content_.size()) return false;
        size_t nl = content_.find('\n', pos_);
        if (nl == std::string_view::npos) {
            line = content_.substr(pos_);
            pos_ = content_.size();
            return true;
        }
        size_t end = nl > pos_ && content_[nl - 1] == '\r' ? nl - 1 : nl;
        line = content_.substr(pos_, end - pos_);
        pos_ = nl + 1;
        return true;
    }

private:
    std::string_view content_;
    size_t pos_ = 0;
};

// What later passes read of each line, four bits: whether an applicable
// rule's pattern is on it, whether it holds a taint source or a propagation
// marker, and whether it is part of a private key.
struct LineFlags {
    std::vector<bool> rule, source, propagation, key;
};

// Distinct names, each with its position.
class NameList {
public:
    uint32_t intern(std::string name) {
        auto [it, added] = ids_.try_emplace(name, static_cast<uint32_t>(names_.size()));
        if (added) names_.push_back(std::move(name));
        return it->second;
    }
    std::optional<uint32_t> find(const std::string& name) const {
        auto it = ids_.find(name);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> ids_;
};

}  // namespace

// Works line by line in three passes over the content, keeping four bits per
// line and the distinct assigned names: no copy of the content, and no
// record per line. A line is lowercased when a pass needs it, into one
// buffer; the matching pass looks again only at lines where a rule's
// pattern was found.
SastReport scan_content(std::string_view content, std::string_view source) {
    SastReport report;
    report.source = std::string(source);
    const detail::SourceKind kind = detail::classify_source(source);
    detail::LineMatch applicable;
    for (size_t r = 0; r < kRuleCount; ++r)
        if (detail::rule_applies(SAST_RULES[r], kind)) applicable.set_rule(r);

    // Pass 1: patterns, taint sources and the names they assign.
    LineFlags flags;
    NameList names;
    std::vector<uint32_t> source_names;
    std::string lower;
    size_t n = 0;
    {
        detail::PrivateKeyLines keys;
        LineCursor lines(content);
        std::string_view line;
        while (lines.next(line)) {
            text::to_lower_into(line, lower);
            const detail::LineMatch m = detail::match_line(lower);
            bool any = false;
            for (size_t w = 0; w < m.rules.size(); ++w) any |= (m.rules[w] & applicable.rules[w]) != 0;
            flags.rule.push_back(any);
            flags.source.push_back(m.taint_source);
            flags.propagation.push_back(m.propagation);
            flags.key.push_back(keys.next(lower));
            if (m.taint_source)
                if (std::optional<std::string> name = extract_assignment_lhs(line))
                    source_names.push_back(names.intern(std::move(*name)));
            ++n;
        }
    }

    // Pass 2, only once a taint source assigns a name: the names of the
    // propagation lines join the candidates, then one pass passes the taint
    // on, each line seeing the names tainted so far.
    std::optional<detail::TaintedNames> tainted;
    if (!source_names.empty()) {
        LineCursor lines(content);
        std::string_view line;
        for (size_t i = 0; lines.next(line); ++i)
            if (flags.propagation[i])
                if (std::optional<std::string> name = extract_assignment_lhs(line)) names.intern(std::move(*name));
        tainted.emplace(names.names());
        for (uint32_t id : source_names) tainted->taint(id);
        LineCursor again(content);
        for (size_t i = 0; again.next(line); ++i) {
            if (!flags.propagation[i]) continue;
            text::to_lower_into(line, lower);
            if (!tainted->named_in(lower)) continue;
            if (std::optional<std::string> name = extract_assignment_lhs(line))
                if (std::optional<uint32_t> id = names.find(*name)) tainted->taint(*id);
        }
    }

    // Pass 3: comment states on every line, matching on the lines with a
    // pattern. The neighbours are lowercased only for a rule's exclusion.
    const double start_confidence = kind.test_path ? 0.4 : 1.0;
    bool in_block = false;
    std::vector<const SastRule*> fired;  // the rules behind the current line's findings
    LineCursor lines(content);
    std::string_view prev, line, next;
    bool has_next = lines.next(line) && lines.next(next);
    std::string prev_lower, next_lower;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            prev = line;
            line = next;
            has_next = has_next && lines.next(next);
        }
        const std::string_view t = text::trim(line);
        const bool is_comment = comment_line(t, in_block);
        if (!flags.rule[i]) continue;

        text::to_lower_into(line, lower);
        const detail::LineMatch all = detail::match_line(lower);
        detail::LineMatch m = all;
        for (size_t w = 0; w < m.rules.size(); ++w) m.rules[w] &= applicable.rules[w];
        const bool key_material = flags.key[i];
        const std::string_view low = lower;
        bool prev_done = false, next_done = false;
        auto excluded_nearby = [&](std::string_view text) {
            if (i > 0) {
                if (!prev_done) text::to_lower_into(prev, prev_lower), prev_done = true;
                if (contains(prev_lower, text)) return true;
            }
            if (i + 1 < n) {
                if (!next_done) text::to_lower_into(next, next_lower), next_done = true;
                if (contains(next_lower, text)) return true;
            }
            return false;
        };

        std::optional<bool> taint_eligible;  // worked out when a taint rule first needs it
        double confidence = start_confidence;
        if (std::any_of(std::begin(kSuppressions), std::end(kSuppressions),
                        [&](std::string_view s) { return contains(low, s); }))
            confidence *= 0.1;
        const std::string_view unindented = text::trim_start(low);
        if (unindented.starts_with("#") || unindented.starts_with("//")) confidence *= 0.1;

        const size_t first_of_line = report.findings.size();
        fired.clear();
        bool secret_line = false;
        for (size_t r = 0; r < kRuleCount; ++r) {
            if (!all.has_rule(r)) continue;
            const SastRule& rule = SAST_RULES[r];
            if (!rule.requires_.empty() && !contains(low, rule.requires_)) continue;
            // A secret rule whose texts match marks the line, whether or not
            // its other tests let it fire: another rule's finding on the same
            // line must not show the secret either.
            if (rule.category == kSecretCategory) secret_line = true;
            if (!m.has_rule(r)) continue;
            if (!rule.excludes.empty() && (contains(low, rule.excludes) || excluded_nearby(rule.excludes))) continue;
            if (is_comment && rule.cwe != 798) continue;
            if (rule.taint) {
                if (!taint_eligible) taint_eligible = flags.source[i] || (tainted && tainted->named_in(low));
                if (!*taint_eligible) continue;
            }
            double c = confidence;
            if (rule.taint) c = std::min(c * 1.2, 1.0);
            if (c < 0.1) continue;

            fired.push_back(&rule);
            SastFinding& f = report.findings.emplace_back();
            f.rule_id = rule.id;
            f.cwe = rule.cwe;
            f.severity = rule.severity;
            f.category = rule.category;
            f.line_number = i + 1;
            f.confidence = c;
            f.description = rule.description;
            f.fix = rule.fix;
            f.taint_flow = rule.taint;
        }
        // No finding shows a secret: every finding of a line that a secret
        // rule matched, of a rule whose lines carry a credential, or of a
        // line holding credential material shows the line redacted.
        std::optional<std::string> redacted;
        const bool credential = report.findings.size() > first_of_line && !secret_line && !key_material &&
                                detail::carries_credential(t);
        for (size_t k = first_of_line; k < report.findings.size(); ++k) {
            SastFinding& f = report.findings[k];
            if (secret_line || key_material || credential || fired[k - first_of_line]->redact) {
                if (!redacted) redacted = detail::redact_line(t, key_material);
                f.line_content = *redacted;
            } else {
                f.line_content = std::string(t);
            }
        }
    }

    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const SastFinding& a, const SastFinding& b) { return a.severity > b.severity; });
    add_totals(report);
    return report;
}

}  // namespace corvane::sast
