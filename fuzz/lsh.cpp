// The LSH tables under inserts, queries and clears driven by the input: a
// query equals the plain gathering of the probed buckets, lists each slot
// once in ascending order, and only slots that were filed; each table's key
// takes the fingerprint's bits at its sampled positions.
//
// Input: records of one operation byte and an 8-byte fingerprint. The low two
// bits pick insert (0, 1), query (2) or clear (3, only as the whole byte);
// an insert files the next slot number, or with bit 7 set a slot number made
// from the fingerprint (which spreads the slots too far for the bitmap).
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "fuzz_support.h"
#include "signals/lsh.h"

namespace {

using namespace corvane;

void check_keys(const lsh::LshIndex& index, uint64_t fp) {
    for (size_t t = 0; t < index.tables.size(); ++t) {
        const auto& positions = index.tables[t].positions();
        uint32_t want = 0;
        for (size_t j = 0; j < lsh::kSampledBits; ++j) want |= static_cast<uint32_t>((fp >> positions[j]) & 1) << j;
        FUZZ_CHECK(index.tables[t].key(fp) == want, "key of table " + std::to_string(t));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const lsh::LshIndex fresh = [] {
        lsh::LshIndex index = lsh::build_lsh_tables();
        for (size_t t = 0; t < index.tables.size(); ++t) {
            std::set<uint8_t> want;
            for (uint64_t k = 0; k < lsh::kSampledBits; ++k) want.insert(static_cast<uint8_t>((5 * t + 21 * k) % 64));
            const auto& positions = index.tables[t].positions();
            FUZZ_CHECK(std::equal(positions.begin(), positions.end(), want.begin(), want.end()), "positions");
        }
        return index;
    }();

    lsh::LshIndex index = fresh;
    std::set<uint64_t> filed;
    uint64_t next_slot = 0;
    for (size_t at = 0; at + 9 <= size; at += 9) {
        uint8_t op = data[at];
        uint64_t fp;
        std::memcpy(&fp, data + at + 1, 8);
        std::string detail = "record " + std::to_string(at / 9);
        if (op == 3) {
            index.clear();
            filed.clear();
            for (const lsh::LshTable& t : index.tables) FUZZ_CHECK(t.key_count() == 0 && t.max_slot() == 0, detail);
        } else if ((op & 3) == 2) {
            check_keys(index, fp);
            std::vector<uint64_t> got = index.query(fp);
            FUZZ_CHECK(got == index.query_reference(fp), detail);
            FUZZ_CHECK(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end(), detail);
            for (uint64_t s : got) FUZZ_CHECK(filed.count(s), detail);
        } else {
            uint64_t slot = (op & 0x80) ? fp >> (op & 0x3F) : next_slot++;
            index.insert(fp, slot);
            filed.insert(slot);
            // A fingerprint finds what is filed under it.
            std::vector<uint64_t> got = index.query(fp);
            FUZZ_CHECK(std::binary_search(got.begin(), got.end(), slot), detail);
        }
    }
    return 0;
}
