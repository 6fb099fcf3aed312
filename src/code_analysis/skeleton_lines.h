// The line model every skeleton rule set walks, the output it appends to,
// and the block helpers the rule sets share (skipping a body, copying a
// block, reducing a body to placeholder lines). Internal to the skeleton
// module.
#pragma once

#include "base/strings.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "code_analysis/skeleton.h"

namespace corvane::skeleton {

// One line of the content, without its terminator, and the same line
// without leading and trailing Unicode white space; both are views into
// the content.
struct Line {
    std::string_view text;
    std::string_view trimmed;

    // Bytes of leading white space.
    size_t indent() const { return static_cast<size_t>(trimmed.data() - text.data()); }
    std::string_view leading() const { return text.substr(0, indent()); }
    bool blank() const { return trimmed.empty(); }
};
using Lines = std::vector<Line>;

// Splits at "\n"; a "\r" before a "\n" is dropped, a final "\n" opens no
// further line, and an empty content has no lines.
Lines split_lines(std::string_view content);

// Count of "{" minus count of "}".
long balance(std::string_view s);

inline bool starts(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool ends(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
// True when s is exactly one character (an ill-formed byte counts as one).
bool is_one_char(std::string_view s);

// The output of a rule set: entries (usually one line each, sometimes a
// piece of several lines) joined with "\n". Entries whose trimmed form is
// empty are dropped from the end by finish().
class Output {
public:
    explicit Output(size_t reserve) { buf_.reserve(reserve); }

    void line(const Line& l) { add(l.text, !l.blank()); }
    // A non-blank text (a placeholder, a closing line, a nested skeleton).
    void text(std::string_view s) { add(s, true); }
    // `pad` spaces followed by s (s not blank).
    void padded(size_t pad, std::string_view s) {
        begin();
        buf_.append(pad, ' ');
        buf_.append(s);
        keep_ = buf_.size();
    }
    // `prefix` followed by s (s not blank).
    void prefixed(std::string_view prefix, std::string_view s) {
        begin();
        buf_.append(prefix);
        buf_.append(s);
        keep_ = buf_.size();
    }
    // Adds "\n" and s to the last entry, which then spans several lines.
    void extend_last(std::string_view s) {
        buf_.push_back('\n');
        buf_.append(s);
        if (last_kept_) keep_ = buf_.size();
    }
    // The shared blank-line rule: an empty line, unless the output is empty.
    void blank_line() {
        if (entries_ != 0) add({}, false);
    }
    bool empty() const { return entries_ == 0; }
    std::string_view last() const { return std::string_view(buf_).substr(last_start_); }

    std::string finish() {
        buf_.resize(keep_);
        return std::move(buf_);
    }

private:
    void begin() {
        if (entries_++ != 0) buf_.push_back('\n');
        last_start_ = buf_.size();
        last_kept_ = true;
    }
    void add(std::string_view s, bool non_blank) {
        begin();
        buf_.append(s);
        last_kept_ = non_blank;
        if (non_blank) keep_ = buf_.size();
    }

    std::string buf_;
    size_t entries_ = 0;
    size_t keep_ = 0;        // end of the last non-blank entry
    size_t last_start_ = 0;  // start of the last entry
    bool last_kept_ = false;
};

// Output reservation: half the bytes the lines span.
inline size_t output_reserve(const Lines& lines) {
    if (lines.empty()) return 0;
    const char* end = lines.back().text.data() + lines.back().text.size();
    return static_cast<size_t>(end - lines.front().text.data()) / 2 + 16;
}

// Skips a body whose header has balance `bal` (at least 1): consumes lines
// from i, adding each one's balance (also to *depth when given), through the
// line that brings the running balance to 0 or below. Returns the next index.
size_t skip_body(const Lines& lines, size_t i, long bal, long* depth = nullptr);

// Copies the lines from i while the running balance, starting at `bal`, is
// above 0 (the line that closes it is copied). Blank lines are copied only
// with keep_blank.
size_t copy_block(const Lines& lines, size_t i, long bal, Output& out, bool keep_blank);

// Keeps the lines from i up to and including the first one for which
// is_last(line) holds, or to the end of the input.
template <class Pred>
size_t keep_through(const Lines& lines, size_t i, Output& out, Pred&& is_last) {
    while (i < lines.size()) {
        const Line& l = lines[i++];
        out.line(l);
        if (is_last(l)) break;
    }
    return i;
}

// Keeps a "/*" line and, unless it closes the comment itself, the
// comment's following lines through the one holding "*/".
size_t keep_block_comment(const Lines& lines, size_t i, const Line& opening, Output& out);

// Keeps a function or method header and, when its balance is 1 or more,
// replaces the body: the placeholder line (`pad` spaces and `placeholder`),
// the skipped body (balances also added to *depth when given) and the
// closing line (`pad` spaces and "}").
size_t keep_reduced(const Lines& lines, size_t i, const Line& header, Output& out, size_t pad,
                    std::string_view placeholder, long* depth = nullptr);

// Walks the lines once from index i: a blank line follows the shared rule,
// any other goes to rule(line, next, out), where `next` is the index of the
// following line, advanced by the rule past the lines it consumes.
template <class Rule>
void walk_from(const Lines& lines, size_t i, Output& out, Rule&& rule) {
    while (i < lines.size()) {
        const Line& l = lines[i++];
        if (l.blank())
            out.blank_line();
        else
            rule(l, i, out);
    }
}
template <class Rule>
std::string walk(const Lines& lines, Rule&& rule) {
    Output out(output_reserve(lines));
    walk_from(lines, 0, out, rule);
    return out.finish();
}

// The member loop of a brace-delimited type body (Java family, C and C++,
// PHP, Swift). Runs while the depth, starting at `depth`, is at least 1:
// blank lines are dropped; each line's balance is added and the line that
// brings the depth below 1 is kept and ends the body; other lines are
// classified by the rule set. A method with "{" and a balance of 1 or more
// gets its indent and "    // ...", its body skipped and its indent and "}".
enum class Member { Drop, Keep, Method };
template <class Classify>
size_t type_body(const Lines& lines, size_t i, long depth, Output& out, Classify&& classify) {
    while (i < lines.size() && depth >= 1) {
        const Line& l = lines[i++];
        if (l.blank()) continue;
        depth += balance(l.trimmed);
        if (depth < 1) {
            out.line(l);
            break;
        }
        Member kind = classify(l.trimmed);
        if (kind == Member::Keep) out.line(l);
        if (kind == Member::Method) i = keep_reduced(lines, i, l, out, l.indent(), "    // ...", &depth);
    }
    return i;
}

// The rule sets over an already split content; the public extract_*
// functions split and call these, and extract_skeleton dispatches to them.
std::string python_rules(const Lines& lines);
std::string rust_rules(const Lines& lines);
std::string go_rules(const Lines& lines);
std::string js_rules(const Lines& lines);
std::string java_rules(const Lines& lines);  // Java, Kotlin, C#
std::string swift_rules(const Lines& lines);
std::string cpp_rules(const Lines& lines);
std::string shell_rules(const Lines& lines);
std::string ruby_rules(const Lines& lines);
std::string php_rules(const Lines& lines);
std::string vue_rules(const Lines& lines);  // Vue, Svelte
std::string html_rules(const Lines& lines);
std::string css_rules(const Lines& lines);

// The rule sets by file ending, in the order of the extension table.
enum class RuleSet { None, Python, Rust, JavaScript, Go, Java, Swift, Cpp, Shell, Ruby, Php, Vue, Html, Css };
RuleSet rule_set_for(std::string_view source);
// The result of a rule set (empty for RuleSet::None), before the acceptance
// tests of extract_skeleton.
std::string run_rules(RuleSet rules, const Lines& lines);

}  // namespace corvane::skeleton
