// A map from owned strings to values for tables that only grow: entries are
// kept in insertion order in one vector, found through an open-addressing
// index of their hashes. A lookup touches one slot run and one entry, which
// keeps large tables fast where node-based maps miss the cache several times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

template <class V>
class FlatStringMap {
public:
    struct Entry {
        std::string key;
        V value;
        uint64_t hash;
    };

    // The place of `key` in insertion order, or none.
    std::optional<size_t> index_of(std::string_view key) const {
        if (entries_.empty()) return std::nullopt;
        uint64_t h = hash_of(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.entry == 0) return std::nullopt;
            if (s.tag != tag_of(h)) continue;
            const Entry& e = entries_[s.entry - 1];
            if (e.hash == h && e.key == key) return s.entry - 1;
        }
    }

    // The value of `key`, or null.
    const V* find(std::string_view key) const {
        std::optional<size_t> at = index_of(key);
        return at ? &entries_[*at].value : nullptr;
    }
    V* find(std::string_view key) {
        return const_cast<V*>(static_cast<const FlatStringMap&>(*this).find(key));
    }

    // The place of `key`, inserted with V{} when absent, and whether it was
    // inserted. A failure (of memory) changes nothing.
    std::pair<size_t, bool> index_or_add(std::string_view key) {
        if (std::optional<size_t> at = index_of(key)) return {*at, false};
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        uint64_t h = hash_of(key);
        entries_.push_back(Entry{std::string(key), V{}, h});
        place(h, static_cast<uint32_t>(entries_.size()));
        return {entries_.size() - 1, true};
    }

    // The value of `key`, inserted as V{} when absent. A failure (of memory)
    // changes nothing.
    V& operator[](std::string_view key) { return entries_[index_or_add(key).first].value; }

    // The value at a place in insertion order.
    V& value_at(size_t index) { return entries_[index].value; }

    // Forgets the entries from place n on (those added last).
    void truncate(size_t n) noexcept {
        if (n >= entries_.size()) return;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n), entries_.end());
        // The index is placed afresh: a slot taken out could cut the probe
        // run of an entry placed after it.
        std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
        for (size_t k = 0; k < entries_.size(); ++k) place(entries_[k].hash, static_cast<uint32_t>(k + 1));
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Entries in insertion order.
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    struct Slot {
        uint32_t tag;    // high bits of the hash
        uint32_t entry;  // entry index + 1; 0 for an empty slot
    };

    static uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
    static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

    void place(uint64_t h, uint32_t entry) {
        size_t i = h & mask_;
        while (slots_[i].entry != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{tag_of(h), entry};
    }

    // Doubles the index (at least 16 slots) and places every entry again.
    void grow() {
        size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
        slots_.assign(capacity, Slot{0, 0});
        mask_ = capacity - 1;
        for (size_t k = 0; k < entries_.size(); ++k) place(entries_[k].hash, static_cast<uint32_t>(k + 1));
    }

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // power-of-two size, at most half full
    size_t mask_ = 0;
};

}  // namespace corvane
