#include "base/term_search.h"

#include <algorithm>
#include <cstring>  // memmem

namespace corvane {

namespace {
constexpr uint32_t kRoot = 0;
constexpr uint32_t kNone = UINT32_MAX;
}  // namespace

uint32_t TermSearch::child(uint32_t state, unsigned char byte) const {
    if (state == kRoot) return root_children_[byte];
    auto first = byte_.begin() + child_begin_[state], last = byte_.begin() + child_begin_[state + 1];
    auto at = std::lower_bound(first, last, byte);
    return at != last && *at == byte ? static_cast<uint32_t>(at - byte_.begin()) : kNone;
}

TermSearch::TermSearch(std::span<const std::string_view> terms, size_t one_by_one) {
    one_by_one_ = terms.size() <= one_by_one;
    if (one_by_one_) {
        terms_.assign(terms.begin(), terms.end());
        return;
    }
    // The terms in byte order (ties in list order). Built in that order, the
    // trie grows only along the previous term's path, past the prefix the
    // two share, and every state gets its children in byte order.
    std::vector<uint32_t> order;
    for (size_t i = 0; i < terms.size(); ++i)
        if (!terms[i].empty()) order.push_back(static_cast<uint32_t>(i));
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });

    // The trie in order of creation: first child and next sibling of each
    // node, and the node each term ends at.
    std::vector<uint32_t> first_child{kNone}, last_child{kNone}, next_sibling{kNone};
    std::vector<unsigned char> edge{0};
    std::vector<uint32_t> end_node(order.size());
    std::vector<uint32_t> path{kRoot};
    std::string_view previous;
    for (size_t k = 0; k < order.size(); ++k) {
        std::string_view t = terms[order[k]];
        size_t shared = 0;
        while (shared < t.size() && shared < previous.size() && t[shared] == previous[shared]) ++shared;
        path.resize(shared + 1);
        for (size_t d = shared; d < t.size(); ++d) {
            const uint32_t parent = path[d], node = static_cast<uint32_t>(edge.size());
            edge.push_back(static_cast<unsigned char>(t[d]));
            first_child.push_back(kNone);
            last_child.push_back(kNone);
            next_sibling.push_back(kNone);
            if (first_child[parent] == kNone)
                first_child[parent] = node;
            else
                next_sibling[last_child[parent]] = node;
            last_child[parent] = node;
            path.push_back(node);
        }
        end_node[k] = path[t.size()];
        previous = t;
    }

    // Number the states breadth first: the children of a state become
    // consecutive states, still in byte order.
    const size_t states = edge.size();
    std::vector<uint32_t> state_of(states), node_of(states);  // the root is 0 in both
    child_begin_.assign(states + 1, 0);
    byte_.assign(states, 0);
    uint32_t numbered = 1;
    for (uint32_t s = 0; s < states; ++s) {
        child_begin_[s] = numbered;
        for (uint32_t c = first_child[node_of[s]]; c != kNone; c = next_sibling[c]) {
            node_of[numbered] = c;
            byte_[numbered] = edge[c];
            ++numbered;
        }
    }
    child_begin_[states] = numbered;
    for (uint32_t s = 0; s < states; ++s) state_of[node_of[s]] = s;

    term_begin_.assign(states + 1, 0);
    for (uint32_t node : end_node) ++term_begin_[state_of[node] + 1];
    for (size_t s = 0; s < states; ++s) term_begin_[s + 1] += term_begin_[s];
    term_ids_.resize(order.size());
    std::vector<uint32_t> fill(term_begin_.begin(), term_begin_.end() - 1);
    for (size_t k = 0; k < order.size(); ++k) term_ids_[fill[state_of[end_node[k]]]++] = order[k];

    root_children_.fill(kNone);
    for (uint32_t c = child_begin_[kRoot]; c < child_begin_[kRoot + 1]; ++c) root_children_[byte_[c]] = c;

    // Failure links and outputs, breadth first: a state's failure link is
    // shallower than the state, so it is done already.
    fail_.assign(states, kRoot);
    output_.assign(states, kNone);
    for (uint32_t s = 1; s < states; ++s) {  // no term ends at the root, whose children fail to it
        output_[s] = term_begin_[s] < term_begin_[s + 1] ? s : output_[fail_[s]];
        for (uint32_t c = child_begin_[s]; c < child_begin_[s + 1]; ++c) {
            uint32_t f = fail_[s], g;
            while ((g = child(f, byte_[c])) == kNone && f != kRoot) f = fail_[f];
            fail_[c] = g == kNone ? kRoot : g;
        }
    }
    seen_.assign(states, 0);

    class_.fill(0);
    for (uint32_t c = 1; c < states; ++c)
        if (class_[byte_[c]] == 0) class_[byte_[c]] = static_cast<uint16_t>(width_++);
    if (states * width_ <= kDenseLimit) {
        // Where the trie has no edge, a state moves as its failure link does
        // (the root: to itself); failure links come earlier in the order.
        next_.assign(states * width_, kRoot);
        for (uint32_t s = 0; s < states; ++s) {
            uint32_t* row = next_.data() + size_t{s} * width_;
            if (s != kRoot) std::copy_n(next_.data() + size_t{fail_[s]} * width_, width_, row);
            for (uint32_t c = child_begin_[s]; c < child_begin_[s + 1]; ++c)
                row[class_[byte_[c]]] = static_cast<uint32_t>(c * width_) | (output_[c] != kNone ? kOutputBit : 0);
        }
    }
    for (uint32_t s = 0; s < states; ++s) terminal_states_ += term_begin_[s] < term_begin_[s + 1];
}

bool TermSearch::report(uint32_t s, size_t i, std::vector<Found>& found) {
    // Once a state is reported, so is every state on its failure chain: the
    // walk stops at the first state already seen.
    for (uint32_t u = output_[s]; u != kNone && seen_[u] != scan_; u = output_[fail_[u]]) {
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
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t next;
        while ((next = child(s, b)) == kNone && s != kRoot) s = fail_[s];
        s = next == kNone ? kRoot : next;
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
