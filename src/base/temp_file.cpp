#include "base/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_reads.h"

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

int new_file_mode(unsigned& mode, const char* status_file) {
    unsigned long mask = 077;
    // The mask is on the second line, after the name (at most 15 bytes, 60
    // escaped): a head this size holds it, in one read.
    char buf[128];
    if (int err = file_reads::read_head(status_file, buf, sizeof buf)) return err;
    if (const char* at = std::strstr(buf, "\nUmask:")) {
        char* end = nullptr;
        unsigned long read = std::strtoul(at + 7, &end, 8);
        if (end != at + 7 && read <= 0777) mask = read;
    }
    mode = 0666 & ~static_cast<unsigned>(mask);
    return 0;
}

std::string temp_file_name(std::string_view name, std::string_view prefix) {
    constexpr size_t kNameMax = 255;
    std::string tmp = std::string(prefix) + std::string(name) + ".tmp";
    if (tmp.size() <= kNameMax) return tmp;
    // FNV-1a of the whole name keeps two long names with one beginning apart.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%016llx.tmp", static_cast<unsigned long long>(h));
    return std::string(prefix) + std::string(name.substr(0, kNameMax - prefix.size() - std::strlen(tail))) + tail;
}

int rename_new_at(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    struct stat there {};
    if (::fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

UniqueFd open_folder(const char* path, int at) {
    return UniqueFd(::openat(at, *path == '\0' ? "." : path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What was found at the temporary name, by who could have opened it (and
// so could hold its lock): this user alone, others too, or a file that is
// no writer's of this user at all (another user's, not a regular file).
enum class Found { Private, Shared, Foreign };

Found found_kind(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Found::Foreign;
    return (st.st_mode & 077) == 0 ? Found::Private : Found::Shared;
}

// Whether a file found at the temporary name (not created by this writer,
// now locked by it) may take this writer's data: a regular file of this
// user, with no other name, that nobody else could have opened.
bool fit_to_reuse(const struct stat& st, bool writable) {
    return writable && found_kind(st) == Found::Private && st.st_nlink == 1;
}

}  // namespace

FixedTempFile::FixedTempFile(UniqueFd dir, std::string name, LockWait wait)
    : dir_(std::move(dir)), name_(std::move(name)) {
    try {
        error_ = acquire(wait);
    } catch (...) {
        // The host's check ended a wait: what this writer made goes.
        if (made_) remove_if_ours();
        throw;
    }
    if (error_ != 0) {
        if (made_) remove_if_ours();
        fd_.reset();
        done_ = true;
    }
}

std::string FixedTempFile::error_text() const {
    std::string text = std::strerror(error_);
    if (!blocked_) return text;
    return "not a private file of this user, and it cannot be removed: " + text;
}

// Removes the file `found` from the temporary name unless another stands
// there by now; 0, or the errno of the failed removal.
int FixedTempFile::remove_found(const struct stat& found) const {
    struct stat there {};
    if (::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!same_file(there, found)) return 0;
    return ::unlinkat(dir_.get(), name_.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

int FixedTempFile::acquire(LockWait w) {
    SlicedWait wait(w.host);
    const long long limit = (w.host == nullptr ? std::min(w.limit, kNoHostWaitLimit) : w.limit).count();
    const int dir = dir_.get();
    const char* name = name_.c_str();
    for (;;) {
        // A file of its own, private from the start...
        made_ = fresh_ = false;
        bool created = true, writable = true, shared = false;
        struct stat found {};  // the file made or opened, whose lock is waited for
        fd_.reset(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempFileMode));
        if (fd_.get() >= 0) {
            // Known at once, so that a step that fails below removes it; made
            // exclusively a moment ago, it is removed by name where even
            // that look fails.
            struct stat made {};
            if (::fstat(fd_.get(), &made) != 0) {
                const int err = errno;
                ::unlinkat(dir, name, 0);
                return err;
            }
            dev_ = made.st_dev;
            ino_ = made.st_ino;
            made_ = fresh_ = true;
            found = made;
        } else {
            if (errno != EEXIST) return errno;
            // ...or the one there. Looked at first without opening it (an
            // open of a device or FIFO may act, and may block): only a
            // regular file of this user is opened, to be locked.
            created = false;
            {
                UniqueFd at(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (at.get() < 0) {
                    if (errno == ENOENT) continue;  // gone meanwhile
                    return errno;
                }
                if (::fstat(at.get(), &found) != 0) return errno;
            }
            Found kind = found_kind(found);
            if (kind == Found::Foreign) {
                // No writer of this user's, whatever lock it holds: removed,
                // never waited for.
                if (int err = remove_found(found)) {
                    blocked_ = true;
                    return err;
                }
                continue;
            }
            // Opened for reading too (only the lock needs the descriptor)
            // and, where it cannot be written, for reading alone.
            fd_.reset(::openat(dir, name, O_RDWR | kOpenFlags));
            if (fd_.get() < 0 && errno == EACCES) {
                writable = false;
                fd_.reset(::openat(dir, name, O_RDONLY | kOpenFlags));
            }
            if (fd_.get() < 0) {
                if (errno == ENOENT) continue;
                return errno;
            }
            struct stat opened {};
            if (::fstat(fd_.get(), &opened) != 0) return errno;
            if (!same_file(opened, found) || found_kind(opened) != kind) continue;  // changed meanwhile
            // Others could have opened a shared file and may hold its lock
            // for as long as they like; a writer of this user holds it only
            // while it renames the file.
            shared = kind == Found::Shared;
        }
        const long waited_before = wait.waited_ms();
        int locked;
        while ((locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB)) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return errno;
            if (wait.waited_ms() >= limit || (shared && wait.waited_ms() - waited_before >= kCommitGrace.count()))
                return EBUSY;
            wait.pause();
            // A writer renames or removes its file before it lets the lock
            // go; a lock that outlasts that is held by a process that shares
            // the writer's descriptor (one it forked meanwhile) for as long
            // as it lives, its own fork included. What is waited for is the
            // file at the name: once another stands there, or none, the
            // write starts again.
            struct stat there {};
            if (::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return errno;
                break;
            }
            if (!same_file(there, found)) break;
        }
        if (locked != 0) continue;
        // Locked; while we waited, its writer may have renamed it into
        // place or removed it, and a new file may stand there. A file this
        // writer made is the one it looked at as it made it.
        struct stat mine {}, there {};
        if (created) {
            mine.st_dev = static_cast<dev_t>(dev_);
            mine.st_ino = static_cast<ino_t>(ino_);
        } else if (::fstat(fd_.get(), &mine) != 0) {
            return errno;
        }
        if (::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (!same_file(there, mine)) continue;
        if (!created) {
            if (!fit_to_reuse(mine, writable)) {
                if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
                continue;
            }
            // Taken over: this writer's now, removed as its own on failure.
            dev_ = mine.st_dev;
            ino_ = mine.st_ino;
            made_ = true;
            if (::ftruncate(fd_.get(), 0) != 0) return errno;
        }
        return 0;
    }
}

FixedTempFile::~FixedTempFile() {
    if (!done_) remove_if_ours();
}

int FixedTempFile::still_ours() const {
    struct stat st {};
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? EBUSY : errno;
    return st.st_dev == dev_ && st.st_ino == ino_ ? 0 : EBUSY;
}

void FixedTempFile::remove_if_ours() {
    if (still_ours() == 0) ::unlinkat(dir_.get(), name_.c_str(), 0);
    done_ = true;
}

int FixedTempFile::fail(int err) {
    remove_if_ours();
    fd_.reset();
    return err;
}

int FixedTempFile::prepare(unsigned mode) {
    if (done_) return error_ != 0 ? error_ : EBADF;
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(errno);
    if (int err = still_ours()) {
        if (err != EBUSY) return fail(err);
        // Another file took its name: left alone.
        fd_.reset();
        done_ = true;
        return EBUSY;
    }
    prepared_ = true;
    return 0;
}

int FixedTempFile::rename_over(const char* target, const ReplaceCheck& may_replace) {
    return rename_to(target, may_replace, false);
}

int FixedTempFile::rename_new(const char* target) { return rename_to(target, {}, true); }

int FixedTempFile::rename_to(const char* target, const ReplaceCheck& may_replace, bool only_new) {
    if (done_) return error_ != 0 ? error_ : EBADF;
    if (!prepared_) return fail(EINVAL);
    // What the rename replaces is judged in the folder it happens in, as
    // late as can be.
    int err = 0;
    if (may_replace) {
        struct stat there {};
        if (::fstatat(dir_.get(), target, &there, AT_SYMLINK_NOFOLLOW) == 0)
            err = may_replace(&there);
        else
            err = errno == ENOENT ? may_replace(nullptr) : errno;
    }
    // Renamed while the lock is held; closing lets the next writer go on.
    if (err == 0) {
        if (only_new)
            err = rename_new_at(dir_.get(), name_.c_str(), dir_.get(), target);
        else if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target) != 0)
            err = errno;
    }
    if (err != 0) return fail(err);
    // The writers sync the file before they commit it: closing it can no
    // longer report a fault of its data, and the target is replaced.
    done_ = true;
    fd_.reset();
    return 0;
}

int FixedTempFile::commit(const char* target, unsigned mode, const ReplaceCheck& may_replace) {
    if (int err = prepare(mode)) return err;
    return rename_over(target, may_replace);
}

}  // namespace corvane
