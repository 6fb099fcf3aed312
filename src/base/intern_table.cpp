/*
 * Interns strings into dense ids: each new string is appended to text_, its end is pushed to
 * ends_, and a slot holding the high 32 hash bits beside id + 1 is placed by linear probing. On a
 * miss, intern grows the slots first, so the array stays at most half full; grow and truncate
 * place every string again from its stored bytes.
 */
#include "base/intern_table.h"

#include <algorithm>
#include <bit>

#include "base/bytes.h"
#include "base/vector_room.h"

namespace corvane {

InternTable::InternTable(size_t expected) {
    // Twice the expected count, at least 16, rounded up to a power of two: 100 expected gives 256
    // slots and mask 255.
    size_t capacity = std::bit_ceil(expected * 2 < 16 ? size_t{16} : expected * 2);
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    ends_.reserve(expected);
}

bool InternTable::same(uint32_t id, std::string_view s) const {
    size_t begin = id == 0 ? 0 : ends_[id - 1];
    return ends_[id] - begin == s.size() && bytes::equal(text_.data() + begin, s.data(), s.size());
}

uint32_t InternTable::find(std::string_view s) const {
    uint64_t h = bytes::hash(s);
    uint64_t tag = h & 0xFFFFFFFF00000000ULL;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        uint64_t slot = slots_[i];
        if (slot == 0) return kAbsent;
        // Only a matching tag leads to comparing bytes.
        if ((slot & 0xFFFFFFFF00000000ULL) == tag) {
            uint32_t id = static_cast<uint32_t>(slot) - 1;
            if (same(id, s)) return id;
        }
    }
}

uint32_t InternTable::intern(std::string_view s) {
    uint64_t h = bytes::hash(s);
    uint64_t tag = h & 0xFFFFFFFF00000000ULL;
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
        uint64_t slot = slots_[i];
        if (slot == 0) break;
        if ((slot & 0xFFFFFFFF00000000ULL) == tag) {
            uint32_t id = static_cast<uint32_t>(slot) - 1;
            if (same(id, s)) return id;
        }
    }
    // What may fail comes first: a failure changes nothing.
    if ((ends_.size() + 1) * 2 > slots_.size()) {
        grow();
        // The empty slot found before grow belongs to the old array, so it is sought again in the
        // new one.
        for (i = h & mask_; slots_[i] != 0;) i = (i + 1) & mask_;
    }
    make_room(ends_);
    text_.append(s);
    uint32_t id = static_cast<uint32_t>(ends_.size());
    ends_.push_back(text_.size());
    slots_[i] = tag | (uint64_t{id} + 1);
    return id;
}

void InternTable::place(uint64_t h, uint32_t id) {
    size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (h & 0xFFFFFFFF00000000ULL) | (uint64_t{id} + 1);
}

void InternTable::grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (uint64_t slot : old) {
        if (slot == 0) continue;
        // A slot keeps only the high hash bits, so the low bits that pick the start are recomputed
        // from the text.
        uint64_t h = bytes::hash(at(static_cast<uint32_t>(slot) - 1));
        size_t i = h & mask_;
        while (slots_[i] != 0) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}

void InternTable::truncate(size_t n) noexcept {
    if (n >= ends_.size()) return;
    ends_.resize(n);
    // The text is cut right after string n - 1.
    text_.resize(n == 0 ? 0 : ends_.back());
    // The slots are placed afresh: one taken out could cut the probe run of
    // a string placed after it.
    std::fill(slots_.begin(), slots_.end(), 0);
    for (uint32_t id = 0; id < n; ++id) place(bytes::hash(at(id)), id);
}

}  // namespace corvane
