// Wall-clock readings: the time stamp of a belief file, new claim ids and
// new skill ids.
// Nothing else in the system reads the wall clock.
#include <atomic>
#include <ctime>

#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

// Nanoseconds since 1970, 0 for a clock set earlier.
unsigned __int128 wall_clock_nanos() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

}  // namespace

std::string chrono_iso() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return iso_timestamp(static_cast<int64_t>(ts.tv_sec));
}

std::string new_claim_id() {
    // Two ids read in the same clock tick would name the same file and the
    // second write would replace the first; each id is therefore at least
    // one nanosecond after the last one this process made.
    static std::atomic<uint64_t> last{0};
    unsigned __int128 now = wall_clock_nanos();
    uint64_t prev = last.load(std::memory_order_relaxed);
    for (;;) {
        // The count fits 64 bits until the year 2554; past that the clock is used as read.
        if (now > UINT64_MAX) return claim_id_from_nanos(now);
        uint64_t next = static_cast<uint64_t>(now) > prev ? static_cast<uint64_t>(now) : prev + 1;
        if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return claim_id_from_nanos(next);
    }
}

std::string new_skill_id() {
    // Strictly increasing within the process, like claim ids: two skills
    // created in one clock tick must not share a directory.
    static std::atomic<uint64_t> last{0};
    unsigned __int128 now = wall_clock_nanos();
    uint64_t reading = now > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(now);
    uint64_t prev = last.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t next = reading > prev || prev == UINT64_MAX ? reading : prev + 1;
        if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return skill_id_from_nanos(next);
    }
}

}  // namespace corvane::cogops
