// HTML, Vue and Svelte: markup lines are kept, and the text of script and
// style sections is replaced by its JavaScript or style-sheet skeleton.
#include "base/text.h"
#include "code_analysis/skeleton_lines.h"

namespace corvane::skeleton {

namespace {

// Appends the skeleton of the collected section lines, unless blank, and
// empties the collection.
void flush_section(std::vector<std::string_view>& section, std::string (*rules)(std::string_view), Output& out) {
    std::string joined;
    for (size_t k = 0; k < section.size(); ++k) {
        if (k) joined.push_back('\n');
        joined.append(section[k]);
    }
    section.clear();
    std::string skeleton = rules(joined);
    if (!text::trim(skeleton).empty()) out.text(skeleton);
}

// The lower-cased trimmed line, in a buffer reused across lines.
std::string_view lowered(std::string_view t, std::string& buf) {
    if (text::is_ascii(t)) {
        buf.assign(t);
        for (char& c : buf)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    } else {
        buf = text::to_lower(t);
    }
    return buf;
}

}  // namespace

std::string html_rules(const Lines& lines) {
    // Blank lines follow the shared rule and are never collected.
    bool in_script = false, in_style = false;
    std::vector<std::string_view> script, style;
    std::string buf;
    return walk(lines, [&](const Line& l, size_t&, Output& out) {
        std::string_view tag = lowered(l.trimmed, buf);
        if (starts(tag, "<script")) {
            out.line(l);
            // An element on one line opens nothing, and closes nothing.
            in_script = in_script || !contains(tag, "</script");
        } else if (starts(tag, "</script")) {
            flush_section(script, extract_js_skeleton, out);
            out.line(l);
            in_script = false;
        } else if (in_script) {
            script.push_back(l.text);
        } else if (starts(tag, "<style")) {
            out.line(l);
            in_style = in_style || !contains(tag, "</style");
            in_script = false;
        } else if (starts(tag, "</style")) {
            flush_section(style, extract_css_skeleton, out);
            out.line(l);
            in_script = in_style = false;
        } else if (in_style) {
            style.push_back(l.text);
        } else if (starts(l.trimmed, "<") || ends(l.trimmed, ">")) {
            out.line(l);
        }
    });
}

std::string vue_rules(const Lines& lines) {
    enum class Mode { Outside, Template, Script, Style };
    Output out(output_reserve(lines));
    Mode mode = Mode::Outside;
    std::vector<std::string_view> script, style;
    for (const Line& l : lines) {
        std::string_view t = l.trimmed;
        if (starts(t, "<template")) {
            out.line(l);
            mode = Mode::Template;
        } else if (t == "</template>") {
            out.line(l);
            mode = Mode::Outside;
        } else if (starts(t, "<script")) {
            out.line(l);
            mode = Mode::Script;
        } else if (t == "</script>") {
            flush_section(script, extract_js_skeleton, out);
            out.line(l);
            mode = Mode::Outside;
        } else if (starts(t, "<style")) {
            out.line(l);
            mode = Mode::Style;
        } else if (t == "</style>") {
            flush_section(style, extract_css_skeleton, out);
            out.line(l);
            mode = Mode::Outside;
        } else if (mode == Mode::Script) {
            script.push_back(l.text);
        } else if (mode == Mode::Style) {
            style.push_back(l.text);
        } else if (mode == Mode::Template) {
            if (t.empty())
                out.blank_line();
            else if (starts_with_any(t, {"<", "{{"}) || ends(t, ">"))
                out.line(l);
        } else {
            out.line(l);  // outside the sections, every line stays
        }
    }
    return out.finish();
}

}  // namespace corvane::skeleton
