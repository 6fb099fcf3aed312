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
    kExecFailed = 1,  // from the case's process: no program could be started; value: errno
    kForkFailed,      // the watcher could not start the case's process; value: errno
    kEnded,           // the case ended; value: its wait status
    kTimedOut,        // the case was stopped at its time limit; value: its wait status
    kBadArguments,    // the watcher could not use its arguments; value: 0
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

// waitid's P_PIDFD, which older C libraries do not name.
inline constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

}  // namespace corvane::watcher
