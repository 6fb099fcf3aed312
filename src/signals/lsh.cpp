/*
 * Indexes 64-bit fingerprints by locality: each LshTable samples a fixed set of bit positions and
 * files a slot number in the bucket of the resulting key. LshIndex holds several such tables,
 * built by build_lsh_tables. A query probes the exact key and three neighbouring keys in every
 * table and returns the union of the slots, ascending and without repeats. Changes are ordered so
 * that reserving room comes first: insert reserves in all tables before filing, prepare_refill
 * reserves before the noexcept refill, and take_back undoes the latest insert.
 */
#include "signals/lsh.h"

#include <algorithm>
#include <bit>

#include "base/vector_room.h"

namespace corvane::lsh {

namespace {
// The key itself and the keys that differ from it in its lowest, second or third bit.
constexpr uint32_t kProbes[] = {0, 1, 2, 4};
}

// Table t samples positions (5t + 21k) mod 64, so tables sample different bits; table 1 starts
// with 5, 26 and 47. The sorted positions are then grouped into runs of consecutive bits, each
// holding its first bit, the index of its first sample and a mask of its length. For example, 20,
// 21, 22 becomes start 20 with mask 0b111.
LshTable::LshTable(uint32_t t) {
    for (uint32_t k = 0; k < kSampledBits; ++k)
        positions_[k] = static_cast<uint8_t>((uint64_t{5} * t + 21 * k) % 64);
    std::sort(positions_.begin(), positions_.end());
    for (uint32_t j = 0; j < kSampledBits;) {
        uint32_t len = 1;
        while (j + len < kSampledBits && positions_[j + len] == positions_[j] + len) ++len;
        runs_[run_count_++] = Run{positions_[j], static_cast<uint8_t>(j), static_cast<uint16_t>((1u << len) - 1)};
        j += len;
    }
}

void LshTable::insert(uint64_t fingerprint, uint64_t slot) {
    reserve_for(fingerprint);
    insert_at(static_cast<uint16_t>(key(fingerprint)), slot);
}

void LshTable::reserve_for(uint64_t fingerprint) {
    // The kKeyCount bucket lists are allocated only when the table is first filled.
    if (buckets_.empty()) buckets_.resize(kKeyCount);
    make_room(buckets_[key(fingerprint)]);
}

// counts is scratch space of kKeyCount entries, reused across tables. Each bucket is reserved to
// the number of keys headed for it. Capacity alone suffices because refill clears the lists first
// and clear keeps capacity.
void LshTable::reserve_keys(std::span<const uint16_t> keys, std::vector<uint32_t>& counts) {
    if (buckets_.empty()) buckets_.resize(kKeyCount);
    std::fill(counts.begin(), counts.end(), 0);
    for (uint16_t k : keys) ++counts[k];
    for (uint32_t k = 0; k < kKeyCount; ++k)
        if (buckets_[k].capacity() < counts[k]) buckets_[k].reserve(counts[k]);
}

// Undoes the latest insert of this fingerprint by popping its bucket's last slot, so it must be
// called before any other insert into that bucket. key_count_ drops when the bucket empties, and
// the caller supplies the max slot from before the insert.
void LshTable::take_back(uint64_t fingerprint, uint64_t max_before) noexcept {
    std::vector<uint64_t>& b = buckets_[key(fingerprint)];
    b.pop_back();
    if (b.empty()) --key_count_;
    max_slot_ = max_before;
}

void LshTable::clear() {
    // Lists keep their capacity: owners clear to refill at once.
    for (std::vector<uint64_t>& b : buckets_) b.clear();
    key_count_ = 0;
    max_slot_ = 0;
}

void LshIndex::insert(uint64_t fingerprint, uint64_t slot) {
    // Room in every table first: the inserts after it cannot fail.
    for (LshTable& t : tables) t.reserve_for(fingerprint);
    for (LshTable& t : tables) t.insert(fingerprint, slot);
}

// Keys are stored table-major at keys[t * count + i]: with 2 tables and 3 fingerprints, table 0
// uses entries 0 to 2 and table 1 uses 3 to 5. Every reservation happens here, before the index's
// contents change.
LshIndex::Refill LshIndex::prepare_refill(std::span<const uint64_t> fingerprints) {
    Refill r;
    r.count = fingerprints.size();
    r.keys.resize(tables.size() * r.count);
    std::vector<uint32_t> counts(kKeyCount);
    for (size_t t = 0; t < tables.size(); ++t) {
        std::span<uint16_t> keys(r.keys.data() + t * r.count, r.count);
        for (size_t i = 0; i < r.count; ++i) keys[i] = static_cast<uint16_t>(tables[t].key(fingerprints[i]));
        tables[t].reserve_keys(keys, counts);
    }
    return r;
}

// Replaces the contents with the prepared fingerprints, each filed under slot i, its position in
// the span given to prepare_refill. r must come from prepare_refill on this index.
void LshIndex::refill(const Refill& r) noexcept {
    clear();
    // Table by table, so that one table's buckets stay in cache while it fills.
    for (size_t t = 0; t < tables.size(); ++t)
        for (size_t i = 0; i < r.count; ++i) tables[t].insert_at(r.keys[t * r.count + i], i);
}

void LshIndex::take_back(uint64_t fingerprint, uint64_t max_before) noexcept {
    for (LshTable& t : tables) t.take_back(fingerprint, max_before);
}

void LshIndex::clear() {
    for (LshTable& t : tables) t.clear();
}

std::vector<uint64_t> LshIndex::query(uint64_t fingerprint) const {
    // The probed lists, at most 4 per table, and the largest slot filed.
    std::vector<std::span<const uint64_t>> lists;
    lists.reserve(4 * tables.size());
    size_t total = 0;
    // hi is the largest max_slot over the non-empty tables and sizes the bitmap, so every filed
    // slot must be at most its table's max_slot.
    uint64_t hi = 0;
    for (const LshTable& t : tables) {
        if (t.key_count() == 0) continue;
        hi = std::max(hi, t.max_slot());
        uint32_t k = t.key(fingerprint);
        for (uint32_t flip : kProbes) {
            std::span<const uint64_t> b = t.bucket(k ^ flip);
            if (b.empty()) continue;
            // The lists lie apart in memory: start fetching all of them
            // before reading any.
            __builtin_prefetch(b.data());
            lists.push_back(b);
            total += b.size();
        }
    }
    std::vector<uint64_t> out;
    if (total == 0) return out;

    // Slot numbers are positions in an owner's list, so they usually span a
    // range small enough for a bitmap, which sorts and deduplicates in one
    // pass; otherwise sort.
    uint64_t words = hi / 64 + 1;
    // The bitmap is used when it needs at most 8 words per hit. 10 hits with hi 600 need 10 words
    // and use it; hi 100000 needs 1563 words, so the hits are sorted instead.
    if (words <= 8 * total) {
        std::vector<uint64_t> bits(words);
        for (std::span<const uint64_t> b : lists)
            for (uint64_t s : b) bits[s >> 6] |= uint64_t{1} << (s & 63);
        // total bounds the number of distinct slots, so out is sized to it and cut back after the
        // scan, which emits slots in ascending order.
        out.resize(total);
        uint64_t* cursor = out.data();
        for (uint64_t i = 0; i < words; ++i) {
            for (uint64_t w = bits[i]; w != 0; w &= w - 1)
                *cursor++ = i * 64 + static_cast<uint64_t>(std::countr_zero(w));
        }
        out.resize(static_cast<size_t>(cursor - out.data()));
        return out;
    }
    out.reserve(total);
    for (std::span<const uint64_t> b : lists) out.insert(out.end(), b.begin(), b.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Probes, collects, sorts and removes repeats in the plain way; query must return the same list.
std::vector<uint64_t> LshIndex::query_reference(uint64_t fingerprint) const {
    std::vector<uint64_t> out;
    for (const LshTable& t : tables) {
        if (t.key_count() == 0) continue;
        uint32_t k = t.key(fingerprint);
        for (uint32_t flip : kProbes)
            for (uint64_t s : t.bucket(k ^ flip)) out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

LshIndex build_lsh_tables() {
    LshIndex index;
    index.tables.reserve(kTableCount);
    // Tables are built with t from 0 up to kTableCount - 1, and t selects each table's sampled
    // positions.
    for (uint32_t t = 0; t < kTableCount; ++t) index.tables.emplace_back(t);
    return index;
}

}  // namespace corvane::lsh
