// The diff summary and review on any bytes: every count and list agrees with
// the lines of the input, the lists hold each path or name once, and every
// finding belongs to an added line.
#include <set>

#include "cogops/cogops.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

bool unique(const std::vector<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end()).size() == list.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The commit message, then the diff, after the first NUL byte.
    std::string_view input = fuzz::as_text(data, size);
    size_t nul = input.find('\0');
    std::string_view message = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
    std::string_view diff = nul == std::string_view::npos ? input : input.substr(nul + 1);

    cogops::ChangeSet cs = cogops::parse_diff(diff, message);
    auto lines = lines_of(diff);
    uint64_t added = 0, removed = 0;
    std::set<std::string_view> new_sides;
    for (std::string_view l : lines) {
        added += l.starts_with('+') && !l.starts_with("+++");
        removed += l.starts_with('-') && !l.starts_with("---");
        if (l.starts_with("+++ b/") && l.substr(6) != "/dev/null") new_sides.insert(l.substr(6));
    }
    FUZZ_CHECK(cs.lines_added == added && cs.lines_removed == removed, diff);
    FUZZ_CHECK(unique(cs.files_modified) && unique(cs.files_added) && unique(cs.functions_changed), diff);
    FUZZ_CHECK(cs.files_modified.size() == new_sides.size(), diff);
    for (const std::string& f : cs.files_added)
        FUZZ_CHECK(std::find(cs.files_modified.begin(), cs.files_modified.end(), f) != cs.files_modified.end(), f);
    for (const std::string& name : cs.functions_changed) FUZZ_CHECK(!name.empty() && text::is_valid_utf8(name), name);
    static const std::set<std::string_view> kIntents = {"bugfix", "security", "test", "refactor",
                                                        "performance", "docs", "feature"};
    FUZZ_CHECK(kIntents.count(cs.intent) == 1, cs.intent);
    if (!cs.files_deleted.empty()) FUZZ_CHECK(diff.find("+++ /dev/null") != std::string_view::npos, diff);

    auto findings = cogops::review_diff(diff);
    FUZZ_CHECK(findings.size() <= 8 * added, diff);
    for (const auto& f : findings) {
        FUZZ_CHECK(f.file.empty() || new_sides.count(f.file) == 1 || f.file == "/dev/null", f.file);
        FUZZ_CHECK(f.severity == "error" || f.severity == "warning", f.severity);
    }
    // The review reads the added lines alone: the other lines of the diff,
    // headers apart, change no finding.
    std::string only_added;
    for (std::string_view l : lines) {
        if (l.starts_with('+') || l.starts_with("@@")) only_added.append(l).append("\n");
    }
    auto again = cogops::review_diff(only_added);
    FUZZ_CHECK(again.size() == findings.size(), only_added);
    for (size_t i = 0; i < again.size(); ++i)
        FUZZ_CHECK(again[i].line == findings[i].line && again[i].message == findings[i].message, only_added);
    return 0;
}
