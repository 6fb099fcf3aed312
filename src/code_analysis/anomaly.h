// Entropy anomaly scan: fragments whose entropy score stands out from the
// other fragments of their directory by a robust z-score (median and median
// absolute deviation), reported as spikes or drops with a recommendation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fragment.h"

namespace corvane::anomaly {

// Spike: entropy above the group's median; Drop: at or below it.
enum class AnomalyType : uint8_t { Spike, Drop };

std::string_view anomaly_type_name(AnomalyType t);  // "Spike", "Drop"

struct EntropyAnomaly {
    std::string fragment_id;
    std::string source;
    std::string directory;
    AnomalyType anomaly_type = AnomalyType::Spike;
    double z_score = 0.0;            // 2 decimals
    double entropy_score = 0.0;      // as stored
    double group_median = 0.0;       // 3 decimals
    double boilerplate_ratio = 0.0;  // 2 decimals
    double confidence = 0.0;         // 0.25 to 1.0, 2 decimals
    std::string recommendation;
};

struct AnomalyReport {
    uint64_t fragments_scanned = 0;
    uint64_t groups_analyzed = 0;
    std::vector<EntropyAnomaly> anomalies;
    std::string summary;

    // One compact JSON object, keys in declaration order.
    std::string serialize() const;
};

// Groups the fragments by the directory of their source ("\" read as "/"),
// measures each group of at least 5 against its median, and reports every
// fragment at least 2.5 robust standard deviations away, largest |z_score|
// first. Groups are taken in the order their first fragment comes, and
// anomalies of equal |z_score| keep that order. A fragment whose entropy
// score is not a finite number takes no part in its group's statistics and
// is never reported (it still counts as scanned). The boilerplate ratios of
// many anomalies are computed on the worker pool. Never fails.
AnomalyReport scan_anomalies(std::span<const ContextFragment* const> fragments);

}  // namespace corvane::anomaly
