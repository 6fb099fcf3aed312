// Directory walks: belief files, source files and documentation files.
// Each directory is listed in the order the operating system gives and
// walked at most once, whichever link leads to it, so link cycles end; only
// regular files (or links to them) are taken. A directory that cannot be
// listed is passed over or ends the walk by file_reads' rule.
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

void collect_markdown(Walker& walker, const std::string& dir, std::vector<std::string>& out) {
    if (!walker.enter(dir)) return;
    for_each_entry(dir, [&](const std::string& path, std::string_view name, Kind kind) {
        if (kind == Kind::Directory)
            collect_markdown(walker, path, out);
        else if (kind == Kind::File && file_extension(name) == "md")
            out.push_back(path);
        return true;
    });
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

void collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
    std::vector<std::string> paths;
    collect_markdown_paths(dir.native(), paths);
    out.insert(out.end(), paths.begin(), paths.end());
}

void collect_markdown_paths(const std::string& dir, std::vector<std::string>& out) {
    Walker walker;
    collect_markdown(walker, dir, out);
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
