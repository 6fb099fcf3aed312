// The Aho–Corasick automaton of a list of byte strings (terms): their trie,
// each state's failure link (the state of the longest proper suffix of its
// path that is also a state), and the state at which each term ends. What a
// search marks at those states and reports is up to its user: TermSearch
// reports every term a text holds, the security scan's taint names whether a
// line holds any name tainted so far.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TermAutomaton {
public:
    static constexpr uint32_t kRoot = 0;
    static constexpr uint32_t kNone = UINT32_MAX;

    // No states at all, for a holder that builds its automaton only
    // sometimes (assign it a built one before use).
    TermAutomaton() = default;
    // The terms need not outlive the constructor. Empty terms end at no
    // state; equal terms end at the same state.
    explicit TermAutomaton(std::span<const std::string_view> terms);
    explicit TermAutomaton(std::span<const std::string> terms);

    // States are numbered breadth first (the root is 0), so a state's
    // failure link and its parent come before it, and the children of a
    // state are the consecutive states children_begin(s) .. children_end(s),
    // in the order of the bytes on their incoming edges.
    size_t states() const { return byte_.size(); }
    uint32_t children_begin(uint32_t s) const { return child_begin_[s]; }
    uint32_t children_end(uint32_t s) const { return child_begin_[s + 1]; }
    // The byte on the edge into s (not the root).
    unsigned char byte(uint32_t s) const { return byte_[s]; }
    uint32_t fail(uint32_t s) const { return fail_[s]; }
    // The state term i ends at; kNone when it is empty.
    uint32_t end_state(size_t term) const { return end_state_[term]; }

    // The child of s along byte b; kNone when there is none.
    uint32_t child(uint32_t s, unsigned char b) const {
        if (s == kRoot) return root_children_[b];
        auto first = byte_.begin() + child_begin_[s], last = byte_.begin() + child_begin_[s + 1];
        auto at = std::lower_bound(first, last, b);
        return at != last && *at == b ? static_cast<uint32_t>(at - byte_.begin()) : kNone;
    }
    // The state after reading b at s: the child along b of s or of the
    // first state on its failure chain that has one, else the root.
    uint32_t step(uint32_t s, unsigned char b) const {
        uint32_t next;
        while ((next = child(s, b)) == kNone && s != kRoot) s = fail_[s];
        return next == kNone ? kRoot : next;
    }

private:
    template <class Term>
    void build(std::span<const Term> terms);

    // The root's children also in a full table: most steps start there.
    std::array<uint32_t, 256> root_children_;
    std::vector<uint32_t> child_begin_;
    std::vector<unsigned char> byte_;
    std::vector<uint32_t> fail_;
    std::vector<uint32_t> end_state_;
};

}  // namespace corvane
