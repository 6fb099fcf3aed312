// One child process run to its end, started without a shell, its output
// collected through two pipes, stopped when it runs past its time limit.
//
// The host does not start the child itself. It forks a watcher, a small
// process of this module's own that runs no other program, and the watcher
// starts the child, waits for it, stops it at its time limit and reports how
// it ended through a status pipe. The child's end thus never reaches the
// host's own child handling (a SIGCHLD handler that reaps every ended child,
// or SIGCHLD ignored), and the host sends no signal to any process. The host
// holds the write end of a lifeline pipe to the watcher: when it lets go (the
// call ends early, or the host process ends), the watcher ends the child's
// process group, removes the child's leftover file and exits.
// The skill benchmark is the only user.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/temp_file.h"
#include "cogops/cogops.h"

extern char** environ;

namespace corvane::cogops {

namespace {

// What is kept of each output stream; the rest is read and dropped so that
// the child never blocks on a full pipe.
constexpr size_t kOutputKept = 64 * 1024;

// Reads what the pipe holds now into `into`; false at its end (or on an error).
bool drain(int fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = into.size() < kOutputKept ? kOutputKept - into.size() : 0;
            into.append(buf, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A descriptor that becomes readable when the process ends and through
// which it is reaped; -1 where the kernel offers none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// waitid's P_PIDFD, which older C libraries do not name.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

void record_status(ChildOutcome& o, int status) {
    if (WIFEXITED(status)) {
        o.exited = true;
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
}

// ---- the watcher and the child ---------------------------------------------
//
// Both are forked from a host that may run other threads, whose locks a fork
// copies as they are: from the fork on they make only async-signal-safe
// calls, on data prepared before it.

// One report on the status pipe, written whole in one write (far below the
// size a pipe keeps atomic, so never split or mixed with another).
struct StatusRecord {
    int32_t kind;
    int32_t value;
};
enum : int32_t {
    kExecFailed = 1,  // from the child: no program could be started; value: errno
    kForkFailed,      // the watcher could not start the child; value: errno
    kEnded,           // the child ended; value: its wait status
    kTimedOut,        // the child was stopped at its time limit; value: its wait status
};

// Signals the watcher ignores: those a terminal or a supervisor sends to the
// host's whole process group (and SIGPIPE, should the host be gone when the
// status is written). The watcher outlives them to end the child when the
// host goes; the child gets them back at their defaults.
constexpr int kIgnoredByWatcher[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

// How often the watcher looks whether the host is still there, for a host
// whose lifeline end lives on in a process it forked.
constexpr int kHostCheckMs = 500;

struct Plan {
    std::vector<std::string> paths;  // where the program is looked for, in order
    std::vector<char*> argv;
    std::string leftover;  // removed by the watcher when the host lets go; may be empty
    pid_t host = 0;
    int64_t limit_ns = 0;
    // The watcher's pipe ends, all above the standard descriptors, and the
    // same four in ascending order.
    int out = -1, err = -1, status = -1, lifeline = -1;
    std::array<int, 4> kept{};
    // The highest descriptor to close one by one where close_range is missing.
    unsigned max_fd = 0;
};

// The paths execvp would try for `program`: the program itself when it
// names a path, else the program in each directory of PATH (the system's
// default path when PATH is unset; an empty entry is the working directory).
std::vector<std::string> search_paths(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* var = std::getenv("PATH");
    std::string_view dirs = var != nullptr ? var : "/bin:/usr/bin";
    std::vector<std::string> paths;
    for (size_t start = 0;;) {
        size_t end = dirs.find(':', start);
        std::string_view dir = dirs.substr(start, end == std::string_view::npos ? end : end - start);
        paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == std::string_view::npos) return paths;
        start = end + 1;
    }
}

// fork() without the fork handlers of the libraries loaded in the host:
// the new process needs none, and some take locks.
pid_t fork_bare() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::_Fork();
#else
    return ::fork();
#endif
}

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

void send_status(const Plan& p, int32_t kind, int32_t value) {
    const StatusRecord r{kind, value};
    while (::write(p.status, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

void close_range_of(unsigned lo, unsigned hi, unsigned max_fd) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    for (unsigned fd = lo; fd <= std::min(hi, max_fd); ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor of the watcher but its four pipe ends: it holds
// nothing of the host's (no socket or pipe of the host stays open for as
// long as the child runs, nor another watcher's lifeline).
void close_all_but_kept(const Plan& p) {
    unsigned next = 0;
    for (int fd : p.kept) {
        close_range_of(next, static_cast<unsigned>(fd) - 1, p.max_fd);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range_of(next, ~0u, p.max_fd);
}

[[noreturn]] void fail_start(const Plan& p, int err) {
    send_status(p, kExecFailed, err);
    ::_exit(127);
}

// The child: a process group of its own (so that a stop reaches whatever it
// starts), default signal dispositions and an empty signal mask, /dev/null
// as its input, the two output pipes and no other descriptor. The program
// is looked for as execvp does: a missing file or directory goes on to the
// next path, a denied one too but is reported if nothing else is found, any
// other error stops.
[[noreturn]] void run_program(const Plan& p) {
    for (int sig : kIgnoredByWatcher) set_disposition(sig, SIG_DFL);
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);  // 0: the watcher closed the standard descriptors
    if (null_fd < 0) fail_start(p, errno);
    if (null_fd != 0) {
        if (::dup2(null_fd, 0) < 0) fail_start(p, errno);
        ::close(null_fd);
    }
    if (::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) fail_start(p, errno);
    ::close(p.out);
    ::close(p.err);
    ::close(p.lifeline);
    // The status pipe is close-on-exec: it reports only a failure to start.
    int failure = ENOENT;
    bool denied = false;
    for (const std::string& path : p.paths) {
        ::execve(path.c_str(), p.argv.data(), environ);
        int e = errno;
        if (e == EACCES) {
            denied = true;
        } else if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
            failure = e;
        } else {
            fail_start(p, e);
        }
    }
    fail_start(p, denied ? EACCES : failure);
}

bool host_gone(const Plan& p) { return ::getppid() != p.host; }

// Whether the host let go of the lifeline (or is gone), waiting up to `ms`.
bool released(const Plan& p, int ms) {
    pollfd fd{p.lifeline, POLLIN, 0};
    return (::poll(&fd, 1, ms) > 0 && fd.revents != 0) || host_gone(p);
}

// Whether the child has ended, seen without reaping it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ends the child's process group, whatever still runs in it, and reaps the
// child; its wait status. The child is the watcher's own, so until it is
// reaped here no one else can reap it and its id, which is its group's, is
// not given to another process.
int end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for the child and reports how it ended; ends its group when it has
// ended (processes it started there end with it), at the time limit, or
// when the host lets go (then nothing is reported: no one reads it).
void watch(const Plan& p, pid_t pid) {
    const int64_t deadline = now_ns() + p.limit_ns;
    const int pidfd = open_pidfd(pid);
    for (;;) {
        if (has_ended(pid)) {
            send_status(p, kEnded, end_group(pid));
            return;
        }
        const int64_t left_ms = (deadline - now_ns()) / 1'000'000;
        if (left_ms <= 0) {
            send_status(p, kTimedOut, end_group(pid));
            return;
        }
        if (host_gone(p)) {
            end_group(pid);
            return;
        }
        // Without a process descriptor the child's end is looked for every 10 ms.
        pollfd fds[2] = {{p.lifeline, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int wait_ms = static_cast<int>(std::min<int64_t>(left_ms, pidfd >= 0 ? kHostCheckMs : 10));
        if (::poll(fds, pidfd >= 0 ? 2 : 1, wait_ms) > 0 && fds[0].revents != 0) {
            end_group(pid);
            return;
        }
    }
}

[[noreturn]] void run_watcher(const Plan& p) {
    // The host's handlers mean nothing here (and a handler it inherited
    // could write to the host's wake-up descriptors); its signal mask was
    // all blocked for the fork.
    for (int sig = 1; sig < NSIG; ++sig) set_disposition(sig, SIG_DFL);
    for (int sig : kIgnoredByWatcher) set_disposition(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_all_but_kept(p);
    // vfork: until it execs, the child borrows the watcher's memory (the
    // watcher waits meanwhile), so the host's address space is not copied a
    // second time. It only changes its own dispositions, descriptors and
    // process group, all set once it runs the program.
    pid_t pid = ::vfork();
    if (pid == 0) run_program(p);
    if (pid < 0) {
        send_status(p, kForkFailed, errno);
    } else {
        ::close(p.out);
        ::close(p.err);
        watch(p, pid);
    }
    // The host lets go as soon as it has the status. Until then the watcher
    // stays, so that its id cannot be reaped and reused behind the host's
    // back before the host has its process descriptor.
    while (!released(p, kHostCheckMs)) {
    }
    if (!p.leftover.empty()) ::unlink(p.leftover.c_str());
    ::_exit(0);
}

// ---- the host's side --------------------------------------------------------

// A close-on-exec pipe with both ends above the standard descriptors (a host
// may run with one of them closed); false with errno set.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (UniqueFd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return false;
        end->reset(moved);
    }
    return true;
}

unsigned highest_fd() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20))
        return 1u << 20;
    return static_cast<unsigned>(rl.rlim_cur);
}

// The watcher, from the host's side. Letting go of the lifeline makes it end
// the child's group if that still runs, and exit. It is reaped through its
// process descriptor, never by an id that someone else may have reaped
// already (a host's SIGCHLD handler that reaps every ended child, or SIGCHLD
// ignored) and the system given to a new process. Going out of scope before
// release() (the host's check threw) lets go and reaps it all the same.
class WatcherHandle {
public:
    // Right after the fork: the watcher cannot end before it is let go.
    WatcherHandle(pid_t pid, UniqueFd lifeline)
        : pid_(pid), lifeline_(std::move(lifeline)), pidfd_(open_pidfd(pid)) {}
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    ~WatcherHandle() {
        if (lifeline_.get() >= 0) {
            lifeline_.reset();
            reap();
        }
    }
    // Lets go and reaps it, the host's lock given up meanwhile.
    void release(HostSection* host) {
        lifeline_.reset();
        outside_host(host, [&] { reap(); });
    }

private:
    void reap() {
        if (pidfd_.get() >= 0) {
            siginfo_t info{};
            int rc;
            while ((rc = ::waitid(kByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED)) < 0 && errno == EINTR) {
            }
            // ECHILD: the host's own child handling reaped it.
            if (rc == 0 || errno != EINVAL) return;
        }
        // No process descriptor (an old kernel): reaped by id only when
        // nothing else reaps the host's children.
        struct sigaction sa {};
        if (::sigaction(SIGCHLD, nullptr, &sa) != 0 || (sa.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) != 0 ||
            sa.sa_handler != SIG_DFL)
            return;
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid_;
    UniqueFd lifeline_;
    UniqueFd pidfd_;
};

}  // namespace

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, HostSection* host, const std::string& leftover) {
    ChildOutcome o;
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) {
            o.start_error = "an argument contains a NUL character";
            return o;
        }
    }
    Plan plan;
    plan.paths = search_paths(program);
    plan.argv.reserve(argv.size() + 1);
    for (const std::string& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    if (leftover.find('\0') == std::string::npos) plan.leftover = leftover;
    plan.host = ::getpid();
    plan.limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    plan.max_fd = highest_fd();

    UniqueFd out_read, out_write, err_read, err_write, status_read, status_write, life_read, life_write;
    if (!open_pipe(out_read, out_write) || !open_pipe(err_read, err_write) ||
        !open_pipe(status_read, status_write) || !open_pipe(life_read, life_write)) {
        o.start_error = std::strerror(errno);
        return o;
    }
    plan.out = out_write.get();
    plan.err = err_write.get();
    plan.status = status_write.get();
    plan.lifeline = life_read.get();
    plan.kept = {plan.out, plan.err, plan.status, plan.lifeline};
    std::sort(plan.kept.begin(), plan.kept.end());

    // The fork copies the host's page tables, which takes a while in a large
    // host: the host's lock is given up meanwhile. No signal handler of the
    // host may run in the new process before it has set its own dispositions.
    pid_t pid = -1;
    int fork_error = 0;
    outside_host(host, [&] {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pid = fork_bare();
        if (pid == 0) run_watcher(plan);
        fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
    out_write.reset();
    err_write.reset();
    status_write.reset();
    life_read.reset();
    if (pid < 0) {
        o.start_error = std::strerror(fork_error);
        return o;
    }
    WatcherHandle watcher(pid, std::move(life_write));

    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(status_read.get(), F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true, status_open = true;
    std::string reports;
    int exec_error = 0;
    std::optional<StatusRecord> last;
    for (;;) {
        if (status_open) status_open = drain(status_read.get(), reports);
        const size_t whole = reports.size() / sizeof(StatusRecord) * sizeof(StatusRecord);
        for (size_t at = 0; at < whole; at += sizeof(StatusRecord)) {
            StatusRecord r{};
            std::memcpy(&r, reports.data() + at, sizeof r);
            if (r.kind == kExecFailed) exec_error = r.value;
            else last = r;
        }
        reports.erase(0, whole);
        // Done with the watcher's report, or when it went away without one.
        // What the child wrote before it ended is in the pipes by now; a
        // descendant that left its group and still holds them is not waited for.
        if (last || !status_open) break;
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {status_read.get(), POLLIN, 0};
        if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
        // Slices of at most 100 ms, the host's lock given up for each.
        int ready = 0;
        outside_host(host, [&] { ready = ::poll(fds, n, 100); });
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) out_open = drain(out_read.get(), o.out);
            else if (fds[i].fd == err_read.get()) err_open = drain(err_read.get(), o.err);
        }
        if (host != nullptr) host->check();
    }
    if (out_open) drain(out_read.get(), o.out);
    if (err_open) drain(err_read.get(), o.err);
    watcher.release(host);

    if (exec_error != 0) {
        o.start_error = std::strerror(exec_error);
    } else if (!last) {
        o.started = true;  // how it ended is unknown
    } else if (last->kind == kForkFailed) {
        o.start_error = std::strerror(last->value);
    } else {
        o.started = true;
        o.timed_out = last->kind == kTimedOut;
        record_status(o, last->value);
    }
    return o;
}

}  // namespace corvane::cogops
