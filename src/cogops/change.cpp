// Blast radius: the beliefs a set of changed files touches, and the report
// of one change (its summary, review findings and blast radius).
#include "base/intern_table.h"
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

// The thresholds are 0–2 "low", 3–5 "medium" and 6 or more "high": for example, 5 affected beliefs
// gives "medium".
std::string_view blast_risk_level(size_t affected) {
    return affected < 3 ? "low" : affected < 6 ? "medium" : "high";
}

BlastRadius compute_blast_radius(std::span<const BeliefArtifact> beliefs,
                                 std::span<const std::string_view> changed_files) {
    // The lower-cased stem of each path; a path without a usable stem gives
    // the empty text, which occurs in every belief.
    std::vector<std::string> stems;
    stems.reserve(changed_files.size());
    for (std::string_view path : changed_files) {
        std::string_view stem = file_stem(path);
        stems.push_back(text::is_valid_utf8(stem) ? text::to_lower(stem) : std::string());
    }
    BlastRadius r;
    DistinctCounter listed_beliefs, listed_entities;
    std::string lower;
    for (const BeliefArtifact& b : beliefs) {
        // With no changed files the loop ends at once, nothing is affected and the risk is "low".
        if (stems.empty()) break;
        // Each text of the belief is lower-cased once, when first needed.
        std::vector<std::string> texts;
        // Texts are indexed as the sources first, then the entity at index sources.size(), then
        // the body. Lowering them lazily means a belief matched on an early source never lowers
        // its body.
        auto text_at = [&](size_t i) -> const std::string& {
            while (texts.size() <= i) {
                size_t k = texts.size();
                std::string_view raw = k < b.sources.size()       ? std::string_view(b.sources[k])
                                       : k == b.sources.size()   ? std::string_view(b.entity)
                                                                 : std::string_view(b.body);
                texts.push_back(text::to_lower(raw));
            }
            return texts[i];
        };
        const size_t n_texts = b.sources.size() + 2;
        bool affected = false;
        for (const std::string& stem : stems) {
            // The search stops at the first text holding the first matching stem.
            for (size_t i = 0; i < n_texts && !affected; ++i) affected = contains(text_at(i), stem);
            if (affected) break;
        }
        if (affected) {
            // The counters keep each claim id and entity listed once, in order of the first
            // affected belief. The risk level therefore counts distinct claim ids, not beliefs.
            append_once(r.affected_beliefs, listed_beliefs, b.claim_id);
            append_once(r.affected_entities, listed_entities, b.entity);
        }
    }
    r.risk_level = std::string(blast_risk_level(r.affected_beliefs.size()));
    return r;
}

BlastRadius CogOpsEngine::blast_radius(std::span<const std::string_view> changed_files) const {
    return compute_blast_radius(read_all_beliefs(vault_path_), changed_files);
}

std::vector<std::string_view> changed_paths(const ChangeSet& cs) {
    // Modified paths come before added ones, and only these two lists count as changed.
    std::vector<std::string_view> paths(cs.files_modified.begin(), cs.files_modified.end());
    paths.insert(paths.end(), cs.files_added.begin(), cs.files_added.end());
    return paths;
}

ChangeReport CogOpsEngine::process_change(std::string_view diff_text, std::string_view commit_msg,
                                          std::string_view pr_title) const {
    ChangeReport r;
    r.change = parse_diff(diff_text, commit_msg);
    r.findings = review_diff(diff_text);
    // The blast radius uses the paths from the parsed change, so parse_diff must run first.
    r.blast = compute_blast_radius(read_all_beliefs(vault_path_), changed_paths(r.change));
    if (!pr_title.empty()) {
        r.title = pr_title;
    } else {
        // Without a PR title the title is built from the intent: for example "fix: src/a.cpp", or
        // "fix: changes" when no file was modified.
        r.title = r.change.intent + ": " +
                  (r.change.files_modified.empty() ? std::string("changes") : r.change.files_modified.front());
    }
    return r;
}

}  // namespace corvane::cogops
