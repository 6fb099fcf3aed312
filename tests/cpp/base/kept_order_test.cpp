#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kept_order.h"

namespace corvane {
namespace {

using Map = std::unordered_map<std::string, int>;

std::vector<std::pair<std::string, int>> listed(const Map& m) { return {m.begin(), m.end()}; }

// Inserts that rehash the map several times, taken back latest first: the
// entries, their order and the bucket count come back, whether the first
// insert or a later one engaged; and a later insert places its entry as in a
// map that never changed. Without the kept order the rehashes reorder the
// entries.
TEST(KeptOrder, InsertsThatRehashAreTakenBack) {
    for (int prefill : {0, 1, 12, 13, 40}) {
        SCOPED_TRACE(testing::Message() << prefill << " entries");
        Map map, same;
        for (int i = 0; i < prefill; ++i) {
            map.emplace("old" + std::to_string(i), i);
            same.emplace("old" + std::to_string(i), i);
        }
        const auto before = listed(map);
        const size_t buckets = map.bucket_count();
        std::vector<KeptAt<Map>> kept;
        std::vector<std::string> added;
        for (int i = 0; i < 200; ++i) {
            std::string key = "new" + std::to_string(i);
            keep_order_before_insert(kept, map, added.size());
            map.emplace(key, -i);
            added.push_back(key);
        }
        ASSERT_EQ(kept.size(), 1u);  // engaged once, at the first insert that could rehash
        take_back(added.size(), kept, [&](size_t i) { map.erase(added[i]); });
        EXPECT_EQ(listed(map), before);
        EXPECT_EQ(map.bucket_count(), buckets);
        map.emplace("later", 7);
        same.emplace("later", 7);
        EXPECT_EQ(listed(map), listed(same));
    }
}

}  // namespace
}  // namespace corvane
