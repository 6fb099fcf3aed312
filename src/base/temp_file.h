// Descriptors owned by a scope, whole writes to them, and a file written
// under a fixed temporary name beside its target and then renamed over it.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "base/host_section.h"

namespace corvane {

// The permission bits a temporary file is made with: its owner's alone,
// until a commit gives it its final mode.
inline constexpr unsigned kTempFileMode = 0600;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;
    // Closes the descriptor now; 0, or the errno of a failed close.
    int close() noexcept;

private:
    int fd_;
};

// Whether two looks saw one file (its device and number).
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes all of `content` to a descriptor that blocks, going on after an
// interrupted write; 0, or the errno of the failure.
int write_all(int fd, std::string_view content) noexcept;

// Sets `mode` to the permission bits of a new file of this process: 0666
// without the process's file-creation mask, read from `status_file` (the
// process's status in /proc; another file only for tests), as umask(2)
// reads the mask only by setting it, which races with other threads making
// files. Returns 0, or the errno when the mask cannot be read because the
// process runs out (of descriptors, memory, a working device; any error
// file_reads does not pass over): a write then fails rather than give its
// file a mode the mask may forbid. Where the file is missing or unreadable
// for a reason of its own, or names no mask (no /proc mounted, an old
// kernel), the mask is taken to be 077, the narrowest that leaves the
// owner every right: the mode is 0600.
int new_file_mode(unsigned& mode, const char* status_file = "/proc/self/status");

// How long a writer waits for another writer of the same temporary path:
// in slices that give the host's lock up and let the host's check end the
// wait (it throws), for at most `limit`; without a host for at most
// kNoHostWaitLimit as well, since nothing else could end it. Past the limit,
// read from the monotonic clock, the write fails with EBUSY.
struct LockWait {
    HostSection* host = nullptr;
    std::chrono::milliseconds limit = std::chrono::milliseconds::max();
};
inline constexpr std::chrono::milliseconds kNoHostWaitLimit{10000};

// The fixed temporary name of a file `name`: prefix, name, ".tmp"; where
// that would pass 255 bytes (the longest file name), the name is cut and a
// hash of all of it keeps two long names with one beginning apart.
std::string temp_file_name(std::string_view name, std::string_view prefix);

// Renames `from` in the folder open at `from_dir` to `to` in the folder open
// at `to_dir`, where nothing may stand: where something does, EEXIST, the
// rename itself being the look (renameat2 with RENAME_NOREPLACE). Where the
// system does not take that call, whatever it answers (a file system that
// cannot promise it, EINVAL; a kernel or a sandbox that refuses the call,
// ENOSYS, EPERM, EACCES, ...), a look just before a plain rename does
// instead: a rename that fails on its own then fails with its own error.
// 0, or the errno of the failure.
int rename_new_at(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// The folder `path` ("." where it is empty) opened (O_PATH) for the files
// written whole in it, its links followed as any open follows them; -1,
// errno set, where it cannot be opened. A relative path is taken from the
// folder open at `at` (AT_FDCWD: the working directory); "." there gives
// another descriptor of that folder.
UniqueFd open_folder(const char* path, int at = AT_FDCWD);

// Judges what a commit's rename would replace, given what stands at the
// target's name in the folder just before the rename (nullptr: nothing):
// 0 lets the rename go on, any other value fails the commit with it.
using ReplaceCheck = std::function<int(const struct stat* there)>;

// A file at a fixed temporary name in a folder, beside its target, renamed
// over the target once written whole, so that a reader never sees the
// target half written. The folder is opened once by the caller and every
// step (making the file, looking at what is at its name, locking, the
// rename, the removal) acts on that descriptor, never on a path again: a
// link among the folders of the path that someone re-points meanwhile
// changes nothing, the file is made, renamed and removed in the one folder.
// The temporary file is locked (flock) by its writer from before its first
// byte until the rename: a second writer of the same target, in this
// process or another, waits for the lock and then starts on a file of its
// own, so a writer renames only what it alone wrote. Only a file that no
// other user could have opened, and so could hold locked, is waited for as
// a writer's: a regular file of this user that no one else may open. One
// of this user's that others may open is waited for at most kCommitGrace
// (a writer holds its lock that long only while it renames it, after commit
// gave it its final mode), then the write fails with EBUSY, the file left
// alone. Anything else found at the temporary name (another user's file, a
// symbolic link, a FIFO, a device) is removed at once, without being opened
// or waited for; where it cannot be removed (another user's file in a
// sticky directory, a directory) the write fails at once (blocked()). A
// file left by a writer that died is taken over once locked (its lock went
// with it), so leftovers never pile up, unless it is not fit to hold this
// writer's data (others may open it, it has another name): then it is
// removed and a new one made. The file is readable by its owner alone until
// commit gives it its final mode. A write that fails at any step, its
// making included (a lock the file system cannot give, a look that runs
// out), removes the file it made. Until it is committed, the destructor
// removes it.
class FixedTempFile {
public:
    static constexpr std::chrono::milliseconds kCommitGrace{2000};

    // The temporary file `name` (one name, no "/") in the folder open at
    // `dir` (O_PATH will do), which it keeps open for its life.
    FixedTempFile(UniqueFd dir, std::string name, LockWait wait = {});
    ~FixedTempFile();
    FixedTempFile(const FixedTempFile&) = delete;
    FixedTempFile& operator=(const FixedTempFile&) = delete;

    // 0 once created, or the errno of the failure.
    int error() const noexcept { return error_; }
    // Whether the failure is a file in the way that this writer would not
    // use and could not remove.
    bool blocked() const noexcept { return blocked_; }
    // The system's text for error(), saying so when blocked().
    std::string error_text() const;
    int fd() const noexcept { return fd_.get(); }
    // Whether this writer made the file rather than take a leftover over:
    // it then carries no attribute but what its folder gave it as it was
    // made (an access list from the folder's default list).
    bool fresh() const noexcept { return fresh_; }
    // The folder, for the caller's own looks at names in it.
    int dir() const noexcept { return dir_.get(); }

    // Every step of a commit that can fail but the rename: gives the file
    // `mode` (permission bits with the set-ID and sticky bits) and checks
    // that the temporary name still holds it. 0, or the errno of the
    // failure (the temporary file is then removed); a temporary name that
    // no longer holds this file (replaced by a writer that does not lock)
    // is left alone and fails with EBUSY. A writer of several files
    // prepares all of them before it renames the first.
    int prepare(unsigned mode);
    // Renames the prepared file over `target` (a name in the same folder)
    // and lets the lock go; 0, or the errno of the failure (the temporary
    // file is then removed). Given `may_replace`, what stands at `target`
    // is judged by it just before the rename.
    int rename_over(const char* target, const ReplaceCheck& may_replace = {});
    // Renames the prepared file to `target`, where nothing may stand: where
    // something does, it fails with EEXIST (rename_new_at). Otherwise as
    // rename_over.
    int rename_new(const char* target);
    // prepare, then rename_over.
    int commit(const char* target, unsigned mode, const ReplaceCheck& may_replace = {});

private:
    int acquire(LockWait wait);
    // rename_over, or rename_new where `only_new`.
    int rename_to(const char* target, const ReplaceCheck& may_replace, bool only_new);
    // 0 while the temporary name holds this file; EBUSY when it holds
    // another or nothing; the errno of a look that failed.
    int still_ours() const;
    void remove_if_ours();
    int remove_found(const struct stat& found) const;
    int fail(int err);

    UniqueFd dir_;
    std::string name_;
    UniqueFd fd_;
    int error_ = 0;
    bool blocked_ = false;
    unsigned long dev_ = 0, ino_ = 0;
    bool made_ = false;  // dev_ and ino_ name a file this writer made or took over
    bool fresh_ = false;  // made, not taken over
    bool prepared_ = false;
    bool done_ = false;
};

}  // namespace corvane
