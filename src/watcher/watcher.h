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
// What the watcher or the case's process cannot do for want of processes,
// descriptors or memory (vfork, the case's setup before exec) it reports
// with the system's error number; the watcher makes no allocation of its
// own, so it never ends for want of memory.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
};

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

}  // namespace corvane::watcher
