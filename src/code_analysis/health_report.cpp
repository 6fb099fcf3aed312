// The health report: its five lists, penalties, score, grade, summary and top
// recommendation.
#include <algorithm>

#include "base/number_format.h"
#include "base/strings.h"
#include "code_analysis/health.h"

namespace corvane::health {

namespace {

struct Penalties {
    double duplication, dead_code, coupling, arch, naming;
};

// Each penalty lies between 0 and 1. Duplication compares the full clone pair count with 5% of all
// fragment pairs. For example, 20 fragments give 190 pairs and a limit of 9.5, so 19 clone pairs
// reach the cap of 1.0. Dead code divides by twice the symbol count.
Penalties penalties(const HealthReport& r, size_t symbol_count) {
    const double n = static_cast<double>(r.fragment_count);
    const double m = std::max(n, 1.0);
    const double pairs = n * (n - 1.0) / 2.0;
    const auto count = [](const auto& list) { return static_cast<double>(list.size()); };
    Penalties p;
    p.duplication =
        pairs == 0.0 ? 0.0 : std::min(static_cast<double>(r.clone_pair_count) / (0.05 * pairs), 1.0);
    p.dead_code = std::min(count(r.dead_symbols) / (2.0 * std::max(static_cast<double>(symbol_count), 1.0)), 1.0);
    // Each denominator is at least 1, so below 20 fragments a single god file already gives the
    // full 1.0. With 40 fragments the denominator is 2, so one god file gives 0.5.
    p.coupling = std::min(count(r.god_files) / std::max(0.05 * m, 1.0), 1.0);
    p.arch = std::min(count(r.arch_violations) / std::max(0.1 * m, 1.0), 1.0);
    p.naming = std::min(count(r.naming_issues) / std::max(0.2 * m, 1.0), 1.0);
    return p;
}

// The score reaching this is already rounded to one decimal, so 89.96 becomes 90.0 and grades "A".
std::string grade(double score) {
    return score >= 90.0 ? "A" : score >= 80.0 ? "B" : score >= 70.0 ? "C" : score >= 60.0 ? "D" : "F";
}

std::string summary(const HealthReport& r) {
    using std::to_string;
    std::string parts;
    // Joins the parts with "; " and puts no separator before the first.
    auto add = [&](std::string part) { parts += parts.empty() ? part : "; " + part; };
    if (r.clone_pair_count > 0)
        add(fill("{} clone pairs ({} near-identical)",
                 {to_string(r.clone_pair_count), to_string(r.near_identical_count)}));
    if (!r.dead_symbols.empty()) add(fill("{} potentially dead symbols", {to_string(r.dead_symbols.size())}));
    if (!r.god_files.empty()) add(fill("{} over-coupled files", {to_string(r.god_files.size())}));
    if (!r.arch_violations.empty()) add(fill("{} architecture violations", {to_string(r.arch_violations.size())}));
    // Only clones, dead symbols, god files and architecture violations are named here, so a report
    // with only naming issues reads as excellent.
    const std::string n = to_string(r.fragment_count);
    if (parts.empty()) return fill("Codebase health is excellent ({} fragments analyzed, no issues found).", {n});
    return fill("{} fragments analyzed. Issues: {}.", {n, parts});
}

// The first rule that applies, on the rounded penalties.
std::optional<std::string> top_recommendation(const HealthReport& r) {
    // Coupling wins a tie with duplication. The penalties compared are the rounded fields, so this
    // must run after they are set.
    if (!r.god_files.empty() && r.coupling_penalty >= r.duplication_penalty) return r.god_files[0].recommendation;
    if (!r.clone_pairs.empty() && r.duplication_penalty >= r.dead_code_penalty)
        return r.clone_pairs[0].recommendation;
    if (!r.dead_symbols.empty()) return r.dead_symbols[0].recommendation;
    if (!r.arch_violations.empty()) return r.arch_violations[0].recommendation;
    if (!r.naming_issues.empty()) return r.naming_issues[0].recommendation;
    return std::nullopt;
}

}  // namespace

HealthReport analyze_health(std::span<const ContextFragment* const> fragments, const DepGraph& dep_graph) {
    HealthReport r;
    r.fragment_count = fragments.size();
    detail::CloneCounts clones;
    // The returned list holds at most kMaxListedClonePairs entries, while clones receives the full
    // counts used for the penalty and the summary.
    r.clone_pairs = detail::clone_pairs(fragments, kMaxListedClonePairs, &clones);
    r.clone_pair_count = clones.pairs;
    r.near_identical_count = clones.near_identical;
    r.dead_symbols = detail::dead_symbols(fragments, dep_graph);
    r.god_files = detail::god_files(fragments, dep_graph);
    r.arch_violations = detail::arch_violations(fragments);
    r.naming_issues = detail::naming_issues(fragments);

    const Penalties p = penalties(r, dep_graph.symbol_table().size());
    // The weights sum to 1.0, so penalties in [0,1] keep the score within 0 to 100. Coupling 1.0
    // and duplication 0.5 give 100 × (1 − 0.45) = 55, an "F".
    double score = 100.0 * (1.0 - (0.3 * p.coupling + 0.3 * p.duplication + 0.2 * p.dead_code + 0.15 * p.arch +
                                   0.05 * p.naming));
    r.code_health_score = round_to(std::clamp(score, 0.0, 100.0), 1);
    r.health_grade = grade(r.code_health_score);
    r.duplication_penalty = round_to(p.duplication, 2);
    r.dead_code_penalty = round_to(p.dead_code, 2);
    r.coupling_penalty = round_to(p.coupling, 2);
    r.arch_penalty = round_to(p.arch, 2);
    r.naming_penalty = round_to(p.naming, 2);
    r.summary = summary(r);
    // Placed last because it reads the rounded penalties set just above.
    r.top_recommendation = top_recommendation(r);
    return r;
}

}  // namespace corvane::health
