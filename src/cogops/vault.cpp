// The vault tree: creating it, writing one belief, reading all of them.
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "base/worker_pool.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

void ensure_vault(std::string_view vault_path, LockWait wait) {
    auto root = fs_path(vault_path);
    if (!root) return;
    // The vault's own folders (all below the root) are opened with no link
    // followed; the root's own path is taken as it stands.
    const fs::path evolution = *root / "evolution", registry = evolution / "registry.md";
    const size_t own_from = evolution.native().size() - std::strlen("evolution");
    MadeDirectories made;
    for (const char* dir : {"beliefs", "verification", "actions", "evolution/skills", "media"}) {
        // One that is there needs nothing made, nor a descriptor to make it.
        const fs::path path = *root / dir;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) made.make(path.native(), AT_FDCWD, 0, own_from);
    }
    // A registry that cannot be looked at because the process runs out is
    // not taken for a missing one, which would be written over.
    struct stat st {};
    if (!file_reads::status(registry.c_str(), st)) {
        // Looked at again under the registry's lock, in the folder the head
        // would be written to ("evolution" below the root, no link
        // followed): a registry another writer made meanwhile, and the rows
        // it was given, stay, wherever the path leads by now. Running out
        // on the way throws; any other failure leaves the vault without a
        // registry, as a failure to make its directories does.
        UniqueFd folder = open_folder(root->c_str());
        bool link = false;
        if (folder.get() >= 0) folder = open_own_directory(folder.get(), "evolution", link);
        if (folder.get() < 0) {
            file_reads::throw_if_run_out(errno, evolution.native());
        } else {
            WholeFileWrite head(std::move(folder), "registry.md", wait);
            if (!head.error() && !file_reads::status_at(head.dir(), "registry.md", registry.c_str(), st))
                head.replace_with(kRegistryHead);
            if (head.error()) file_reads::throw_if_run_out(head.error_number(), registry.native());
        }
    }
    made.keep();
}

WriteOutcome write_belief_artifact(std::string_view vault_path, const BeliefArtifact& belief, LockWait wait,
                                   const BeforeRename& before_rename) {
    ensure_vault(vault_path, wait);
    return BeliefWrites(vault_path).write(belief, chrono_iso(), wait, nullptr, before_rename);
}

BeliefWrites::BeliefWrites(std::string_view vault_path) {
    auto root = fs_path(vault_path);
    if (!root) {
        error_ = "vault path contains a NUL character";
        return;
    }
    dir_ = *root / "beliefs";
    bool refused = false;
    folder_ = open_beliefs_folder(*root, O_PATH | O_DIRECTORY, refused);
    if (refused) error_ = belief_link_refusal("beliefs");
    else if (folder_.get() < 0) error_ = std::strerror(errno);
    else if (int err = new_file_access(folder_.get(), new_access_)) error_ = attributes_error(kDefaultListUnread, err);
}

WriteOutcome BeliefWrites::write(const BeliefArtifact& belief, std::string_view last_checked, LockWait wait,
                                 bool* busy, const BeforeRename& before_rename) const {
    if (!error_.empty()) return {false, error_};
    std::string name = belief_file_name(belief.entity, belief.claim_id);
    // All that can fail is done before the rename: the answer's path too.
    WriteOutcome written{true, path_text(dir_ / name)};
    UniqueFd folder(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) return {false, std::strerror(errno)};
    WholeFileWrite file(std::move(folder), name, wait);
    if (busy != nullptr) *busy = file.busy();
    file.use_new_file_access(new_access_);
    auto error = file.write(format_belief_file(belief, last_checked));
    if (!error) error = file.prepare();
    if (error) return {false, *error};
    if (before_rename) before_rename(written.text);
    if (auto renamed = file.rename()) return {false, *renamed};
    return written;
}

std::vector<BeliefArtifact> read_all_beliefs(std::string_view vault_path) {
    std::vector<BeliefArtifact> beliefs;
    auto root = fs_path(vault_path);
    if (!root) return beliefs;
    const fs::path dir = *root / "beliefs";
    bool refused = false;
    UniqueFd folder = open_beliefs_folder(*root, O_RDONLY | O_DIRECTORY, refused);
    if (folder.get() < 0) {
        file_reads::pass_over_or_throw(errno, dir.native());
        return beliefs;
    }
    // Each batch's files are read through their folders and parsed on the
    // worker pool, each into its own slot, while one task of the same round
    // walks on to the next batch; the result keeps the walk's order. What
    // the walk throws is thrown once the round's reads are done, unless one
    // of them threw (it comes first in walk order).
    MarkdownWalk walk(std::move(folder), dir.native());
    MarkdownBatch batch = walk.next();
    std::vector<std::optional<BeliefArtifact>> read;
    while (!batch.files.empty()) {
        MarkdownBatch following;
        std::exception_ptr walk_failed;
        read.assign(batch.files.size(), std::nullopt);
        worker_pool::for_each_index(batch.files.size() + 1, [&](size_t i) {
            if (i == 0) {
                try {
                    following = walk.next();
                } catch (...) {
                    walk_failed = std::current_exception();
                }
                return;
            }
            const MarkdownFile& f = batch.files[i - 1];
            auto content = read_belief_text(f.folder, f.entry.path.c_str() + f.entry.name_at, f.entry.path.c_str());
            if (content) read[i - 1] = parse_belief_file(*content);
        });
        if (walk_failed) std::rethrow_exception(walk_failed);
        for (auto& belief : read)
            if (belief) beliefs.push_back(std::move(*belief));
        batch = std::move(following);
    }
    return beliefs;
}

}  // namespace corvane::cogops
