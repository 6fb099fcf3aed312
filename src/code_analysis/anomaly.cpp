#include "code_analysis/anomaly.h"

#include <algorithm>
#include <cmath>

#include "base/flat_string_map.h"
#include "base/number_format.h"
#include "code_analysis/line_rules.h"
#include "signals/entropy.h"

namespace corvane::anomaly {

namespace {

constexpr size_t kMinGroup = 5;
constexpr double kZThreshold = 2.5;
constexpr double kMadScale = 0.6745;  // makes the MAD comparable with a standard deviation

// The middle value of sorted values; the mean of the two middle ones for an
// even count.
double median_of_sorted(const std::vector<double>& v) {
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// The source's directory: the text before its last separator, "\" counting
// as "/"; empty when there is none.
std::string directory_of(std::string_view source) {
    std::string path(source);
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    return path;
}

std::string recommendation(AnomalyType type, std::string_view source, double x, double z, double m, double b) {
    std::string_view name = depgraph::detail::last_part_after(source, "/");
    if (name.empty()) name = source;
    std::string out;
    if (type == AnomalyType::Spike && b > 0.5) {
        out += "Copy-paste anomaly: '";
        out += name;
        out += "' has high entropy (";
        append_fixed(out, x, 2);
        out += ") with ";
        append_fixed(out, b * 100.0, 0);
        out += "% boilerplate in a low-entropy directory. Likely foreign code pasted in. Review for correctness "
               "and style consistency.";
    } else if (type == AnomalyType::Spike) {
        out += "Complexity anomaly: '";
        out += name;
        out += "' has unusually high information density (";
        append_fixed(out, x, 2);
        out += ", z=";
        append_fixed(out, z, 1);
        out += ") compared to its neighbors (median ";
        append_fixed(out, m, 2);
        out += "). May contain non-obvious logic, unusual patterns, or security-sensitive code worth reviewing.";
    } else {
        out += "Dead logic suspect: '";
        out += name;
        out += "' has unusually low entropy (";
        append_fixed(out, x, 2);
        out += ", z=";
        append_fixed(out, z, 1);
        out += ") in a directory where median is ";
        append_fixed(out, m, 2);
        out += ". May be a stub, placeholder, or accidentally committed empty implementation.";
    }
    return out;
}

// Adds the anomalies of one group (positions of its fragments, in order);
// returns whether the group was large enough to be analysed.
bool scan_group(std::span<const ContextFragment* const> fragments, const std::string& directory,
                const std::vector<size_t>& members, std::vector<EntropyAnomaly>& out) {
    size_t n = members.size();
    if (n < kMinGroup) return false;
    std::vector<double> scores;
    scores.reserve(n);
    for (size_t i : members) scores.push_back(fragments[i]->entropy_score);
    std::sort(scores.begin(), scores.end());
    const double m = median_of_sorted(scores);
    for (double& s : scores) s = std::fabs(s - m);
    std::sort(scores.begin(), scores.end());
    const double mad = median_of_sorted(scores);
    if (mad < 1e-9) return true;
    const double size_factor = std::min(static_cast<double>(n) / 10.0, 1.0) * 0.5;

    for (size_t i : members) {
        const ContextFragment& f = *fragments[i];
        const double x = f.entropy_score;
        const double z = (x - m) * kMadScale / mad;
        if (std::fabs(z) < kZThreshold) continue;
        const double b = entropy::boilerplate_ratio(f.content);
        double confidence = size_factor + std::min((std::fabs(z) - kZThreshold) * 0.5, 1.0) * 0.5;
        confidence = std::clamp(confidence, 0.0, 1.0);
        const AnomalyType type = z > 0 ? AnomalyType::Spike : AnomalyType::Drop;
        out.push_back(EntropyAnomaly{
            f.fragment_id,
            f.source,
            directory,
            type,
            round_to(z, 2),
            x,
            round_to(m, 3),
            round_to(b, 2),
            round_to(confidence, 2),
            recommendation(type, f.source, x, z, m, b),
        });
    }
    return true;
}

std::string summary(const AnomalyReport& r) {
    if (r.anomalies.empty()) {
        return "No entropy anomalies detected across " + std::to_string(r.fragments_scanned) + " fragments in " +
               std::to_string(r.groups_analyzed) + " directory groups.";
    }
    size_t spikes = 0;
    for (const EntropyAnomaly& a : r.anomalies) spikes += a.anomaly_type == AnomalyType::Spike;
    return std::to_string(r.anomalies.size()) + " entropy anomalies found (" + std::to_string(spikes) +
           " spikes, " + std::to_string(r.anomalies.size() - spikes) + " drops) across " +
           std::to_string(r.fragments_scanned) + " fragments in " + std::to_string(r.groups_analyzed) + " groups.";
}

}  // namespace

std::string_view anomaly_type_name(AnomalyType t) { return t == AnomalyType::Spike ? "Spike" : "Drop"; }

AnomalyReport scan_anomalies(std::span<const ContextFragment* const> fragments) {
    AnomalyReport report;
    report.fragments_scanned = fragments.size();
    if (fragments.empty()) {
        report.summary = "No fragments to scan.";
        return report;
    }
    // Directories in the order their first fragment comes.
    FlatStringMap<std::vector<size_t>> groups;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!std::isfinite(fragments[i]->entropy_score)) continue;
        groups[directory_of(fragments[i]->source)].push_back(i);
    }
    for (const auto& g : groups)
        if (scan_group(fragments, g.key, g.value, report.anomalies)) ++report.groups_analyzed;

    std::stable_sort(report.anomalies.begin(), report.anomalies.end(),
                     [](const EntropyAnomaly& a, const EntropyAnomaly& b) {
                         return std::fabs(a.z_score) > std::fabs(b.z_score);
                     });
    report.summary = summary(report);
    return report;
}

}  // namespace corvane::anomaly
