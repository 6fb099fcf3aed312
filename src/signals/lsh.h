// Locality-sensitive hashing of fingerprints by bit sampling: 12 tables,
// each filing slot numbers under 10 fixed bits of the fingerprint, queried
// with the exact key and its three neighbours in the lowest key bits. The
// index only proposes candidates; owners test them (e.g. by distance).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::lsh {

constexpr size_t kTableCount = 12;
constexpr size_t kSampledBits = 10;
constexpr size_t kKeyCount = size_t{1} << kSampledBits;

class LshTable {
public:
    // Table number t: samples bits (5t + 21k) mod 64 for k = 0..9.
    explicit LshTable(uint32_t t);

    // The sampled bit positions, ascending.
    const std::array<uint8_t, kSampledBits>& positions() const { return positions_; }
    // Key bit j is the fingerprint's bit at the j-th smallest sampled position.
    uint32_t key(uint64_t fingerprint) const {
        uint32_t k = 0;
        for (uint32_t r = 0; r < run_count_; ++r)
            k |= static_cast<uint32_t>((fingerprint >> runs_[r].shift) & runs_[r].mask) << runs_[r].offset;
        return k;
    }

    // Appends the slot under the fingerprint's key.
    void insert(uint64_t fingerprint, uint64_t slot);
    // Room for one more slot under the fingerprint's key: the insert after
    // it cannot fail.
    void reserve_for(uint64_t fingerprint);
    // Room under each key for as many slots as `keys` (keys of this table)
    // holds of it, after a clear; `counts` is scratch of kKeyCount entries.
    void reserve_keys(std::span<const uint16_t> keys, std::vector<uint32_t>& counts);
    // Appends the slot under a key that has room for it.
    void insert_at(uint16_t key, uint64_t slot) noexcept {
        std::vector<uint64_t>& b = buckets_[key];
        if (b.empty()) ++key_count_;
        b.push_back(slot);
        max_slot_ = std::max(max_slot_, slot);
    }
    // Takes back the last insert under the fingerprint's key; max_before is
    // the largest slot filed before it.
    void take_back(uint64_t fingerprint, uint64_t max_before) noexcept;
    // Empties every bucket; the sampled positions stay.
    void clear();

    // Number of keys that have slots filed.
    size_t key_count() const { return key_count_; }
    // The largest slot filed (0 when none).
    uint64_t max_slot() const { return max_slot_; }
    // The slots filed under a key (0..1023), in insertion order.
    std::span<const uint64_t> bucket(uint32_t key) const {
        if (buckets_.empty()) return {};
        return buckets_[key];
    }

private:
    // A run of consecutive sampled bits: fingerprint bits shift.. become
    // key bits offset.. .
    struct Run {
        uint8_t shift;
        uint8_t offset;
        uint16_t mask;
    };
    std::array<uint8_t, kSampledBits> positions_{};
    std::array<Run, kSampledBits> runs_{};
    uint32_t run_count_ = 0;
    std::vector<std::vector<uint64_t>> buckets_;  // kKeyCount lists once a slot is filed
    size_t key_count_ = 0;
    uint64_t max_slot_ = 0;
};

struct LshIndex {
    std::vector<LshTable> tables;

    // Files the slot in every table. A failure (of memory) changes nothing.
    void insert(uint64_t fingerprint, uint64_t slot);
    // Takes back the last insert of the fingerprint; max_before is the
    // largest slot filed before it (every table holds the same slots).
    void take_back(uint64_t fingerprint, uint64_t max_before) noexcept;
    // Filing fingerprint i under slot i, for every i, in tables cleared
    // first: worked out ahead, with room made under every key (a failure
    // changes nothing), then made, which cannot fail.
    struct Refill {
        size_t count = 0;
        std::vector<uint16_t> keys;  // table t's key of fingerprint i at t * count + i
    };
    Refill prepare_refill(std::span<const uint64_t> fingerprints);
    void refill(const Refill& refill) noexcept;
    // The largest slot filed (0 when none).
    uint64_t max_slot() const { return tables.empty() ? 0 : tables[0].max_slot(); }
    // Clears every table.
    void clear();
    // The slots filed, in some table with keys, under the fingerprint's key
    // or that key with bit 0, 1 or 2 flipped: ascending, each once.
    std::vector<uint64_t> query(uint64_t fingerprint) const;
    // The same result gathered, sorted and deduplicated in the plainest way:
    // the test oracle of query.
    std::vector<uint64_t> query_reference(uint64_t fingerprint) const;
};

// Tables 0 to 11, all empty.
LshIndex build_lsh_tables();

}  // namespace corvane::lsh
