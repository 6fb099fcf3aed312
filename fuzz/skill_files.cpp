// The readers and writers of a skill directory on any bytes: a JSON document
// written back indented reads as the same document; a key, whatever it
// holds, keeps a description's front matter to its own fields; the registry
// and status rewrites touch only their own row and line.
#include <algorithm>

#include "cogops/cogops.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

size_t line_count(std::string_view s) {
    size_t n = 0;
    while (!s.empty()) {
        ++n;
        size_t nl = s.find('\n');
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);

    if (auto doc = cogops::parse_json_value(input)) {
        std::string pretty = cogops::pretty_json(*doc);
        FUZZ_CHECK(text::is_valid_utf8(pretty), pretty);
        auto back = cogops::parse_json_value(pretty);
        FUZZ_CHECK(back.has_value(), pretty);
        FUZZ_CHECK(cogops::pretty_json(*back) == pretty, pretty);
    }

    if (text::is_valid_utf8(input)) {
        // The input as a skill's key.
        std::string md = cogops::format_skill_md(cogops::SkillForm::Created, "00ab", input, "2026-01-02T03:04:05Z");
        FUZZ_CHECK(cogops::extract_fm_value(md, "skill_id") == "00ab", md);
        FUZZ_CHECK(cogops::extract_fm_value(md, "status") == "draft", md);
        FUZZ_CHECK(cogops::extract_fm_value(md, "created_at") == "2026-01-02T03:04:05Z", md);
        std::string value = cogops::front_matter_value(input);
        FUZZ_CHECK(cogops::extract_fm_value(md, "name") == value, md);
        // Listed, the name reads back as the key given.
        FUZZ_CHECK(cogops::front_matter_text(value) == input, value);
        auto promoted = cogops::with_front_matter_status(md, "promoted");
        FUZZ_CHECK(promoted && cogops::extract_fm_value(*promoted, "status") == "promoted", md);
        FUZZ_CHECK(promoted->size() == md.size() + 3, *promoted);
        std::string tool = cogops::format_tool_py(cogops::SkillForm::Created, input);
        FUZZ_CHECK(text::is_valid_utf8(tool), tool);
        size_t tool_lines = 0;
        for (char c : tool) tool_lines += c == '\n' || c == '\r' || c == '\0';
        FUZZ_CHECK(tool_lines == 5, tool);

        std::string row = cogops::registry_created_row("00ab", "2026-01-02T03:04:05Z", input);
        FUZZ_CHECK(row.find('\n') == row.size() - 1, row);
        FUZZ_CHECK(row.find('\r') == std::string::npos, row);
        // The key's cell holds every "|" of the key escaped, and no other.
        std::string_view cell = std::string_view(row).substr(32, row.size() - 32 - 3);
        size_t bars = 0, escaped = 0;
        for (size_t i = 0; i < cell.size(); ++i)
            if (cell[i] == '|') ++bars, escaped += i > 0 && cell[i - 1] == '\\';
        FUZZ_CHECK(bars == escaped && bars == static_cast<size_t>(std::count(input.begin(), input.end(), '|')), row);
    }

    // The input as a registry: promoting replaces one line or adds one, and
    // doing it again changes nothing more.
    const std::string row = "| 0123abcd | kept | 2026-01-02 | 0123abcd |\n";
    std::string after = cogops::registry_with_promotion(input, "0123abcd", "kept", "2026-01-02");
    FUZZ_CHECK(after.ends_with('\n'), after);
    size_t before_lines = line_count(input), after_lines = line_count(after);
    FUZZ_CHECK(after_lines == before_lines || after_lines == before_lines + 1, after);
    FUZZ_CHECK(after.starts_with(row) || after.find("\n" + row) != std::string::npos, after);
    if (after.find('\r') == std::string::npos)
        FUZZ_CHECK(cogops::registry_with_promotion(after, "0123abcd", "kept", "2026-01-02") == after, after);

    // The input as a front-matter value read back: any bytes are taken.
    (void)cogops::front_matter_text(input);

    // The input as a description: a status rewrite changes only that line.
    if (auto rewritten = cogops::with_front_matter_status(input, "testing")) {
        FUZZ_CHECK(cogops::with_front_matter_status(*rewritten, "testing") == rewritten, *rewritten);
        if (text::is_valid_utf8(input)) FUZZ_CHECK(cogops::extract_fm_value(*rewritten, "status") == "testing", *rewritten);
    }
    return 0;
}
