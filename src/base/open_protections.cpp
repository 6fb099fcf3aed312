/*
 * Reads the kernel's three switches from files under a directory into OpenProtections, then judges
 * stat results of a directory and a link or file against them, as open() would. Call
 * read_open_protections first and pass filesystem_uid() as `fsuid` to the predicates.
 */
#include "base/open_protections.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <sys/fsuid.h>

#include "base/file_reads.h"

namespace corvane {

int read_open_protections(OpenProtections& p, const char* dir) {
    // Reset first, so a switch whose file holds no usable number keeps its strictest default.
    p = OpenProtections{};
    for (auto [name, value] : {std::pair{"symlinks", &p.symlinks}, {"fifos", &p.fifos}, {"regular", &p.regular}}) {
        char path[4096], buf[32];
        // snprintf reports the untruncated length, so a result at or above the buffer size means
        // the path was cut.
        if (std::snprintf(path, sizeof path, "%s/protected_%s", dir, name) >= static_cast<int>(sizeof path))
            return ENAMETOOLONG;
        if (int err = file_reads::read_head(path, buf, sizeof buf)) return err;
        char* end = nullptr;
        const long read = std::strtol(buf, &end, 10);
        // Only 0 to 2 is taken: "1\n" gives 1, while "7" or an empty file leaves the default.
        if (end != buf && read >= 0 && read <= 2) *value = static_cast<int>(read);
    }
    return 0;
}

uid_t filesystem_uid() noexcept {
    // An id that no user has changes nothing and gives the current one.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

namespace {

bool sticky(const struct stat& dir) { return (dir.st_mode & S_ISVTX) != 0; }

}  // namespace

bool link_of_user_or_holder(const struct stat& dir, const struct stat& link, uid_t fsuid) noexcept {
    return link.st_uid == fsuid || link.st_uid == dir.st_uid;
}

bool may_follow_link(const OpenProtections& p, const struct stat& dir, const struct stat& link,
                     uid_t fsuid) noexcept {
    return p.symlinks == 0 || !sticky(dir) || (dir.st_mode & S_IWOTH) == 0 || link_of_user_or_holder(dir, link, fsuid);
}

bool may_open_to_create(const OpenProtections& p, const struct stat& dir, const struct stat& file,
                        uid_t fsuid) noexcept {
    if (!sticky(dir)) return true;
    const bool fifo = S_ISFIFO(file.st_mode), regular = S_ISREG(file.st_mode);
    if ((fifo && p.fifos == 0) || (regular && p.regular == 0)) return true;
    if (file.st_uid == dir.st_uid || file.st_uid == fsuid) return true;
    // A group-writable directory refuses a FIFO or regular file only at level 2: a regular file
    // with regular == 1 is opened.
    if ((dir.st_mode & S_IWOTH) != 0) return false;
    if ((dir.st_mode & S_IWGRP) != 0) return !((fifo && p.fifos >= 2) || (regular && p.regular >= 2));
    return true;
}

}  // namespace corvane
