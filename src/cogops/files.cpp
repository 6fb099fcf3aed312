// Files of the vault: paths from texts, whole-file writes and reads.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

std::string os_error(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> fs_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

std::optional<std::string> write_file_whole(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view content, std::optional<unsigned> mode) {
    auto file = fs_path(name);
    if (!file) return std::string("file name contains a NUL character");
    if (dir.native().find('\0') != std::string::npos) return std::string("path contains a NUL character");
    // A temporary name of its own in the same directory (the rename stays on
    // one file system), never ending in ".md", created exclusively and with
    // the default permissions.
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char tail[96];
        std::snprintf(tail, sizeof tail, ".tmp-%ld-%llx-%lx.part", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<long>(ts.tv_nsec));
        tmp = dir / tail;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);
    bool ok = (!mode || ::fchmod(fd, static_cast<mode_t>(*mode)) == 0) && write_all(fd, content) &&
              ::fdatasync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && ::rename(tmp.c_str(), (dir / *file).c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        return os_error(err);
    }
    return std::nullopt;
}

ReadOutcome read_text_file_or_error(const char* path) {
    // Regular files only: a FIFO or device named like a belief or a source
    // file must not block or flood the reader.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {false, os_error(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        ::close(fd);
        return {false, S_ISREG(st.st_mode) ? os_error(err) : std::string("not a regular file")};
    }
    // One read of the size fstat gave and one byte more, returning exactly
    // that size, ends at the end of the file; otherwise (a file that grew or
    // shrank, an interrupted read) reading goes on until it gives nothing.
    ReadOutcome out;
    size_t want = static_cast<size_t>(st.st_size) + 1, have = 0;
    for (;;) {
        out.text.resize(have + want);
        ssize_t n = ::read(fd, out.text.data() + have, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return {false, os_error(err)};
        }
        have += static_cast<size_t>(n);
        if (n == 0 || (static_cast<size_t>(n) < want && have == static_cast<size_t>(st.st_size))) break;
        want = 65536;
    }
    out.text.resize(have);
    ::close(fd);
    if (!text::is_valid_utf8(out.text)) return {false, "file is not valid UTF-8"};
    out.ok = true;
    return out;
}

std::optional<std::string> read_text_file(const char* path) {
    ReadOutcome r = read_text_file_or_error(path);
    if (!r.ok) return std::nullopt;
    return std::move(r.text);
}

std::string_view file_stem(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string_view::npos) return name;
    return name.substr(0, dot);
}

std::optional<std::string_view> file_extension(std::string_view path) {
    std::string_view stem = file_stem(path);
    if (stem.empty()) return std::nullopt;
    // The stem is a prefix of the file name; the extension follows its dot.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t end = static_cast<size_t>(stem.data() - path.data()) + stem.size();
    if (end >= path.size()) return std::nullopt;
    return path.substr(end + 1);
}

std::string path_text(const std::filesystem::path& p) {
    const std::string& raw = p.native();
    if (text::is_valid_utf8(raw)) return raw;
    std::string out;
    for (size_t i = 0; i < raw.size();) text::append_utf8(out, text::decode_utf8(raw, i));
    return out;
}

namespace {

// The components of a path: "/" for a leading root, then the names between
// slashes; empty names and "." after the first component are dropped, as
// joining a path and a name never makes them differ.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.push_back("/");
    size_t i = 0;
    while (i < p.size()) {
        size_t slash = p.find('/', i);
        std::string_view name = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!name.empty() && !(name == "." && !out.empty())) out.push_back(name);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

}  // namespace

std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& dir) {
    std::vector<std::string_view> whole = components(path.native()), lead = components(dir.native());
    if (lead.size() > whole.size() || !std::equal(lead.begin(), lead.end(), whole.begin()))
        return path_text(path);
    std::string rest;
    for (size_t i = lead.size(); i < whole.size(); ++i) {
        if (!rest.empty() && rest.back() != '/') rest += '/';
        rest += whole[i];
    }
    return path_text(rest);
}

}  // namespace corvane::cogops
