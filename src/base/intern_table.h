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

    // The id of s, adding s when it is new.
    uint32_t intern(std::string_view s);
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
    void grow();

    std::vector<uint64_t> slots_;  // (hash >> 32) << 32 | (id + 1); 0 when empty
    size_t mask_ = 0;
    std::string text_;
    std::vector<size_t> ends_;
};

}  // namespace corvane
