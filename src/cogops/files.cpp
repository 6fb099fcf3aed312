// Files of the vault: paths from texts, directories made for a call,
// whole-file writes and reads.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <cstdio>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/open_protections.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::string attributes_error(const char* what, int err) {
    if (file_reads::runs_out(err)) return os_error(err);
    return std::string(what) + ": " + os_error(err);
}

std::optional<std::filesystem::path> fs_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

MadeDirectories::~MadeDirectories() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::unlinkat(folders_[it->folder].fd.get(), it->name.c_str(), AT_REMOVEDIR);
}

UniqueFd open_directory_at(int dir, const char* name, bool follow) {
    int fd;
    do fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

UniqueFd open_own_directory(int dir, const char* name, bool& link) {
    // As often as a folder swapped for a link and back could plausibly
    // meet the open and the look apart.
    constexpr int kAttempts = 100;
    link = false;
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd = open_directory_at(dir, name, false);
        if (fd.get() >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();  // the look's errno
        if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && attempt == kAttempts)) {
            link = true;
            errno = ELOOP;
            return UniqueFd();
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return UniqueFd();
        }
        // A directory again: a link stood there a moment ago.
    }
}

std::optional<std::string> read_link(int link) {
    std::string to(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link, "", to.data(), to.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < to.size()) {
            to.resize(static_cast<size_t>(n));
            return to;
        }
        to.resize(2 * to.size());
    }
}

UniqueFd open_trusted_at(int dir, const char* name, int flags, bool& refused) {
    constexpr int kMaxLinks = 40;   // as the kernel follows
    constexpr int kAttempts = 100;  // at a name that keeps changing, as open_own_directory
    refused = false;
    UniqueFd holder;   // the folder `dir` is, once the path led into another
    std::string path;  // what `name` is, once it is no longer the caller's
    for (int links = 0, attempt = 0;;) {
        int fd;
        do fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return UniqueFd(fd);
        const int err = errno;
        // Perhaps a symbolic link at the last name: judged in the folder
        // that holds it, that folder reached as any open reaches it.
        const char* slash = std::strrchr(name, '/');
        if (slash != nullptr || dir == AT_FDCWD) {
            std::string last = slash != nullptr ? slash + 1 : name;
            if (last.empty() || last == "." || last == "..") {
                errno = err;  // names no link stands at
                return UniqueFd();
            }
            const std::string above = slash != nullptr ? std::string(name, std::max<size_t>(slash - name, 1)) : ".";
            UniqueFd folder = open_folder(above.c_str(), dir);
            if (folder.get() < 0) return UniqueFd();
            holder = std::move(folder);
            dir = holder.get();
            path = std::move(last);
            name = path.c_str();
        }
        struct stat st {}, folder {};
        UniqueFd link(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return UniqueFd();
        if (!S_ISLNK(st.st_mode)) {
            // No link now: what was there a moment ago is opened anew, but
            // for anything that is no directory where one is wanted.
            if (++attempt < kAttempts && (err == ELOOP || S_ISDIR(st.st_mode))) continue;
            errno = err;
            return UniqueFd();
        }
        if (::fstat(dir, &folder) != 0) return UniqueFd();
        if (!link_of_user_or_holder(folder, st, filesystem_uid())) {
            refused = true;
            errno = ELOOP;
            return UniqueFd();
        }
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return UniqueFd();
        }
        // The content read through the link judged, followed from its folder.
        std::optional<std::string> to = read_link(link.get());
        if (!to) return UniqueFd();
        path = std::move(*to);
        while (path.size() > 1 && path.back() == '/') path.pop_back();  // a slash there would follow a link
        name = path.c_str();
    }
}

UniqueFd open_beliefs_folder(const fs::path& root, int flags, bool& refused) {
    return open_trusted_at(AT_FDCWD, (root / "beliefs").c_str(), flags, refused);
}

std::string belief_link_refusal(std::string_view rel) {
    return std::string(rel) + " is a symbolic link of another user; it is not followed";
}

size_t MadeDirectories::note_folder(UniqueFd& folder) {
    // The folders a call makes directories in are few (a vault's root, a
    // skill's folders): one descriptor each, however many are made there.
    struct stat st {};
    const bool known = ::fstat(folder.get(), &st) == 0;
    if (known) {
        for (size_t i = 0; i < folders_.size(); ++i)
            if (folders_[i].dev == st.st_dev && folders_[i].ino == st.st_ino) return i;
    }
    folders_.push_back(Folder{std::move(folder), known ? st.st_dev : 0, known ? st.st_ino : 0});
    return folders_.size() - 1;
}

UniqueFd MadeDirectories::make(const std::string& path, int at, size_t from, size_t own_from) {
    link_found_.clear();
    failed_at_.clear();
    // The end of each name of path[from, ...), in order.
    std::vector<size_t> ends;
    for (size_t i = from; i < path.size();) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        i = std::min(path.find('/', i), path.size());
        ends.push_back(i);
    }
    const bool absolute = from < path.size() && path[from] == '/';
    if (ends.empty() && !absolute) {
        errno = ENOENT;  // names no directory
        return UniqueFd();
    }
    // The path's text up to its names-th name, for errors.
    auto shown = [&](size_t names) -> std::string_view {
        if (names > 0) return std::string_view(path).substr(0, ends[names - 1]);
        std::string_view above = std::string_view(path).substr(0, from);
        while (above.size() > 1 && above.back() == '/') above.remove_suffix(1);
        return !above.empty() ? above : absolute ? "/" : ".";
    };
    auto failed = [&](int err, size_t names) {
        file_reads::throw_if_run_out(err, shown(names));
        failed_at_ = shown(names);
        errno = err;
        return UniqueFd();
    };
    // Down from where the path starts, one name at a time, each opened (or
    // made, then opened) in the folder opened just above it; one made
    // meanwhile by another writer will do. `folder` is the folder the walk
    // is in: `owned` until it is kept in folders_ for a directory made in it.
    UniqueFd owned = open_folder(absolute ? "/" : ".", at);
    if (owned.get() < 0) return failed(errno, 0);
    int folder = owned.get();
    for (size_t have = 0; have < ends.size(); ++have) {
        size_t begin = have == 0 ? from : ends[have - 1];
        while (path[begin] == '/') ++begin;
        const bool follow = begin < own_from;
        const std::string name = path.substr(begin, ends[have] - begin);
        bool link = false;
        auto open = [&] {
            return follow ? open_directory_at(folder, name.c_str(), true) : open_own_directory(folder, name.c_str(), link);
        };
        UniqueFd next = open();
        if (next.get() < 0 && errno == ENOENT) {
            // Room for the note first, so that running out of memory leaves
            // no directory made and not noted.
            if (made_.size() == made_.capacity()) made_.reserve(2 * made_.size() + 1);
            if (folders_.size() == folders_.capacity()) folders_.reserve(2 * folders_.size() + 1);
            std::string made_name = name;
            int r;
            do r = ::mkdirat(folder, name.c_str(), 0777);
            while (r != 0 && errno == EINTR);
            const int err = r == 0 ? 0 : errno;
            if (err != 0 && err != EEXIST) return failed(err, have + 1);
            if (err == 0) made_.push_back(Made{note_folder(owned), std::move(made_name)});
            // Opened as any other name: a link put in its place meanwhile
            // is gone through only where links are followed.
            next = open();
        }
        if (next.get() < 0) {
            const int err = errno;
            if (link) link_found_ = std::string(shown(have + 1));
            return failed(err, have + 1);
        }
        owned = std::move(next);
        folder = owned.get();
    }
    return owned;
}

namespace {

// Gives the new file at `fd` the owner and group of the replaced one where
// the process may, and sets `mode` to the mode it is to get: the replaced
// file's, with the set-ID bits only when both owner and group were kept.
// The mode is set after the data is written, as a write clears the set-ID
// bits. 0, or the errno of a step that failed for want of something (not
// being permitted to give an owner is no failure).
int kept_attributes(int fd, const ReplacedFile& r, unsigned& mode) {
    auto refused = [](int err) { return err == EPERM || err == EINVAL; };
    if (::fchown(fd, r.uid, r.gid) != 0) {
        if (!refused(errno)) return errno;
        if (::fchown(fd, static_cast<uid_t>(-1), r.gid) != 0 && !refused(errno)) return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    mode = r.mode & 07777;
    if (st.st_uid != r.uid || st.st_gid != r.gid) mode &= ~unsigned(S_ISUID | S_ISGID);
    return 0;
}

ReadOutcome checked_text(ReadOutcome out) {
    if (out.ok && !text::is_valid_utf8(out.text)) return {false, "file is not valid UTF-8"};
    return out;
}

// The text of a read that checked_text passed; none where it gives a reason.
std::optional<std::string> text_of(ReadOutcome r) {
    if (!r.ok) return std::nullopt;
    return std::move(r.text);
}

// What a write read of the file it replaces (read_replaced_text).
ReplacedText replaced_text(ReadOutcome r) {
    if (r.too_large) return {std::nullopt, std::move(r.text)};
    return {text_of(checked_text(std::move(r))), {}};
}

// Failures of a write's own, beside the system's errors: its target was
// replaced by another writer (one that takes no lock) after it was read or
// judged (EAGAIN to the caller); it is another user's file in a sticky
// folder that open(path, "w") would refuse (EACCES); the folder's default
// access list read otherwise than what the new file got as it was made
// (EPERM).
constexpr int kChanged = -1, kRefusedInStickyFolder = -2, kListDisagrees = -3;

// Whether an open that may create (open(path, "w")) by this process opens
// the existing `file` in the folder open at `dir`: the system's rules for
// sticky folders (may_open_to_create), its switches read only where the
// strictest of them would refuse. 0, kRefusedInStickyFolder, or the errno
// of a look.
int opens_to_create(int dir, const struct stat& file) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return errno;
    if ((folder.st_mode & S_ISVTX) == 0) return 0;
    const uid_t fsuid = filesystem_uid();
    if (may_open_to_create(OpenProtections{}, folder, file, fsuid)) return 0;
    OpenProtections p;
    if (int err = read_open_protections(p)) return err;
    return may_open_to_create(p, folder, file, fsuid) ? 0 : kRefusedInStickyFolder;
}

}  // namespace

WholeFileWrite::WholeFileWrite(const fs::path& dir, std::string_view name, LockWait wait) {
    if (dir.native().find('\0') != std::string::npos) {
        error_ = "path contains a NUL character";
        return;
    }
    UniqueFd folder = open_folder(dir.c_str());
    if (folder.get() < 0) {
        failed(errno);
        return;
    }
    start(std::move(folder), name, wait);
}

WholeFileWrite::WholeFileWrite(UniqueFd dir, std::string_view name, LockWait wait) {
    start(std::move(dir), name, wait);
}

void WholeFileWrite::start(UniqueFd dir, std::string_view name, LockWait wait) {
    if (name.find('\0') != std::string_view::npos) {
        error_ = "file name contains a NUL character";
        return;
    }
    name_ = std::string(name);
    // In the same folder, so the rename stays on one file system.
    std::string tmp_name = temp_file_name(name, ".");
    tmp_.emplace(std::move(dir), tmp_name, wait);
    if (tmp_->error() == 0) return;
    busy_ = tmp_->error() == EBUSY;
    errno_ = tmp_->error();
    error_ = tmp_->blocked() ? tmp_name + ": " + tmp_->error_text() : tmp_->error_text();
}

const std::optional<std::string>& WholeFileWrite::failed(int err, const char* what) {
    if (what != nullptr && err > 0) {
        errno_ = err;
        error_ = attributes_error(what, err);
        tmp_.reset();
        return error_;
    }
    switch (err) {
        case kChanged:
            errno_ = EAGAIN;
            error_ = "changed by another writer meanwhile";
            break;
        case kRefusedInStickyFolder:
            errno_ = EACCES;
            error_ = os_error(EACCES) + " (another user's file in a sticky folder)";
            break;
        case kListDisagrees:
            errno_ = EPERM;
            error_ = std::string(kDefaultListUnread) + ": what it read disagrees with what the new file got";
            break;
        default:
            errno_ = err;
            error_ = os_error(err);
    }
    tmp_.reset();  // removes what was made
    return error_;
}

ReplacedText WholeFileWrite::read_replaced(const fs::path& path) {
    if (error_) return {};
    read_.reset();
    read_error_ = write_refused_ = 0;
    found_.reset();
    // Opened for writing as well, neither created nor truncated, so that the
    // system's own checks of a writer (the file's permissions, its flags, a
    // security module), which open(path, "w") would meet, are made on the
    // very file read; where they refuse it, it is read alone, and prepare
    // fails with that refusal. A link at the name is not read through.
    auto open = [&](int access) {
        int fd;
        do fd = ::openat(tmp_->dir(), name_.c_str(), (file_reads::kReadFlags & ~O_ACCMODE) | access | O_NOFOLLOW);
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    int opened = open(O_RDWR);
    if (opened < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        const int refused = errno;
        opened = open(O_RDONLY);
        if (opened >= 0) write_refused_ = refused;
    }
    UniqueFd fd;
    ReadOutcome r = file_reads::read_opened_file(opened, path.c_str(), kVaultFileLimit, &fd);
    // A regular file was opened there (a FIFO or device is not read, and
    // prepare judges it as it finds it).
    if (fd.get() >= 0) {
        ReplacedFile kept;
        read_error_ = read_replaced_file(fd.get(), tmp_->dir(), kept);
        if (read_error_ == 0) read_ = std::move(kept);
    }
    return replaced_text(std::move(r));
}

std::optional<std::string> WholeFileWrite::write(std::string_view content) {
    if (error_) return error_;
    const int fd = tmp_->fd();
    int err = 0;
    if (written_ && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) err = errno;
    if (err == 0) err = write_all(fd, content);
    if (err == 0 && ::fdatasync(fd) != 0) err = errno;
    if (err != 0) return failed(err);
    written_ = true;
    return std::nullopt;
}

int WholeFileWrite::judge(Found& found, std::optional<ReplacedFile>& keep, const char*& what) {
    const int dir = tmp_->dir();
    struct stat there {};
    found.present = ::fstatat(dir, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found.present && errno != ENOENT) return errno;
    if (found.present) found = Found{true, there.st_dev, there.st_ino, there.st_ctim};
    // The file read must still be the one at the name.
    if (read_ && !(found.present && read_->is(there))) return kChanged;
    if (!found.present || S_ISLNK(there.st_mode)) return 0;
    if (S_ISDIR(there.st_mode)) return EISDIR;
    if (int err = opens_to_create(dir, there)) return err;
    if (!S_ISREG(there.st_mode)) return 0;  // a FIFO or device: replaced as a new file
    if (read_) {
        // Opened for writing as it was read, or refused then.
        if (write_refused_ != 0) return write_refused_;
        keep = *read_;
        return 0;
    }
    // The system's own checks of a writer, by an open for writing that
    // neither creates nor truncates, of that very file; what the new file
    // keeps is read through it.
    int opened;
    do opened = ::openat(dir, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return errno == ENOENT || errno == ELOOP ? kChanged : errno;
    UniqueFd probe(opened);
    ReplacedFile r;
    if (int err = read_replaced_file(probe.get(), dir, r)) {
        what = kKeptUnread;
        return err;
    }
    if (!r.is(there)) return kChanged;
    keep = std::move(r);
    return 0;
}

int WholeFileWrite::unlisted_kept(const ReplacedFile& r) {
    if (r.unlisted == 0) return 0;
    bool kept = false;
    if (int err = user_attributes_kept(tmp_->fd(), kept)) return err;
    return kept ? r.unlisted : 0;
}

std::optional<std::string> WholeFileWrite::judge_replaced() {
    if (error_) return error_;
    if (found_) return std::nullopt;
    if (read_error_ != 0) return failed(read_error_, kKeptUnread);
    Found found;
    const char* what = nullptr;
    keep_.reset();
    if (int err = judge(found, keep_, what)) return failed(err, what);
    if (keep_) {
        if (int err = unlisted_kept(*keep_)) return failed(err, kKeptUnread);
    }
    found_ = found;
    return std::nullopt;
}

std::optional<std::string> WholeFileWrite::prepare(std::optional<ReplacedFile> replaced) {
    if (error_) return error_;
    if (!replaced) {
        if (auto error = judge_replaced()) return error;
        replaced = keep_;
    } else if (int err = unlisted_kept(*replaced)) {
        return failed(err, kKeptUnread);
    }
    // The access list before the mode: the mode then sets its mask. The
    // temporary file may carry a list the folder's default gave it, or
    // attributes a killed writer's prepare gave it: those not kept go.
    unsigned mode = 0;
    const int dir = tmp_->dir(), fd = tmp_->fd();
    if (replaced) {
        if (int err = set_kept_attributes(fd, replaced->extended, dir, tmp_->fresh())) return failed(err, kKeptUnset);
        if (int err = kept_attributes(fd, *replaced, mode)) return failed(err);
    } else {
        NewFileAccess computed;
        const NewFileAccess* access = new_access_;
        if (access == nullptr) {
            if (int err = new_file_access(dir, computed)) return failed(err, kDefaultListUnread);
            access = &computed;
        }
        // A temporary file this writer made where the folder's default list
        // reads as giving none carries none, and where the folder's file
        // system reads as keeping no lists, it says so too: one that does
        // not (the list read wrong, a sandbox's answer, or one set on the
        // folder meanwhile) fails the write, as its mode would otherwise be
        // the umask's.
        bool carried = false;
        if (int err = set_kept_attributes(fd, access->extended, dir, tmp_->fresh(), &carried))
            return failed(err, kKeptUnset);
        if (tmp_->fresh() && ((carried && access->extended.empty()) || (!access->lists_kept && !keeps_no_lists(fd))))
            return failed(kListDisagrees);
        mode = access->mode;
    }
    if (int err = tmp_->prepare(mode)) return failed(err);
    return std::nullopt;
}

std::optional<std::string> WholeFileWrite::check(const ReplaceCheck& may_replace) {
    if (error_) return error_;
    struct stat st {};
    const bool present = ::fstatat(tmp_->dir(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return failed(errno);
    const struct stat* there = present ? &st : nullptr;
    int err = 0;
    if (found_ && (present != found_->present || (present && !same_file_unchanged(st, found_->dev, found_->ino, found_->ctime))))
        err = kChanged;
    else if (may_replace)
        err = may_replace(there);
    if (err != 0) return failed(err);
    return std::nullopt;
}

std::optional<std::string> WholeFileWrite::rename(const ReplaceCheck& may_replace) {
    // Where prepare found nothing at the name, the rename is the look: it
    // replaces nothing, and fails where something stands there by then.
    // One look less in the folder, which on a file system that keeps no
    // note of a missing name (tmpfs) waits for the folder's lock, as every
    // other write there holds it to make and rename its files.
    if (!may_replace && found_ && !found_->present) {
        if (error_) return error_;
        if (int err = tmp_->rename_new(name_.c_str())) return failed(err == EEXIST ? kChanged : err);
        return std::nullopt;
    }
    if (auto error = check(may_replace)) return error;
    return rename_checked();
}

std::optional<std::string> WholeFileWrite::rename_checked() {
    if (error_) return error_;
    if (int err = tmp_->rename_over(name_.c_str())) return failed(err);
    return std::nullopt;
}

std::optional<std::string> WholeFileWrite::commit(std::optional<ReplacedFile> replaced,
                                                  const ReplaceCheck& may_replace) {
    if (auto error = prepare(std::move(replaced))) return error;
    return rename(may_replace);
}

std::optional<std::string> WholeFileWrite::replace_with(std::string_view content,
                                                        std::optional<ReplacedFile> replaced,
                                                        const ReplaceCheck& may_replace) {
    if (auto error = write(content)) return error;
    return commit(std::move(replaced), may_replace);
}

ReadOutcome read_text_file_or_error(const char* path) {
    return checked_text(file_reads::read_regular_file(path, kVaultFileLimit));
}

ReadOutcome read_text_file_or_error(int dir, const char* name, const fs::path& path) {
    return checked_text(file_reads::read_regular_file_at(dir, name, path.c_str(), kVaultFileLimit, true));
}

std::optional<std::string> read_text_file(const char* path) { return text_of(read_text_file_or_error(path)); }

std::optional<std::string> read_text_file(int dir, const char* name, const fs::path& path) {
    return text_of(read_text_file_or_error(dir, name, path));
}

std::optional<std::string> read_belief_text(int dir, const char* name, const char* path) {
    bool refused = false;
    UniqueFd fd = open_trusted_at(dir, name, file_reads::kReadFlags, refused);
    return read_opened_text(fd.release(), path);
}

std::optional<std::string> read_opened_text(int opened, const char* path) {
    return text_of(checked_text(file_reads::read_opened_file(opened, path, kVaultFileLimit)));
}

UniqueFd open_with_no_link(int dir, const char* rel, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(static_cast<int>(fd));
}

ReplacedText read_replaced_text(int dir, const char* name, const fs::path& path) {
    return replaced_text(file_reads::read_regular_file_at(dir, name, path.c_str(), kVaultFileLimit));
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
