// CogOpsEngine: one belief vault on disk, its tuning values and the
// routing counters that live as long as the object.
#include <algorithm>
#include <cmath>

#include "base/file_reads.h"
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

// The entry of `key`, made at 0 where there is none (and whether it was).
std::pair<StringMap<uint32_t>::iterator, bool> counter(StringMap<uint32_t>& map, std::string_view key) {
    auto it = map.find(key);
    if (it != map.end()) return {it, false};
    return map.emplace(std::string(key), 0);
}

void bump(uint32_t& n) {
    if (n != UINT32_MAX) ++n;
}

uint32_t count_of(const StringMap<uint32_t>& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

}  // namespace

CogOpsEngine::CogOpsEngine(std::string vault_path, uint32_t miss_threshold, double freshness_hours,
                           double min_confidence, HostSection* host)
    : vault_path_(std::move(vault_path)),
      miss_threshold_(miss_threshold),
      freshness_hours_(freshness_hours),
      min_confidence_(min_confidence) {
    ensure_vault(vault_path_, vault_wait(host));
}

WriteBeliefResult CogOpsEngine::write_belief(std::string_view entity, std::string_view title, std::string_view body,
                                             double confidence, std::string_view status,
                                             std::span<const std::string_view> sources, HostSection* host,
                                             const std::function<void(const WriteBeliefResult&)>& answer) const {
    BeliefArtifact b;
    b.claim_id = new_claim_id();
    b.entity = entity;
    b.title = title;
    b.status = status;
    b.sources.assign(sources.begin(), sources.end());
    b.derived_from = {"manual"};
    b.body = body;
    b.confidence = confidence;
    // The written result, and what `answer` builds of it, are had before the
    // belief is renamed into place.
    WriteBeliefResult written;
    WriteOutcome out = write_belief_artifact(vault_path_, b, vault_wait(host), [&](const std::string& path) {
        written = WriteBeliefResult{true, path, b.claim_id, {}};
        if (answer) answer(written);
    });
    if (out.ok) return written;
    WriteBeliefResult r;
    r.error = std::move(out.text);
    return r;
}

VaultStatus CogOpsEngine::vault_status() const {
    std::vector<BeliefArtifact> beliefs = read_all_beliefs(vault_path_);
    VaultStatus s;
    s.total_beliefs = beliefs.size();
    s.verified = verified_count(beliefs);
    s.stale = stale_count(beliefs);
    s.inferred = static_cast<size_t>(
        std::count_if(beliefs.begin(), beliefs.end(), [](const auto& b) { return b.status == "inferred"; }));
    s.mean_confidence = mean_confidence(beliefs);
    s.entities.reserve(beliefs.size());
    for (auto& b : beliefs) s.entities.push_back(std::move(b.entity));
    s.routing_stats.assign(routing_stats_.begin(), routing_stats_.end());
    return s;
}

VerifyReport CogOpsEngine::verify_beliefs() const {
    std::vector<BeliefArtifact> beliefs = read_all_beliefs(vault_path_);
    VerifyReport r;
    r.contradictions = detect_contradictions(beliefs);
    r.total_beliefs_checked = beliefs.size();
    r.verified_count = verified_count(beliefs);
    r.stale_count = stale_count(beliefs);
    r.low_confidence_count = static_cast<size_t>(std::count_if(
        beliefs.begin(), beliefs.end(), [&](const auto& b) { return b.confidence < min_confidence_; }));
    r.mean_confidence = mean_confidence(beliefs);
    return r;
}

RefreshResult CogOpsEngine::refresh_beliefs(std::span<const std::string_view> changed_files, HostSection* host) const {
    RefreshResult r;
    auto root = fs_path(vault_path_);
    if (!root) return r;
    const fs::path dir = *root / "beliefs";
    // Every belief to mark is read before the first is rewritten, so that a
    // read that runs out of something ends the call with nothing changed.
    // The listing is taken once, whole, before any file is rewritten:
    // entries renamed into place must not show up in it. A belief that
    // several changed files name is taken under the first.
    struct Marked {
        const file_reads::Entry* entry;
        std::string stem;
    };
    // "beliefs", opened once (a link there followed only where it is the
    // process's user's or the root's owner's): it is listed, and its
    // beliefs read and rewritten, through that descriptor.
    UniqueFd folder;
    std::optional<std::vector<file_reads::Entry>> listing;
    std::vector<char> taken;
    std::vector<Marked> marked;
    std::string belief_stem;
    for (std::string_view changed : changed_files) {
        std::string stem = text::to_lower(file_stem(changed));
        if (stem.empty()) continue;
        if (!listing) {
            bool refused = false;
            folder = open_beliefs_folder(*root, O_RDONLY | O_DIRECTORY, refused);
            if (folder.get() >= 0)
                listing = file_reads::list_directory_at(folder.get(), dir.native());
            else
                file_reads::pass_over_or_throw(errno, dir.native());
            if (!listing) listing.emplace();
            taken.assign(listing->size(), 0);
        }
        for (size_t i = 0; i < listing->size(); ++i) {
            const file_reads::Entry& entry = (*listing)[i];
            if (taken[i] || entry.kind != file_reads::Kind::File || file_extension(entry.name()) != "md") continue;
            std::string_view raw_stem = file_stem(entry.name());
            text::to_lower_into(text::is_valid_utf8(raw_stem) ? raw_stem : std::string_view(), belief_stem);
            if (!contains(belief_stem, stem)) continue;
            taken[i] = 1;
            // Bounded as what a write replaces is: one past the limit is
            // passed over as a file that cannot be read.
            auto content = read_belief_text(folder.get(), entry.path.c_str() + entry.name_at, entry.path.c_str());
            if (!content) continue;
            if (mark_front_matter_stale(*content)) marked.push_back({&entry, belief_stem});
        }
    }
    for (const Marked& m : marked) {
        // Read again under the lock of the file's temporary file, so that a
        // belief another writer replaced meanwhile is not written back in
        // its old form; read in the folder it is written to.
        WholeFileWrite rewrite(open_folder(".", folder.get()), m.entry->name(), vault_wait(host));
        if (rewrite.error()) continue;
        auto content = rewrite.read_replaced(m.entry->path);
        if (!content.text) continue;
        auto text = mark_front_matter_stale(*content.text);
        // Only a belief whose new text reached the disk counts as marked.
        if (text && !rewrite.replace_with(*text)) r.stale_marked.push_back(m.stem);
    }
    return r;
}

Routing CogOpsEngine::route(std::string_view query, bool is_event, std::string_view event_type) {
    Routing r = decide_route(read_all_beliefs(vault_path_), query, is_event, event_type);
    count_route(r);
    return r;
}

Routing CogOpsEngine::decide_route(std::vector<BeliefArtifact> beliefs, std::string_view query, bool is_event,
                                   std::string_view event_type) const {
    Routing r;
    bool event = is_event || !event_type.empty();
    r.intent = classify_intent(query);
    r.risk = assess_risk(query);
    r.entity_key = extract_entity_key(query);
    r.matching = matching_beliefs(std::move(beliefs), r.entity_key);
    r.facts = belief_facts(r.matching);
    r.miss_count = count_of(miss_counts_, r.entity_key);
    r.decision = select_flow(r.intent, r.risk, r.facts.exists, r.facts.fresh, r.facts.verified, event, r.miss_count,
                             miss_threshold_);
    return r;
}

void CogOpsEngine::count_route(const Routing& r) {
    // Both entries are had before either count rises: running out of memory
    // for the second takes a first one made for it out again.
    auto [flow, made] = counter(routing_stats_, as_str(r.decision.flow));
    if (r.decision.flow == EpistemicFlow::CompileOnDemand || r.decision.flow == EpistemicFlow::SelfImprovement) {
        StringMap<uint32_t>::iterator miss;
        try {
            miss = counter(miss_counts_, r.entity_key).first;
        } catch (...) {
            if (made) routing_stats_.erase(flow);
            throw;
        }
        bump(miss->second);
    }
    bump(flow->second);
}

}  // namespace corvane::cogops
