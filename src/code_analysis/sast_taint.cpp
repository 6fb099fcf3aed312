#include "code_analysis/sast_taint.h"

#include <algorithm>

#include "base/strings.h"

namespace corvane::sast::detail {

namespace {
constexpr uint32_t kRoot = 0;
constexpr uint32_t kNone = UINT32_MAX;
}  // namespace

uint32_t TaintedNames::child(uint32_t state, unsigned char byte) const {
    if (state == kRoot) return root_children_[byte];
    for (uint32_t k = child_start_[state]; k < child_start_[state + 1]; ++k) {
        if (child_byte_[k] == byte) return child_state_[k];
        if (child_byte_[k] > byte) break;
    }
    return kNone;
}

TaintedNames::TaintedNames(const std::vector<std::string>& lhs) : terminal_of_line_(lhs.size(), kNone) {
    root_children_.fill(kNone);
    // The trie of the names; each state's children kept in a short list
    // while building.
    std::vector<std::vector<std::pair<unsigned char, uint32_t>>> children(1);
    for (size_t i = 0; i < lhs.size(); ++i) {
        if (lhs[i].empty()) continue;
        uint32_t s = kRoot;
        for (char ch : lhs[i]) {
            auto b = static_cast<unsigned char>(ch);
            uint32_t next = kNone;
            if (s == kRoot) {
                next = root_children_[b];
            } else {
                for (auto [cb, cs] : children[s])
                    if (cb == b) next = cs;
            }
            if (next == kNone) {
                next = static_cast<uint32_t>(children.size());
                children.emplace_back();
                children[s].emplace_back(b, next);
                if (s == kRoot) root_children_[b] = next;
            }
            s = next;
        }
        terminal_of_line_[i] = s;
    }
    const size_t states = children.size();
    child_start_.assign(states + 1, 0);
    for (size_t s = 0; s < states; ++s) {
        std::sort(children[s].begin(), children[s].end());
        child_start_[s + 1] = child_start_[s] + static_cast<uint32_t>(children[s].size());
        for (auto [b, c] : children[s]) {
            child_byte_.push_back(b);
            child_state_.push_back(c);
        }
    }

    // Failure links, breadth first.
    fail_.assign(states, kRoot);
    std::vector<uint32_t> order;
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
