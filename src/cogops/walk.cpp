// Directory walks: belief files, source files and documentation files.
// Each directory is listed in the order the operating system gives and
// walked at most once, whichever link leads to it, so link cycles end; only
// regular files (or links to them) are taken. A directory that cannot be
// listed is passed over or ends the walk by file_reads' rule.
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "base/file_reads.h"
#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

const std::string_view kSourceSkipDirs[10] = {"__pycache__", "node_modules", ".git",  "target", "dist",
                                              "build",       ".tox",         ".pytest_cache", "venv", ".venv"};
const std::string_view kSourceExtensions[6] = {"py", "rs", "ts", "tsx", "js", "jsx"};

namespace {

using file_reads::Kind;

class Walker {
public:
    // True the first time a directory is reached (by any path).
    bool enter(const std::string& dir) {
        struct stat st {};
        return file_reads::status(dir.c_str(), st) && visited_.insert({st.st_dev, st.st_ino}).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> visited_;
};

// Calls f(path, name, kind) for each entry of `dir` but "." and "..", links
// followed for the kind, until f returns false; returns false when f did.
// The directory is listed whole and closed before the first call.
template <class F>
bool for_each_entry(const std::string& dir, F&& f) {
    auto entries = file_reads::list_directory(dir);
    if (!entries) return true;
    for (const file_reads::Entry& e : *entries)
        if (!f(e.path, e.name(), e.kind)) return false;
    return true;
}

// The file name as text; empty when it is not UTF-8.
std::string_view utf8_name(std::string_view name) { return text::is_valid_utf8(name) ? name : std::string_view(); }

bool listed(std::string_view name, NameList names) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

bool is_markdown_name(std::string_view name) {
    auto ext = file_extension(name);
    return ext && ext->size() == 2 && ((*ext)[0] | 0x20) == 'm' && ((*ext)[1] | 0x20) == 'd';
}

// False once `out` holds max_count paths: the whole walk ends then.
bool collect_sources(Walker& walker, const std::string& dir, NameList skip_dirs, NameList extensions,
                     std::vector<fs::path>& out, size_t max_count) {
    if (out.size() >= max_count) return false;
    if (!walker.enter(dir)) return true;
    return for_each_entry(dir, [&](const std::string& path, std::string_view name, Kind kind) {
        if (kind == Kind::Directory) {
            if (listed(utf8_name(name), skip_dirs)) return true;
            return collect_sources(walker, path, skip_dirs, extensions, out, max_count);
        }
        if (kind != Kind::File) return true;
        auto ext = file_extension(name);
        if (ext && text::is_valid_utf8(*ext) && listed(*ext, extensions)) out.push_back(path);
        return out.size() < max_count;
    });
}

bool collect_docs(Walker& walker, const std::string& dir, NameList skip_names, std::vector<fs::path>& files,
                  size_t max_files) {
    if (files.size() >= max_files) return false;
    if (!walker.enter(dir)) return true;
    return for_each_entry(dir, [&](const std::string& path, std::string_view name, Kind kind) {
        if (kind == Kind::Directory) {
            if (listed(utf8_name(name), skip_names)) return true;
            return collect_docs(walker, path, skip_names, files, max_files);
        }
        if (kind == Kind::File && is_markdown_name(name)) files.push_back(path);
        return files.size() < max_files;
    });
}

}  // namespace

// One directory of the markdown walk: its folder (held, or let go until the
// walk comes back to it), which directory it is, the entries the walk acts
// on (markdown files and directories) and how far the walk got in them.
struct MarkdownWalk::Level {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<file_reads::Entry> entries;
    size_t next = 0;
};

namespace {

using Level = MarkdownWalk::Level;

// The walk holds the folders of its kHeldLevels deepest levels and of every
// kKeptLevel-th level (the top's among them); another is let go as the walk
// goes deeper, and opened again when it comes back, from the nearest level
// above that is held. So it holds a bounded number of descriptors however
// deep the tree, and opens at most kKeptLevel folders to come back to one.
constexpr size_t kHeldLevels = 8, kKeptLevel = 32;

// Whether a path's text is short enough to name a file (a longer one is
// passed over, as its open would fail with ENAMETOOLONG).
bool fits(const std::string& path) { return path.size() < PATH_MAX; }

// Whether the walk acts on an entry: a markdown file or a directory.
bool walked(const file_reads::Entry& e) {
    return fits(e.path) && (e.kind == Kind::Directory || (e.kind == Kind::File && file_extension(e.name()) == "md"));
}

// The directory entry the walk went into `level` by.
const file_reads::Entry& way_into(const std::vector<Level>& levels, size_t level) {
    return levels[level - 1].entries[levels[level - 1].next - 1];
}

// Opens again, in one step from the held level `held`, the folder of level
// `to`, where the walk went through no symbolic link on the way (the names
// are then opened with no link gone through, open_with_no_link) and it is
// still the directory walked; false otherwise (the system cannot open so,
// something on the way changed), leaving it to a walk name by name.
bool reopen_in_one_step(std::vector<Level>& levels, size_t held, size_t to) {
    std::string names;
    for (size_t i = held + 1; i <= to; ++i) {
        const file_reads::Entry& e = way_into(levels, i);
        if (e.link) return false;
        if (!names.empty()) names += '/';
        names += e.name();
    }
    UniqueFd fd = open_with_no_link(levels[held].fd.get(), names.c_str(), O_PATH | O_DIRECTORY);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != levels[to].dev || st.st_ino != levels[to].ino)
        return false;
    levels[to].fd = std::move(fd);
    return true;
}

// Opens again the folder of the deepest level, let go: each folder from the
// nearest held level down, by the name it was found at (as the walk opened
// it), must still be the directory walked. Where one is not (moved, swapped
// for another), the levels from there on are passed over: false. The
// folders opened on the way that are among the kHeldLevels deepest are held
// again, so that coming back up to them opens nothing; those above them
// are gone through in one step where they can be.
bool reopen(std::vector<Level>& levels) {
    size_t held = levels.size() - 1;
    while (levels[held].fd.get() < 0) --held;
    const size_t hold_from = levels.size() > kHeldLevels ? levels.size() - kHeldLevels : 0;
    if (held + 1 < hold_from && reopen_in_one_step(levels, held, hold_from)) held = hold_from;
    UniqueFd passing;  // a folder on the way that is not held
    int at = levels[held].fd.get();
    for (size_t i = held + 1; i < levels.size(); ++i) {
        const file_reads::Entry& e = way_into(levels, i);
        bool refused = false;
        UniqueFd next = open_trusted_at(at, e.path.c_str() + e.name_at, O_PATH | O_DIRECTORY, refused);
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) file_reads::pass_over_or_throw(errno, e.path);
        if (next.get() < 0 || st.st_dev != levels[i].dev || st.st_ino != levels[i].ino) {
            levels.erase(levels.begin() + static_cast<ptrdiff_t>(i), levels.end());
            return false;
        }
        if (i >= hold_from) {
            levels[i].fd = std::move(next);
            passing.reset();
            at = levels[i].fd.get();
        } else {
            passing = std::move(next);
            at = passing.get();
        }
    }
    return true;
}

// Puts the file `e` of the level's folder into the batch, with a descriptor
// of that folder where the batch has none yet; false, taking nothing, where
// the batch holds kWalkBatchFiles files, or kWalkBatchFolders folders and
// not this one.
bool take(MarkdownBatch& batch, const Level& level, file_reads::Entry& e) {
    if (batch.files.size() == kWalkBatchFiles) return false;
    auto same = [&](const MarkdownBatch::Folder& f) { return f.dev == level.dev && f.ino == level.ino; };
    auto folder = std::find_if(batch.folders.begin(), batch.folders.end(), same);
    if (folder == batch.folders.end()) {
        if (batch.folders.size() == kWalkBatchFolders) return false;
        UniqueFd fd(::fcntl(level.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (fd.get() < 0) {
            file_reads::pass_over_or_throw(errno, e.path);
            return true;  // the file passed over
        }
        batch.folders.push_back(MarkdownBatch::Folder{std::move(fd), level.dev, level.ino});
        folder = batch.folders.end() - 1;
    }
    batch.files.push_back(MarkdownFile{folder->fd.get(), std::move(e)});
    return true;
}

}  // namespace

MarkdownWalk::MarkdownWalk(UniqueFd dir, const std::string& path) {
    if (fits(path)) enter(std::move(dir), path);
}

MarkdownWalk::~MarkdownWalk() = default;

void MarkdownWalk::enter(UniqueFd fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return file_reads::pass_over_or_throw(errno, path);
    if (!visited_.insert({st.st_dev, st.st_ino}).second) return;
    auto entries = file_reads::list_directory_at(fd.get(), path);
    if (!entries) return;
    std::erase_if(*entries, [](const file_reads::Entry& e) { return !walked(e); });
    levels_.push_back(Level{std::move(fd), st.st_dev, st.st_ino, std::move(*entries), 0});
    const size_t deepest = levels_.size() - 1;
    if (deepest >= kHeldLevels && (deepest - kHeldLevels) % kKeptLevel != 0) levels_[deepest - kHeldLevels].fd.reset();
}

MarkdownBatch MarkdownWalk::next() {
    MarkdownBatch batch;
    while (!levels_.empty()) {
        // A level with nothing left to walk is left without its folder
        // being opened again.
        if (levels_.back().next == levels_.back().entries.size()) {
            levels_.pop_back();
            continue;
        }
        if (levels_.back().fd.get() < 0 && !reopen(levels_)) continue;
        Level& level = levels_.back();
        // The markdown files up to the next directory, then that directory.
        // A file's entry moves into the batch: the walk is done with it.
        for (; level.next < level.entries.size(); ++level.next) {
            file_reads::Entry& e = level.entries[level.next];
            if (e.kind == Kind::Directory) break;
            if (!take(batch, level, e)) return batch;
        }
        if (level.next == level.entries.size()) continue;
        const file_reads::Entry& sub = level.entries[level.next++];
        bool refused = false;
        UniqueFd fd = open_trusted_at(level.fd.get(), sub.path.c_str() + sub.name_at, O_RDONLY | O_DIRECTORY, refused);
        if (fd.get() < 0) {
            file_reads::pass_over_or_throw(errno, sub.path);
            continue;
        }
        const std::string at = sub.path;  // `level` moves as the walk goes in
        enter(std::move(fd), at);
    }
    return batch;
}

void collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
    if (dir.native().find('\0') != std::string::npos) return;  // names no file
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return file_reads::pass_over_or_throw(errno, dir.native());
    MarkdownWalk walk(std::move(folder), dir.native());
    for (;;) {
        const MarkdownBatch batch = walk.next();  // one at a time
        if (batch.files.empty()) return;
        for (const MarkdownFile& f : batch.files) out.push_back(f.entry.path);
    }
}

void collect_source_files(const fs::path& dir, NameList skip_dirs, NameList extensions, std::vector<fs::path>& out,
                          size_t max_count) {
    Walker walker;
    collect_sources(walker, dir.native(), skip_dirs, extensions, out, max_count);
}

void collect_doc_md_files(const fs::path& dir, NameList skip_names, std::vector<fs::path>& files, size_t max_files) {
    Walker walker;
    collect_docs(walker, dir.native(), skip_names, files, max_files);
}

std::vector<fs::path> select_doc_files(const fs::path& directory, size_t max_files) {
    std::vector<fs::path> files;
    Walker walker;
    walker.enter(directory.native());
    for_each_entry(directory.native(), [&](const std::string& path, std::string_view name, Kind kind) {
        if (kind == Kind::File) {
            if (!is_markdown_name(name)) return true;
            std::string stem = text::to_upper(path_text(std::string(file_stem(name))));
            if (starts_with_any(stem, kRootDocPrefixes)) files.push_back(path);
        } else if (kind == Kind::Directory) {
            if (listed(text::to_lower(path_text(std::string(name))), kDocDirNames))
                collect_docs(walker, path, kDocSkipDirs, files, max_files);
        }
        return true;
    });
    if (files.size() > max_files) files.resize(max_files);
    return files;
}

}  // namespace corvane::cogops
