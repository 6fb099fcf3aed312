#include "base/term_automaton.h"

#include <algorithm>

namespace corvane {

TermAutomaton::TermAutomaton(std::span<const std::string_view> terms) { build(terms); }
TermAutomaton::TermAutomaton(std::span<const std::string> terms) { build(terms); }

template <class Term>
void TermAutomaton::build(std::span<const Term> terms) {
    // The terms in byte order (ties in list order). Built in that order, the
    // trie grows only along the previous term's path, past the prefix the
    // two share, and every state gets its children in byte order.
    std::vector<uint32_t> order;
    for (size_t i = 0; i < terms.size(); ++i)
        if (!terms[i].empty()) order.push_back(static_cast<uint32_t>(i));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return std::string_view(terms[a]) < std::string_view(terms[b]); });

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
    end_state_.assign(terms.size(), kNone);
    for (size_t k = 0; k < order.size(); ++k) end_state_[order[k]] = state_of[end_node[k]];

    root_children_.fill(kNone);
    for (uint32_t c = child_begin_[kRoot]; c < child_begin_[kRoot + 1]; ++c) root_children_[byte_[c]] = c;

    // Failure links, breadth first: a child fails to where its parent's
    // failure link steps on its byte. The links step reads are shallower
    // than the child, so they are done already; the root's children fail to
    // the root.
    fail_.assign(states, kRoot);
    for (uint32_t s = 1; s < states; ++s)
        for (uint32_t c = child_begin_[s]; c < child_begin_[s + 1]; ++c) fail_[c] = step(fail_[s], byte_[c]);
}

}  // namespace corvane
