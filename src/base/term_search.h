// Which of a fixed list of byte strings (terms) a text contains, and where
// each first occurs, in one pass over the text however many terms there are:
// an Aho–Corasick automaton over the terms. A few terms are searched one at a
// time instead (memmem), which is quicker for so few.
//
// Written here rather than taken from a library: PCRE2 reports one match per
// place, not every term that ends there, and Hyperscan (Debian's libhyperscan
// and libvectorscan) does report them all but takes 0.35 s to compile 8,000
// terms and 2.7 s for 32,000, longer than the searches it would replace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/term_automaton.h"

namespace corvane {

class TermSearch {
public:
    struct Found {
        uint32_t term;  // index into the list given to the constructor
        size_t end;     // byte offset just past the term's first occurrence
        bool operator==(const Found&) const = default;
    };

    // Up to this many terms are searched one at a time: memmem outruns the
    // automaton's walk of a text up to about this many (measured on prose of
    // 4 and 45 KB, whole and cut into sentences).
    static constexpr size_t kOneByOne = 8;

    // The views need not outlive the constructor. Empty terms are never
    // found; repeated terms are each found. Lists of at most one_by_one
    // terms are searched term by term.
    explicit TermSearch(std::span<const std::string_view> terms, size_t one_by_one = kOneByOne);

    bool one_by_one() const { return one_by_one_; }
    // Whether the automaton keeps its whole transition table (else each
    // state's edges, for lists too large for the table).
    bool dense() const { return !next_.empty(); }

    // Replaces `found` with the terms text contains, once each at its first
    // occurrence, in the order those occurrences end (at one end, longer
    // terms first; repeated terms in list order). Time in proportion to the
    // text's length (times the number of terms when they are few and searched
    // one by one) plus the number of terms found.
    void find_in(std::string_view text, std::vector<Found>& found);

private:
    // The terms, when they are searched one by one.
    bool one_by_one_;
    std::vector<std::string> terms_;

    // Reports the terms of state s and of its failure chain not yet seen in
    // this text, for the byte at offset i; true once every term is found.
    bool report(uint32_t s, size_t i, std::vector<Found>& found);

    // The automaton of the terms, when they are not searched one by one.
    TermAutomaton automaton_;
    // The first state on the failure chain, the state itself included, at
    // which a term ends; kNone when there is none.
    std::vector<uint32_t> output_;
    // The terms ending at each state: term_ids_[term_begin_[s] .. term_begin_[s + 1]].
    std::vector<uint32_t> term_begin_, term_ids_;
    // The whole transition function when states times classes stay within
    // kDenseLimit (most lists): the walk then takes one step per byte. The
    // row of state s starts at s * width_ and holds, for each byte class,
    // the start of the next state's row, with kOutputBit set when a term
    // ends there or on its failure chain. Each byte that occurs in a term has
    // a class of its own; all other bytes share class 0.
    static constexpr size_t kDenseLimit = size_t{1} << 22;
    static constexpr uint32_t kOutputBit = 0x80000000u;
    std::array<uint16_t, 256> class_;
    size_t width_ = 1;
    std::vector<uint32_t> next_;
    // States at which terms end, and how many of them this text has shown.
    size_t terminal_states_ = 0, terminals_seen_ = 0;
    // seen_[s] == scan_ when the terms of s were found in the current text;
    // each state is reported once per text, and so is its failure chain.
    std::vector<uint32_t> seen_;
    uint32_t scan_ = 0;
};

namespace reference {
// The same by one search per term; sorted by term.
std::vector<TermSearch::Found> find_terms(std::span<const std::string_view> terms, std::string_view text);
}  // namespace reference

}  // namespace corvane
