#include "base/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int write_all(int fd, std::string_view content) noexcept {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

unsigned new_file_mode() {
    // The mask can only be read without changing it (which would race with
    // other threads creating files) from /proc; 022 where that is missing.
    unsigned mask = 022;
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n > 0) {
        buf[n] = '\0';
        if (const char* at = std::strstr(buf, "\nUmask:")) mask = static_cast<unsigned>(std::strtoul(at + 7, nullptr, 8));
    }
    return 0666 & ~mask & 0777;
}

namespace {

// How long a writer without a host waits for another writer's lock.
constexpr long kNoHostWaitMs = 10000;

// Whether a file found at the temporary path (not created by this writer,
// now locked by it) may take this writer's data: a regular file of this
// user, with no other name, that nobody else could have opened.
bool fit_to_reuse(const struct stat& st, bool writable) {
    return writable && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 077) == 0;
}

}  // namespace

FixedTempFile::FixedTempFile(std::string temp_path, HostSection* host) : path_(std::move(temp_path)) {
    error_ = acquire(host);
    if (error_ != 0) {
        fd_.reset();
        done_ = true;
    }
}

int FixedTempFile::acquire(HostSection* host) {
    SlicedWait wait(host);
    for (;;) {
        // A file of its own, private from the start...
        bool created = true, writable = true;
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.get() < 0) {
            if (errno != EEXIST) return errno;
            // ...or the one there, to be locked before anything is done to
            // it. Opened without blocking and for reading too (a FIFO
            // without a reader then opens) and, where it cannot be written,
            // for reading alone: the lock needs a descriptor.
            created = false;
            constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
            fd_.reset(::open(path_.c_str(), O_RDWR | kFlags));
            if (fd_.get() < 0 && errno == EACCES) {
                writable = false;
                fd_.reset(::open(path_.c_str(), O_RDONLY | kFlags));
            }
            if (fd_.get() < 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                // A symbolic link is no writer's file; removed, never followed.
                if (errno != ELOOP) return errno;
                if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errno;
                continue;
            }
        }
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return errno;
            if (host == nullptr && wait.waited_ms() >= kNoHostWaitMs) return EBUSY;
            wait.pause();
        }
        // Locked; while we waited, its writer may have renamed it into
        // place or removed it, and a new file may stand there.
        struct stat mine {}, there {};
        if (::fstat(fd_.get(), &mine) != 0) return errno;
        if (::lstat(path_.c_str(), &there) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) continue;
        if (!created) {
            if (!fit_to_reuse(mine, writable)) {
                if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errno;
                continue;
            }
            if (::ftruncate(fd_.get(), 0) != 0) return errno;
        }
        dev_ = mine.st_dev;
        ino_ = mine.st_ino;
        return 0;
    }
}

FixedTempFile::~FixedTempFile() {
    if (!done_) remove_if_ours();
}

bool FixedTempFile::still_ours() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void FixedTempFile::remove_if_ours() {
    if (still_ours()) ::unlink(path_.c_str());
    done_ = true;
}

int FixedTempFile::commit(const char* target, unsigned mode) {
    if (done_) return error_ != 0 ? error_ : EBADF;
    int err = ::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
    if (err == 0 && !still_ours()) {
        fd_.reset();
        done_ = true;
        return EBUSY;
    }
    // Renamed while the lock is held; closing lets the next writer go on.
    if (err == 0 && ::rename(path_.c_str(), target) != 0) err = errno;
    if (err != 0) {
        remove_if_ours();
        fd_.reset();
        return err;
    }
    // The writers sync the file before they commit it: closing it can no
    // longer report a fault of its data, and the target is replaced.
    done_ = true;
    fd_.reset();
    return 0;
}

}  // namespace corvane
