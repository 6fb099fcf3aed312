// Directory walks: belief files, source files and documentation files.
// Each directory is listed in the order the operating system gives and
// walked at most once, whichever link leads to it, so link cycles end; only
// regular files (or links to them) are taken. A directory that cannot be
// listed is passed over or ends the walk by file_reads' rule.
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

namespace {

// One directory of the markdown walk: its folder (held, or let go until the
// walk comes back to it), which directory it is, its entries and how far
// the walk got in them.
struct Level {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<file_reads::Entry> entries;
    size_t next = 0;
};

// The walk holds the folders of its kHeldLevels deepest levels and of every
// kKeptLevel-th level (the top's among them); another is let go as the walk
// goes deeper, and opened again when it comes back, from the nearest level
// above that is held. So it holds a bounded number of descriptors however
// deep the tree, and opens at most kKeptLevel folders to come back to one.
constexpr size_t kHeldLevels = 8, kKeptLevel = 32;

// Whether a path's text is short enough to name a file (a longer one is
// passed over, as its open would fail with ENAMETOOLONG).
bool fits(const std::string& path) { return path.size() < PATH_MAX; }

// Opens again the folder of the deepest level, let go: each folder from the
// nearest held level down, by the name it was found at (as the walk opened
// it), must still be the directory walked. Where one is not (moved, swapped
// for another), the levels from there on are passed over: false.
bool reopen(std::vector<Level>& levels) {
    size_t held = levels.size() - 1;
    while (levels[held].fd.get() < 0) --held;
    UniqueFd fd;
    for (size_t i = held + 1; i < levels.size(); ++i) {
        const file_reads::Entry& e = levels[i - 1].entries[levels[i - 1].next - 1];
        bool refused = false;
        UniqueFd next = open_trusted_at(i == held + 1 ? levels[held].fd.get() : fd.get(), e.path.c_str() + e.name_at,
                                        O_PATH | O_DIRECTORY, refused);
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) file_reads::pass_over_or_throw(errno, e.path);
        if (next.get() < 0 || st.st_dev != levels[i].dev || st.st_ino != levels[i].ino) {
            levels.erase(levels.begin() + static_cast<ptrdiff_t>(i), levels.end());
            return false;
        }
        fd = std::move(next);
    }
    levels.back().fd = std::move(fd);
    return true;
}

}  // namespace

void walk_markdown_files(UniqueFd dir, const std::string& path, const MarkdownFiles& found) {
    if (!fits(path)) return;
    std::vector<Level> levels;
    std::set<std::pair<dev_t, ino_t>> visited;
    // Goes into the directory open at `fd`, unless it was walked already.
    auto enter = [&](UniqueFd fd, const std::string& at) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return file_reads::pass_over_or_throw(errno, at);
        if (!visited.insert({st.st_dev, st.st_ino}).second) return;
        auto entries = file_reads::list_directory_at(fd.get(), at);
        if (!entries) return;
        levels.push_back(Level{std::move(fd), st.st_dev, st.st_ino, std::move(*entries), 0});
        const size_t deepest = levels.size() - 1;
        if (deepest >= kHeldLevels && (deepest - kHeldLevels) % kKeptLevel != 0) levels[deepest - kHeldLevels].fd.reset();
    };
    enter(std::move(dir), path);
    std::vector<const file_reads::Entry*> files;
    while (!levels.empty()) {
        if (levels.back().next == levels.back().entries.size()) {
            levels.pop_back();
            continue;
        }
        if (levels.back().fd.get() < 0 && !reopen(levels)) continue;
        Level& level = levels.back();
        // The markdown files up to the next directory, then that directory.
        files.clear();
        for (; level.next < level.entries.size(); ++level.next) {
            const file_reads::Entry& e = level.entries[level.next];
            if (e.kind == Kind::Directory) break;
            if (e.kind == Kind::File && file_extension(e.name()) == "md" && fits(e.path)) files.push_back(&e);
        }
        if (!files.empty()) found(level.fd.get(), files);
        if (level.next == level.entries.size()) continue;
        const file_reads::Entry& sub = level.entries[level.next++];
        if (!fits(sub.path)) continue;
        bool refused = false;
        UniqueFd fd = open_trusted_at(level.fd.get(), sub.path.c_str() + sub.name_at, O_RDONLY | O_DIRECTORY, refused);
        if (fd.get() < 0) {
            file_reads::pass_over_or_throw(errno, sub.path);
            continue;
        }
        const std::string at = sub.path;  // `level` moves as the walk goes in
        enter(std::move(fd), at);
    }
}

void collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
    if (dir.native().find('\0') != std::string::npos) return;  // names no file
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return file_reads::pass_over_or_throw(errno, dir.native());
    walk_markdown_files(std::move(folder), dir.native(), [&](int, std::span<const file_reads::Entry* const> files) {
        for (const file_reads::Entry* e : files) out.push_back(e->path);
    });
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
