/*
 * Finds which rule patterns, taint sources and propagation markers occur in an already lowercased
 * line and records them in a LineMatch. match_line_reference searches for each text separately;
 * match_line gets the same result from one pass of an Aho–Corasick automaton, built from
 * SAST_RULES, TAINT_SOURCES and kPropagationMarkers on first use and then shared. Both honour a
 * rule's word_start through follows_ident_char at the byte where the match begins.
 */
#include "code_analysis/sast_match.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/no_destroy.h"
#include "base/text.h"

namespace corvane::sast::detail {

// ASCII bytes are tested directly, with b | 0x20 folding A–Z onto a–z.
bool follows_ident_char(std::string_view line, size_t pos) {
    if (pos == 0) return false;
    unsigned char b = static_cast<unsigned char>(line[pos - 1]);
    if (b < 0x80) return b == '_' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
    // Step back to the lead byte of the character that ends at pos.
    size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    // The character counts only when it decodes to end exactly at pos; a malformed run gives
    // false. Example: a two-byte é before pos starts at pos - 2.
    size_t next = start;
    char32_t c = text::decode_utf8(line, next);
    return next == pos && text::is_ident_char(c);
}

bool contains_pattern(std::string_view line, std::string_view pattern, bool word_start) {
    // After a match rejected by word_start the search resumes one byte later, so "gets(" in
    // "fgets(x); gets(y)" is still found.
    for (size_t at = line.find(pattern); at != std::string_view::npos; at = line.find(pattern, at + 1))
        if (!word_start || !follows_ident_char(line, at)) return true;
    return false;
}

LineMatch match_line_reference(std::string_view lowered) {
    LineMatch m;
    for (size_t i = 0; i < kRuleCount; ++i) {
        const SastRule& r = SAST_RULES[i];
        if (contains_pattern(lowered, r.pattern, r.word_start)) m.set_rule(i);
    }
    for (std::string_view t : TAINT_SOURCES)
        if (lowered.find(t) != std::string_view::npos) m.taint_source = true;
    for (std::string_view t : kPropagationMarkers)
        if (lowered.find(t) != std::string_view::npos) m.propagation = true;
    return m;
}

namespace {

// What finding one text on a line means.
struct Action {
    enum Kind : uint8_t { Rule, TaintSource, Propagation };
    Kind kind;
    bool word_start;
    // A text ending at byte i starts at i + 1 - length.
    uint8_t length;  // of the text, to find where it starts
    uint16_t rule;   // index into SAST_RULES for Rule
};

// Aho–Corasick automaton over the distinct texts, as a full transition table
// on byte classes (each byte that occurs in a text has its own class, all
// others share class 0). Transitions hold the next state's row offset, with
// the high bit set when texts end in that state.
class Automaton {
public:
    Automaton() {
        // The map gives each distinct text one trie path; a text shared by several rules carries
        // all their actions on its end state.
        std::map<std::string_view, std::vector<Action>> texts;
        for (size_t i = 0; i < kRuleCount; ++i) {
            const SastRule& r = SAST_RULES[i];
            texts[r.pattern].push_back(
                {Action::Rule, r.word_start, static_cast<uint8_t>(r.pattern.size()), static_cast<uint16_t>(i)});
        }
        for (std::string_view t : TAINT_SOURCES)
            texts[t].push_back({Action::TaintSource, false, static_cast<uint8_t>(t.size()), 0});
        for (std::string_view t : kPropagationMarkers)
            texts[t].push_back({Action::Propagation, false, static_cast<uint8_t>(t.size()), 0});

        classes_.fill(0);
        width_ = 1;
        for (const auto& [t, actions] : texts)
            for (char ch : t) {
                unsigned char b = static_cast<unsigned char>(ch);
                // Example: texts "ab" and "bc" give a, b, c classes 1 to 3 and width_ 4. Class 0
                // gets no trie edge, so such bytes lead back to the root.
                if (classes_[b] == 0) classes_[b] = static_cast<uint8_t>(width_++);
            }

        // The trie: goto_[state * width_ + class], -1 where there is no edge.
        std::vector<int32_t> go(width_, -1);
        std::vector<std::vector<Action>> own(1);
        for (const auto& [t, actions] : texts) {
            int32_t s = 0;
            for (char ch : t) {
                size_t c = classes_[static_cast<unsigned char>(ch)];
                // State 0 is the root; each new state adds a row of width_ entries set to -1.
                if (go[s * width_ + c] < 0) {
                    go[s * width_ + c] = static_cast<int32_t>(own.size());
                    own.emplace_back();
                    go.resize(go.size() + width_, -1);
                }
                s = go[s * width_ + c];
            }
            own[s].insert(own[s].end(), actions.begin(), actions.end());
        }
        size_t states = own.size();

        // Breadth-first: failure links, inherited outputs, full transitions.
        std::vector<uint32_t> fail(states, 0), next(states * width_, 0);
        std::vector<std::vector<Action>> out = own;
        std::deque<uint32_t> queue;
        // The root's children keep failure link 0, and missing root edges stay 0, looping on the
        // root.
        for (size_t c = 0; c < width_; ++c) {
            int32_t t = go[c];
            if (t > 0) {
                next[c] = static_cast<uint32_t>(t);
                queue.push_back(static_cast<uint32_t>(t));
            }
        }
        while (!queue.empty()) {
            uint32_t s = queue.front();
            queue.pop_front();
            // fail[s] is shallower and so was finished earlier; its outputs already include
            // inherited ones, so out[s] gets every text that is a suffix of the path to s.
            const std::vector<Action>& inherited = out[fail[s]];
            out[s].insert(out[s].end(), inherited.begin(), inherited.end());
            for (size_t c = 0; c < width_; ++c) {
                int32_t t = go[s * width_ + c];
                if (t > 0) {
                    // The failure state's row is already complete for the same reason, so one
                    // lookup gives the child's failure link.
                    fail[t] = next[fail[s] * width_ + c];
                    next[s * width_ + c] = static_cast<uint32_t>(t);
                    queue.push_back(static_cast<uint32_t>(t));
                } else {
                    // Missing edges copy the failure state's transition, giving a full table with
                    // no failure walks at match time.
                    next[s * width_ + c] = next[fail[s] * width_ + c];
                }
            }
        }

        delta_.resize(states * width_);
        for (size_t i = 0; i < delta_.size(); ++i)
            delta_[i] = static_cast<uint32_t>(next[i] * width_) | (out[next[i]].empty() ? 0 : kOutputBit);
        // State s owns actions_[out_begin_[s], out_begin_[s + 1]), hence states + 1 entries.
        out_begin_.resize(states + 1);
        for (size_t s = 0; s < states; ++s) {
            out_begin_[s] = static_cast<uint32_t>(actions_.size());
            actions_.insert(actions_.end(), out[s].begin(), out[s].end());
        }
        out_begin_[states] = static_cast<uint32_t>(actions_.size());
    }

    LineMatch match(std::string_view line) const {
        LineMatch m;
        const uint32_t* delta = delta_.data();
        uint32_t row = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            // Most bytes cost one table load; actions are read only when the output bit is set.
            uint32_t t = delta[row + classes_[static_cast<unsigned char>(line[i])]];
            row = t & ~kOutputBit;
            if (t & kOutputBit) {
                const size_t s = row / width_;
                for (uint32_t k = out_begin_[s]; k < out_begin_[s + 1]; ++k) {
                    const Action& a = actions_[k];
                    switch (a.kind) {
                        case Action::Rule:
                            // Example: "gets(" ending at i = 5 in "fgets(" starts at 1, after "f",
                            // so a word_start rule skips it.
                            if (!a.word_start || !follows_ident_char(line, i + 1 - a.length)) m.set_rule(a.rule);
                            break;
                        case Action::TaintSource: m.taint_source = true; break;
                        case Action::Propagation: m.propagation = true; break;
                    }
                }
            }
        }
        return m;
    }

private:
    static constexpr uint32_t kOutputBit = 0x80000000u;
    std::array<uint8_t, 256> classes_;
    size_t width_;
    std::vector<uint32_t> delta_;
    std::vector<uint32_t> out_begin_;
    std::vector<Action> actions_;
};

const Automaton& automaton() {
    // Built on the first call; later calls share the same automaton.
    static const NoDestroy<Automaton> a;
    return *a;
}

}  // namespace

// Expects a lowercased line, as the patterns are lowercase and bytes are compared exactly.
LineMatch match_line(std::string_view lowered) { return automaton().match(lowered); }

}  // namespace corvane::sast::detail
