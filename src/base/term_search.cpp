#include "base/term_search.h"

#include <algorithm>
#include <cstring>  // memmem

namespace corvane {

namespace {
constexpr uint32_t kRoot = TermAutomaton::kRoot;
constexpr uint32_t kNone = TermAutomaton::kNone;
}  // namespace

TermSearch::TermSearch(std::span<const std::string_view> terms, size_t one_by_one) {
    one_by_one_ = terms.size() <= one_by_one;
    if (one_by_one_) {
        terms_.assign(terms.begin(), terms.end());
        return;
    }
    automaton_ = TermAutomaton(terms);
    const TermAutomaton& a = automaton_;
    const size_t states = a.states();

    // The terms ending at each state, in list order.
    term_begin_.assign(states + 1, 0);
    for (size_t i = 0; i < terms.size(); ++i)
        if (a.end_state(i) != kNone) ++term_begin_[a.end_state(i) + 1];
    for (size_t s = 0; s < states; ++s) term_begin_[s + 1] += term_begin_[s];
    term_ids_.resize(term_begin_[states]);
    std::vector<uint32_t> fill(term_begin_.begin(), term_begin_.end() - 1);
    for (size_t i = 0; i < terms.size(); ++i)
        if (a.end_state(i) != kNone) term_ids_[fill[a.end_state(i)]++] = static_cast<uint32_t>(i);

    // Outputs, breadth first: a state's failure link comes before it.
    output_.assign(states, kNone);
    for (uint32_t s = 1; s < states; ++s)  // no term ends at the root
        output_[s] = term_begin_[s] < term_begin_[s + 1] ? s : output_[a.fail(s)];
    seen_.assign(states, 0);

    class_.fill(0);
    for (uint32_t c = 1; c < states; ++c)
        if (class_[a.byte(c)] == 0) class_[a.byte(c)] = static_cast<uint16_t>(width_++);
    if (states * width_ <= kDenseLimit) {
        // Where the trie has no edge, a state moves as its failure link does
        // (the root: to itself); failure links come earlier in the order.
        next_.assign(states * width_, kRoot);
        for (uint32_t s = 0; s < states; ++s) {
            uint32_t* row = next_.data() + size_t{s} * width_;
            if (s != kRoot) std::copy_n(next_.data() + size_t{a.fail(s)} * width_, width_, row);
            for (uint32_t c = a.children_begin(s); c < a.children_end(s); ++c)
                row[class_[a.byte(c)]] = static_cast<uint32_t>(c * width_) | (output_[c] != kNone ? kOutputBit : 0);
        }
    }
    for (uint32_t s = 0; s < states; ++s) terminal_states_ += term_begin_[s] < term_begin_[s + 1];
}

bool TermSearch::report(uint32_t s, size_t i, std::vector<Found>& found) {
    // Once a state is reported, so is every state on its failure chain: the
    // walk stops at the first state already seen.
    for (uint32_t u = output_[s]; u != kNone && seen_[u] != scan_; u = output_[automaton_.fail(u)]) {
        seen_[u] = scan_;
        ++terminals_seen_;
        for (uint32_t k = term_begin_[u]; k < term_begin_[u + 1]; ++k) found.push_back({term_ids_[k], i + 1});
    }
    return terminals_seen_ == terminal_states_;
}

void TermSearch::find_in(std::string_view text, std::vector<Found>& found) {
    found.clear();
    if (one_by_one_) {
        for (size_t i = 0; i < terms_.size(); ++i) {
            const std::string& t = terms_[i];
            if (t.empty() || t.size() > text.size()) continue;
            const void* at = memmem(text.data(), text.size(), t.data(), t.size());
            if (at != nullptr)
                found.push_back({static_cast<uint32_t>(i), static_cast<size_t>(static_cast<const char*>(at) - text.data()) + t.size()});
        }
        // In the automaton's order.
        std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
            if (a.end != b.end) return a.end < b.end;
            if (terms_[a.term].size() != terms_[b.term].size()) return terms_[a.term].size() > terms_[b.term].size();
            return a.term < b.term;
        });
        return;
    }
    if (++scan_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        scan_ = 1;
    }
    // The scan ends early once every term is found.
    terminals_seen_ = 0;
    if (terminal_states_ == 0) return;
    if (!next_.empty()) {
        const uint32_t* next = next_.data();
        size_t row = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const uint32_t t = next[row + class_[static_cast<unsigned char>(text[i])]];
            row = t & ~kOutputBit;
            if ((t & kOutputBit) && report(static_cast<uint32_t>(row / width_), i, found)) return;
        }
        return;
    }
    uint32_t s = kRoot;
    for (size_t i = 0; i < text.size(); ++i) {
        s = automaton_.step(s, static_cast<unsigned char>(text[i]));
        if (output_[s] != kNone && report(s, i, found)) return;
    }
}

namespace reference {
std::vector<TermSearch::Found> find_terms(std::span<const std::string_view> terms, std::string_view text) {
    std::vector<TermSearch::Found> out;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].empty()) continue;
        size_t at = text.find(terms[i]);
        if (at != std::string_view::npos) out.push_back({static_cast<uint32_t>(i), at + terms[i].size()});
    }
    return out;
}
}  // namespace reference

}  // namespace corvane
