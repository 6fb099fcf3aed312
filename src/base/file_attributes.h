// What a file written whole keeps of the file it replaces: read through a
// descriptor of that file, so it is the file's own whatever the name holds
// by then, and given to the new file through its descriptor. What a file
// made where none stood gets instead: what creating it there gives, the
// folder's default access list applied as the system applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvane {

// Whether `st` is the file numbered `ino` on `dev`, unchanged since it was
// last changed at `ctime`.
inline bool same_file_unchanged(const struct stat& st, dev_t dev, ino_t ino, const struct timespec& ctime) {
    return st.st_dev == dev && st.st_ino == ino && st.st_ctim.tv_sec == ctime.tv_sec &&
           st.st_ctim.tv_nsec == ctime.tv_nsec;
}

// Extended attributes, each name with its value.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kAccessListAttribute = "system.posix_acl_access";
inline constexpr const char* kDefaultListAttribute = "system.posix_acl_default";

struct ReplacedFile {
    unsigned mode = 0;  // permission bits, with the set-ID and sticky bits
    uid_t uid = 0;
    gid_t gid = 0;
    // Which file it was, as the rename is to replace this one: its number
    // and the time of its last change, which a file made anew under a
    // number just freed does not share.
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    // Its access list ("system.posix_acl_access") and its "user."
    // extended attributes.
    ExtendedAttributes extended;
    // Where its listing was answered "not supported" and it was asked by
    // name instead, that errno: it may carry user attributes that no
    // listing names, unless its file system keeps none
    // (user_attributes_kept, asked of the writer's own file there).
    int unlisted = 0;

    bool is(const struct stat& st) const { return same_file_unchanged(st, dev, ino, ctime); }
};

// Whether an extended attribute of that name is kept by a rewrite: the
// access list, which a rewrite that dropped it would widen (the group bits
// of the mode are its mask), and the user's own attributes.
bool kept_extended_attribute(const char* name) noexcept;

// The ReplacedFile of the file open at `fd` (a descriptor that reads or
// writes it, not O_PATH: the system gives no extended attributes through
// that) in the folder open at `dir`. 0, or the errno of the look that
// failed. A file system without extended attributes gives none. Where the
// listing is answered "not supported", the file is asked for its access
// list by name (`unlisted` notes that its user attributes were not), and
// the read fails where the answers disagree with how the folder's default
// list reads (a sandbox that refuses some calls); an attribute listed that
// then cannot be read fails it too, unless it is no longer listed. Each
// list and value is at most the system's 64 KiB.
int read_replaced_file(int fd, int dir, ReplacedFile& out);

// Whether the file system of the writer's own file open at `fd` keeps user
// attributes: a probe attribute set on the file and removed again. A set
// and a removal both answered "not supported" say it keeps none; a file
// system that keeps none may answer every read "none there" as one that
// keeps them answers it for a name no one set, so only a set and a removal
// tell them apart. 0 with `kept` set, or the errno of a set refused
// otherwise or of a removal that failed.
int user_attributes_kept(int fd, bool& kept);

// Makes the kept attributes (kept_extended_attribute) of the file open at
// `fd`, in the folder open at `dir`, exactly `kept`: each is set, and each
// other one the file carries is removed (an access list the folder's
// default list gave it as it was made, what an earlier writer gave a file
// taken over from it). One flistxattr where the file carries none and
// none is to be set; where the listing is answered "not supported", the
// file is asked by name as read_replaced_file asks it, and a file taken
// over from another writer (not `fresh`: made by this writer, it carries
// no user attribute) fails where its file system keeps user attributes
// (user_attributes_kept). An interrupted set or removal is made again, a
// few times. 0, or the errno of the first step that failed, whatever the
// system answered: a removal or a set that fails leaves the file with a
// list it must not have or without one it must have (wider either way).
// `carried_list`, where given, tells whether the file carried an access
// list before.
int set_kept_attributes(int fd, const ExtendedAttributes& kept, int dir, bool fresh,
                        bool* carried_list = nullptr);

// POSIX access lists in the binary form the system gives and takes as the
// extended attributes above: a little-endian header (version 2), then one
// 8-byte entry after another (tag, permissions, id). Read and made here by
// hand: no library computes what a default list gives a file as it is made
// (libacl has no such call), and the form is small and fixed.
namespace access_list {

inline constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                          kOther = 0x20;
inline constexpr uint32_t kNoId = 0xFFFFFFFF;  // the id of an entry that names no one

struct Entry {
    uint16_t tag = 0;
    uint16_t perm = 0;  // r 4, w 2, x 1
    uint32_t id = kNoId;
    bool operator==(const Entry&) const = default;
};
using Entries = std::vector<Entry>;

// The entries of `value`; none where it is malformed: a size that is no
// header and whole entries, another version, an unknown tag or permission
// bit, not one each of the owner, owning group and other entries, more
// than one mask, or entries naming users or groups without a mask.
std::optional<Entries> parse(std::string_view value);
// `entries` in that form.
std::string compose(const Entries& entries);

// What a file made with the permission bits `mode` gets from a folder's
// default list `entries`, as the system gives it at creation (the umask is
// then not applied): the owner entry keeps what the owner bits of the mode
// allow, the mask entry (or, with no mask, the owning group's) what the
// group bits allow, the other entry what the other bits allow; entries
// naming users or groups are kept as they are. The mode gets the bits
// those entries give. Its access list is that list, or none where the list
// holds the three base entries alone, which the mode says in full.
struct Created {
    unsigned mode = 0;
    std::optional<Entries> list;
};
Created at_creation(Entries entries, unsigned mode);

}  // namespace access_list

// The ways the default access list of a folder open at a descriptor (O_PATH
// will do; it gives no extended attributes itself) is read, in the order
// they are tried: getxattrat(2) of "." from it; getxattr(2) of its path in
// /proc ("/proc/self/fd/N"), where that call is not there (a kernel before
// 6.13) or a filter refuses it; the folder opened for reading from it,
// where that path cannot be read (no /proc).
enum class DefaultListWay { At, Proc, Opened };

// The default access list of the folder open at `dir`, read the first of
// those ways from `way` on that answers (the /proc path under `fd_folder`;
// other values for tests only): the list, or "none there" (ENODATA). A way
// that does not answer, however the system fails it (a filter may refuse
// one call with any errno), gives way to the next; an interrupted call is
// made again, a few times. `out` is empty where the folder has none, or
// where its file system keeps none: where every way that could be made
// said "not supported" and none was refused (`kept`, where given, is then
// set false; true otherwise). A getxattrat the system does not offer tells
// nothing: not in the kernel (ENOSYS), or refused as a filter written
// before it refuses a call it does not know (EPERM). 0, or the errno of
// running out (memory, descriptors, a working device), of a refusal where
// no way answered, or of the last way where none could be made (no
// getxattrat, no /proc, a folder that may not be opened for reading): the
// list is then unknown,
// and a write fails with it rather than guess.
int read_default_access_list(int dir, std::string& out, DefaultListWay way = DefaultListWay::At,
                             const char* fd_folder = "/proc/self/fd", bool* kept = nullptr);

// What a file made where none stood in the folder open at `dir` gets, as
// open(path, "w") there would give it: where the folder has a default
// access list (a well formed one), that list applied at creation to 0666
// (access_list::at_creation), its access list kept in `extended` where it
// says more than the mode; otherwise no access list and new_file_mode's
// mode (0666 less the umask). 0, or the errno of running out or of a list
// that cannot be read (read_default_access_list).
struct NewFileAccess {
    unsigned mode = 0;
    ExtendedAttributes extended;
    bool lists_kept = true;  // false where the folder's file system said it keeps none
};

// Whether the writer's own file open at `fd` says its file system keeps no
// access lists: asked for its own, and to remove it, it answers "not
// supported" both times, as a file system that keeps none says it however
// it is asked (a sandbox that refuses the read alone is caught by the
// removal, which takes the list away: the write then fails).
bool keeps_no_lists(int fd) noexcept;
int new_file_access(int dir, NewFileAccess& out);

}  // namespace corvane
