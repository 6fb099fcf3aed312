// Unified diffs: the summary of a change (files, line counts, functions of
// its hunks, kind of change) and the review of its added lines against a
// fixed table of text rules.
#include "base/intern_table.h"
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

namespace {

struct ReviewRule {
    std::string_view pattern;  // lower case
    std::string_view severity;
    std::string_view category;
    std::string_view message;
};

constexpr ReviewRule kReviewRules[] = {
    {"password", "error", "safety", "Possible hardcoded secret"},
    {"api_key", "error", "safety", "Possible hardcoded API key"},
    {"todo", "warning", "maintenance", "Contains TODO marker"},
    {"fixme", "warning", "maintenance", "Contains FIXME marker"},
    {"hack", "warning", "maintenance", "Contains HACK marker"},
    {".unwrap()", "warning", "safety", "Rust .unwrap() may panic"},
    {"except exception", "warning", "safety", "Broad exception catch"},
    {"except:", "warning", "safety", "Bare except \u2014 swallows all errors"},
};

struct IntentGroup {
    std::initializer_list<std::string_view> words;
    std::string_view intent;
};

const IntentGroup kIntentGroups[] = {
    {{"fix", "bug", "patch"}, "bugfix"},       {{"security", "cve"}, "security"},
    {{"test", "spec"}, "test"},                {{"refactor", "clean"}, "refactor"},
    {{"perf", "optim"}, "performance"},        {{"doc", "readme"}, "docs"},
};

constexpr size_t kIntentDiffBytes = 2000;

// The name after the first "fn ", else "def ", else "function " of a hunk
// header: the run of letters, digits and "_" after the keyword.
std::string_view hunk_function(std::string_view line) {
    size_t at = line.find("fn ");
    if (at == std::string_view::npos) at = line.find("def ");
    if (at == std::string_view::npos) at = line.find("function ");
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at);
    rest.remove_prefix(rest.starts_with("function ") ? 9 : rest.starts_with("def ") ? 4 : 3);
    size_t end = 0;
    while (end < rest.size()) {
        size_t next = end;
        if (!text::is_ident_char(text::decode_utf8(rest, next))) break;
        // An ill-formed byte decodes to U+FFFD, which is no identifier character.
        end = next;
    }
    return rest.substr(0, end);
}

// The new-side start of a hunk header: the ASCII digits right after its
// first "+"; 0 when there are none or they overflow 64 bits. None when the
// line has no "+".
std::optional<uint64_t> hunk_new_start(std::string_view line) {
    size_t plus = line.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    uint64_t v = 0;
    bool any = false;
    for (size_t i = plus + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        uint64_t digit = static_cast<uint64_t>(line[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
        any = true;
    }
    return any ? v : 0;
}

}  // namespace

std::string_view diff_intent(std::string_view commit_msg, std::string_view diff_text) {
    size_t cut = std::min(diff_text.size(), kIntentDiffBytes);
    // Back to a character boundary: a cut inside a multi-byte character drops it.
    if (cut < diff_text.size())
        while (cut > 0 && (static_cast<unsigned char>(diff_text[cut]) & 0xC0) == 0x80) --cut;
    std::string joined;
    joined.reserve(commit_msg.size() + 1 + cut);
    joined.append(commit_msg).append(" ").append(diff_text.substr(0, cut));
    std::string lower = text::to_lower(joined);
    for (const IntentGroup& g : kIntentGroups)
        if (contains_any(lower, g.words)) return g.intent;
    return "feature";
}

ChangeSet parse_diff(std::string_view diff_text, std::string_view commit_msg) {
    ChangeSet cs;
    const bool deletes_a_file = contains(diff_text, "+++ /dev/null");
    // The new side of a file whose old side is /dev/null is a new file.
    bool after_null_old_side = false;
    DistinctCounter modified, added, functions;  // what each list holds
    for_each_line(diff_text, [&](std::string_view line) {
        if (line.starts_with("+++ b/")) {
            std::string_view path = line.substr(6);
            if (path != "/dev/null") {
                append_once(cs.files_modified, modified, path);
                if (after_null_old_side) append_once(cs.files_added, added, path);
            }
        } else if (line.starts_with("--- a/")) {
            if (deletes_a_file) cs.files_deleted.emplace_back(line.substr(6));
        } else if (line.starts_with("-")) {
            if (!line.starts_with("---")) ++cs.lines_removed;
        } else if (line.starts_with("+")) {
            if (!line.starts_with("+++")) ++cs.lines_added;
        } else if (line.starts_with("@@")) {
            std::string_view name = hunk_function(line);
            if (!name.empty()) append_once(cs.functions_changed, functions, name);
        }
        after_null_old_side = line == "--- /dev/null" || line.starts_with("--- /dev/null\t");
    });
    cs.intent = diff_intent(commit_msg, diff_text);
    return cs;
}

std::vector<ReviewFinding> review_diff(std::string_view diff_text) {
    std::vector<ReviewFinding> found;
    std::string_view file;
    uint64_t line_no = 0;
    std::string lower;
    for_each_line(diff_text, [&](std::string_view line) {
        if (line.starts_with("+++ b/")) {
            file = line.substr(6);
        } else if (line.starts_with("@@")) {
            if (auto start = hunk_new_start(line)) line_no = *start;
        } else if (line.starts_with("+") && !line.starts_with("+++")) {
            ++line_no;
            text::to_lower_into(line.substr(1), lower);
            for (const ReviewRule& r : kReviewRules) {
                if (contains(lower, r.pattern))
                    found.push_back({std::string(r.severity), std::string(r.category), std::string(file),
                                     std::string(r.message), line_no});
            }
        }
    });
    return found;
}

}  // namespace corvane::cogops
