#include "code_analysis/anomaly.h"

#include <algorithm>
#include <cmath>

#include "base/flat_string_map.h"
#include "base/number_format.h"
#include "base/strings.h"
#include "base/worker_pool.h"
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
// as "/"; empty when there is none. `buffer` holds the text when the
// directory itself holds a "\".
std::string_view directory_of(std::string_view source, std::string& buffer) {
    size_t cut = source.find_last_of("/\\");
    std::string_view dir = source.substr(0, cut == std::string_view::npos ? 0 : cut);
    if (dir.find('\\') == std::string_view::npos) return dir;
    buffer.assign(dir);
    std::replace(buffer.begin(), buffer.end(), '\\', '/');
    return buffer;
}

std::string recommendation(AnomalyType type, std::string_view source, double x, double z, double m, double b) {
    std::string_view name = depgraph::detail::last_part_after(source, "/");
    if (name.empty()) name = source;
    const std::string xs = format_fixed(x, 2), zs = format_fixed(z, 1), ms = format_fixed(m, 2);
    if (type == AnomalyType::Spike && b > 0.5) {
        return fill("Copy-paste anomaly: '{}' has high entropy ({}) with {}% boilerplate in a low-entropy directory. "
                    "Likely foreign code pasted in. Review for correctness and style consistency.",
                    {name, xs, format_fixed(b * 100.0, 0)});
    }
    if (type == AnomalyType::Spike) {
        return fill("Complexity anomaly: '{}' has unusually high information density ({}, z={}) compared to its "
                    "neighbors (median {}). May contain non-obvious logic, unusual patterns, or security-sensitive "
                    "code worth reviewing.",
                    {name, xs, zs, ms});
    }
    return fill("Dead logic suspect: '{}' has unusually low entropy ({}, z={}) in a directory where median is {}. "
                "May be a stub, placeholder, or accidentally committed empty implementation.",
                {name, xs, zs, ms});
}

// A fragment of a group: its position and its entropy score.
struct Member {
    size_t index;
    double score;
};

// What the texts of an anomaly need besides its record: the fragment, the
// unrounded z-score and median.
struct Pending {
    const ContextFragment* fragment;
    double z, median;
};

// Adds the anomalies of one group (its fragments in order), without their
// boilerplate ratio and recommendation; returns whether the group was large
// enough to be analysed.
bool scan_group(std::span<const ContextFragment* const> fragments, const std::string& directory,
                const std::vector<Member>& members, std::vector<EntropyAnomaly>& out, std::vector<Pending>& pending) {
    size_t n = members.size();
    if (n < kMinGroup) return false;
    std::vector<double> scores;
    scores.reserve(n);
    for (const Member& member : members) scores.push_back(member.score);
    std::sort(scores.begin(), scores.end());
    const double m = median_of_sorted(scores);
    for (double& s : scores) s = std::fabs(s - m);
    // Infinite scores give infinite deviations, or ones that are not numbers
    // (infinity less infinity); those sort last.
    std::sort(scores.begin(), scores.end(), [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    const double mad = median_of_sorted(scores);
    // A median or MAD that is not a number measures nothing, like a zero MAD.
    if (std::isnan(m) || std::isnan(mad) || mad < 1e-9) return true;
    const double size_factor = std::min(static_cast<double>(n) / 10.0, 1.0) * 0.5;

    for (const Member& member : members) {
        const double x = member.score;
        const double z = (x - m) * kMadScale / mad;
        // An infinite score has an infinite z (written as null); infinity
        // over an infinite MAD is no number and no anomaly.
        if (std::isnan(z) || std::fabs(z) < kZThreshold) continue;
        const ContextFragment& f = *fragments[member.index];
        double confidence = size_factor + std::min((std::fabs(z) - kZThreshold) * 0.5, 1.0) * 0.5;
        confidence = std::clamp(confidence, 0.0, 1.0);
        EntropyAnomaly a;
        a.fragment_id = f.fragment_id;
        a.source = f.source;
        a.directory = directory;
        a.anomaly_type = z > 0 ? AnomalyType::Spike : AnomalyType::Drop;
        a.z_score = round_to(z, 2);
        a.entropy_score = x;
        a.group_median = round_to(m, 3);
        a.confidence = round_to(confidence, 2);
        out.push_back(std::move(a));
        pending.push_back(Pending{&f, z, m});
    }
    return true;
}

// Fills in the boilerplate ratios and the recommendations. The ratios read
// whole contents; many of them are computed on the worker pool.
void finish(std::vector<EntropyAnomaly>& anomalies, const std::vector<Pending>& pending) {
    constexpr size_t kPoolFrom = 64;
    std::vector<double> ratios(pending.size());
    auto ratio = [&](size_t i) { ratios[i] = entropy::boilerplate_ratio(pending[i].fragment->content); };
    if (pending.size() >= kPoolFrom) {
        worker_pool::for_each_index(pending.size(), ratio);
    } else {
        for (size_t i = 0; i < pending.size(); ++i) ratio(i);
    }
    for (size_t i = 0; i < anomalies.size(); ++i) {
        EntropyAnomaly& a = anomalies[i];
        a.boilerplate_ratio = round_to(ratios[i], 2);
        a.recommendation =
            recommendation(a.anomaly_type, a.source, a.entropy_score, pending[i].z, pending[i].median, ratios[i]);
    }
}

std::string summary(const AnomalyReport& r) {
    const std::string scanned = std::to_string(r.fragments_scanned), groups = std::to_string(r.groups_analyzed);
    if (r.anomalies.empty())
        return fill("No entropy anomalies detected across {} fragments in {} directory groups.", {scanned, groups});
    size_t spikes = 0;
    for (const EntropyAnomaly& a : r.anomalies) spikes += a.anomaly_type == AnomalyType::Spike;
    return fill("{} entropy anomalies found ({} spikes, {} drops) across {} fragments in {} groups.",
                {std::to_string(r.anomalies.size()), std::to_string(spikes),
                 std::to_string(r.anomalies.size() - spikes), scanned, groups});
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
    // Directories in the order their first fragment comes. The records are
    // read once, fetched a few steps ahead: in a large store each of them,
    // and its source text, is a cache miss.
    constexpr size_t kAhead = 8;
    FlatStringMap<std::vector<Member>> groups;
    std::string buffer;
    const size_t n = fragments.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + 2 * kAhead < n) __builtin_prefetch(fragments[i + 2 * kAhead]);
        if (i + kAhead < n) __builtin_prefetch(fragments[i + kAhead]->source.data());
        const ContextFragment& f = *fragments[i];
        if (std::isnan(f.entropy_score)) continue;
        groups[directory_of(f.source, buffer)].push_back(Member{i, f.entropy_score});
    }
    std::vector<Pending> pending;
    for (const auto& g : groups)
        if (scan_group(fragments, g.key, g.value, report.anomalies, pending)) ++report.groups_analyzed;
    finish(report.anomalies, pending);

    std::stable_sort(report.anomalies.begin(), report.anomalies.end(),
                     [](const EntropyAnomaly& a, const EntropyAnomaly& b) {
                         return std::fabs(a.z_score) > std::fabs(b.z_score);
                     });
    report.summary = summary(report);
    return report;
}

}  // namespace corvane::anomaly
