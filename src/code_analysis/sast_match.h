// Which of the scan's fixed texts a lowercased line contains: the rule
// patterns, the taint sources and the markers of taint propagation. The fast
// matcher finds all of them in one pass over the line; the reference matcher
// searches pattern by pattern and serves as its test oracle.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "code_analysis/sast.h"

namespace corvane::sast::detail {

// A line that contains one of these and a tainted name passes the taint on
// to the variable it assigns.
inline constexpr std::array<std::string_view, 9> kPropagationMarkers = {
    " = ", ".get(", ".pop(", ".strip(", ".lower(", ".upper(", ".split(", ".replace(", ".decode(",
};

struct LineMatch {
    std::array<uint64_t, (kRuleCount + 63) / 64> rules{};  // bit i: the pattern of SAST_RULES[i] is on the line
    bool taint_source = false;                             // a token of TAINT_SOURCES is on the line
    bool propagation = false;                              // a propagation marker is on the line

    bool has_rule(size_t i) const { return (rules[i / 64] >> (i % 64)) & 1u; }
    void set_rule(size_t i) { rules[i / 64] |= uint64_t{1} << (i % 64); }
    bool any_rule() const {
        uint64_t any = 0;
        for (uint64_t w : rules) any |= w;
        return any != 0;
    }
    bool operator==(const LineMatch&) const = default;
};

// One pass over the line with an automaton of every text, built once.
LineMatch match_line(std::string_view lowered);
// Pattern by pattern with plain substring search.
LineMatch match_line_reference(std::string_view lowered);

// Whether `line` holds `pattern`; with `word_start`, only at a place not
// preceded by an identifier character.
bool contains_pattern(std::string_view line, std::string_view pattern, bool word_start);
// Whether the text ending just before `pos` ends with an identifier character.
bool follows_ident_char(std::string_view line, size_t pos);

}  // namespace corvane::sast::detail
