// Descriptors owned by a scope, whole writes to them, and a file written
// under a fixed temporary name beside its target and then renamed over it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/host_section.h"

namespace corvane {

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
    void reset(int fd = -1) noexcept;
    // Closes the descriptor now; 0, or the errno of a failed close.
    int close() noexcept;

private:
    int fd_;
};

// Writes all of `content` to a descriptor that blocks, going on after an
// interrupted write; 0, or the errno of the failure.
int write_all(int fd, std::string_view content) noexcept;

// The permission bits of a new file of this process: 0666 without the
// process's file-creation mask.
unsigned new_file_mode();

// A file at a fixed temporary path beside its target, renamed over the
// target once written whole, so that a reader never sees the target half
// written. The temporary file is locked (flock) by its writer from before
// its first byte until the rename: a second writer of the same target, in
// this process or another, waits for the lock and then starts on a file of
// its own, so a writer renames only what it alone wrote. A file left at the
// temporary path by a writer that died is taken over (its lock went with
// it), so leftovers never pile up; one not fit to hold this writer's data
// (another user's, readable by others, linked elsewhere, not a regular
// file, a symbolic link) is removed and a new one made. The file is
// readable by its owner alone until commit gives it its final mode. Until
// it is committed, the destructor removes it.
class FixedTempFile {
public:
    // Waits for another writer of the same temporary path as long as it
    // takes, in slices that give the host's lock up and let the host's check
    // end the wait (it throws); without a host, for at most ten seconds,
    // then error() is EBUSY.
    explicit FixedTempFile(std::string temp_path, HostSection* host = nullptr);
    ~FixedTempFile();
    FixedTempFile(const FixedTempFile&) = delete;
    FixedTempFile& operator=(const FixedTempFile&) = delete;

    // 0 once created, or the errno of the failure.
    int error() const noexcept { return error_; }
    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }

    // Gives the file `mode` (permission bits with the set-ID and sticky
    // bits), then renames it over `target` and lets the lock go; 0, or the
    // errno of the failure (the temporary file is then removed). A
    // temporary path that no longer holds this file (replaced by a writer
    // that does not lock) is left alone and fails with EBUSY.
    int commit(const char* target, unsigned mode);

private:
    int acquire(HostSection* host);
    bool still_ours() const;
    void remove_if_ours();

    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
    unsigned long dev_ = 0, ino_ = 0;
    bool done_ = false;
};

}  // namespace corvane
