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

// Inserts into maps of several sizes, most of them past where the map grows
// (engaged at the first insert or a later one), then taken back latest first:
// the entries, their order and the bucket count come back, and a later insert
// places its entry as in a map that never changed. Without the kept order the
// rehashes reorder the entries. Kept, the inserts leave a map holding them
// within its load factor.
TEST(KeptOrder, InsertsTakenBackOrKept) {
    struct Case {
        int prefill, inserts;
    };
    const Case cases[] = {{0, 3}, {1, 200}, {12, 5}, {13, 2}, {13, 200}, {40, 30}, {40, 200}};
    for (const Case& c : cases) {
        for (bool fails : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.prefill << " entries, " << c.inserts << " inserts, "
                                            << (fails ? "taken back" : "kept"));
            Map map, same;
            for (int i = 0; i < c.prefill; ++i) {
                map.emplace("old" + std::to_string(i), i);
                same.emplace("old" + std::to_string(i), i);
            }
            const auto before = listed(map);
            const size_t buckets = map.bucket_count();
            {
                std::vector<KeptAt<Map>> kept;
                std::vector<std::string> added;
                for (int i = 0; i < c.inserts; ++i) {
                    keep_order_before_insert(kept, map, added.size());
                    added.push_back("new" + std::to_string(i));
                    map.emplace(added.back(), -i);
                }
                if (fails) take_back(added.size(), kept, [&](size_t i) { map.erase(added[i]); });
            }
            if (fails) {
                EXPECT_EQ(listed(map), before);
                EXPECT_EQ(map.bucket_count(), buckets);
                map.emplace("later", 7);
                same.emplace("later", 7);
                EXPECT_EQ(listed(map), listed(same));
            } else {
                EXPECT_EQ(map.size(), static_cast<size_t>(c.prefill + c.inserts));
                for (int i = 0; i < c.inserts; ++i) EXPECT_EQ(map.at("new" + std::to_string(i)), -i);
                EXPECT_EQ(map.max_load_factor(), 1.0f);
                EXPECT_LE(map.load_factor(), 1.0f);
            }
        }
    }
}

}  // namespace
}  // namespace corvane
