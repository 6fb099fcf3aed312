#include "base/file_reads.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

#include "base/errors.h"
#include "base/temp_file.h"

namespace corvane::file_reads {

bool passes_over(int err) noexcept {
    switch (err) {
        case EACCES:
        case EPERM:
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ELOOP:
        case ENAMETOOLONG:
        case ENXIO:
        case ENODEV:
            return true;
        default:
            return false;
    }
}

namespace {

[[noreturn]] void throw_for(int err, std::string_view path) {
    if (err == ENOMEM) throw std::bad_alloc();
    throw IOError(err, path);
}

}  // namespace

void pass_over_or_throw(int err, std::string_view path) {
    if (!passes_over(err)) throw_for(err, path);
}

bool runs_out(int err) noexcept { return err == ENOMEM || err == EMFILE || err == ENFILE || err == EIO; }

void throw_if_run_out(int err, std::string_view path) {
    if (runs_out(err)) throw_for(err, path);
}

int read_head(const char* path, char* buf, size_t size) noexcept {
    buf[0] = '\0';
    int opened;
    do opened = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return passes_over(errno) ? 0 : errno;
    UniqueFd fd(opened);
    size_t have = 0;
    while (have < size - 1) {
        ssize_t n = ::read(fd.get(), buf + have, size - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !passes_over(errno)) return errno;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    buf[have] = '\0';
    return 0;
}

bool status(const char* path, struct stat& st, bool follow) {
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) == 0) return true;
    pass_over_or_throw(errno, path);
    return false;
}

bool status_at(int dir, const char* name, const char* path, struct stat& st, bool follow) {
    if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return true;
    pass_over_or_throw(errno, path);
    return false;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

Kind kind_of(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? Kind::Directory : S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

// The entries of the directory open as `opened` (an opendir's or
// fdopendir's result, errno set when it failed), listed as `dir`; each
// entry that needs a look is looked at in that directory (fstatat).
std::optional<std::vector<Entry>> entries_of(DIR* opened, const std::string& dir) {
    if (opened == nullptr) {
        pass_over_or_throw(errno, dir);
        return std::nullopt;
    }
    std::unique_ptr<DIR, DirCloser> d(opened);
    const int fd = ::dirfd(d.get());
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno == EINTR) continue;
            // A directory removed while it is listed ends its listing; what
            // was listed stands (its entries are gone too and pass over).
            if (errno != 0) pass_over_or_throw(errno, dir);
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        Entry& entry = entries.emplace_back();
        entry.path.reserve(dir.size() + 1 + name.size());
        entry.path = dir;
        if (!entry.path.empty() && entry.path.back() != '/') entry.path += '/';
        entry.name_at = entry.path.size();
        entry.path += name;
        struct stat st {};
        switch (e->d_type) {
            case DT_DIR: entry.kind = Kind::Directory; break;
            case DT_REG: entry.kind = Kind::File; break;
            case DT_LNK:
            case DT_UNKNOWN:
                entry.link = e->d_type == DT_LNK;
                if (e->d_type == DT_UNKNOWN && status_at(fd, e->d_name, entry.path.c_str(), st, false)) {
                    entry.link = S_ISLNK(st.st_mode);
                    if (!entry.link) entry.kind = kind_of(st);
                }
                if (entry.link && status_at(fd, e->d_name, entry.path.c_str(), st)) entry.kind = kind_of(st);
                break;
            default: break;
        }
    }
    return entries;
}

}  // namespace

std::optional<std::vector<Entry>> list_directory(const std::string& dir) {
    if (dir.find('\0') != std::string::npos) return std::nullopt;  // names no file
    DIR* opened;
    do opened = ::opendir(dir.c_str());
    while (opened == nullptr && errno == EINTR);
    return entries_of(opened, dir);
}

std::optional<std::vector<Entry>> list_directory_at(int dir, const std::string& path) {
    int fd;
    do fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    DIR* opened = nullptr;
    if (fd >= 0) {
        opened = ::fdopendir(fd);
        if (opened == nullptr) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    }
    return entries_of(opened, path);
}

namespace {

// A failed call of the reader: passed over with the system's text, or thrown.
FileRead failed(int err, const char* path) {
    pass_over_or_throw(err, path);
    return {false, std::strerror(err)};
}

// The file opened as `opened` gives (an open's result, errno set when it
// failed), read as read_regular_file reads; `path` names it in errors.
FileRead read_opened(int opened, const char* path, size_t max_bytes) {
    if (opened < 0) return failed(errno, path);
    UniqueFd fd(opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno, path);
    if (!S_ISREG(st.st_mode)) return {false, "not a regular file"};
    auto too_large = [&] {
        return FileRead{false, "file is larger than " + std::to_string(max_bytes) + " bytes", true};
    };
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    // One read of the size fstat gave and one byte more, returning exactly
    // that size, ends at the end of the file; otherwise (a file that grew or
    // shrank, an interrupted read) reading goes on until it gives nothing.
    FileRead out;
    const size_t size = static_cast<size_t>(st.st_size);
    size_t want = size + 1, have = 0;
    for (;;) {
        // At most one byte past the limit, which tells a file that grew past it.
        size_t room = max_bytes - have;
        if (room < SIZE_MAX && want > room + 1) want = room + 1;
        out.text.resize(have + want);
        ssize_t n = ::read(fd.get(), out.text.data() + have, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno, path);
        have += static_cast<size_t>(n);
        if (have > max_bytes) return too_large();
        if (n == 0 || (static_cast<size_t>(n) < want && have == size)) break;
        want = 65536;
    }
    out.text.resize(have);
    out.ok = true;
    return out;
}

// Opened without blocking: a FIFO or a device named like a file to read
// must not stall or flood the reader.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

FileRead read_regular_file(const char* path, size_t max_bytes) {
    int opened;
    do opened = ::open(path, kReadFlags);
    while (opened < 0 && errno == EINTR);
    return read_opened(opened, path, max_bytes);
}

FileRead read_regular_file_at(int dir, const char* name, const char* path, size_t max_bytes, bool follow) {
    int opened;
    do opened = ::openat(dir, name, kReadFlags | (follow ? 0 : O_NOFOLLOW));
    while (opened < 0 && errno == EINTR);
    return read_opened(opened, path, max_bytes);
}

}  // namespace corvane::file_reads
