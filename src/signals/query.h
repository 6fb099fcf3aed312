// Query analysis: how specific a query is, its key terms, a hint for the
// user, and a refinement that names terms of related fragment summaries.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::query {

struct QueryAnalysis {
    double vagueness_score = 1.0;  // 0 (specific) to 1, rounded to 3 places
    std::vector<std::string> key_terms;  // at most 12, highest score first
    bool needs_refinement = true;        // vagueness_score >= 0.45
    std::string refinement_hint;
};

// The words of a text: runs of identifier characters, lowercased, of at
// least 2 bytes, without the query stop words; in order, repeats included.
std::vector<std::string> query_words(std::string_view text);

QueryAnalysis analyze_query(std::string_view query, std::span<const std::string_view> fragment_summaries);

// The analysis as (vagueness_score, key_terms, needs_refinement, refinement_hint).
std::tuple<double, std::vector<std::string>, bool, std::string> py_analyze_query(
    std::string_view query, std::span<const std::string_view> fragment_summaries);

// The query with up to five terms of the summaries that share the most words
// with it, as "{query} [context: a, b]"; the query unchanged when none fits.
std::string py_refine_heuristic(std::string_view query, std::span<const std::string_view> fragment_summaries);

}  // namespace corvane::query
