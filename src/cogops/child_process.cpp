// One child process run to its end, started without a shell, its output
// collected through two pipes, stopped when it runs past its time limit.
//
// The host does not start the child itself. It starts the case watcher, a
// small program of this module's own (src/watcher), with posix_spawn, which
// does not copy the host's address space however large the host is. The
// watcher starts the child, waits for it, stops it at its time limit and
// reports how it ended over a channel. The child's end thus never reaches
// the host's own child handling (a SIGCHLD handler that reaps every ended
// child, or SIGCHLD ignored). When the host lets go after the report, the
// watcher exits; when the host lets go early, or the host process ends
// (watched through its process descriptor), the watcher ends the child's
// process group, reaps the child, removes its leftover file and exits.
// Whatever the child started, in its group or not, the watcher adopts (it
// is a child subreaper), kills and reaps before it exits.
//
// The host relies on the watcher no further than its own bound (the case's
// limit and a grace): when the report does not come by then, when the
// watcher is gone without one, or when the call ends early (Ctrl-C, an
// error, a thread unwound at interpreter exit), the host kills the child
// through the child's process descriptor (sent before its program runs; see
// watcher/watcher.h), and lets the watcher go. It kills the watcher, through
// the watcher's process descriptor, only when the watcher has not ended
// within its grace, and the child dies with the watcher. So no signal can
// reach a process that merely got a reused id, and the child is reaped by
// its own parent. Nothing waits on a descriptor that a fork of the host
// keeps, and every wait gives up the host's lock.
//
// Running short of descriptors, processes or memory while starting or
// watching a case, here or in the watcher, is an error of the call (IOError
// with the errno, or std::bad_alloc), never an outcome of the case. The
// skill benchmark is the only user.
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

#include "base/errors.h"
#include "base/temp_file.h"
#include "cogops/cogops.h"
#include "watcher/watcher.h"

extern char** environ;

namespace corvane::cogops {

namespace {

using watcher::StatusRecord;
using Clock = std::chrono::steady_clock;

// What is kept of each output stream; the rest is read and dropped so that
// the child never blocks on a full pipe.
constexpr size_t kOutputKept = 64 * 1024;

// The slice of a wait: the host's lock is given up for it, and the host's
// check runs between two.
constexpr int kSliceMs = 100;

// How long past the case's time limit the host waits for the watcher's
// report (the watcher stops the case at the limit itself), and how long it
// waits for the watcher to end once let go or killed.
constexpr std::chrono::milliseconds kGrace{5000};

// Running short of descriptors, processes or memory: the case could not be
// started or watched now, which says nothing of the skill.
using watcher::runs_short;

[[noreturn]] void throw_short(int err) {
    if (err == ENOMEM) throw std::bad_alloc();
    throw IOError::system(err);
}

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

// This process's environment as the case gets it: copied while the host's
// lock is held, since Python threads change the environment under that lock
// (and the C library moves and frees its array meanwhile); posix_spawn,
// which runs with the lock given up, reads only the copy.
class EnvironmentCopy {
public:
    EnvironmentCopy() {
        size_t bytes = 0, count = 0;
        for (char** e = environ; *e != nullptr; ++e, ++count) bytes += std::strlen(*e) + 1;
        text_.reserve(bytes);
        for (char** e = environ; *e != nullptr; ++e) text_.append(*e, std::strlen(*e) + 1);
        pointers_.reserve(count + 1);
        for (size_t at = 0; at < text_.size(); at += std::strlen(text_.data() + at) + 1)
            pointers_.push_back(text_.data() + at);
        pointers_.push_back(nullptr);
    }
    EnvironmentCopy(const EnvironmentCopy&) = delete;
    EnvironmentCopy& operator=(const EnvironmentCopy&) = delete;
    char* const* get() const { return pointers_.data(); }

private:
    std::string text_;
    std::vector<char*> pointers_;
};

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

// The watcher and its case, from the host's side. The watcher is reaped
// through its process descriptor, never by an id that someone else may
// have reaped already (a host's SIGCHLD handler that reaps every ended
// child, or SIGCHLD ignored) and the system given to a new process; it is
// killed the same way. Nothing here allocates, so the ends below run
// whatever ended the call.
//
// The host's lock: held by the calling thread except while a wait gives it
// up. A thread ended at interpreter exit is ended as it takes the lock back
// (a forced unwind) and holds none then; the waits that follow run without
// touching the host.
class WatcherHandle {
public:
    WatcherHandle(HostSection* host, UniqueFd channel) : host_(host), channel_(std::move(channel)) {}
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    // Only when no end below has run (run_child ends the handle on every
    // way out): never touches the host.
    ~WatcherHandle() {
        host_ = nullptr;
        if (pid_ > 0 && !done_) end_early();
    }

    // Starts the watcher with the host's lock given up; posix_spawn's
    // error, 0 when it started.
    int start(const std::string& path, const SpawnSetup& setup, char* const* argv, char* const* envp) {
        int error = 0;
        outside([&] {
            pid_t pid = -1;
            error = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv, envp);
            if (error == 0) pid_ = pid;
        });
        return error;
    }

    // Opens the started watcher's process descriptor (it does not end
    // before it is let go, so its id is still its own).
    void open_pidfd() {
        pidfd_.reset(watcher::open_pidfd(pid_));
        if (pidfd_.get() < 0) pidfd_error_ = errno;
    }

    // Why no process descriptor of the watcher could be had, when this
    // process ran short of something for it; 0 otherwise (an old kernel
    // has none to give: the watcher is then waited for by id).
    int pidfd_shortage() const { return runs_short(pidfd_error_) ? pidfd_error_ : 0; }

    int channel() const { return channel_.get(); }
    // Readable once the watcher has ended; -1 without a process descriptor.
    int pidfd() const { return pidfd_.get(); }

    // Runs f, which does not throw, with the host's lock given up (when this
    // thread holds it).
    template <class F>
    void outside(F&& f) {
        if (host_ == nullptr || !lock_held_) {
            f();
            return;
        }
        host_->enter();
        lock_held_ = false;
        f();
        host_->leave();
        lock_held_ = true;
    }

    // The host's check, between two slices of a wait.
    void check() {
        if (host_ != nullptr && lock_held_) host_->check();
    }

    // Reads the records that have come; false once the channel is at its
    // end (the watcher and the case's process are gone, or the channel
    // failed).
    bool read_records() {
        for (;;) {
            if (channel_.get() < 0) return false;
            char buf[256];
            std::memcpy(buf, pending_, pending_size_);
            iovec iov{buf + pending_size_, sizeof buf - pending_size_};
            alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(channel_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0) {
                if (runs_short(errno)) shortage_ = errno;
                return false;
            }
            take_descriptors(msg);
            if (n == 0) return false;
            const size_t size = pending_size_ + static_cast<size_t>(n);
            size_t at = 0;
            for (; size - at >= sizeof(StatusRecord); at += sizeof(StatusRecord)) {
                StatusRecord r{};
                std::memcpy(&r, buf + at, sizeof r);
                if (r.kind == watcher::kCaseStarted) {
                    case_pid_ = r.value;
                } else if (!report_) {
                    report_ = r;
                }
            }
            pending_size_ = size - at;
            std::memcpy(pending_, buf + at, pending_size_);
        }
    }

    // The watcher's report: the first record other than the case's own.
    const std::optional<StatusRecord>& report() const { return report_; }
    // What this process ran short of while reading the records: memory, or
    // a descriptor for the case's process descriptor; 0 when nothing.
    int shortage() const { return shortage_; }

    // After the report (the watcher has reaped the case's process, if one
    // ran): lets the watcher go and reaps it, with the host's check between
    // slices.
    void release() {
        let_go();
        end_watcher(kGrace, true);
    }

    // Without a report (the host's check threw, the bound passed, the
    // watcher is gone, a shortage): kills the case's process, if the host
    // has heard of it, and lets the watcher go, which then ends the case's
    // process group (whether the host has heard of it or not), reaps the
    // case's process, removes the harness and exits; the watcher is given
    // `grace` for that. Bounded, without the host's check. Should the host
    // process end meanwhile (a thread unwound at interpreter exit), the
    // watcher, let go, still does all that.
    void end_early(std::chrono::milliseconds grace = kGrace) {
        let_go();
        read_records();
        kill_case();
        end_watcher(grace, false);
    }

private:
    void take_descriptors(msghdr& msg) {
        if ((msg.msg_flags & MSG_CTRUNC) != 0) shortage_ = EMFILE;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (case_fd_.get() < 0) case_fd_.reset(fd);
                else ::close(fd);
            }
        }
    }

    void let_go() {
        if (let_go_ || channel_.get() < 0) return;
        let_go_ = true;
        const char release = watcher::kRelease;
        ssize_t n;
        while ((n = ::send(channel_.get(), &release, 1, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        // The watcher also takes its channel's end as being let go.
        if (n != 1) channel_.reset();
    }

    // Kills the case's process through its descriptor, with its whole group
    // where the kernel signals a group that way, else alone. Never by the
    // group's id: only the case's parent, the watcher, can hold that id from
    // being given to another process.
    void kill_case() {
        if (case_fd_.get() < 0) return;
        if (watcher::send_signal(case_fd_.get(), SIGKILL, watcher::kToGroup) != 0 && errno == EINVAL)
            watcher::send_signal(case_fd_.get(), SIGKILL);
    }

    // Only by its process descriptor: without one the watcher, let go, ends
    // by itself.
    void kill_watcher() {
        if (pidfd_.get() >= 0 && !reaped_) watcher::send_signal(pidfd_.get(), SIGKILL);
    }

    // Reaps the let-go watcher once it has ended, within `grace`; one that
    // has not (stopped, stuck) is killed, and the case's process with it
    // (it dies with the watcher in any case).
    void end_watcher(std::chrono::milliseconds grace, bool checks) {
        if (!wait_ended(Clock::now() + grace, checks)) {
            read_records();
            kill_case();
            kill_watcher();
            wait_ended(Clock::now() + kGrace, false);
        }
        done_ = true;
    }

    // Reaps the watcher if it has ended; true once it is reaped (here or by
    // the host's own child handling) or cannot be waited for.
    bool reap() {
        if (reaped_) return true;
        if (pidfd_.get() >= 0) {
            siginfo_t info{};
            int rc;
            while ((rc = ::waitid(watcher::kByPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG)) < 0 &&
                   errno == EINTR) {
            }
            if (rc == 0 || errno != EINVAL) {
                // Ended and reaped here, or (ECHILD) by the host's own child handling.
                reaped_ = rc < 0 || info.si_pid != 0;
                return reaped_;
            }
            pidfd_.reset();  // a kernel that cannot wait by process descriptor
        }
        // By id only when nothing else reaps the host's children; else no
        // one here can tell when it ends.
        struct sigaction sa {};
        if (::sigaction(SIGCHLD, nullptr, &sa) != 0 || (sa.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) != 0 ||
            sa.sa_handler != SIG_DFL) {
            reaped_ = true;
            return true;
        }
        pid_t r;
        while ((r = ::waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        reaped_ = r != 0;
        return reaped_;
    }

    // Waits until the watcher has ended and is reaped, or `until`; with
    // `checks` the host's check runs between slices. True once reaped.
    bool wait_ended(Clock::time_point until, bool checks) {
        for (;;) {
            if (pid_ <= 0 || reap()) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            const int ms = static_cast<int>(std::min<long long>(left, checks ? kSliceMs : left));
            pollfd fd{pidfd_.get(), POLLIN, 0};
            outside([&] {
                if (fd.fd >= 0) {
                    ::poll(&fd, 1, ms);
                } else {
                    timespec t{0, std::min(ms, 10) * 1000000L};
                    ::nanosleep(&t, nullptr);
                }
            });
            if (checks) check();
        }
    }

    HostSection* host_;
    bool lock_held_ = true;
    UniqueFd channel_;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    int pidfd_error_ = 0;
    bool let_go_ = false, reaped_ = false, done_ = false;
    char pending_[sizeof(StatusRecord)] = {};
    size_t pending_size_ = 0;
    std::optional<StatusRecord> report_;
    pid_t case_pid_ = 0;
    UniqueFd case_fd_;
    int shortage_ = 0;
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

    const EnvironmentCopy env;
    UniqueFd out_read, out_write, err_read, err_write, channel, watcher_end;
    if (!open_pipe(out_read, out_write) || !open_pipe(err_read, err_write) || !open_channel(channel, watcher_end)) {
        const int err = errno;
        if (runs_short(err)) throw_short(err);
        o.start_error = std::strerror(err);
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
    WatcherHandle handle(host, std::move(channel));
    const int spawn_error = handle.start(watcher, setup, arg_ptrs.data(), env.get());
    out_write.reset();
    err_write.reset();
    watcher_end.reset();
    if (spawn_error != 0) {
        if (runs_short(spawn_error)) throw_short(spawn_error);
        o.start_error = watcher_error(watcher, std::strerror(spawn_error));
        return o;
    }

    // Every way out of here ends the handle: with the watcher's report it
    // is let go, without one the host ends the case and the watcher itself.
    bool past_bound = false;
    try {
        handle.open_pidfd();
        if (int err = handle.pidfd_shortage()) throw_short(err);
        ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
        const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365));
        const Clock::time_point bound = Clock::now() + std::clamp(limit, std::chrono::milliseconds(0), longest) + kGrace;
        bool out_open = true, err_open = true, watcher_ended = false;
        for (;;) {
            const bool channel_open = handle.read_records();
            if (int err = handle.shortage()) throw_short(err);
            // Done with the watcher's report, or when it went away without
            // one (its end of the channel may live on in a fork of the host:
            // its process descriptor tells). What the child wrote before it
            // ended is in the pipes by now; a descendant that left its group
            // and still holds them is not waited for.
            if (handle.report() || !channel_open || watcher_ended) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - Clock::now()).count();
            if (left <= 0) {
                past_bound = true;
                break;
            }
            pollfd fds[4];
            nfds_t n = 0;
            fds[n++] = {handle.channel(), POLLIN, 0};
            if (handle.pidfd() >= 0) fds[n++] = {handle.pidfd(), POLLIN, 0};
            if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
            if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
            int ready = 0;
            const int wait_ms = static_cast<int>(std::min<long long>(left, kSliceMs));
            handle.outside([&] { ready = ::poll(fds, n, wait_ms); });
            for (nfds_t i = 0; i < n && ready > 0; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == out_read.get()) out_open = drain(out_read.get(), o.out);
                else if (fds[i].fd == err_read.get()) err_open = drain(err_read.get(), o.err);
                else if (fds[i].fd == handle.pidfd()) watcher_ended = true;  // its last report is read above
            }
            handle.check();
        }
        if (handle.report()) {
            if (out_open) drain(out_read.get(), o.out);
            if (err_open) drain(err_read.get(), o.err);
            handle.release();
        } else {
            // The case's process group is ended before its output is read:
            // a descendant holding the pipes then no longer writes. A watcher
            // that has not reported within the bound has had its grace.
            handle.end_early(past_bound ? std::chrono::milliseconds(0) : kGrace);
            if (out_open) drain(out_read.get(), o.out);
            if (err_open) drain(err_read.get(), o.err);
        }
    } catch (...) {
        handle.end_early();
        throw;
    }

    const std::optional<StatusRecord>& last = handle.report();
    if (past_bound) {
        // The watcher did not report within the bound: the case counts as
        // stopped at its limit.
        o.started = true;
        o.timed_out = true;
    } else if (!last) {
        o.started = true;  // the watcher went without a report: how the case ended is unknown
    } else if (last->kind == watcher::kBadArguments) {
        o.start_error = watcher_error(watcher, "it could not use its arguments");
    } else if (last->kind == watcher::kExecFailed || last->kind == watcher::kForkFailed) {
        if (runs_short(last->value)) throw_short(last->value);
        o.start_error = std::strerror(last->value);
    } else if (last->kind == watcher::kLeftBehind) {
        if (runs_short(last->value)) throw_short(last->value);
        o.started = true;  // not sent for other errors: how the case ended is unknown
    } else if (last->kind == watcher::kEnded || last->kind == watcher::kTimedOut) {
        o.started = true;
        o.timed_out = last->kind == watcher::kTimedOut;
        record_status(o, last->value);
    } else {
        o.started = true;  // a record this host does not know: how the case ended is unknown
    }
    return o;
}

}  // namespace corvane::cogops
