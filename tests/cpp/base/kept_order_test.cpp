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

// A map whose change was taken back: its entries, order and bucket count as
// before, and a later insert placed as in `same`, a map that never changed.
void expect_taken_back(Map& map, Map& same, const std::vector<std::pair<std::string, int>>& before,
                       size_t buckets) {
    EXPECT_EQ(listed(map), before);
    EXPECT_EQ(map.bucket_count(), buckets);
    map.emplace("later", 7);
    same.emplace("later", 7);
    EXPECT_EQ(listed(map), listed(same));
}

// Inserts into maps of several sizes, most of them past where the map grows
// (engaged at the first insert or a later one), then taken back latest first:
// the entries, their order and the bucket count come back, and a later insert
// places its entry as in a map that never changed. Without the kept order the
// rehashes reorder the entries. Kept, the inserts leave the map as the same
// inserts leave it without KeptOrder: same entries, order and bucket count.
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
                expect_taken_back(map, same, before, buckets);
            } else {
                for (int i = 0; i < c.inserts; ++i) same.emplace("new" + std::to_string(i), -i);
                EXPECT_EQ(listed(map), listed(same));
                EXPECT_EQ(map.bucket_count(), same.bucket_count());
            }
        }
    }
}

// Engaged before an erase, the map keeps its order and bucket count. Erased
// entries put back from their nodes, and inserts taken back, leave it as it
// was; a later insert places its entry as in a map that never changed.
TEST(KeptOrder, ErasesTakenBackOrKept) {
    for (int prefill : {1, 12, 13, 40}) {
        for (bool fails : {true, false}) {
            SCOPED_TRACE(testing::Message() << prefill << " entries, " << (fails ? "taken back" : "kept"));
            Map map, same;
            for (int i = 0; i < prefill; ++i) {
                map.emplace("old" + std::to_string(i), i);
                same.emplace("old" + std::to_string(i), i);
            }
            const auto before = listed(map);
            const size_t buckets = map.bucket_count();
            {
                std::vector<KeptAt<Map>> kept;
                keep_order_before_erase(kept, map, 0);
                EXPECT_EQ(listed(map), before);
                EXPECT_EQ(map.bucket_count(), buckets);
                // Steps: erase old0 (its node kept), insert 30 entries, erase the last old one.
                Map::node_type first = map.extract("old0");
                std::vector<std::string> added;
                for (int i = 0; i < 30; ++i) {
                    keep_order_before_insert(kept, map, 1 + added.size());
                    added.push_back("new" + std::to_string(i));
                    map.emplace(added.back(), -i);
                }
                Map::node_type last;
                if (prefill > 1) last = map.extract("old" + std::to_string(prefill - 1));
                if (fails) {
                    if (!last.empty()) map.insert(std::move(last));
                    take_back(1 + added.size(), kept, [&](size_t i) {
                        if (i == 0)
                            map.insert(std::move(first));
                        else
                            map.erase(added[i - 1]);
                    });
                } else {
                    same.erase("old0");
                    for (const std::string& a : added) same.emplace(a, map.at(a));
                    if (prefill > 1) same.erase("old" + std::to_string(prefill - 1));
                }
            }
            if (fails) expect_taken_back(map, same, before, buckets);
            EXPECT_EQ(listed(map), listed(same));
            EXPECT_EQ(map.bucket_count(), same.bucket_count());
        }
    }
}

}  // namespace
}  // namespace corvane
