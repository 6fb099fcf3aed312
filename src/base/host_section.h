// A stretch of a call during which the core lets its host (the Python
// interpreter) go on without it: the host's lock is given up while the core
// works on its own data or waits on something outside the process.
#pragma once

#include <algorithm>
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

// Runs f with the host's lock given up (as it is when there is no host);
// an exception of f goes on once the lock is taken back.
template <class F>
void outside_host(HostSection* host, F&& f) {
    if (host == nullptr) {
        f();
        return;
    }
    host->enter();
    try {
        f();
    } catch (...) {
        host->leave();
        throw;
    }
    host->leave();
}

// A wait for something outside the process that cannot be polled (a lock
// held by another writer, a FIFO's first reader): pauses of 1 ms growing to
// 50 ms, each with the host's lock given up, and the host's check after
// each, so the host can end the wait.
class SlicedWait {
public:
    explicit SlicedWait(HostSection* host) noexcept : host_(host) {}
    void pause() {
        outside_host(host_, [&] {
            timespec t{0, slice_ms_ * 1000000L};
            ::nanosleep(&t, nullptr);
        });
        waited_ms_ += slice_ms_;
        slice_ms_ = std::min(slice_ms_ * 2, 50L);
        if (host_ != nullptr) host_->check();
    }
    // Milliseconds paused so far.
    long waited_ms() const noexcept { return waited_ms_; }

private:
    HostSection* host_;
    long slice_ms_ = 1, waited_ms_ = 0;
};

}  // namespace corvane
