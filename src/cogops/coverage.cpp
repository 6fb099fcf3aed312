// Coverage gaps: source files of a tree that no belief names, by stem.
#include "base/string_map.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

// Limit handed to collect_source_files, bounding how many files one call can report on.
constexpr size_t kMaxFiles = 1000;
// Compared with the lowered stem of each file, so "Main.rs" and "INDEX.ts" are also never reported
// as gaps.
constexpr std::string_view kIgnoredStems[] = {"__init__", "mod", "lib", "main", "index"};

}  // namespace

// Builds a set of lowered names that count as covered, made of every belief's entity and the stem
// of every file its sources name, then reports each collected file whose lowered stem is in
// neither that set nor the ignored list.
std::vector<CoverageGap> coverage_gaps(std::span<const BeliefArtifact> beliefs, const fs::path& directory) {
    StringSet covered;
    for (const BeliefArtifact& b : beliefs) {
        covered.insert(text::to_lower(b.entity));
        for (const std::string& source : b.sources) {
            // A source may carry a ":" suffix: "src/parser.rs:42" gives "src/parser.rs" and then
            // the stem "parser". Without ":", find yields npos and the whole string is kept.
            std::string_view file = std::string_view(source).substr(0, source.find(':'));
            std::string_view stem = file_stem(file);
            if (!stem.empty()) covered.insert(text::to_lower(stem));
        }
    }
    std::vector<fs::path> files;
    collect_source_files(directory, kSourceSkipDirs, kSourceExtensions, files, kMaxFiles);
    std::vector<CoverageGap> gaps;
    for (const fs::path& file : files) {
        const fs::path name = file.filename();
        std::string_view stem = file_stem(name.native());
        if (stem.empty() || !text::is_valid_utf8(stem)) continue;
        std::string lowered = text::to_lower(stem);
        bool ignored = false;
        for (std::string_view s : kIgnoredStems) ignored = ignored || s == lowered;
        // The match is on the whole stem, so an entity "Parser" covers parser.py but not
        // parser_utils.py.
        if (ignored || covered.contains(lowered)) continue;
        gaps.push_back({relative_path_text(file, directory), std::move(lowered)});
    }
    return gaps;
}

std::vector<CoverageGap> CogOpsEngine::coverage_gaps(std::string_view directory) const {
    auto dir = fs_path(directory);
    // A directory that fs_path cannot turn into a path yields no gaps instead of an error.
    if (!dir) return {};
    return cogops::coverage_gaps(read_all_beliefs(vault_path_), *dir);
}

}  // namespace corvane::cogops
