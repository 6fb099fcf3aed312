// The kernel's protections of shared directories (sticky ones, such as
// /tmp) that open(path, "w") meets: which symbolic links it follows
// (fs.protected_symlinks) and which existing files an open that may create
// opens there (fs.protected_fifos, fs.protected_regular, and devices
// always). A writer that reaches its file another way (an open without
// O_CREAT, a rename) asks these to refuse what that open would refuse.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace corvane {

// The kernel's switches, each at its strictest until read.
struct OpenProtections {
    int symlinks = 1;  // fs.protected_symlinks
    int fifos = 2;     // fs.protected_fifos
    int regular = 2;   // fs.protected_regular
};

// Reads the switches from `dir` (/proc/sys/fs; another directory only for
// tests). A switch whose file is missing or unreadable for a reason of its
// own (no /proc mounted, a kernel without it) or holds no number keeps its
// strictest value. Returns 0, or the errno when a file cannot be read
// because the process runs out (any error file_reads does not pass over:
// EMFILE, ENFILE, ENOMEM, EIO).
int read_open_protections(OpenProtections& p, const char* dir = "/proc/sys/fs");

// The calling thread's filesystem user, whom the kernel's checks compare.
uid_t filesystem_uid() noexcept;

// Whether the symbolic link `link` belongs to filesystem user `fsuid` or to
// the owner of `dir`, the directory that holds it: the links the kernel
// follows in a shared directory (fs.protected_symlinks), and the only ones
// the vault follows among its beliefs.
bool link_of_user_or_holder(const struct stat& dir, const struct stat& link, uid_t fsuid) noexcept;

// Whether open() by filesystem user `fsuid` follows the symbolic link
// `link` met as the last name of a path or of a link's content (the kernel
// checks no other), `dir` being the directory that holds it: always while
// fs.protected_symlinks is 0; otherwise a link in a directory that is not
// both sticky and world-writable, or link_of_user_or_holder.
bool may_follow_link(const OpenProtections& p, const struct stat& dir, const struct stat& link,
                     uid_t fsuid) noexcept;

// Whether open() with O_CREAT by `fsuid` opens the existing `file` that
// `dir` holds (the directory of the path's last name, links followed).
// Refused only in a sticky directory, for a file owned neither by `fsuid`
// nor by the directory's owner, which is a FIFO while fs.protected_fifos is
// on, a regular file while fs.protected_regular is on, or of another kind
// (a device): where the directory is world-writable; where it is only
// group-writable, a FIFO or regular file whose switch is 2.
bool may_open_to_create(const OpenProtections& p, const struct stat& dir, const struct stat& file,
                        uid_t fsuid) noexcept;

}  // namespace corvane
