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

Kind kind_of(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? Kind::Directory : S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

}  // namespace

std::optional<std::vector<Entry>> list_directory_at(int dir, const std::string& path) {
    // Read with getdents64 through the folder's own descriptor, which stays
    // open for the caller: listing it takes no second one, unless it only
    // locates the folder (O_PATH, EBADF): then it is opened again to be read.
    UniqueFd readable;
    int err = ::lseek(dir, 0, SEEK_SET) == 0 ? 0 : errno;
    if (err == EBADF) {
        do readable.reset(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (readable.get() < 0 && errno == EINTR);
        err = readable.get() >= 0 ? 0 : errno;
        dir = readable.get();
    }
    if (err != 0) {
        pass_over_or_throw(err, path);
        return std::nullopt;
    }
    // Left unset: getdents64 fills what is read of it.
    constexpr size_t kListing = 32768;
    auto buf = std::make_unique_for_overwrite<char[]>(kListing);
    std::vector<Entry> entries;
    for (;;) {
        const ssize_t got = ::getdents64(dir, buf.get(), kListing);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A directory removed while it is listed ends its listing; what
            // was listed stands (its entries are gone too and pass over).
            if (got < 0) pass_over_or_throw(errno, path);
            break;
        }
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            const auto* e = reinterpret_cast<const dirent64*>(buf.get() + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            Entry& entry = entries.emplace_back();
            entry.path.reserve(path.size() + 1 + name.size());
            entry.path = path;
            if (!entry.path.empty() && entry.path.back() != '/') entry.path += '/';
            entry.name_at = entry.path.size();
            entry.path += name;
            // Looked at in the folder listed, whatever its path leads to by now.
            auto look = [&](struct stat& st, bool follow) {
                return status_at(dir, e->d_name, entry.path.c_str(), st, follow);
            };
            struct stat st {};
            switch (e->d_type) {
                case DT_DIR: entry.kind = Kind::Directory; break;
                case DT_REG: entry.kind = Kind::File; break;
                case DT_LNK:
                case DT_UNKNOWN:
                    entry.link = e->d_type == DT_LNK;
                    if (e->d_type == DT_UNKNOWN && look(st, false)) {
                        entry.link = S_ISLNK(st.st_mode);
                        if (!entry.link) entry.kind = kind_of(st);
                    }
                    if (entry.link && look(st, true)) entry.kind = kind_of(st);
                    break;
                default: break;
            }
        }
    }
    return entries;
}

std::optional<std::vector<Entry>> list_directory(const std::string& dir) {
    if (dir.find('\0') != std::string::npos) return std::nullopt;  // names no file
    int opened;
    do opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        pass_over_or_throw(errno, dir);
        return std::nullopt;
    }
    UniqueFd fd(opened);
    return list_directory_at(fd.get(), dir);
}

namespace {

// A failed call of the reader: passed over with the system's text, or thrown.
FileRead failed(int err, const char* path) {
    pass_over_or_throw(err, path);
    return {false, std::strerror(err)};
}

}  // namespace

FileRead read_opened_file(int opened, const char* path, size_t max_bytes, UniqueFd* keep) {
    if (opened < 0) return failed(errno, path);
    UniqueFd owned(opened);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return failed(errno, path);
    if (!S_ISREG(st.st_mode)) return {false, "not a regular file"};
    UniqueFd& fd = keep != nullptr ? *keep : owned;
    if (keep != nullptr) *keep = std::move(owned);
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

FileRead read_regular_file(const char* path, size_t max_bytes) {
    int opened;
    do opened = ::open(path, kReadFlags);
    while (opened < 0 && errno == EINTR);
    return read_opened_file(opened, path, max_bytes);
}

FileRead read_regular_file_at(int dir, const char* name, const char* path, size_t max_bytes, bool follow) {
    int fd;
    do fd = ::openat(dir, name, kReadFlags | (follow ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    return read_opened_file(fd, path, max_bytes);
}

}  // namespace corvane::file_reads
