// One child process run to its end: started without a shell, its output
// collected through two pipes, stopped when it runs past its time limit.
// The skill benchmark is the only user.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A descriptor that becomes readable when the process ends; -1 where the
// kernel offers none, and the caller then polls the process in short steps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void record_status(ChildOutcome& o, int status) {
    if (WIFEXITED(status)) {
        o.exited = true;
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
}

// A started child, until it is reaped. Going out of scope unreaped (the
// host's check threw) ends its process group and reaps it. Until the child
// is reaped its id, which is the group's, cannot be taken by a new process,
// so the signal reaches only that group.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid) {}
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    ~ChildGroup() {
        if (pid_ > 0) reap(kill_all());
    }
    pid_t pid() const { return pid_; }
    // Ends the group, whatever still runs in it, and reaps the child, the
    // host's lock given up meanwhile; its wait status.
    int end(HostSection* host) {
        pid_t pid = kill_all();
        int status = 0;
        outside_host(host, [&] { status = reap(pid); });
        return status;
    }
    // Ends the group of a child that someone else reaped.
    void end_unreaped() { kill_all(); }

private:
    pid_t kill_all() {
        pid_t pid = std::exchange(pid_, -1);
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        return pid;
    }
    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    pid_t pid_;
};

}  // namespace

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, HostSection* host) {
    using Clock = std::chrono::steady_clock;
    ChildOutcome o;
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) {
            o.start_error = "an argument contains a NUL character";
            return o;
        }
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        o.start_error = std::strerror(errno);
        return o;
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        o.start_error = std::strerror(errno);
        return o;
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    // The child gets /dev/null as its input, the two pipes as its output and
    // no other descriptor of this process; default dispositions for the
    // signals a host commonly ignores or handles (the interpreter ignores
    // SIGPIPE), an empty signal mask, and a process group of its own so that
    // a stop reaches whatever it started.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask, defaults;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                    SIGTTIN, SIGTTOU})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
        o.start_error = std::strerror(rc);
        return o;
    }
    o.started = true;
    ChildGroup child(pid);

    const Clock::time_point deadline = Clock::now() + limit;
    UniqueFd pidfd(open_pidfd(pid));
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    auto drain_both = [&] {
        if (out_open) drain(out_read.get(), o.out);
        if (err_open) drain(err_read.get(), o.err);
    };
    for (;;) {
        // Done once the child has ended (seen without reaping it): processes
        // it started in its group are ended with it, what is left in the
        // pipes is read, and a descendant that left the group and still
        // holds them open is not waited for.
        siginfo_t info{};
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == pid) {
            record_status(o, child.end(host));
            drain_both();
            return o;
        }
        if (w < 0 && errno != EINTR) {
            // The child cannot be waited for (a host that ignores SIGCHLD has
            // it reaped at once): its group is ended all the same.
            child.end_unreaped();
            drain_both();
            return o;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            o.timed_out = true;
            record_status(o, child.end(host));
            drain_both();
            return o;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
        if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
        // Slices of at most 100 ms, the host's lock given up for each;
        // without a process descriptor the end of the child is looked for
        // every 10 ms once its pipes are closed or quiet.
        int wait_ms = static_cast<int>(std::min<long long>(left.count(), pidfd.get() >= 0 ? 100 : 10));
        int ready = 0;
        outside_host(host, [&] { ready = ::poll(fds, n, wait_ms); });
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) out_open = drain(out_read.get(), o.out);
            else if (fds[i].fd == err_read.get()) err_open = drain(err_read.get(), o.err);
        }
        if (host != nullptr) host->check();
    }
}

}  // namespace corvane::cogops
