/*
 * Tracks tainted assigned names and tests lines for any of them. TaintedNames keeps each state's
 * failure-link children in one flat array, so taint marks a name's end state and every state whose
 * failure chain passes through it, and named_in only steps the automaton. TaintedNamesReference
 * keeps each name once and checks substrings.
 */
#include "code_analysis/sast_taint.h"

#include <algorithm>

#include "base/strings.h"

namespace corvane::sast::detail {

TaintedNames::TaintedNames(const std::vector<std::string>& lhs) : automaton_(lhs) {
    const size_t states = automaton_.states();
    fail_children_start_.assign(states + 1, 0);
    // Counts failure children at index parent + 1 so the prefix sums below give each parent's
    // start: fail(1)=0, fail(2)=0, fail(3)=1 give counts [0,2,1,0,0], then [0,2,3,3,3].
    for (size_t s = 1; s < states; ++s) ++fail_children_start_[automaton_.fail(s) + 1];
    for (size_t s = 0; s < states; ++s) fail_children_start_[s + 1] += fail_children_start_[s];
    fail_children_.resize(states - 1);
    std::vector<uint32_t> fill(fail_children_start_.begin(), fail_children_start_.end() - 1);
    for (size_t s = 1; s < states; ++s) fail_children_[fill[automaton_.fail(s)]++] = static_cast<uint32_t>(s);
    hit_.assign(states, 0);
}

void TaintedNames::taint(size_t line) {
    uint32_t t = automaton_.end_state(line);
    if (t == TermAutomaton::kNone || hit_[t]) return;  // a hit state's whole subtree is hit already
    std::vector<uint32_t> stack{t};
    hit_[t] = 1;
    any_hit_ = true;
    while (!stack.empty()) {
        uint32_t s = stack.back();
        stack.pop_back();
        for (uint32_t k = fail_children_start_[s]; k < fail_children_start_[s + 1]; ++k) {
            uint32_t c = fail_children_[k];
            if (!hit_[c]) {
                hit_[c] = 1;
                stack.push_back(c);
            }
        }
    }
}

bool TaintedNames::named_in(std::string_view lowered_line) const {
    if (!any_hit_) return false;
    uint32_t s = TermAutomaton::kRoot;
    for (char ch : lowered_line) {
        s = automaton_.step(s, static_cast<unsigned char>(ch));
        // A marked state means some tainted name ends at this character, so the first one found
        // answers.
        if (hit_[s]) return true;
    }
    return false;
}

void TaintedNamesReference::taint(size_t line) {
    const std::string& name = lhs_[line];
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

bool TaintedNamesReference::named_in(std::string_view lowered_line) const {
    for (const std::string& n : names_)
        if (contains(lowered_line, n)) return true;
    return false;
}

}  // namespace corvane::sast::detail
