// What a file written whole keeps of the file it replaces: read through a
// descriptor of that file, so it is the file's own whatever the name holds
// by then, and given to the new file through its descriptor.
#pragma once

#include <string>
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
    // extended attributes, each name with its value.
    std::vector<std::pair<std::string, std::string>> extended;

    bool is(const struct stat& st) const { return same_file_unchanged(st, dev, ino, ctime); }
};

// Whether an extended attribute of that name is kept by a rewrite: the
// access list, which a rewrite that dropped it would widen (the group bits
// of the mode are its mask), and the user's own attributes.
bool kept_extended_attribute(const char* name) noexcept;

// The ReplacedFile of the file open at `fd` (a descriptor that reads or
// writes it, not O_PATH: the system gives no extended attributes through
// that). 0, or the errno of the look that failed; a file system without
// extended attributes gives none. Each list and value is at most the
// system's 64 KiB.
int read_replaced_file(int fd, ReplacedFile& out);

// Gives the file open at `fd` the extended attributes of `r`. 0, or the
// errno of the first that could not be set (a file system without them
// too: a rewrite that could not keep an access list would widen access).
int set_extended_attributes(int fd, const ReplacedFile& r) noexcept;

}  // namespace corvane
