// Codebase health report: near-duplicate fragments, symbols nothing mentions
// any more, files too many others depend on, imports against the layering,
// file names against a language's convention; a penalty per kind, a score
// from 0 to 100, a grade, a summary and the most urgent recommendation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code_analysis/depgraph.h"
#include "signals/fragment.h"

namespace corvane::health {

// By fingerprint distance: 0 to 2, 3 to 8, 9 to 16.
enum class CloneType : uint8_t { NearIdentical, Renamed, Structural };

std::string_view clone_type_name(CloneType t);  // the variant name

// Two near-duplicate fragments; a is the one given first.
struct ClonePair {
    std::string fragment_id_a;
    std::string source_a;
    std::string fragment_id_b;
    std::string source_b;
    double similarity = 0.0;  // 1 - distance / 64, 4 decimals
    CloneType clone_type = CloneType::NearIdentical;
    std::string recommendation;
};

// A registered symbol that no given content mentions.
struct DeadSymbol {
    std::string name;         // as registered
    std::string defined_in;   // source of the defining fragment, or "<unknown>"
    std::string fragment_id;  // the defining fragment's id as the symbol table holds it
    double confidence = 0.0;  // 0.85, 0.35 or 0.6
    std::string recommendation;
};

// A fragment with far more reverse dependencies than the average.
struct GodFile {
    std::string fragment_id;
    std::string source;
    uint64_t reverse_deps = 0;
    double z_score = 0.0;  // 2 decimals
    std::string recommendation;
};

// An import line that names a layer two or more above the importer's.
struct ArchViolation {
    std::string fragment_id;
    std::string source;
    std::string importer_layer;
    std::string imported_layer;
    std::string evidence;  // the import line as stored, trimmed
    std::string recommendation;
};

// A file name against its language's naming convention.
struct NamingIssue {
    std::string source;
    std::string expected_style;
    std::string actual_style;
    std::string recommendation;
};

// The most clone pairs a report lists; the counts cover them all.
inline constexpr size_t kMaxListedClonePairs = 100000;

struct HealthReport {
    uint64_t fragment_count = 0;
    std::vector<ClonePair> clone_pairs;  // the most similar kMaxListedClonePairs
    uint64_t clone_pair_count = 0;       // every pair found, listed or not (not written)
    uint64_t near_identical_count = 0;   // of those, NearIdentical ones (not written)
    std::vector<DeadSymbol> dead_symbols;  // at most 50
    std::vector<GodFile> god_files;
    std::vector<ArchViolation> arch_violations;
    std::vector<NamingIssue> naming_issues;
    double code_health_score = 100.0;  // 0 to 100, 1 decimal
    std::string health_grade;          // "A" to "F"
    double duplication_penalty = 0.0;  // each 0 to 1, 2 decimals
    double dead_code_penalty = 0.0;
    double coupling_penalty = 0.0;
    double arch_penalty = 0.0;
    double naming_penalty = 0.0;
    std::string summary;
    std::optional<std::string> top_recommendation;  // none when every list is empty

    // One compact JSON object, keys in declaration order.
    std::string serialize() const;
};

// Judges the fragments (in the given order, which every unsorted list
// follows) and the graph's symbols and reverse dependencies; changes neither
// and never fails. Sorted lists keep the given order among equal keys.
//
// Clone detection takes only fragments that carry a fingerprint
// (has_simhash): path-only stubs all hold fingerprint 0 and would otherwise
// pair with one another as identical clones, quadratically many.
HealthReport analyze_health(std::span<const ContextFragment* const> fragments, const DepGraph& dep_graph);

// The index of the first layer ("domain", "data", "service", "api",
// "presentation", "test") one of whose keywords occurs in the lowercased
// text; none when no keyword does.
std::optional<size_t> layer_of(std::string_view lowered);
std::string_view layer_name(size_t index);

// The steps of the report, each over all fragments.
namespace detail {
// How many pairs there are in all, and of them NearIdentical.
struct CloneCounts {
    uint64_t pairs = 0;
    uint64_t near_identical = 0;
};
// Pairs within distance 16, most similar first: one vectorised distance
// pass over the fingerprints, pairs bucketed by distance. At most `limit`
// pairs are kept, the first of that order, and no more are ever held; the
// counts (when asked for) cover every pair.
// The row pass of the distance computations: the best one the processor
// runs (Auto), or one forced, so that tests run each pass the processor
// supports against the plain comparison of every pair.
enum class ClonePass { Auto, Generic, Popcnt };
bool clone_pass_supported(ClonePass pass);
std::vector<ClonePair> clone_pairs(std::span<const ContextFragment* const> fragments, size_t limit = SIZE_MAX,
                                   CloneCounts* counts = nullptr, ClonePass pass = ClonePass::Auto);
// Looks the candidate names up while walking the contents, and stops once
// every one is found; sorted by confidence and cut to 50.
std::vector<DeadSymbol> dead_symbols(std::span<const ContextFragment* const> fragments, const DepGraph& dep_graph);
std::vector<GodFile> god_files(std::span<const ContextFragment* const> fragments, const DepGraph& dep_graph);
// Lowercases only the lines that can be import lines.
std::vector<ArchViolation> arch_violations(std::span<const ContextFragment* const> fragments);
std::vector<NamingIssue> naming_issues(std::span<const ContextFragment* const> fragments);
}  // namespace detail

// Plain versions of the fast steps, kept as test oracles: every pair
// compared, the whole word set built, every line lowercased.
namespace reference {
std::vector<ClonePair> clone_pairs(std::span<const ContextFragment* const> fragments);
std::vector<DeadSymbol> dead_symbols(std::span<const ContextFragment* const> fragments, const DepGraph& dep_graph);
std::vector<ArchViolation> arch_violations(std::span<const ContextFragment* const> fragments);
}  // namespace reference

}  // namespace corvane::health
