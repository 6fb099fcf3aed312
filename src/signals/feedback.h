// Per-fragment outcome statistics: success and failure counts, and a running
// mean and spread of rewards (Welford). They give the fragment's feedback
// multiplier (a Wilson lower bound of its success share) and an upper
// confidence bound for exploration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/kept_order.h"
#include "base/string_map.h"

namespace corvane {

struct FeedbackTracker {
    StringMap<uint32_t> success_counts;
    StringMap<uint32_t> failure_counts;
    StringMap<uint32_t> visit_counts;
    StringMap<double> welford_means;
    StringMap<double> welford_m2s;
    uint64_t total_observations = 0;

    // What an outcome changed, kept so that a caller whose later steps fail
    // can take the outcome back (undo). Values hold their place in the maps:
    // nodes of a hash map never move.
    struct Undo {
        bool active = false;
        uint64_t total_observations = 0;
        std::vector<std::pair<uint32_t*, uint32_t>> counts;  // a count and its value before the outcome
        std::vector<std::pair<double*, double>> values;
        std::vector<std::pair<StringMap<uint32_t>*, const std::string*>> new_counts;  // entries the outcome added
        std::vector<std::pair<StringMap<double>*, const std::string*>> new_values;
        // Maps an insert would have rehashed, kept in their old order.
        std::vector<KeptAt<StringMap<uint32_t>>> kept_counts;
        std::vector<KeptAt<StringMap<double>>> kept_values;
    };

    // One success (failure) per id, repeats counted again, then one reward
    // event of 1.0 (0.0). With an undo record the changes are kept in it;
    // a failure (of memory) takes back what the call had changed.
    void record_success(std::span<const std::string> ids, Undo* undo = nullptr);
    void record_failure(std::span<const std::string> ids, Undo* undo = nullptr);
    // One event: total_observations rises by 1, and each id's running mean
    // and M2 take the reward in (M2, a sum of squares, is held at the
    // largest finite value).
    void record_reward_signal(std::span<const std::string> ids, double reward, Undo* undo = nullptr);
    // Puts back what the outcome recorded in undo had changed, the maps'
    // order included; the record is emptied.
    void undo(Undo& undo) noexcept;

    // 0.5 + 1.5 x the Wilson lower bound (z = 1.96) of the success share;
    // 1.0 without data. Between 0.5 and 2.0.
    double learned_value(std::string_view id) const;
    // mean + sqrt(variance / (visits + 1)) x c / ln(total_observations + e).
    double ucb_score(std::string_view id, double c) const;

    bool operator==(const FeedbackTracker&) const = default;
};

// The record as one object of its six fields in declaration order.
void write_feedback_tracker(json::Writer& w, const FeedbackTracker& t);
// Reads the object (or the array of the six fields); "success_counts" and
// "failure_counts" are required, the rest default to empty and 0.
FeedbackTracker read_feedback_tracker(json::Reader& rd);

}  // namespace corvane
