#include "base/temp_file.h"

#include <cerrno>
#include <fcntl.h>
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

FixedTempFile::FixedTempFile(std::string temp_path, unsigned mode) : path_(std::move(temp_path)) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        error_ = errno;
        done_ = true;
        return;
    }
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    struct stat st {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) {
        error_ = errno;
        if (fd_.get() >= 0) ::unlink(path_.c_str());
        done_ = true;
        return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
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

int FixedTempFile::commit(const char* target) {
    if (done_) return error_ != 0 ? error_ : EBADF;
    int err = fd_.close();
    if (err == 0 && !still_ours()) {
        done_ = true;
        return EBUSY;
    }
    if (err == 0 && ::rename(path_.c_str(), target) != 0) err = errno;
    if (err != 0) {
        remove_if_ours();
        return err;
    }
    done_ = true;
    return 0;
}

}  // namespace corvane
