// Which assigned names carry taint. Names assigned on a line holding a taint
// source are tainted; then, line by line, a propagation line that mentions a
// name tainted so far taints the name it assigns. "Mentions" is a plain
// substring test on the lowercased line.
//
// TaintedNames answers with one automaton over every name that could ever be
// tainted (all are known before the passes), so a scan costs time linear in
// the content whatever it holds; TaintedNamesReference is the plain list of
// names searched one by one, kept as the test oracle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/term_automaton.h"
#include "code_analysis/sast_match.h"

namespace corvane::sast::detail {

class TaintedNames {
public:
    // lhs[i]: the name line i assigns, empty when none.
    explicit TaintedNames(const std::vector<std::string>& lhs);
    // Taints the name that line i assigns (not empty).
    void taint(size_t line);
    // Whether the line contains a tainted name.
    bool named_in(std::string_view lowered_line) const;

private:
    TermAutomaton automaton_;
    // Children of each state in the tree of failure links (CSR form): the
    // states whose outputs include the state's own.
    std::vector<uint32_t> fail_children_start_, fail_children_;
    // A state is hit when some tainted name ends there or on its failure
    // chain; tainting marks a name's whole failure subtree once.
    std::vector<uint8_t> hit_;
    bool any_hit_ = false;
};

class TaintedNamesReference {
public:
    explicit TaintedNamesReference(const std::vector<std::string>& lhs) : lhs_(lhs) {}
    void taint(size_t line);
    bool named_in(std::string_view lowered_line) const;

private:
    const std::vector<std::string>& lhs_;
    std::vector<std::string> names_;
};

// Runs both passes over the lines and returns the tainted names.
template <class Names>
Names taint_passes(const std::vector<std::string>& lhs, const std::vector<LineMatch>& matches,
                   const std::vector<std::string_view>& lowered) {
    Names names(lhs);
    for (size_t i = 0; i < lhs.size(); ++i)
        if (matches[i].taint_source && !lhs[i].empty()) names.taint(i);
    for (size_t i = 0; i < lhs.size(); ++i)
        if (matches[i].propagation && !lhs[i].empty() && names.named_in(lowered[i])) names.taint(i);
    return names;
}

}  // namespace corvane::sast::detail
