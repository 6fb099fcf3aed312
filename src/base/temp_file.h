// Descriptors owned by a scope, whole writes to them, and a file written
// under a fixed temporary name beside its target and then renamed over it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// A new file at a fixed temporary path beside its target, renamed over the
// target once written whole, so that a reader never sees the target half
// written. Whatever was left at the temporary path (by a process killed
// mid-write) is removed first, so leftovers never pile up; the new file is
// created exclusively and never through a symbolic link, so the writes land
// in no other file. Until it is committed, the destructor removes it.
class FixedTempFile {
public:
    // `mode` as for open(2), before the umask.
    FixedTempFile(std::string temp_path, unsigned mode);
    ~FixedTempFile();
    FixedTempFile(const FixedTempFile&) = delete;
    FixedTempFile& operator=(const FixedTempFile&) = delete;

    // 0 once created, or the errno of the failure.
    int error() const noexcept { return error_; }
    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }

    // Closes the file and renames it over `target`; 0, or the errno of the
    // failure (the temporary file is then removed). A temporary path that no
    // longer holds this file (another writer of the same target replaced it)
    // is left alone and fails with EBUSY.
    int commit(const char* target);

private:
    bool still_ours() const;
    void remove_if_ours();

    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
    unsigned long dev_ = 0, ino_ = 0;
    bool done_ = false;
};

}  // namespace corvane
