// The vault tree: creating it, writing one belief, reading all of them.
#include <set>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

using DirId = std::pair<dev_t, ino_t>;

void collect(const fs::path& dir, std::vector<fs::path>& out, std::set<DirId>& visited) {
    struct stat st {};
    // A directory reached twice (through a link, or a link cycle) is walked once.
    if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {
            collect(entry.path(), out, visited);
        } else if (!kind_ec && entry.path().extension() == ".md") {
            out.push_back(entry.path());
        }
    }
}

}  // namespace

void ensure_vault(std::string_view vault_path) {
    auto root = fs_path(vault_path);
    if (!root) return;
    for (const char* dir : {"beliefs", "verification", "actions", "evolution/skills", "media"}) {
        std::error_code ec;
        fs::create_directories(*root / dir, ec);
    }
    fs::path registry = *root / "evolution" / "registry.md";
    struct stat st {};
    if (::stat(registry.c_str(), &st) != 0) write_file_whole(*root / "evolution", "registry.md", kRegistryHead);
}

WriteOutcome write_belief_artifact(std::string_view vault_path, const BeliefArtifact& belief) {
    ensure_vault(vault_path);
    std::string stamp = chrono_iso();
    auto root = fs_path(vault_path);
    if (!root) return {false, "vault path contains a NUL character"};
    fs::path dir = *root / "beliefs";
    std::string name = belief_file_name(belief.entity, belief.claim_id);
    if (auto error = write_file_whole(dir, name, format_belief_file(belief, stamp))) return {false, *error};
    return {true, path_text(dir / name)};
}

void collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
    std::set<DirId> visited;
    collect(dir, out, visited);
}

std::vector<BeliefArtifact> read_all_beliefs(std::string_view vault_path) {
    std::vector<BeliefArtifact> beliefs;
    auto root = fs_path(vault_path);
    if (!root) return beliefs;
    std::vector<fs::path> files;
    collect_markdown_files(*root / "beliefs", files);
    for (const fs::path& file : files) {
        auto content = read_text_file(file);
        if (!content) continue;
        if (auto belief = parse_belief_file(*content)) beliefs.push_back(std::move(*belief));
    }
    return beliefs;
}

}  // namespace corvane::cogops
