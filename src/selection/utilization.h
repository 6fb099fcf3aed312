// How much of the injected context an answer used: per fragment, the share
// of its word trigrams and of its identifiers that reappear in the response.
// Pure functions; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_writer.h"
#include "base/string_map.h"
#include "signals/fragment.h"

namespace corvane {

struct FragmentUtilization {
    std::string fragment_id;
    std::string source;
    double trigram_overlap = 0.0;     // rounded to 3 places
    double identifier_overlap = 0.0;  // rounded to 3 places
    double combined_score = 0.0;      // 0.4 trigram + 0.6 identifier share, rounded to 3 places
    bool was_used = false;            // combined score above 0.1 before rounding

    bool operator==(const FragmentUtilization&) const = default;
};

struct UtilizationReport {
    uint64_t fragments_injected = 0;
    uint64_t fragments_used = 0;
    uint64_t fragments_ignored = 0;
    double session_utilization = 0.0;  // mean rounded combined score, rounded to 3 places
    std::vector<FragmentUtilization> per_fragment;  // in input order
    std::string summary;

    bool operator==(const UtilizationReport&) const = default;
};

namespace utilization {

// Word trigrams joined by single spaces: words split at white space,
// lowercased, trimmed of characters other than letters, digits and "_" at
// both ends, empty ones dropped; empty below three words.
StringSet trigrams(std::string_view text);

// The distinct identifiers of depgraph::extract_identifiers.
StringSet identifier_set(std::string_view text);

UtilizationReport score_utilization(std::span<const ContextFragment* const> fragments, std::string_view response);
UtilizationReport score_utilization(std::span<const ContextFragment> fragments, std::string_view response);

// Compact JSON with the keys in declaration order.
void write_utilization_report(json::Writer& w, const UtilizationReport& r);
std::string utilization_report_json(const UtilizationReport& r);

}  // namespace utilization
}  // namespace corvane
