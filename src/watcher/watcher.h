// The case watcher program as its host (cogops::run_child) and the program
// itself see it: how it is started, what the two say to each other, and the
// process descriptors both use. The host starts the program as
//
//   corvane_core_watcher OUT ERR CHANNEL HOST LIMIT_MS LEFTOVER PROGRAM ARG...
//
// OUT and ERR: the write ends of the pipes that become the case's standard
// output and error; CHANNEL: the watcher's end of a stream socket pair
// (descriptor numbers, each open in the watcher without close-on-exec);
// HOST: the host's process id, the watcher's parent; LIMIT_MS: the case's
// time limit; LEFTOVER: a file to remove as the watcher exits, or empty;
// PROGRAM: the program to run, looked for on the search path as execvp
// does; ARG...: its argument vector, argv[0] included.
//
// Over the channel the watcher sends StatusRecords, each in one write; the
// host sends one byte (kRelease) when it lets go of the case, after its
// status or early (an error, Ctrl-C). The watcher exits only once it is let
// go or its host is gone, so that the host can open a process descriptor of
// it by id before anyone could reap it and have its id given to another
// process.
//
// The case's process itself sends the first record, kCaseStarted, before it
// runs its program: its id, with a process descriptor of it (SCM_RIGHTS)
// where the kernel has them. It dies with the watcher (PR_SET_PDEATHSIG,
// kept across its exec), known to the host or not. Once let go (or with its
// host gone) the watcher ends the case's process group, by its id: being the
// case's parent, it alone can hold that id from reuse, until it reaps the
// case. The host signals the case only through the descriptor (its whole
// group where the kernel signals a group that way), when the call ends
// early; it kills the watcher only when the watcher has not ended within
// its grace (stopped, stuck).
//
// The watcher is a child subreaper: what the case starts and leaves behind
// (in its group or in a session of its own) becomes the watcher's child once
// its parent ends, and the watcher kills and reaps every child it has before
// it reports the case's end and before it exits, by ids that for_each_child
// lists (each looked at as its own child first, so never a process of
// another namespace or a reused id). Only a watcher that is itself killed
// leaves them to the host or PID 1.
//
// What the watcher or the case's process cannot do for want of processes,
// descriptors or memory (vfork, the case's setup before exec) it reports
// with the system's error number; the watcher makes no allocation of its
// own, so it never ends for want of memory.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace corvane::watcher {

// The program's file name, beside the module's file in an installation.
inline constexpr const char* kProgramName = "corvane_core_watcher";

// The number of arguments before PROGRAM (argv[0] included).
inline constexpr int kFixedArgs = 7;

inline constexpr char kRelease = 'r';

struct StatusRecord {
    int32_t kind;
    int32_t value;
};

enum : int32_t {
    kExecFailed = 1,  // the case's process could not run its program; value: errno
    kForkFailed,      // the watcher could not start the case's process; value: errno
    kEnded,           // the case ended; value: its wait status
    kTimedOut,        // the case was stopped at its time limit; value: its wait status
    kBadArguments,    // the watcher could not use its arguments; value: 0
    kCaseStarted,     // from the case's process, before its program runs; value: its id
    kLeftBehind,      // in place of kEnded or kTimedOut: the watcher ran short of descriptors or
                      // memory to find what the case left behind; value: errno
};

// Running short of descriptors, processes or memory: what could not be done
// now says nothing of the case.
inline bool runs_short(int err) {
    return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM || err == ENOBUFS;
}

// A descriptor of the process `pid` that becomes readable when it ends (and
// through which its parent can reap it); close-on-exec; -1 where the kernel
// offers none (errno set).
inline int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// pidfd_send_signal's PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9; older
// kernels answer EINVAL): the signal goes to the process group that the
// descriptor's process leads, for as long as it has members (the leader
// reaped or not). The kernel knows the group by the descriptor's own
// process, not by its number, so a process that was given a reused id is
// never reached.
inline constexpr unsigned kToGroup = 1u << 2;

// Sends `sig` to the process of the descriptor `pidfd` (0: only asks
// whether it is still there, ended or not, but not yet reaped), or with
// kToGroup to its group; -1 with errno set (ESRCH once it has been reaped).
inline int send_signal(int pidfd, int sig, unsigned flags = 0) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
#else
    (void)pidfd;
    (void)sig;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// waitid's P_PIDFD, which older C libraries do not name.
inline constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

// Listing the calling process's children, without allocating. Each id found
// is passed to `f` (a process listed may have ended since, and the lists are
// a moment's view: a caller that must see every child lists again until none
// is left). False, with errno set, when nothing could be read (/proc
// missing, or no descriptor or memory for it).

namespace detail {

// openat going on after an interruption; close-on-exec.
inline int open_at(int dir, const char* path, int flags) {
    int fd;
    while ((fd = ::openat(dir, path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

// Closes `fd`, keeping errno as it was, and gives back `result`.
inline bool close_keeping_errno(int fd, bool result) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return result;
}

// Calls f for each number (of 1 to INT32_MAX) in what `fd` holds, the
// numbers written in decimal and separated by anything else; false when the
// first read fails.
template <class F>
bool for_each_number(int fd, F&& f) {
    char buf[4096];
    int64_t value = -1;  // -1: between numbers
    bool read_any = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_any;
        read_any = true;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                value = value < 0 ? buf[i] - '0' : std::min<int64_t>(value * 10 + (buf[i] - '0'), INT64_MAX / 16);
            } else {
                if (value > 0 && value <= INT32_MAX) f(static_cast<pid_t>(value));
                value = -1;
            }
        }
        if (n == 0) {
            if (value > 0 && value <= INT32_MAX) f(static_cast<pid_t>(value));
            return true;
        }
    }
}

// The parent id in the text of /proc/ID/stat ("ID (name) S PPID ..."), or -1.
inline pid_t parent_in_stat(const char* text, size_t size) {
    const char* end = text + size;
    const char* name_end = nullptr;
    for (const char* c = text; c < end; ++c)
        if (*c == ')') name_end = c;
    if (name_end == nullptr || end - name_end < 5) return -1;
    const char* at = name_end + 4;  // past ") S "
    int parent = -1;
    auto [stop, ec] = std::from_chars(at, end, parent);
    return ec == std::errc() && stop < end && *stop == ' ' ? parent : -1;
}

}  // namespace detail

// From the kernel's list of the process's children
// (/proc/self/task/ID/children, ID the first thread's: every child of a
// process of one thread). False too where the kernel keeps no such list.
template <class F>
bool for_each_listed_child(F&& f) {
    char path[64] = "/proc/self/task/";
    const size_t prefix = std::strlen(path);
    auto [end, ec] = std::to_chars(path + prefix, path + sizeof path, ::getpid());
    if (ec != std::errc() || end + sizeof "/children" > path + sizeof path) return false;
    std::memcpy(end, "/children", sizeof "/children");
    const int fd = detail::open_at(AT_FDCWD, path, O_RDONLY);
    if (fd < 0) return false;
    return detail::close_keeping_errno(fd, detail::for_each_number(fd, f));
}

// The same found the plain way, for kernels without that list: every
// process in /proc whose parent is this one.
template <class F>
bool for_each_child_by_scan(F&& f) {
    const int proc = detail::open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    if (proc < 0) return false;
    const pid_t self = ::getpid();
    alignas(8) char entries[4096];
    bool read_any = false;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read_any = true;
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
        for (long at = 0; at + 20 <= n;) {
            unsigned short reclen = 0;
            std::memcpy(&reclen, entries + at + 16, sizeof reclen);
            if (reclen < 20 || at + reclen > n) break;
            const char* name = entries + at + 19;
            at += reclen;
            if (name[0] < '1' || name[0] > '9') continue;
            char stat_path[32];
            const size_t length = ::strnlen(name, sizeof stat_path - sizeof "/stat");
            if (length == sizeof stat_path - sizeof "/stat") continue;
            std::memcpy(stat_path, name, length);
            std::memcpy(stat_path + length, "/stat", sizeof "/stat");
            const int fd = detail::open_at(proc, stat_path, O_RDONLY);
            if (fd < 0) continue;  // ended meanwhile, or no descriptor: listed again later
            char text[256];
            ssize_t got;
            while ((got = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
            }
            ::close(fd);
            if (got > 0 && detail::parent_in_stat(text, static_cast<size_t>(got)) == self) {
                pid_t pid = 0;
                auto [stop, ec] = std::from_chars(name, name + length, pid);
                if (ec == std::errc() && stop == name + length && pid > 0) f(pid);
            }
        }
    }
    return detail::close_keeping_errno(proc, read_any);
}

// Every child, listed one way or the other.
template <class F>
bool for_each_child(F&& f) {
    return for_each_listed_child(f) || for_each_child_by_scan(f);
}

}  // namespace corvane::watcher
