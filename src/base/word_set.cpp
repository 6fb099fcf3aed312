/*
 * Builds an open-addressing table once from a word list, then answers membership by hashing a word
 * to a slot and probing linearly to the first empty slot.
 */
#include "base/word_set.h"

#include <bit>

#include "base/bytes.h"

namespace corvane {

uint64_t WordSet::key(std::string_view word) {
    return bytes::head(word.data(), word.size()) ^ (static_cast<uint64_t>(word.size()) * 0xC2B2AE3D27D4EB4FULL);
}

WordSet::WordSet(std::initializer_list<std::string_view> words) : WordSet(words.begin(), words.end()) {}

WordSet::WordSet(const std::string_view* begin, const std::string_view* end) {
    // At least 4n+4 slots, a power of two: 3 words give 16 slots and shift 60, so slot_of keeps
    // the product's top 4 bits; empty slots always remain, which ends every probe.
    size_t capacity = std::bit_ceil(static_cast<size_t>(end - begin) * 4 + 4);
    slots_.resize(capacity);
    shift_ = 64 - std::countr_zero(capacity);
    for (const std::string_view* w = begin; w != end; ++w) {
        // Empty words would read as free slots, and repeats are kept once.
        if (w->empty() || contains(*w)) continue;
        uint64_t k = key(*w);
        size_t i = slot_of(k);
        while (!slots_[i].word.empty()) i = (i + 1) & (capacity - 1);
        slots_[i] = {k, *w};
        ++size_;
    }
}

bool WordSet::contains(std::string_view word) const {
    if (word.empty()) return false;
    uint64_t k = key(word);
    size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(k);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.word.empty()) return false;
        if (s.key == k && s.word.size() == word.size() &&
            (word.size() <= 8 || bytes::equal(s.word.data(), word.data(), word.size())))
            return true;
    }
}

}  // namespace corvane
