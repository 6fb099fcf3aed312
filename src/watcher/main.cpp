// The case watcher: a small program of the module's own (plain C++, no
// Python) that the host starts for each skill benchmark case without
// copying its address space (see watcher.h for how). It starts the case's
// program in a process group of its own, waits for it, stops it at its time
// limit and reports how it ended. Being the case's parent, it keeps the
// case's end away from the host's own child handling (a SIGCHLD handler
// that reaps every ended child, or SIGCHLD ignored). When the host lets go
// early or the host process ends, it ends the case's process group; it
// removes the case's leftover file as it exits. Being a child subreaper, it
// adopts what the case leaves behind, and kills and reaps it before it
// reports the case's end and before it exits (see watcher.h).
//
// The host's end is watched through a process descriptor of the host and
// its parent id, never through a descriptor that a fork of the host would
// hold on to.
//
// It makes no heap allocation: running short of memory can only fail the
// system calls, whose errors it reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "watcher/watcher.h"

extern char** environ;

namespace corvane::watcher {
namespace {

// Signals the watcher ignores: those a terminal or a supervisor sends to the
// host's whole process group (and SIGPIPE, should the host be gone when the
// status is sent). The watcher outlives them to end the case when the host
// goes; the case gets them back at their defaults.
constexpr int kIgnoredByWatcher[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

// How often the parent id is looked at, for a kernel without process
// descriptors (with them, the host's end wakes the watcher at once).
constexpr int kHostCheckMs = 500;

struct Plan {
    int out = -1, err = -1, channel = -1;
    pid_t host = 0;
    pid_t self = 0;    // the watcher's id
    int host_fd = -1;  // a process descriptor of the host, or -1
    int64_t limit_ns = 0;
    const char* leftover = "";
    const char* program = "";
    char** argv = nullptr;  // the case's, null-terminated
};

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

template <class T>
bool parse_number(std::string_view text, T lo, T hi, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

bool open_descriptor(int fd) { return fd > 2 && ::fcntl(fd, F_GETFD) >= 0; }

void send_status(const Plan& p, int32_t kind, int32_t value) {
    const StatusRecord r{kind, value};
    while (::send(p.channel, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

unsigned highest_fd() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20))
        return 1u << 20;
    return static_cast<unsigned>(rl.rlim_cur);
}

void close_range_of(unsigned lo, unsigned hi, unsigned max_fd) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    for (unsigned fd = lo; fd <= std::min(hi, max_fd); ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor but the three of the plan: the watcher holds
// nothing of the host's (no socket or pipe of the host stays open for as
// long as the case runs, nor another watcher's channel), and the standard
// descriptors are free for the case's.
void close_all_but_kept(const Plan& p) {
    std::array<int, 3> kept{p.out, p.err, p.channel};
    std::sort(kept.begin(), kept.end());
    const unsigned max_fd = highest_fd();
    unsigned next = 0;
    for (int fd : kept) {
        close_range_of(next, static_cast<unsigned>(fd) - 1, max_fd);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range_of(next, ~0u, max_fd);
}

// Set by the case's process, which borrows the watcher's memory until it
// execs or exits: why it could not run its program (0: it did).
volatile int g_start_error = 0;

[[noreturn]] void fail_start(int err) {
    g_start_error = err;
    ::_exit(127);
}

// From the case's process: kCaseStarted, with `pidfd` (when it is one) as a
// descriptor passed along; false with errno set.
bool report_started(const Plan& p, int pidfd) {
    StatusRecord r{kCaseStarted, static_cast<int32_t>(::getpid())};
    iovec iov{&r, sizeof r};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pidfd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(p.channel, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof r)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0) errno = EIO;
        return false;
    }
}

// Tells the host about the case's process before its program runs. The
// process dies with the watcher, its parent (the signal is kept across the
// exec), so that none runs on once the watcher is gone, whether the host has
// heard of it or not.
void announce(const Plan& p) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(errno);
    if (::getppid() != p.self) ::_exit(127);  // the watcher is gone: no one would watch the case
    int pidfd = open_pidfd(::getpid());
    if (pidfd < 0 && errno != ENOSYS) fail_start(errno);
    if (!report_started(p, pidfd)) fail_start(errno);
    if (pidfd >= 0) ::close(pidfd);
}

// Runs `path` when it names a program; the error otherwise, sorted as
// execvp does: a missing file or directory goes on to the next path, a
// denied one too but is reported if nothing else is found, any other error
// stops.
void try_program(const Plan& p, const char* path, int& failure, bool& denied) {
    ::execve(path, p.argv, environ);
    int e = errno;
    if (e == EACCES) {
        denied = true;
    } else if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
        failure = e;
    } else {
        fail_start(e);
    }
}

// The case's process, after vfork: until it execs it borrows the watcher's
// memory, so it only changes its own dispositions, descriptors and process
// group, and allocates nothing. A process group of its own (so that a stop
// reaches whatever it starts), default signal dispositions and an empty
// signal mask, /dev/null as its input, the two output pipes and no other
// descriptor (the channel and the host's process descriptor are
// close-on-exec). The program is looked for as execvp does: the program
// itself when it names a path, else the program in each directory of PATH
// (the system's default path when PATH is unset; an empty entry is the
// working directory).
[[noreturn]] void run_program(const Plan& p) {
    for (int sig : kIgnoredByWatcher) set_disposition(sig, SIG_DFL);
    ::setpgid(0, 0);
    announce(p);
    int null_fd = ::open("/dev/null", O_RDONLY);  // 0: the watcher closed the standard descriptors
    if (null_fd < 0) fail_start(errno);
    if (null_fd != 0) {
        if (::dup2(null_fd, 0) < 0) fail_start(errno);
        ::close(null_fd);
    }
    if (::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) fail_start(errno);
    ::close(p.out);
    ::close(p.err);
    int failure = ENOENT;
    bool denied = false;
    const std::string_view program = p.program;
    if (program.find('/') != std::string_view::npos) {
        try_program(p, p.program, failure, denied);
    } else if (!program.empty()) {
        const char* var = std::getenv("PATH");
        const std::string_view dirs = var != nullptr ? var : "/bin:/usr/bin";
        char path[PATH_MAX];
        for (size_t start = 0;;) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string_view dir = dirs.substr(start, end - start);
            if (dir.empty()) {
                try_program(p, p.program, failure, denied);
            } else if (dir.size() + 1 + program.size() >= sizeof path) {
                fail_start(ENAMETOOLONG);  // as execve would answer
            } else {
                std::memcpy(path, dir.data(), dir.size());
                path[dir.size()] = '/';
                std::memcpy(path + dir.size() + 1, program.data(), program.size());
                path[dir.size() + 1 + program.size()] = '\0';
                try_program(p, path, failure, denied);
            }
            if (end == dirs.size()) break;
            start = end + 1;
        }
    }
    fail_start(denied ? EACCES : failure);
}

bool host_gone(const Plan& p) { return ::getppid() != p.host; }

// Whether the host let go (a byte on the channel, or its end closed
// everywhere) or is gone, waiting up to `ms`.
bool released(const Plan& p, int ms) {
    pollfd fds[2] = {{p.channel, POLLIN, 0}, {p.host_fd, POLLIN, 0}};
    return ::poll(fds, 2, ms) > 0 || host_gone(p);
}

// Whether the case's process has ended, seen without reaping it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ends the case's process group, whatever still runs in it, and reaps the
// case's process; its wait status. That process is the watcher's own, so
// until it is reaped here no one else can reap it and its id, which is its
// group's, is not given to another process.
int end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reaps the processes the watcher adopted that have ended meanwhile, so
// that a case that leaves many behind holds no ids while it runs; the case's
// own process is left to watch().
void reap_adopted(pid_t case_pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            info.si_pid == case_pid)
            return;
        pid_t r;
        while ((r = ::waitpid(info.si_pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r <= 0) return;
    }
}

// How long the watcher goes on ending what the case left behind, in all
// (before its report and before its exit together), well within the host's
// grace: a process it may not signal (another user's) or that does not end
// (an uninterruptible wait), the rest of a deep tree whose members keep
// being adopted, or what it could not find for want of descriptors or
// memory is left after that.
constexpr int64_t kChildrenEndNs = 2'000'000'000;

// When the watcher stops ending what the case left behind: set as it first
// starts to (0 until then), so that a later start has only what is left.
int64_t g_children_deadline = 0;

// Sends SIGKILL to every child of the watcher: the case's orphans, and the
// orphans of theirs that it adopted. An id listed is signalled only while
// waitid knows it as a child not yet reaped: no one but the watcher reaps
// its children, so the id is still that child's. False, with errno set,
// when they could not be listed.
bool kill_children() {
    return for_each_child([](pid_t pid) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) ::kill(pid, SIGKILL);
    });
}

// Kills and reaps every child the watcher has, looking again until it has
// none (a child's own children become the watcher's as it ends, and
// processes may fork while they are killed), until g_children_deadline,
// which the first call sets kChildrenEndNs ahead: a later call only reaps
// what has ended once that has passed. A stopped child is killed as well.
// 0 once none is left; with children left, why they could not be listed the
// last time (0 when they could, or were not listed in this call).
int end_children() {
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    // Blocked, SIGCHLD is kept pending (not dropped as ignored) for the wait below.
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    if (g_children_deadline == 0) g_children_deadline = now_ns() + kChildrenEndNs;
    const int64_t deadline = g_children_deadline;
    int list_error = 0;
    for (;;) {
        pid_t r;
        while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0 || (r < 0 && errno == EINTR)) {
        }
        if (r < 0) return 0;  // ECHILD: no child left
        const int64_t left = deadline - now_ns();
        if (left <= 0) return list_error;
        list_error = kill_children() ? 0 : errno;
        const timespec slice{0, static_cast<long>(std::min<int64_t>(left, 100'000'000))};
        ::sigtimedwait(&child_signal, nullptr, &slice);
    }
}

// Reports how the case ended (kEnded or kTimedOut, with its wait status)
// once what it left behind is ended too: the report tells the host that
// nothing of the case runs on. Running short of descriptors or memory to
// find what it left is reported instead, as the watcher's error.
void report(const Plan& p, int32_t kind, int status) {
    const int err = end_children();
    if (runs_short(err)) {
        send_status(p, kLeftBehind, err);
    } else {
        send_status(p, kind, status);
    }
}

// Waits for the case and reports how it ended; ends its group when it has
// ended (processes it started there end with it), at the time limit, or
// when the host lets go or is gone (then nothing is reported: no one reads
// it).
void watch(const Plan& p, pid_t pid) {
    const int64_t deadline = now_ns() + p.limit_ns;
    const int pidfd = open_pidfd(pid);
    for (;;) {
        if (has_ended(pid)) {
            report(p, kEnded, end_group(pid));
            return;
        }
        reap_adopted(pid);
        const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
        if (left_ms <= 0) {
            report(p, kTimedOut, end_group(pid));
            return;
        }
        if (host_gone(p)) {
            end_group(pid);
            return;
        }
        // Without a process descriptor of the case its end is looked for
        // every 10 ms. poll passes over an entry of -1.
        pollfd fds[3] = {{p.channel, POLLIN, 0}, {p.host_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int wait_ms = static_cast<int>(std::min<int64_t>(left_ms, pidfd >= 0 ? kHostCheckMs : 10));
        if (::poll(fds, 3, wait_ms) > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) {
            end_group(pid);
            return;
        }
    }
}

// Ends what the case left behind (within what is left of kChildrenEndNs
// after a report), stays until the host lets go or is gone, then removes the
// leftover file and exits.
[[noreturn]] void finish(const Plan& p) {
    end_children();
    while (!released(p, kHostCheckMs)) {
    }
    if (p.leftover[0] != '\0') ::unlink(p.leftover);
    ::_exit(0);
}

int usage() {
    std::fprintf(stderr,
                 "usage: %s OUT ERR CHANNEL HOST LIMIT_MS LEFTOVER PROGRAM ARG...\n"
                 "Started by the corvane_core module for each skill benchmark case; not for use by hand.\n",
                 kProgramName);
    return 2;
}

int run(int argc, char** argv) {
    // The host's handlers are gone with the exec, but what it ignored is
    // still ignored; its signal mask was all blocked for the start, so no
    // signal acts before the dispositions are the watcher's.
    for (int sig = 1; sig < NSIG; ++sig) set_disposition(sig, SIG_DFL);
    for (int sig : kIgnoredByWatcher) set_disposition(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Without a channel and a host there is no one to report to.
    Plan p;
    if (argc < kFixedArgs + 1 || !parse_number<int>(argv[3], 3, 1 << 30, p.channel) ||
        !open_descriptor(p.channel) || !parse_number<pid_t>(argv[4], 1, INT32_MAX, p.host))
        return usage();
    int64_t limit_ms = 0;
    if (!parse_number<int>(argv[1], 3, 1 << 30, p.out) || !parse_number<int>(argv[2], 3, 1 << 30, p.err) ||
        !open_descriptor(p.out) || !open_descriptor(p.err) || p.out == p.err || p.out == p.channel ||
        p.err == p.channel || !parse_number<int64_t>(argv[5], 0, INT64_MAX / 1'000'000, limit_ms)) {
        send_status(p, kBadArguments, 0);
        finish(p);
    }
    p.limit_ns = limit_ms * 1'000'000;
    p.leftover = argv[6];
    p.program = argv[7];
    p.argv = argv + kFixedArgs + 1;
    for (int fd : {p.out, p.err, p.channel}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    close_all_but_kept(p);

    // Opened while the host is the parent: then the descriptor is the
    // host's, whose id no other process can have while it lives.
    p.host_fd = open_pidfd(p.host);
    if (host_gone(p)) {
        if (p.leftover[0] != '\0') ::unlink(p.leftover);
        ::_exit(0);
    }
    // vfork: the case's process borrows the watcher's memory until it execs
    // or exits (the watcher waits meanwhile), so its reason to fail is here
    // when vfork returns.
    p.self = ::getpid();
    // What the case leaves behind becomes the watcher's (kernels before 3.4
    // refuse: it goes to the host or PID 1 then).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = ::vfork();
    if (pid == 0) run_program(p);
    if (pid < 0) {
        send_status(p, kForkFailed, errno);
    } else {
        ::close(p.out);
        ::close(p.err);
        if (g_start_error != 0) {
            end_group(pid);
            send_status(p, kExecFailed, g_start_error);
        } else {
            watch(p, pid);
        }
    }
    finish(p);
}

}  // namespace
}  // namespace corvane::watcher

int main(int argc, char** argv) { return corvane::watcher::run(argc, argv); }
