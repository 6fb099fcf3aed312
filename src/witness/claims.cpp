// Claim extraction: the answer is read as sentences and as lines (bullets,
// numbered items, table rows, code-like lines), compounds are split, markup
// is cleaned, and duplicates, questions and fence labels are dropped.
#include <algorithm>

#include "base/strings.h"
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Trims white space, "-", "*" and ":" from both ends.
std::string_view trim_markup(std::string_view s) {
    for (;;) {
        size_t before = s.size();
        s = text::trim(s);
        s = trim_chars(s, "-*:");
        if (s.size() == before) return s;
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The first maximal run of ASCII letters, lower-cased.
std::string first_letter_run(std::string_view s) {
    size_t i = 0;
    auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    while (i < s.size() && !letter(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && letter(s[j])) ++j;
    return ascii_lower(s.substr(i, j - i));
}

// a equals the lower-case word, ASCII case ignored.
bool equals_ascii_nocase(std::string_view a, std::string_view lower_word) { return ascii_lower(a) == lower_word; }

}  // namespace

// Steps run in a fixed order: outer trim, backticks, bullet markers, a numbered prefix, table
// cells, then trim_markup. Each bullet prefix is tested once, in the listed order, so "- * x"
// loses both markers but "* - x" loses only "* ".
std::string clean_claim_segment(std::string_view text) {
    std::string_view t = text::trim(text);
    t = trim_chars(t, "`");
    t = text::trim(t);
    for (std::string_view prefix : {"- ", "* ", "+ "}) {
        if (t.starts_with(prefix)) {
            t.remove_prefix(2);
            t = text::trim(t);
        }
    }
    // Only a single digit followed by '.' is removed: "3. x" becomes "x", but "12. x" keeps its
    // number, and a bare "1." stays because the size must exceed 2.
    if (t.size() > 2 && is_ascii_digit(t[0]) && t[1] == '.') {
        t.remove_prefix(2);
        t = text::trim(t);
    }
    std::string row;
    // Cells holding only white space, '-' or ':' (separators such as "---" or ":--:") are dropped.
    // The row is rewritten only when at least two cells remain, e.g. "| a | --- | b |" becomes "a
    // | b".
    if (!t.empty() && t.front() == '|' && t.back() == '|') {
        std::string_view inner = trim_chars(t, "|");
        std::vector<std::string_view> cells;
        size_t from = 0;
        for (;;) {
            size_t bar = inner.find('|', from);
            std::string_view cell = text::trim(inner.substr(from, bar == std::string_view::npos ? inner.npos : bar - from));
            bool content = false;
            size_t i = 0;
            while (i < cell.size() && !content) {
                char32_t c = text::decode_utf8(cell, i);
                content = !(text::is_white_space(c) || c == '-' || c == ':');
            }
            if (content) cells.push_back(cell);
            if (bar == std::string_view::npos) break;
            from = bar + 1;
        }
        if (cells.size() >= 2) {
            for (size_t k = 0; k < cells.size(); ++k) {
                if (k > 0) row += " | ";
                row += cells[k];
            }
            // row is declared outside this block, so t still points into live storage when it is
            // returned.
            t = row;
        }
    }
    return std::string(trim_markup(t));
}

bool looks_like_code_claim(std::string_view text) {
    // Any underscore counts, so a single snake_case word makes the text code-like.
    if (contains(text, "()") || contains(text, '_') || contains(text, "::")) return true;
    std::string l = text::to_lower(text);
    return contains_any(l, {"function", "method", "class ", "module ", "import ", ".py", ".rs", ".js", ".ts"});
}

bool has_fact_signal(std::string_view text) {
    if (!extract_entities(text).empty()) return true;
    if (!extract_numbers(text).empty()) return true;
    return looks_like_code_claim(text);
}

bool contains_claim_verb(std::string_view text) {
    std::string l = text::to_lower(text);
    // Each verb needs a space on both sides, so a verb at the very start or end of the text, or
    // one followed by punctuation, is not matched.
    return contains_any(l, {" is ", " are ", " was ", " were ", " has ", " have ", " had ", " uses ", " returns ",
                            " contains ", " supports ", " requires ", " equals ", " means ", " runs ", " fails "});
}

// Duplicates are judged on the normalised text, and the first push wins. Because sentences are
// pushed before lines, a sentence's offset is kept over that of an identical line.
void push_claim_candidate(uint64_t start, std::string_view text, std::vector<Candidate>& candidates,
                          std::unordered_set<std::string>& seen) {
    std::string c = clean_claim_segment(text);
    if (c.empty()) return;
    std::string k = normalize_text(c);
    if (k.empty()) return;
    if (!seen.insert(std::move(k)).second) return;
    candidates.emplace_back(start, std::move(c));
}

// Only the first "; " and the first case-insensitive " and " are tried, each on its own, so up to
// four parts can come back. A side counts only if it is at least 8 bytes after trimming and
// has_fact_signal accepts it. The right part starts at start + p + sep, e.g. start + 23 for a
// break at byte 18 by " and ".
std::vector<std::pair<uint64_t, std::string>> split_compound_claims(uint64_t start, std::string_view text) {
    std::vector<std::pair<uint64_t, std::string>> parts;
    auto split_at = [&](size_t p, size_t sep) {
        if (p == std::string_view::npos) return;
        std::string_view left = text::trim(text.substr(0, p));
        std::string_view right = text::trim(text.substr(p + sep));
        if (left.size() >= 8 && right.size() >= 8 && has_fact_signal(left) && has_fact_signal(right)) {
            parts.emplace_back(start, std::string(left));
            parts.emplace_back(start + p + sep, std::string(right));
        }
    };
    split_at(text.find("; "), 2);
    split_at(find_ascii_nocase(text, " and "), 5);
    return parts;
}

std::vector<Claim> extract_claims(std::string_view answer) {
    std::vector<Candidate> candidates;
    std::unordered_set<std::string> seen;

    for (const Sentence& s : split_sentences(answer)) {
        push_claim_candidate(s.start, s.text, candidates, seen);
        for (auto& [ps, pt] : split_compound_claims(s.start, s.text)) push_claim_candidate(ps, pt, candidates, seen);
    }

    size_t line_start = 0;
    while (line_start < answer.size()) {
        size_t nl = answer.find('\n', line_start);
        size_t next = nl == std::string_view::npos ? answer.size() : nl + 1;
        std::string_view line = answer.substr(line_start, next - line_start);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        std::string_view t = text::trim(line);
        if (!t.empty()) {
            // This is the trimmed line's byte offset in the answer, so line candidates share an
            // offset space with sentence starts.
            uint64_t offset = line_start + static_cast<uint64_t>(t.data() - line.data());
            std::string c = clean_claim_segment(t);
            bool numbered = t.size() >= 2 && is_ascii_digit(t[0]) && t[1] == '.';
            // A whole line is kept only when it is a bullet, table row, numbered item or
            // code-like. Plain lines add only their compound parts.
            if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ") || t.starts_with("|") ||
                numbered || looks_like_code_claim(c))
                push_claim_candidate(offset, c, candidates, seen);
            for (auto& [ps, pt] : split_compound_claims(offset, c)) push_claim_candidate(ps, pt, candidates, seen);
        }
        line_start = next;
    }

    // Candidates sort by start, with the longer text first on a tie. A compound's left part shares
    // its start with the whole, so the whole comes first; stability keeps insertion order when the
    // lengths are also equal.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.size() > b.second.size();
    });

    std::vector<Claim> claims;
    for (const Candidate& cand : candidates) {
        // The text is cleaned again, and the claim's end is measured on this cleaned text.
        std::string c = clean_claim_segment(cand.second);
        std::string_view t = text::trim(c);
        if (t.size() < 2 || t.ends_with("?")) continue;
        // Drops a candidate whose first ASCII letter run is accepted by is_question_starter; if
        // there are no letters, the empty string is tested.
        if (is_question_starter(first_letter_run(t))) continue;
        if (t.size() != 2 && (t.starts_with("```") || equals_ascii_nocase(t, "json") || equals_ascii_nocase(t, "python")))
            continue;
        bool code = looks_like_code_claim(t);
        // A candidate survives only if it is code-like, has an entity or number, or contains a
        // listed verb.
        if (!code && !has_fact_signal(t) && !contains_claim_verb(t)) continue;
        Claim claim;
        // Ids count the claims actually kept, so they run 0, 1, 2… with no gaps, even when
        // candidates were dropped.
        claim.id = claims.size();
        // code_ref takes precedence over quantity, so a code-like claim holding numbers is still
        // code_ref.
        claim.kind = looks_like_code_claim(c) ? "code_ref" : !extract_numbers(c).empty() ? "quantity" : "proposition";
        claim.start = cand.first;
        // end is start plus the cleaned text's length, not the length of the raw span in the
        // answer.
        claim.end = cand.first + c.size();
        claim.text = std::move(c);
        claims.push_back(std::move(claim));
    }
    return claims;
}

}  // namespace corvane::witness
