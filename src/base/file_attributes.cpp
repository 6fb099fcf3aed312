#include "base/file_attributes.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/xattr.h>

namespace corvane {

namespace {

// The most the system gives of one list of names or one value.
constexpr size_t kMostBytes = size_t{1} << 16;

// What `get(buffer, size)` gives (flistxattr, fgetxattr): its size asked
// first, then read, again where it grew meanwhile (ERANGE). 0, or the errno.
template <class Get>
int read_sized(std::string& out, Get get) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = get(nullptr, 0);
        if (size < 0) return errno;
        if (static_cast<size_t>(size) > kMostBytes) return E2BIG;
        out.resize(static_cast<size_t>(size));
        if (size == 0) return 0;
        ssize_t got = get(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
    return ERANGE;
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

bool kept_extended_attribute(const char* name) noexcept {
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

int read_replaced_file(int fd, ReplacedFile& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out = ReplacedFile{st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_dev, st.st_ino, st.st_ctim, {}};
    std::string names;
    if (int err = read_sized(names, [&](char* b, size_t n) { return ::flistxattr(fd, b, n); }))
        return unsupported(err) ? 0 : err;
    // The names follow one another, each ended by a NUL.
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        if (!kept_extended_attribute(name)) continue;
        std::string value;
        int err = read_sized(value, [&](char* b, size_t n) { return ::fgetxattr(fd, name, b, n); });
        if (err == ENODATA) continue;  // removed since it was listed
        if (err != 0) return err;
        out.extended.emplace_back(name, std::move(value));
    }
    return 0;
}

int set_extended_attributes(int fd, const ReplacedFile& r) noexcept {
    for (const auto& [name, value] : r.extended)
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    return 0;
}

}  // namespace corvane
