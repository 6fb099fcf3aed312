#include "base/file_attributes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_reads.h"
#include "base/temp_file.h"

namespace corvane {

namespace {

// The most the system gives of one list of names or one value.
constexpr size_t kMostBytes = size_t{1} << 16;

// How often an interrupted call is made again before its EINTR counts as
// its answer: a system that interrupts every call still ends the write.
constexpr int kInterruptedTries = 8;

// The answer of `call` (a system call: negative, errno set, where it
// fails), made again where it was interrupted, kInterruptedTries at most.
template <class Call>
auto again_if_interrupted(Call call) {
    int tries = 0;
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR || ++tries >= kInterruptedTries) return r;
    }
}

// 0, or the errno of `call` (again_if_interrupted).
template <class Call>
int errno_of(Call call) {
    return again_if_interrupted(call) < 0 ? errno : 0;
}

// What `get(buffer, size)` gives (flistxattr, fgetxattr): its size asked
// first, then read, again where it grew meanwhile (ERANGE). 0, or the errno.
template <class Get>
int read_sized(std::string& out, Get get) {
    auto call = [&](char* b, size_t n) { return again_if_interrupted([&] { return get(b, n); }); };
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = call(nullptr, 0);
        if (size < 0) return errno;
        if (static_cast<size_t>(size) > kMostBytes) return E2BIG;
        out.resize(static_cast<size_t>(size));
        if (size == 0) return 0;
        ssize_t got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
    return ERANGE;
}

// The names of the extended attributes of the file open at `fd`.
int list_names(int fd, std::string& names) {
    return read_sized(names, [&](char* b, size_t n) { return ::flistxattr(fd, b, n); });
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Calls `each` with each name of a list flistxattr gave: the names follow
// one another, each ended by a NUL.
template <class Each>
int for_each_name(const std::string& names, Each each) {
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        if (int err = each(name)) return err;
    }
    return 0;
}

bool listed(const std::string& names, const char* name) {
    return for_each_name(names, [&](const char* n) { return std::strcmp(n, name) == 0 ? 1 : 0; }) != 0;
}

// A name in the user namespace that no one else sets: set on the writer's
// own file and removed again, it tells whether the file system keeps user
// attributes at all.
constexpr const char* kUserProbe = "user.corvane-probe";

// The names of the kept attributes (kept_extended_attribute) that the file
// open at `fd`, in the folder open at `dir`, carries and that can be asked
// by name, where its listing was answered "not supported" (`refused`, that
// errno). So a file system that keeps no extended attributes answers, and
// so does one whose listing is not there (FUSE without it, whose reads
// answer "none there" or "not supported"); so may a sandbox that refuses
// the call on one that keeps them. The file is asked for its access list
// (fgetxattr); its user attributes only a listing names, and the caller
// asks whether the file system keeps them (user_attributes_kept). "Not
// supported" is believed only where the folder's default list, read every
// way there is (read_default_access_list), says the file system keeps no
// lists either, and where that read fails, so does this. 0 with `names`
// set, or the errno of a look that failed, or `refused` where the file may
// carry a list that cannot be read.
int names_by_asking(int fd, int dir, int refused, std::string& names) {
    std::string default_list;
    bool lists_kept = true;
    if (int err = read_default_access_list(dir, default_list, DefaultListWay::At, "/proc/self/fd", &lists_kept))
        return err;
    names.clear();
    std::string value;
    int err = read_sized(value, [&](char* b, size_t n) { return ::fgetxattr(fd, kAccessListAttribute, b, n); });
    if (err == 0) {
        names.append(kAccessListAttribute).push_back('\0');
    } else if (unsupported(err)) {
        if (lists_kept) return refused;
    } else if (err != ENODATA) {
        return err;
    }
    return 0;
}

}  // namespace

bool kept_extended_attribute(const char* name) noexcept {
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, kAccessListAttribute) == 0;
}

int read_replaced_file(int fd, int dir, ReplacedFile& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out = ReplacedFile{st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_dev, st.st_ino, st.st_ctim, {}};
    std::string names;
    if (int err = list_names(fd, names)) {
        if (!unsupported(err)) return err;
        if (int asked = names_by_asking(fd, dir, err, names)) return asked;
        out.unlisted = err;
    }
    return for_each_name(names, [&](const char* name) {
        if (!kept_extended_attribute(name)) return 0;
        std::string value;
        int err = read_sized(value, [&](char* b, size_t n) { return ::fgetxattr(fd, name, b, n); });
        if (err == ENODATA) {
            // Removed since it was listed, unless it is listed still.
            std::string again;
            err = list_names(fd, again);
            return err != 0 ? err : listed(again, name) ? ENODATA : 0;
        }
        if (err == 0) out.extended.emplace_back(name, std::move(value));
        return err;
    });
}

int user_attributes_kept(int fd, bool& kept) {
    const int set = errno_of([&] { return ::fsetxattr(fd, kUserProbe, "", 0, 0); });
    if (set != 0 && !unsupported(set)) return set;
    // Removed again, also where the set was answered "not supported",
    // which is believed only where the removal says so too, as a file
    // system that keeps none says it however it is asked: one that keeps
    // them answers "none there" where a sandbox refused the set alone, or
    // removes the probe a killed writer left.
    const int removed = errno_of([&] { return ::fremovexattr(fd, kUserProbe); });
    kept = !(unsupported(set) && unsupported(removed));
    return !kept || removed == 0 || (set != 0 && removed == ENODATA) ? 0 : removed;
}

int set_kept_attributes(int fd, const ExtendedAttributes& kept, int dir, bool fresh, bool* carried_list) {
    auto is_kept = [&](const char* name) {
        return std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == name; });
    };
    // A fresh file carries no user attribute, only what its folder's
    // default list gave it: where its listing is refused however the
    // system answers, it is asked for that list by name. One taken over
    // may carry what a killed writer gave it.
    std::string names;
    if (int err = list_names(fd, names)) {
        if (!unsupported(err) && !(fresh && !file_reads::runs_out(err))) return err;
        if (int asked = names_by_asking(fd, dir, err, names)) return asked;
        if (!fresh) {
            bool user_kept = false;
            if (int probe = user_attributes_kept(fd, user_kept)) return probe;
            if (user_kept) return err;
        }
    }
    if (carried_list) *carried_list = listed(names, kAccessListAttribute);
    // A removal that fails, however the system answers, leaves an attribute
    // the file must not have: the write fails.
    int err = for_each_name(names, [&](const char* name) {
        if (!kept_extended_attribute(name) || is_kept(name)) return 0;
        return errno_of([&] { return ::fremovexattr(fd, name); });
    });
    if (err != 0) return err;
    for (const auto& attribute : kept) {
        const std::string &name = attribute.first, &value = attribute.second;
        if (int set = errno_of([&] { return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0); }))
            return set;
    }
    return 0;
}

namespace access_list {

namespace {

constexpr size_t kHeader = 4, kEntry = 8;
constexpr uint32_t kVersion = 2;

uint32_t get_le(std::string_view bytes, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

void put_le(std::string& out, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::optional<Entries> parse(std::string_view value) {
    if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || get_le(value, 0, 4) != kVersion)
        return std::nullopt;
    Entries entries;
    entries.reserve((value.size() - kHeader) / kEntry);
    int owners = 0, groups = 0, others = 0, masks = 0, named = 0;
    for (size_t at = kHeader; at < value.size(); at += kEntry) {
        Entry e{static_cast<uint16_t>(get_le(value, at, 2)), static_cast<uint16_t>(get_le(value, at + 2, 2)),
                get_le(value, at + 4, 4)};
        if (e.perm > 7) return std::nullopt;
        switch (e.tag) {
            case kUserObj: ++owners; break;
            case kGroupObj: ++groups; break;
            case kOther: ++others; break;
            case kMask: ++masks; break;
            case kUser:
            case kGroup: ++named; break;
            default: return std::nullopt;
        }
        entries.push_back(e);
    }
    if (owners != 1 || groups != 1 || others != 1 || masks > 1 || (named > 0 && masks == 0)) return std::nullopt;
    return entries;
}

std::string compose(const Entries& entries) {
    std::string out;
    out.reserve(kHeader + kEntry * entries.size());
    put_le(out, kVersion, 4);
    for (const Entry& e : entries) {
        put_le(out, e.tag, 2);
        put_le(out, e.perm, 2);
        put_le(out, e.id, 4);
    }
    return out;
}

Created at_creation(Entries entries, unsigned mode) {
    // As the system masks a default list at creation, entry by entry, the
    // mode narrowed as it goes.
    unsigned bits = mode & 0777;
    Entry *group = nullptr, *mask = nullptr;
    bool beyond_mode = false;
    for (Entry& e : entries) {
        switch (e.tag) {
            case kUserObj:
                e.perm &= (bits >> 6) & 7;
                bits &= (e.perm << 6) | ~0700u;
                break;
            case kOther:
                e.perm &= bits & 7;
                bits &= e.perm | ~07u;
                break;
            case kGroupObj: group = &e; break;
            case kMask: mask = &e; [[fallthrough]];
            default: beyond_mode = true;  // the mask, entries naming users or groups
        }
    }
    if (Entry* g = mask != nullptr ? mask : group) {
        g->perm &= (bits >> 3) & 7;
        bits &= (g->perm << 3) | ~070u;
    }
    Created out{(mode & ~0777u) | bits, std::nullopt};
    if (beyond_mode) out.list = std::move(entries);
    return out;
}

}  // namespace access_list

namespace {

// getxattrat(2) (Linux 6.13), which reads an attribute of a path from a
// folder open at a descriptor, O_PATH too: about a third of the cost of a
// path through /proc, on the path of every new file's write. The C library
// has no function for it yet. Its number is one on every architecture, as
// for every call added since Linux 5.1; none is used where that is not
// known.
#if defined(SYS_getxattrat)
constexpr long kGetXattrAt = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__) || defined(__riscv) || defined(__i386__) || defined(__arm__)
constexpr long kGetXattrAt = 464;
#else
constexpr long kGetXattrAt = -1;
#endif

struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

}  // namespace

int read_default_access_list(int dir, std::string& out, DefaultListWay way, const char* fd_folder, bool* kept) {
    // Each way's size is asked first: where the folder has no list, that
    // one call is all. A way that is made answers with the list or "none
    // there" (ENODATA), or says "not supported", or is refused (a filter
    // may refuse one call with any errno): the first answer is taken, and
    // anything else gives way to the next. "Not supported" is believed only
    // where every way that could be made said it (a file system that keeps
    // no lists says so however it is asked), none refused.
    bool said_unsupported = false;
    int refused = 0, last = ENOSYS;
    // Whether `err`, the outcome of a way that was made, is an answer.
    auto answer = [&](int err) {
        last = err;
        if (err == 0 || err == ENODATA || file_reads::runs_out(err)) return true;
        if (unsupported(err)) said_unsupported = true;
        else refused = err;
        return false;
    };
    auto answered = [&](int err) {
        if (kept) *kept = true;
        if (err == 0) return 0;
        out.clear();
        return err == ENODATA ? 0 : err;
    };
    if (way == DefaultListWay::At) {
        // Not there at all (ENOSYS: an older system), or refused as a
        // filter refuses a call it does not know (EPERM), tells nothing.
        if (kGetXattrAt >= 0) {
            int err = read_sized(out, [&](char* b, size_t n) {
                XattrArgs args{reinterpret_cast<uintptr_t>(b), static_cast<uint32_t>(n), 0};
                return static_cast<ssize_t>(
                    ::syscall(kGetXattrAt, dir, ".", 0, kDefaultListAttribute, &args, sizeof args));
            });
            if (err != ENOSYS && err != EPERM && answer(err)) return answered(err);
        }
        way = DefaultListWay::Proc;
    }
    if (way == DefaultListWay::Proc) {
        // No /proc, or one that does not give the folder, tells nothing.
        const std::string path = std::string(fd_folder) + "/" + std::to_string(dir);
        int err = read_sized(out,
                             [&](char* b, size_t n) { return ::getxattr(path.c_str(), kDefaultListAttribute, b, n); });
        if (err != ENOENT && err != ENOTDIR && answer(err)) return answered(err);
    }
    // A folder that cannot be opened for reading (its user may not read it)
    // tells nothing either; running out fails the read.
    const int opened = again_if_interrupted([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    UniqueFd folder(opened);
    if (opened < 0) {
        last = errno;
        if (file_reads::runs_out(last)) return answered(last);
    } else {
        int err = read_sized(out,
                             [&](char* b, size_t n) { return ::fgetxattr(folder.get(), kDefaultListAttribute, b, n); });
        if (answer(err)) return answered(err);
    }
    out.clear();
    if (refused != 0) return refused;
    if (!said_unsupported) return last;
    if (kept) *kept = false;
    return 0;
}

bool keeps_no_lists(int fd) noexcept {
    return unsupported(errno_of([&] { return ::fgetxattr(fd, kAccessListAttribute, nullptr, 0); })) &&
           unsupported(errno_of([&] { return ::fremovexattr(fd, kAccessListAttribute); }));
}

int new_file_access(int dir, NewFileAccess& out) {
    std::string value;
    if (int err = read_default_access_list(dir, value, DefaultListWay::At, "/proc/self/fd", &out.lists_kept))
        return err;
    out.extended.clear();
    // A malformed list counts as none.
    std::optional<access_list::Entries> entries = access_list::parse(value);
    if (!entries) return new_file_mode(out.mode);
    access_list::Created created = access_list::at_creation(std::move(*entries), 0666);
    out.mode = created.mode;
    if (created.list) out.extended.emplace_back(kAccessListAttribute, access_list::compose(*created.list));
    return 0;
}

}  // namespace corvane
