#include "code_analysis/sast_taint.h"

#include <algorithm>

#include "base/strings.h"

namespace corvane::sast::detail {

namespace {
constexpr uint32_t kRoot = 0;
constexpr uint32_t kNone = UINT32_MAX;
inline uint64_t edge_key(uint32_t state, unsigned char byte) { return (uint64_t{state} << 8) | byte; }
}  // namespace

uint32_t TaintedNames::child(uint32_t state, unsigned char byte) const {
    auto it = edges_.find(edge_key(state, byte));
    return it == edges_.end() ? kNone : it->second;
}

TaintedNames::TaintedNames(const std::vector<std::string>& lhs) : terminal_of_line_(lhs.size(), kNone) {
    // Trie of the names, with the children of each state in insertion order
    // for the breadth-first pass below.
    std::vector<std::vector<std::pair<unsigned char, uint32_t>>> children(1);
    for (size_t i = 0; i < lhs.size(); ++i) {
        if (lhs[i].empty()) continue;
        uint32_t s = kRoot;
        for (char ch : lhs[i]) {
            auto b = static_cast<unsigned char>(ch);
            uint32_t next = child(s, b);
            if (next == kNone) {
                next = static_cast<uint32_t>(children.size());
                children.emplace_back();
                edges_.emplace(edge_key(s, b), next);
                children[s].emplace_back(b, next);
            }
            s = next;
        }
        terminal_of_line_[i] = s;
    }
    const size_t states = children.size();
    fail_.assign(states, kRoot);
    std::vector<uint32_t> order;  // breadth-first
    order.reserve(states);
    order.push_back(kRoot);
    for (size_t k = 0; k < order.size(); ++k) {
        uint32_t u = order[k];
        for (auto [b, v] : children[u]) {
            if (u != kRoot) {
                uint32_t f = fail_[u];
                while (f != kRoot && child(f, b) == kNone) f = fail_[f];
                uint32_t g = child(f, b);
                fail_[v] = g != kNone ? g : kRoot;
            }
            order.push_back(v);
        }
    }
    fail_children_start_.assign(states + 1, 0);
    for (size_t s = 1; s < states; ++s) ++fail_children_start_[fail_[s] + 1];
    for (size_t s = 0; s < states; ++s) fail_children_start_[s + 1] += fail_children_start_[s];
    fail_children_.resize(states > 0 ? states - 1 : 0);
    std::vector<uint32_t> fill(fail_children_start_.begin(), fail_children_start_.end() - 1);
    for (size_t s = 1; s < states; ++s) fail_children_[fill[fail_[s]]++] = static_cast<uint32_t>(s);
    hit_.assign(states, 0);
}

void TaintedNames::taint(size_t line) {
    uint32_t t = terminal_of_line_[line];
    if (t == kNone || hit_[t]) return;  // a hit state's whole subtree is hit already
    std::vector<uint32_t> stack{t};
    hit_[t] = 1;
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
    uint32_t s = kRoot;
    for (char ch : lowered_line) {
        auto b = static_cast<unsigned char>(ch);
        uint32_t next;
        while ((next = child(s, b)) == kNone && s != kRoot) s = fail_[s];
        s = next == kNone ? kRoot : next;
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
