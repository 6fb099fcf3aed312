// Interning of byte strings: each distinct string gets a dense id (0, 1, ...
// in order of first insertion) and is stored once in one text buffer. Open
// addressing over a power-of-two slot array; a slot keeps 32 bits of the
// string's hash beside its id, so most probes compare no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class InternTable {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    explicit InternTable(size_t expected = 0);

    // The id of s, adding s when it is new. A failure (of memory) changes
    // nothing.
    uint32_t intern(std::string_view s);
    // Forgets the strings of ids n and above.
    void truncate(size_t n) noexcept;
    // The id of s, or kAbsent.
    uint32_t find(std::string_view s) const;

    size_t size() const { return ends_.size(); }
    std::string_view at(uint32_t id) const {
        size_t begin = id == 0 ? 0 : ends_[id - 1];
        return std::string_view(text_).substr(begin, ends_[id] - begin);
    }
    // All strings back to back in id order; string i ends at ends()[i].
    const std::string& text() const { return text_; }
    const std::vector<size_t>& ends() const { return ends_; }

private:
    bool same(uint32_t id, std::string_view s) const;
    void place(uint64_t hash, uint32_t id);
    void grow();

    std::vector<uint64_t> slots_;  // (hash >> 32) << 32 | (id + 1); 0 when empty
    size_t mask_ = 0;
    std::string text_;
    std::vector<size_t> ends_;
};

// The distinct strings of a list given one by one, numbered in order of
// first appearance, with the occurrences of each: a hash table of first
// appearances, so the list is read in time in proportion to its length.
class DistinctCounter {
public:
    static constexpr uint32_t kAbsent = InternTable::kAbsent;

    explicit DistinctCounter(size_t expected = 0) : table_(expected) { counts_.reserve(expected); }

    // Counts one occurrence of s; returns its number.
    uint32_t add(std::string_view s) {
        uint32_t k = table_.intern(s);
        if (k == counts_.size()) counts_.push_back(0);
        ++counts_[k];
        return k;
    }
    // The number of s, or kAbsent.
    uint32_t find(std::string_view s) const { return table_.find(s); }
    size_t size() const { return counts_.size(); }
    std::string_view at(uint32_t k) const { return table_.at(k); }
    uint64_t count(uint32_t k) const { return counts_[k]; }

private:
    InternTable table_;
    std::vector<uint64_t> counts_;
};

// Appends item to list unless it is there already; `listed` numbers the
// list's items (both start empty and change only here).
inline void append_once(std::vector<std::string>& list, DistinctCounter& listed, std::string_view item) {
    if (listed.add(item) == list.size()) list.emplace_back(item);
}

namespace reference {

// DistinctCounter by linear search, for the tests.
class DistinctCounter {
public:
    static constexpr uint32_t kAbsent = InternTable::kAbsent;

    uint32_t add(std::string_view s) {
        uint32_t k = find(s);
        if (k == kAbsent) {
            k = static_cast<uint32_t>(items_.size());
            items_.emplace_back(s);
            counts_.push_back(0);
        }
        ++counts_[k];
        return k;
    }
    uint32_t find(std::string_view s) const {
        for (size_t k = 0; k < items_.size(); ++k)
            if (items_[k] == s) return static_cast<uint32_t>(k);
        return kAbsent;
    }
    size_t size() const { return counts_.size(); }
    std::string_view at(uint32_t k) const { return items_[k]; }
    uint64_t count(uint32_t k) const { return counts_[k]; }

private:
    std::vector<std::string> items_;
    std::vector<uint64_t> counts_;
};

}  // namespace reference

}  // namespace corvane
