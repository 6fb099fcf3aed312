// A fixed set of words with exact, case-sensitive membership, for the
// keyword and stop-word lists. An open-addressing table keyed by the word's
// first 8 bytes and its length: a lookup packs the word into one integer,
// probes once or twice and allocates nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace corvane {

class WordSet {
public:
    // The views must outlive the set (string literals).
    WordSet(std::initializer_list<std::string_view> words);
    template <size_t N>
    explicit WordSet(const std::string_view (&words)[N]) : WordSet(words, words + N) {}

    bool contains(std::string_view word) const;
    size_t size() const { return size_; }

private:
    WordSet(const std::string_view* begin, const std::string_view* end);
    struct Slot {
        uint64_t key = 0;
        std::string_view word;  // empty: a free slot
    };
    static uint64_t key(std::string_view word);
    size_t slot_of(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_); }

    std::vector<Slot> slots_;
    int shift_ = 64;
    size_t size_ = 0;
};

}  // namespace corvane
