// The files of a skill directory and the rows of the skill registry: their
// text, and the escaping that keeps a skill's key from changing what a file
// says (a new front-matter field, code in the tool script).
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that end a line for some reader of the file: the ASCII line
// breaks, the information separators and the Unicode line separators.
bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

void append_hex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

// The id cell of a registry row: the text between its first two "|", trimmed.
std::optional<std::string_view> id_cell(std::string_view line) {
    std::string_view t = text::trim(line);
    if (!t.starts_with('|')) return std::nullopt;
    t.remove_prefix(1);
    size_t bar = t.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return text::trim(t.substr(0, bar));
}

}  // namespace

std::string skill_id_from_nanos(uint64_t nanos) {
    std::string digits;
    for (uint64_t v = nanos; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return digits;
}

bool is_skill_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && !is_staging_name(id) && !contains(id, '/') &&
           !contains(id, '\0');
}

std::string front_matter_value(std::string_view value) {
    // Safe as it stands: no line break, no "---" (which ends a front matter
    // wherever it stands), no leading quote (which would read as the quoted
    // form) and no white space at either end (which readers trim away).
    bool safe = !value.starts_with('"') && !contains(value, "---") && text::trim(value).size() == value.size();
    for (size_t i = 0; safe && i < value.size();) safe = !is_line_break(text::decode_utf8(value, i));
    if (safe) return std::string(value);
    // A double-quoted string with JSON escapes, a form YAML reads the same way.
    std::string out = "\"";
    int dashes = 0;
    for (size_t i = 0; i < value.size();) {
        char32_t c = text::decode_utf8(value, i);
        dashes = c == '-' ? dashes + 1 : 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || is_line_break(c) || (c == '-' && dashes == 3)) {
            append_hex(out, "\\u", c, 4);
            if (c == '-') dashes = 0;
        } else {
            text::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string front_matter_text(std::string_view value) {
    if (value.starts_with('"')) {
        if (auto v = parse_json_value(value); v && v->kind == JsonValue::Kind::String) return std::move(v->string);
    }
    return std::string(value);
}

std::string python_string_content(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::decode_utf8(s, i);
        if (c == '\\' || c == '\'' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || c == 0x85) {
            append_hex(out, "\\x", c, 2);
        } else if (c == 0x2028 || c == 0x2029) {
            append_hex(out, "\\u", c, 4);
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

std::string python_regex_literal(std::string_view s) {
    // Inside a raw literal the backslashes reach the pattern as written: every
    // ASCII character other than a letter, digit or "_" is escaped, which
    // makes it literal (a quote escaped this way also stays inside the
    // literal); controls and line separators become escapes the pattern
    // syntax reads.
    std::string out;
    out.reserve(s.size() * 2);
    for (size_t i = 0; i < s.size();) {
        char32_t c = text::decode_utf8(s, i);
        if (c < 0x80 && (text::is_alphanumeric(c) || c == '_')) {
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == 0x85) {
            append_hex(out, "\\x", c, 2);
        } else if (c < 0x80) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == 0x2028 || c == 0x2029) {
            append_hex(out, "\\u", c, 4);
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

std::string format_skill_md(SkillForm form, std::string_view skill_id, std::string_view key,
                            std::string_view created) {
    std::string fm_key = front_matter_value(key);
    std::string out;
    out.reserve(512 + key.size() * 6);
    out.append("---\nskill_id: ").append(skill_id);
    out.append("\nname: ").append(fm_key);
    out.append("\nentity: ").append(fm_key);
    out.append("\nstatus: draft\ncreated_at: ").append(created);
    out.append("\n---\n\n# ").append(key).append("\n");
    if (form == SkillForm::SelfImprovement) {
        out.append("Auto-created from repeated failures.\n");
        return out;
    }
    out.append("\nSkill for handling ").append(key).append(" queries.\n\n");
    out.append("## Trigger\nActivates on queries relating to `").append(key).append("`.\n\n");
    out.append("## Steps\n1. Check source files for `").append(key).append("`\n");
    out.append(
        "2. Extract structural information\n3. Build belief artifact\n4. Cross-reference with existing beliefs\n"
        "5. Generate answer\n");
    return out;
}

std::string format_tool_py(SkillForm form, std::string_view key) {
    std::string lit = python_string_content(key);
    std::string out;
    if (form == SkillForm::SelfImprovement) {
        out.append("def matches(q): return '").append(lit).append("' in q.lower()\n");
        out.append("def execute(q, ctx): return {'skill': '").append(lit).append("'}\n");
        return out;
    }
    out.append("\"\"\"Auto-generated skill tool: ").append(lit).append("\"\"\"\n");
    out.append("import re\n");
    out.append("TRIGGER = re.compile(r'\\b").append(python_regex_literal(key)).append("\\b', re.I)\n");
    out.append("def matches(q): return bool(TRIGGER.search(q))\n");
    out.append("def execute(q, ctx): return {'status': 'executed', 'skill': '").append(lit).append("'}\n");
    return out;
}

std::string format_test_cases(std::span<const std::string_view> failing_queries) {
    if (failing_queries.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < failing_queries.size(); ++i) {
        out += "  {\n    \"expected\": \"should_not_fail\",\n    \"input\": ";
        json::append_string(out, failing_queries[i]);
        out += "\n  }";
        if (i + 1 < failing_queries.size()) out += ',';
        out += '\n';
    }
    out += ']';
    return out;
}

std::string registry_created_row(std::string_view skill_id, std::string_view created, std::string_view key) {
    // The key as given, except what would break the row: a "|" is escaped so
    // that it stays one cell, and a line break (a carriage return and line
    // feed together as one) becomes a space so that the row stays one line.
    std::string cell;
    cell.reserve(key.size() + 8);
    for (size_t i = 0; i < key.size();) {
        size_t start = i;
        char32_t c = text::decode_utf8(key, i);
        if (c == '\r' && i < key.size() && key[i] == '\n') ++i;
        if (c == '|') {
            cell += "\\|";
        } else if (is_line_break(c)) {
            cell += ' ';
        } else {
            cell.append(key.substr(start, i - start));
        }
    }
    return fill("| {} | created | {} | {} |\n", {skill_id, created.substr(0, 10), cell});
}

std::string registry_with_promotion(std::string_view registry, std::string_view skill_id,
                                    std::string_view status_word, std::string_view date) {
    std::string row = fill("| {} | {} | {} | {} |", {skill_id, status_word, date, skill_id});
    std::string out;
    out.reserve(registry.size() + row.size() + 2);
    bool replaced = false;
    for_each_line(registry, [&](std::string_view line) {
        if (!replaced && id_cell(line) == skill_id) {
            out.append(row);
            replaced = true;
        } else {
            out.append(line);
        }
        out += '\n';
    });
    if (!replaced) out.append(row).append("\n");
    return out;
}

std::optional<std::string> with_front_matter_status(std::string_view content, std::string_view status) {
    size_t open = content.find("---");
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = content.find("---", open + 3);
    if (close == std::string_view::npos) return std::nullopt;
    // The first status line of the front matter, the one its readers take;
    // the same words elsewhere (another value, the body) stay as written.
    size_t pos = open + 3;
    while (pos < close) {
        size_t nl = content.find('\n', pos);
        size_t end = std::min(nl == std::string_view::npos ? content.size() : nl, close);
        std::string_view line = content.substr(pos, end - pos);
        std::string_view t = text::trim(line);
        if (t.starts_with("status:")) {
            size_t lead = static_cast<size_t>(t.data() - content.data());
            std::string out(content.substr(0, lead));
            out.append("status: ").append(status);
            out.append(content.substr(lead + t.size()));
            return out;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace corvane::cogops
