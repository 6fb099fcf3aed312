// One child process run to its end, started without a shell, its output
// collected through two pipes, stopped when it runs past its time limit.
//
// The host does not start the child itself. It starts the case watcher, a
// small program of this module's own (src/watcher), with posix_spawn, which
// does not copy the host's address space however large the host is. The
// watcher starts the child, waits for it, stops it at its time limit and
// reports how it ended over a channel. The child's end thus never reaches
// the host's own child handling (a SIGCHLD handler that reaps every ended
// child, or SIGCHLD ignored), and the host sends no signal to any process.
// When the host lets go (the status came, the call ends early) it says so
// over the channel, and the watcher ends the child's process group if it
// still runs, removes the child's leftover file and exits; it does the same
// when the host process ends, which it watches through the host's process
// descriptor. Nothing waits on a descriptor that a fork of the host keeps.
// The skill benchmark is the only user.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <utility>

#include "base/temp_file.h"
#include "cogops/cogops.h"
#include "watcher/watcher.h"

extern char** environ;

namespace corvane::cogops {

namespace {

using watcher::StatusRecord;

// What is kept of each output stream; the rest is read and dropped so that
// the child never blocks on a full pipe.
constexpr size_t kOutputKept = 64 * 1024;

// The slice of a wait: the host's lock is given up for it, and the host's
// check runs between two.
constexpr int kSliceMs = 100;

// Reads what the descriptor holds now into `into`; false at its end (or on an error).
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

void record_status(ChildOutcome& o, int status) {
    if (WIFEXITED(status)) {
        o.exited = true;
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
}

// Moves a new close-on-exec descriptor above the standard ones (a host may
// run with one of them closed); false with errno set.
bool above_standard(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd.reset(moved);
    return true;
}

// A close-on-exec pipe with both ends above the standard descriptors; false
// with errno set.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return above_standard(read_end) && above_standard(write_end);
}

// The channel to the watcher: a close-on-exec stream socket pair, so that the
// host's message never raises SIGPIPE.
bool open_channel(UniqueFd& host_end, UniqueFd& watcher_end) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    host_end.reset(fds[0]);
    watcher_end.reset(fds[1]);
    return above_standard(host_end) && above_standard(watcher_end);
}

// posix_spawn's file actions and attributes for the watcher: `kept` reach
// it under their own numbers (a dup2 onto itself clears close-on-exec in
// the new process only, so no other process started meanwhile inherits
// them), and every signal is blocked from its start until it has set its
// own dispositions. Memory running out here is std::bad_alloc, as for the
// call's other allocations.
class SpawnSetup {
public:
    explicit SpawnSetup(std::initializer_list<int> kept) {
        if (::posix_spawn_file_actions_init(&actions_) != 0) throw std::bad_alloc();
        if (::posix_spawnattr_init(&attr_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw std::bad_alloc();
        }
        // The descriptors and the signal set are valid: a failure is ENOMEM.
        sigset_t all;
        sigfillset(&all);
        int e = ::posix_spawnattr_setsigmask(&attr_, &all);
        if (e == 0) e = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
        for (int fd : kept)
            if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions_, fd, fd);
        if (e != 0) {
            destroy();
            throw std::bad_alloc();
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() { destroy(); }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    void destroy() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
};

// The watcher, from the host's side. Letting go makes it end the child's
// group if that still runs, and exit. It is reaped through its process
// descriptor, never by an id that someone else may have reaped already (a
// host's SIGCHLD handler that reaps every ended child, or SIGCHLD ignored)
// and the system given to a new process. Going out of scope before it was
// reaped (the host's check threw) lets go and reaps it all the same.
class WatcherHandle {
public:
    // Right after the start: the watcher does not end before it is let go.
    WatcherHandle(pid_t pid, UniqueFd channel)
        : pid_(pid), channel_(std::move(channel)), pidfd_(watcher::open_pidfd(pid)) {}
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    // Without the host: this may run while the host's lock is held or while
    // the thread is being ended. The watcher, let go, exits at once.
    ~WatcherHandle() {
        let_go();
        if (!reaped_) reap(nullptr);
    }

    int channel() const { return channel_.get(); }
    // Readable once the watcher has ended; -1 without a process descriptor.
    int pidfd() const { return pidfd_.get(); }

    // Lets go and reaps it, in slices with the host's lock given up.
    void release(HostSection* host) {
        let_go();
        reap(host);
    }

private:
    void let_go() {
        if (channel_.get() < 0) return;
        const char release = watcher::kRelease;
        while (::send(channel_.get(), &release, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        channel_.reset();
    }

    // With a host, each wait is a slice with the host's lock given up and
    // the host's check after it; without one, it waits as long as it takes.
    void reap(HostSection* host) {
        if (pidfd_.get() >= 0 && reap_by_pidfd(host)) return;
        // No process descriptor (an old kernel, or none to be had): reaped
        // by id only when nothing else reaps the host's children.
        struct sigaction sa {};
        if (::sigaction(SIGCHLD, nullptr, &sa) != 0 || (sa.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) != 0 ||
            sa.sa_handler != SIG_DFL) {
            reaped_ = true;
            return;
        }
        SlicedWait pause(host);
        for (;;) {
            pid_t r = ::waitpid(pid_, nullptr, host != nullptr ? WNOHANG : 0);
            if (r < 0 && errno == EINTR) continue;
            if (r != 0) break;
            pause.pause();
        }
        reaped_ = true;
    }

    // False when the kernel cannot wait by process descriptor.
    bool reap_by_pidfd(HostSection* host) {
        for (;;) {
            siginfo_t info{};
            int rc = ::waitid(watcher::kByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 && errno == EINVAL) return false;
            // Ended and reaped here, or (ECHILD) by the host's own child handling.
            if (rc < 0 || info.si_pid != 0) {
                reaped_ = true;
                return true;
            }
            pollfd fd{pidfd_.get(), POLLIN, 0};
            if (host == nullptr) {
                ::poll(&fd, 1, -1);
                continue;
            }
            outside_host(host, [&] { ::poll(&fd, 1, kSliceMs); });
            host->check();
        }
    }

    pid_t pid_;
    UniqueFd channel_;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

std::string watcher_error(const std::string& watcher, const std::string& why) {
    return "cannot start the case watcher " + watcher + ": " + why;
}

}  // namespace

ChildOutcome run_child(const std::string& watcher, const std::string& program,
                       const std::vector<std::string>& argv, std::chrono::milliseconds limit, HostSection* host,
                       const std::string& leftover) {
    ChildOutcome o;
    if (program.find('\0') != std::string::npos) {
        o.start_error = "the program name contains a NUL character";
        return o;
    }
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) {
            o.start_error = "an argument contains a NUL character";
            return o;
        }
    }
    if (watcher.empty()) {
        o.start_error = "cannot start the case watcher: the path of its program is not known";
        return o;
    }
    if (watcher.find('\0') != std::string::npos) {
        o.start_error = "cannot start the case watcher: its path contains a NUL character";
        return o;
    }

    UniqueFd out_read, out_write, err_read, err_write, channel, watcher_end;
    if (!open_pipe(out_read, out_write) || !open_pipe(err_read, err_write) || !open_channel(channel, watcher_end)) {
        o.start_error = std::strerror(errno);
        return o;
    }
    // The watcher's command line (see watcher/watcher.h).
    std::vector<std::string> args = {
        watcher,
        std::to_string(out_write.get()),
        std::to_string(err_write.get()),
        std::to_string(watcher_end.get()),
        std::to_string(::getpid()),
        std::to_string(std::max<int64_t>(0, limit.count())),
        leftover.find('\0') == std::string::npos ? leftover : std::string(),
        program,
    };
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> arg_ptrs;
    arg_ptrs.reserve(args.size() + 1);
    for (std::string& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);

    SpawnSetup setup({out_write.get(), err_write.get(), watcher_end.get()});
    pid_t pid = -1;
    int spawn_error = 0;
    outside_host(host, [&] {
        spawn_error = ::posix_spawn(&pid, watcher.c_str(), setup.actions(), setup.attr(), arg_ptrs.data(), environ);
    });
    out_write.reset();
    err_write.reset();
    watcher_end.reset();
    if (spawn_error != 0) {
        o.start_error = watcher_error(watcher, std::strerror(spawn_error));
        return o;
    }
    WatcherHandle handle(pid, std::move(channel));

    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(handle.channel(), F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true, status_open = true, watcher_ended = false;
    std::string reports;
    int exec_error = 0;
    bool bad_arguments = false;
    std::optional<StatusRecord> last;
    for (;;) {
        if (status_open) status_open = drain(handle.channel(), reports);
        const size_t whole = reports.size() / sizeof(StatusRecord) * sizeof(StatusRecord);
        for (size_t at = 0; at < whole; at += sizeof(StatusRecord)) {
            StatusRecord r{};
            std::memcpy(&r, reports.data() + at, sizeof r);
            if (r.kind == watcher::kExecFailed) exec_error = r.value;
            else if (r.kind == watcher::kBadArguments) bad_arguments = true;
            else last = r;
        }
        reports.erase(0, whole);
        // Done with the watcher's report, or when it went away without one
        // (its end of the channel may live on in a fork of the host: its
        // process descriptor tells). What the child wrote before it ended is
        // in the pipes by now; a descendant that left its group and still
        // holds them is not waited for.
        if (last || bad_arguments || !status_open || watcher_ended) break;
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {handle.channel(), POLLIN, 0};
        if (handle.pidfd() >= 0) fds[n++] = {handle.pidfd(), POLLIN, 0};
        if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
        int ready = 0;
        outside_host(host, [&] { ready = ::poll(fds, n, kSliceMs); });
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) out_open = drain(out_read.get(), o.out);
            else if (fds[i].fd == err_read.get()) err_open = drain(err_read.get(), o.err);
            else if (fds[i].fd == handle.pidfd()) watcher_ended = true;  // its last report is read above
        }
        if (host != nullptr) host->check();
    }
    if (out_open) drain(out_read.get(), o.out);
    if (err_open) drain(err_read.get(), o.err);
    handle.release(host);

    if (bad_arguments) {
        o.start_error = watcher_error(watcher, "it could not use its arguments");
    } else if (exec_error != 0) {
        o.start_error = std::strerror(exec_error);
    } else if (!last) {
        o.started = true;  // how it ended is unknown
    } else if (last->kind == watcher::kForkFailed) {
        o.start_error = std::strerror(last->value);
    } else {
        o.started = true;
        o.timed_out = last->kind == watcher::kTimedOut;
        record_status(o, last->value);
    }
    return o;
}

}  // namespace corvane::cogops
