// A stretch of a call during which the core lets its host (the Python
// interpreter) go on without it: the host's lock is given up while the core
// works on its own data or waits on something outside the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

namespace corvane {

class HostSection {
public:
    virtual ~HostSection() = default;
    // Gives up the host's lock. Until leave(), the calling thread touches
    // nothing of the host's: only data owned by the call.
    virtual void enter() = 0;
    // Takes the lock back.
    virtual void leave() = 0;
    // Called with the lock held between two slices of a long wait: lets the
    // host act on what arrived meanwhile (a signal) and throws whatever ends
    // the call. The caller's own state must be safe to unwind here.
    virtual void check() {}
};

// Long work done outside the host in pieces: between two pieces the host's
// lock is taken back for its check, at the first break and then once
// kEvery has passed (so that a signal ends the call soon, while the lock
// changes hands seldom enough to cost nothing).
class HostChecks {
public:
    static constexpr std::chrono::milliseconds kEvery{50};

    explicit HostChecks(HostSection* host) : host_(host) {}
    HostChecks(const HostChecks&) = delete;
    HostChecks& operator=(const HostChecks&) = delete;

    // Between two pieces of the work: whatever the host's check throws ends
    // it, the caller's state must be safe to unwind.
    void between_pieces() {
        if (host_ == nullptr) return;
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        outside_ = false;
        host_->leave();
        host_->check();
        host_->enter();
        outside_ = true;
        next_ = std::chrono::steady_clock::now() + kEvery;
    }
    // Whether the lock is given up (false while the host checks).
    bool outside() const { return outside_; }

private:
    HostSection* host_;
    bool outside_ = true;
    std::chrono::steady_clock::time_point next_{};
};

// HostChecks for work shared out in tasks on the worker pool: the calling
// thread checks while it waits for the tasks (worker_pool::
// for_each_index_waiting), never inside one; once a check has thrown, every
// task stops at its next item.
class TaskChecks {
public:
    explicit TaskChecks(HostChecks* checks) : checks_(checks) {}

    // Whether there are checks to make.
    bool checking() const { return checks_ != nullptr; }
    // Before each item of a task: false once the work is to stop.
    bool go_on() const { return !stopped_.load(std::memory_order_relaxed); }
    // On the calling thread: the host's check, when one is due.
    void check() {
        if (checks_ == nullptr) return;
        try {
            checks_->between_pieces();
        } catch (...) {
            stopped_.store(true, std::memory_order_relaxed);
            throw;
        }
    }

private:
    HostChecks* checks_;
    std::atomic<bool> stopped_{false};
};

// Runs f(checks) with the host's lock given up (as it is when there is no
// host); f calls checks.between_pieces() between pieces of its work. An
// exception of f, or of the host's check, goes on once the lock is held
// again.
template <class F>
void outside_host_checked(HostSection* host, F&& f) {
    HostChecks checks(host);
    if (host == nullptr) {
        f(checks);
        return;
    }
    host->enter();
    try {
        f(checks);
    } catch (...) {
        // Not when the check itself threw (or the taking back ended the
        // thread): the lock is held then.
        if (checks.outside()) host->leave();
        throw;
    }
    host->leave();
}

// Runs f with the host's lock given up, without breaks.
template <class F>
void outside_host(HostSection* host, F&& f) {
    outside_host_checked(host, [&](HostChecks&) { f(); });
}

// A wait for something outside the process that cannot be polled (a lock
// held by another writer, a FIFO's first reader): pauses of 1 ms growing to
// 50 ms, each with the host's lock given up, and the host's check after
// each, so the host can end the wait. The time waited is read from the
// monotonic clock: a pause that a handled signal cuts short (a profiler's
// timer, SIGCHLD) counts for what it slept, not for its whole slice.
class SlicedWait {
public:
    explicit SlicedWait(HostSection* host) noexcept : host_(host) {}
    void pause() {
        if (!paused_) {
            began_ = std::chrono::steady_clock::now();
            paused_ = true;
        }
        outside_host(host_, [&] {
            timespec t{0, slice_ms_ * 1000000L};
            ::nanosleep(&t, nullptr);
        });
        slice_ms_ = std::min(slice_ms_ * 2, 50L);
        if (host_ != nullptr) host_->check();
    }
    // Milliseconds since the first pause began (0 before it).
    long waited_ms() const noexcept {
        if (!paused_) return 0;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_).count());
    }

private:
    HostSection* host_;
    bool paused_ = false;
    std::chrono::steady_clock::time_point began_{};
    long slice_ms_ = 1;
};

}  // namespace corvane
