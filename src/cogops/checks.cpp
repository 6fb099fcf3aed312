// Checks over a list of beliefs: counts, mean confidence, contradictions,
// and the stale marking of one belief file's text.
#include <cmath>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

size_t verified_count(std::span<const BeliefArtifact> beliefs) {
    size_t n = 0;
    // The comparison yields a bool, which adds 1 only on an exact "verified" status.
    for (const auto& b : beliefs) n += b.status == "verified";
    return n;
}

size_t stale_count(std::span<const BeliefArtifact> beliefs) {
    size_t n = 0;
    // Only an exact "stale" status counts.
    for (const auto& b : beliefs) n += b.status == "stale";
    return n;
}

double mean_confidence(std::span<const BeliefArtifact> beliefs) {
    if (beliefs.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& b : beliefs) sum += b.confidence;
    // The mean is rounded to three decimals: 0.5, 0.9 and 0.8 sum to 2.2, and 2.2/3 × 1000 ≈ 733.3
    // rounds to 733, giving 0.733. An empty list gives 0.
    return std::round(sum / static_cast<double>(beliefs.size()) * 1000.0) / 1000.0;
}

std::vector<Contradiction> detect_contradictions(std::span<const BeliefArtifact> beliefs) {
    // Groups by entity, in order of first appearance.
    StringMap<size_t> group_of;
    std::vector<std::vector<const BeliefArtifact*>> groups;
    for (const auto& b : beliefs) {
        auto [it, added] = group_of.try_emplace(b.entity, groups.size());
        if (added) groups.emplace_back();
        // Groups hold pointers into the span, valid only while the caller's beliefs live.
        groups[it->second].push_back(&b);
    }
    std::vector<Contradiction> found;
    for (const auto& group : groups) {
        // Each unordered pair in a group is tested once, so n beliefs give n(n-1)/2 pairs, and one
        // pair can add both kinds of finding.
        for (size_t i = 0; i < group.size(); ++i) {
            for (size_t j = i + 1; j < group.size(); ++j) {
                const BeliefArtifact& a = *group[i];
                const BeliefArtifact& b = *group[j];
                if ((a.status == "stale" && b.status == "verified") || (a.status == "verified" && b.status == "stale"))
                    found.push_back({a.entity, "stale_vs_fresh", "Same entity has both verified and stale beliefs",
                                     "medium"});
                // The gap must exceed 0.4 strictly: 0.95 against 0.5 is flagged, while 0.7 against
                // 0.4 is not.
                if (std::fabs(a.confidence - b.confidence) > 0.4)
                    found.push_back({a.entity, "confidence_divergence",
                                     fill("Confidence diverges: {} vs {}",
                                          {format_confidence(a.confidence), format_confidence(b.confidence)}),
                                     "low"});
            }
        }
    }
    return found;
}

std::optional<std::string> mark_front_matter_stale(std::string_view content) {
    // The front matter runs from the first "---" anywhere in the text to the next "---" after it;
    // neither needs to start a line.
    size_t open = content.find("---");
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = content.find("---", open + 3);
    if (close == std::string_view::npos) return std::nullopt;
    // Only the status lines of the front matter change: the same words in
    // another front-matter value or in the body stay as written.
    std::string out(content.substr(0, open + 3));
    bool marked = false;
    std::string_view fm = content.substr(open + 3, close - open - 3);
    while (true) {
        size_t nl = fm.find('\n');
        std::string_view line = fm.substr(0, nl);
        std::string_view trimmed = text::trim(line);
        if (trimmed.starts_with("status:")) {
            std::string_view value = text::trim(trimmed.substr(7));
            // Every status line reading "verified" or "inferred" is rewritten; "stale" or any
            // other value is copied as is.
            if (value == "verified" || value == "inferred") {
                // The offset of the trimmed text within the line keeps its leading white space,
                // and the suffix append keeps trailing white space and any carriage return.
                size_t lead = static_cast<size_t>(trimmed.data() - line.data());
                out.append(line.substr(0, lead));
                out.append("status: stale");
                out.append(line.substr(lead + trimmed.size()));
                marked = true;
            } else {
                out.append(line);
            }
        } else {
            out.append(line);
        }
        if (nl == std::string_view::npos) break;
        // A line feed is put back between lines only, so unchanged lines reproduce the front
        // matter byte for byte.
        out += '\n';
        fm.remove_prefix(nl + 1);
    }
    // Returning nullopt when no line changed lets callers tell there was nothing to write.
    if (!marked) return std::nullopt;
    // Everything from the closing "---" on, including the body, is appended unchanged.
    out.append(content.substr(close));
    return out;
}

}  // namespace corvane::cogops
