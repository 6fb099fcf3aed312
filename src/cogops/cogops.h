// The belief vault: markdown belief files in a directory tree, the
// CogOpsEngine that works on it, and the query signals (intent, risk, entity
// key) that route a request to one of five flows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.h"

namespace corvane::cogops {

// ---- beliefs and the vault tree ---------------------------------------------

struct BeliefArtifact {
    std::string claim_id;
    std::string entity;  // free text; may hold "::" and "/"
    std::string title;
    std::string status;  // "verified", "inferred" or "stale" by convention
    std::vector<std::string> sources;
    std::vector<std::string> derived_from;
    std::string body;
    double confidence = 0.0;
};

// A written file's path, or the reason the write failed.
struct WriteOutcome {
    bool ok = false;
    std::string text;  // the path when ok, else the error text
};

// Creates the vault's directories and, when absent, the skill registry.
// Failures are ignored.
void ensure_vault(std::string_view vault_path);

// Writes one belief file (replacing one of the same name) into the vault's
// "beliefs" directory; the file appears whole or not at all.
WriteOutcome write_belief_artifact(std::string_view vault_path, const BeliefArtifact& belief);

// Every belief file below "beliefs", in directory-walk order; files that
// cannot be read or are not belief files are left out.
std::vector<BeliefArtifact> read_all_beliefs(std::string_view vault_path);

// Appends every file whose extension is exactly "md" below `dir`, depth
// first in the order the directories list them. Links to directories are
// followed, each directory at most once.
void collect_markdown_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The value of `key` in the front matter of a belief file's text; the first
// matching line wins.
std::optional<std::string> extract_fm_value(std::string_view content, std::string_view key);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string chrono_iso();
// A new claim id from the wall clock; ids of one process never repeat.
std::string new_claim_id();

// ---- belief file text (pure) --------------------------------------------------

inline constexpr std::string_view kRegistryHead =
    "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n";

// "YYYY-MM-DDTHH:MM:SSZ" of a count of seconds since 1970 (earlier: 1970).
std::string iso_timestamp(int64_t unix_seconds);
// The claim id of a count of nanoseconds since 1970.
std::string claim_id_from_nanos(unsigned __int128 nanos);
// The confidence with exactly two decimals, exact ties to the even digit.
std::string format_confidence(double confidence);
// The file name of a belief: entity with "::" and "/" made "_", "_", the
// last 8 characters of the claim id, ".md".
std::string belief_file_name(std::string_view entity, std::string_view claim_id);
// The whole file text of a belief checked at `last_checked`.
std::string format_belief_file(const BeliefArtifact& belief, std::string_view last_checked);
// The belief of a file's text; none when it has no front matter or no claim id.
std::optional<BeliefArtifact> parse_belief_file(std::string_view content);

// ---- files --------------------------------------------------------------------

// A path from text; none when the text holds a NUL, which no file name can.
std::optional<std::filesystem::path> fs_path(std::string_view text);
// Writes `content` to dir/name through a temporary file in `dir` and a
// rename, so the file is replaced whole or left as it was. Returns the
// error text on failure.
std::optional<std::string> write_file_whole(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view content);
// The whole file as text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
// The file name without its last extension ("a.tar" of "x/a.tar.gz",
// ".env" of ".env"); empty for "", "/", "." and "..".
std::string_view file_stem(std::string_view path);

// ---- checks over belief lists -------------------------------------------------

struct Contradiction {
    std::string entity;
    std::string type;  // "stale_vs_fresh" or "confidence_divergence"
    std::string description;
    std::string severity;  // "medium" or "low"
};

// Findings between beliefs of one entity; entities in order of first
// appearance, pairs (a, b) with a before b.
std::vector<Contradiction> detect_contradictions(std::span<const BeliefArtifact> beliefs);

size_t verified_count(std::span<const BeliefArtifact> beliefs);
size_t stale_count(std::span<const BeliefArtifact> beliefs);
// The mean confidence rounded to three decimals; 0.0 for no beliefs.
double mean_confidence(std::span<const BeliefArtifact> beliefs);

// The text with "status: verified" and "status: inferred" status lines of
// its front matter made "status: stale"; none when it has no such line.
std::optional<std::string> mark_front_matter_stale(std::string_view content);

// ---- query signals --------------------------------------------------------------

enum class EpistemicIntent {
    Architecture,
    PrBrief,
    CodeGeneration,
    Report,
    Research,
    Incident,
    Audit,
    Reuse,
    Onboarding,
    TestGap,
    Release,
    Repair,
    General,
};
std::string_view as_str(EpistemicIntent intent);

enum class RiskLevel { Low, Medium, High };
std::string_view as_str(RiskLevel risk);

EpistemicIntent classify_intent(std::string_view query);
RiskLevel assess_risk(std::string_view query);
// The first lower-cased word of more than 2 bytes that is not a stop word;
// "unknown" when there is none.
std::string extract_entity_key(std::string_view query);

// ---- flows ------------------------------------------------------------------------

enum class EpistemicFlow { FastAnswer, VerifyBeforeAnswer, CompileOnDemand, ChangeDriven, SelfImprovement };
std::string_view as_str(EpistemicFlow flow);

struct FlowDecision {
    EpistemicFlow flow;
    std::string reasoning;
};

FlowDecision select_flow(EpistemicIntent intent, RiskLevel risk, bool belief_exists, bool belief_fresh,
                         bool belief_verified, bool is_event, uint32_t miss_count, uint32_t miss_threshold);

// What the vault knows about an entity key.
struct BeliefFacts {
    bool exists = false;
    bool fresh = false;     // some belief is not "stale"
    bool verified = false;  // some belief is "verified"
    double confidence = 0.0;  // the largest, never below 0; NaN ignored
};

// The beliefs whose lower-cased entity contains the lower-cased key, in order.
std::vector<BeliefArtifact> matching_beliefs(std::vector<BeliefArtifact> beliefs, std::string_view entity_key);
BeliefFacts belief_facts(std::span<const BeliefArtifact> matching);

// ---- the engine -----------------------------------------------------------------

struct WriteBeliefResult {
    bool written = false;
    std::string path;  // when written
    std::string claim_id;  // when written
    std::string error;  // when not written
};

struct VaultStatus {
    size_t total_beliefs = 0;
    size_t verified = 0;
    size_t inferred = 0;
    size_t stale = 0;
    double mean_confidence = 0.0;
    std::vector<std::string> entities;
    std::vector<std::pair<std::string, uint32_t>> routing_stats;
};

struct VerifyReport {
    size_t total_beliefs_checked = 0;
    size_t verified_count = 0;
    size_t stale_count = 0;
    size_t low_confidence_count = 0;
    double mean_confidence = 0.0;
    std::vector<Contradiction> contradictions;
};

struct RefreshResult {
    std::vector<std::string> stale_marked;  // lower-cased stems of the rewritten belief files
};

// One routing decision and what it was made from.
struct Routing {
    EpistemicIntent intent = EpistemicIntent::General;
    RiskLevel risk = RiskLevel::Low;
    std::string entity_key;
    std::vector<BeliefArtifact> matching;
    BeliefFacts facts;
    uint32_t miss_count = 0;  // before this decision counted
    FlowDecision decision;
};

class CogOpsEngine {
public:
    explicit CogOpsEngine(std::string vault_path, uint32_t miss_threshold = 3, double freshness_hours = 24.0,
                          double min_confidence = 0.5);

    const std::string& vault_path() const { return vault_path_; }
    uint32_t miss_threshold() const { return miss_threshold_; }
    double freshness_hours() const { return freshness_hours_; }
    double min_confidence() const { return min_confidence_; }
    const StringMap<uint32_t>& miss_counts() const { return miss_counts_; }
    const StringMap<uint32_t>& routing_stats() const { return routing_stats_; }

    WriteBeliefResult write_belief(std::string_view entity, std::string_view title, std::string_view body,
                                   double confidence, std::string_view status,
                                   std::span<const std::string_view> sources) const;
    VaultStatus vault_status() const;
    VerifyReport verify_beliefs() const;
    RefreshResult refresh_beliefs(std::span<const std::string_view> changed_files) const;

    // Chooses the flow for a query and counts the choice (routing_stats, and
    // miss_counts for "compile_on_demand" and "self_improvement").
    Routing route(std::string_view query, bool is_event, std::string_view event_type);

private:
    std::string vault_path_;
    uint32_t miss_threshold_;
    double freshness_hours_;  // kept as given; staleness is a belief's status, never its age
    double min_confidence_;
    StringMap<uint32_t> miss_counts_;
    StringMap<uint32_t> routing_stats_;
};

}  // namespace corvane::cogops
