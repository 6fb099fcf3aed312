// Reading directories and whole files for a reader of many of them (the
// belief vault, source trees): one path that cannot be read is passed over,
// while running out of something (memory, descriptors, a failing device)
// ends the call, so that an answer never leaves out what the process only
// lacked the means to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/temp_file.h"

namespace corvane::file_reads {

// True for the errors that make one path unreadable whatever the process
// has to spare: permission denied (EACCES, EPERM); gone, or no longer a
// directory on the way (ENOENT, ENOTDIR, ESTALE); a link loop or a name too
// long (ELOOP, ENAMETOOLONG); a special file without its device (ENXIO,
// ENODEV).
bool passes_over(int err) noexcept;

// Returns when `err` passes over `path`; otherwise throws std::bad_alloc for
// ENOMEM and IOError(err, path) for any other error (EMFILE, ENFILE, EIO, an
// error this rule does not know).
void pass_over_or_throw(int err, std::string_view path);

// True for the errors of running out: of memory (ENOMEM), of descriptors
// (EMFILE, ENFILE), of a working device (EIO).
bool runs_out(int err) noexcept;

// For a step whose ordinary failures are ignored (making a directory):
// throws for `err` as pass_over_or_throw does when it runs out, and
// returns for any other error.
void throw_if_run_out(int err, std::string_view path);

// Reads the head of a small file (one of /proc) into `buf`: at most
// size - 1 bytes, then a NUL. Returns 0, with what was read (nothing where
// the file passes over: missing, as where /proc is not mounted, or
// unreadable), or the errno of any other failure (running out of
// descriptors or memory, EIO). Allocates nothing.
int read_head(const char* path, char* buf, size_t size) noexcept;

// stat (or lstat, when `follow` is false) by that rule: true with `st`
// filled, false when the path is passed over.
bool status(const char* path, struct stat& st, bool follow = true);
// status of the name `name` in the folder open at `dir` (fstatat); `path`
// names it in errors.
bool status_at(int dir, const char* name, const char* path, struct stat& st, bool follow = true);

enum class Kind { Directory, File, Other };

struct Entry {
    std::string path;  // the directory, "/" unless it ends in one, the name
    size_t name_at = 0;
    Kind kind = Kind::Other;  // links followed; Other for one leading nowhere readable
    bool link = false;        // the entry itself is a symbolic link

    std::string_view name() const { return std::string_view(path).substr(name_at); }
};

// The entries of `dir` but "." and "..", in the order the operating system
// lists them; none when `dir` cannot be listed and passes over (missing,
// not a directory, no permission) or holds a NUL, which no path can. The
// type the listing reports is used as it is, so only links and unknown
// types cost a stat. The directory is closed before this returns: a walk
// that recurses holds no descriptor open per level, however deep the tree.
std::optional<std::vector<Entry>> list_directory(const std::string& dir);
// list_directory of the folder open at `dir`, however the path to it
// changes meanwhile: read through that descriptor where it was opened for
// reading (O_RDONLY | O_DIRECTORY), which then takes no other, or through
// one opened from it for the listing alone (O_PATH). `dir` stays open.
// `path` is the folder's path: the entries' paths begin with it, and it
// names the folder in errors. Links among the entries are looked at in
// that folder.
std::optional<std::vector<Entry>> list_directory_at(int dir, const std::string& path);

// A whole file, or why it was not read.
struct FileRead {
    bool ok = false;
    std::string text;        // the content when ok, else the reason
    bool too_large = false;  // not ok because the file passed the limit
};

// The content of a regular file (links followed) of at most `max_bytes`.
// Not ok, with the system's text, for a path that passes over; with "not a
// regular file" for a FIFO, device or directory (opened without blocking,
// never read); with "file is larger than N bytes" past the limit.
FileRead read_regular_file(const char* path, size_t max_bytes = SIZE_MAX);
// read_regular_file of the name `name` in the folder open at `dir`
// (openat), for a writer that holds the folder open and reads the file it
// replaces: the file at that name itself, a symbolic link there not
// followed (it passes over, ELOOP), so what is read is what the writer's
// rename replaces, in the folder it renames in; or, given `follow`, with a
// link there followed, for a reader that holds the folder open. `path`
// names it in errors.
FileRead read_regular_file_at(int dir, const char* name, const char* path, size_t max_bytes = SIZE_MAX,
                              bool follow = false);
// How those readers open a file: without blocking, as a FIFO or a device
// named like a file to read must not stall or flood the reader.
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// read_regular_file of a file its caller opened (with kReadFlags): the
// descriptor `opened`, taken over and closed (or, where `keep` is given and
// it is a regular file, left there), or, where it is -1, the failed open,
// errno telling why.
FileRead read_opened_file(int opened, const char* path, size_t max_bytes = SIZE_MAX, UniqueFd* keep = nullptr);

}  // namespace corvane::file_reads
