// Scans of a fingerprint ring: whether any entry lies within 3 bits of a
// fingerprint (the duplicate test), and the smallest distance to any entry
// (novelty). Both run on every publication, over up to 1024 and 128 entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::bus::scan {

// A ring of the last N fingerprints (oldest dropped first) that answers the
// duplicate test without scanning it: two fingerprints at most 3 bits apart
// agree in at least one of their four 16-bit blocks, so each block keeps a
// hash chain of the slots holding its value, and only slots sharing a block
// with the probe are compared.
template <size_t N>
class NearRing {
    static_assert(N < 0xFFFF, "slots are 16-bit");

public:
    NearRing() {
        for (auto& h : heads_) h.fill(kNone);
    }

    size_t size() const { return size_; }
    const uint64_t* data() const { return slots_.data(); }

    void push(uint64_t fp) {
        if (size_ == N) {
            unlink(next_slot_);
        } else {
            ++size_;
        }
        slots_[next_slot_] = fp;
        for (size_t b = 0; b < kBlocks; ++b) {
            uint16_t& head = heads_[b][bucket(fp, b)];
            chains_[b][next_slot_] = head;
            head = static_cast<uint16_t>(next_slot_);
        }
        next_slot_ = (next_slot_ + 1) % N;
    }

    bool any_within_3_bits(uint64_t fp) const {
        for (size_t b = 0; b < kBlocks; ++b) {
            for (uint16_t s = heads_[b][bucket(fp, b)]; s != kNone; s = chains_[b][s]) {
                uint64_t x = slots_[s] ^ fp;
                x &= x - 1;
                x &= x - 1;
                x &= x - 1;
                if (x == 0) return true;
            }
        }
        return false;
    }

private:
    static constexpr size_t kBlocks = 4;
    static constexpr size_t kBuckets = 4096;
    static constexpr uint16_t kNone = 0xFFFF;

    static size_t bucket(uint64_t fp, size_t block) {
        uint32_t v = static_cast<uint16_t>(fp >> (16 * block));
        return (v * 0x9E37u >> 4) % kBuckets;
    }

    void unlink(size_t slot) {
        for (size_t b = 0; b < kBlocks; ++b) {
            uint16_t* link = &heads_[b][bucket(slots_[slot], b)];
            while (*link != slot) link = &chains_[b][*link];
            *link = chains_[b][slot];
        }
    }

    std::array<uint64_t, N> slots_{};
    std::array<std::array<uint16_t, kBuckets>, kBlocks> heads_;
    std::array<std::array<uint16_t, N>, kBlocks> chains_{};
    size_t next_slot_ = 0;
    size_t size_ = 0;
};

// True when some fps[i] differs from fp in at most 3 bits: the plain scan,
// the test oracle of NearRing. Portable: clearing
// the lowest set bit three times leaves 0 exactly then, with no bit count.
bool any_within_3_bits(const uint64_t* fps, size_t n, uint64_t fp);

// The smallest Hamming distance between fp and fps[0..n), 64 when n is 0.
// Uses the processor's bit count where it has one.
uint32_t nearest_distance(const uint64_t* fps, size_t n, uint64_t fp);

// The plain version of nearest_distance, and the version with the
// processor's bit count (only to be called where has_popcnt() holds); both
// are exposed so that tests compare them on this machine.
uint32_t nearest_distance_plain(const uint64_t* fps, size_t n, uint64_t fp);
uint32_t nearest_distance_popcnt(const uint64_t* fps, size_t n, uint64_t fp);
bool has_popcnt();

}  // namespace corvane::bus::scan
