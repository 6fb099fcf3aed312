// Shared helpers of the cache tests: direct access to entries, id lists and a
// plain cache key.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache.h"

namespace corvane::cache {

struct EgscCacheTestAccess {
    static CacheEntry& entry(EgscCache& c, uint64_t key) { return c.entries_[c.index_of_.at(key)]; }
    static size_t filed_slots(const EgscCache& c) { return c.filed_slots_; }
};

namespace testing {

using Ids = std::vector<std::string>;

// The key computed in the plainest way: FNV-1a over the query, 0xFF, the
// budget's 4 bytes, 0xFD and the sorted ids, each followed by 0xFE.
inline uint64_t plain_key(std::string_view query, Ids ids, uint32_t budget) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    uint64_t h = 0xcbf29ce484222325ULL;
    auto feed = [&](unsigned char b) { h = (h ^ b) * 0x100000001b3ULL; };
    for (char c : query) feed(static_cast<unsigned char>(c));
    feed(0xFF);
    for (int i = 0; i < 4; ++i) feed(static_cast<unsigned char>(budget >> (8 * i)));
    feed(0xFD);
    for (const std::string& id : ids) {
        for (char c : id) feed(static_cast<unsigned char>(c));
        feed(0xFE);
    }
    return h;
}

// A store with the gate's defaults and no weights.
inline bool store(EgscCache& c, std::string_view query, const Ids& ids, uint32_t budget, std::string response,
                  uint32_t tokens = 100, uint32_t turn = 0) {
    return c.store_with_budget(query, ids, {}, std::move(response), tokens, turn, budget);
}

inline uint64_t key_of(EgscCache& c, std::string_view query, const Ids& ids, uint32_t budget) {
    return c.exact_hash_with_budget(query, *c.make_id_set(ids), budget);
}

}  // namespace testing
}  // namespace corvane::cache
