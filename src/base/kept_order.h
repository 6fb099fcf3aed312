// The iteration order of a std::unordered_map kept across a change that a
// failure takes back. libstdc++ holds a map's entries in one list, those of
// a bucket side by side, and puts an insert at the front of its bucket's run
// (or of the whole list when its bucket is empty): inserts erased again,
// latest first, leave the list as it was. A rehash does not; it regroups the
// list for the new bucket count, and no later erase brings the old order
// back (nor does a plain reserve before the change, itself a rehash). Nor
// does an erase: an entry put back goes to the front of its bucket's run.
//
// KeptOrder engages right before an insert that would rehash, or before the
// first erase of a change: it records the entries in list order and moves
// their nodes (which allocates nothing) into a new table, keeping the old
// table emptied with its bucket count. The new table is the one the insert
// would have grown, its entries in the order that rehash gives them, or for
// an erase one of the same bucket count with the entries in the same order:
// should the change stand, the map is as it would be without KeptOrder. The
// change goes on in the new table, rehashing as it needs. To take the change
// back, the caller first takes back what it did after engaging (an erased
// entry is put back from its node), then calls restore: the entries go back
// into the old table in reverse list order, which rebuilds the old list
// exactly (and the old table grows the same way later); then the caller
// takes back what it did before engaging. Should the change stand, the old
// table is let go.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

template <class Map>
class KeptOrder {
public:
    // Whether inserting `more` entries would rehash the map. libstdc++ grows
    // a table when its entries would pass bucket_count x max_load_factor,
    // and a table that has never grown (one bucket) at its first insert.
    static bool may_rehash(const Map& map, size_t more) {
        if (more == 0) return false;
        if (map.bucket_count() <= 1) return true;
        return static_cast<double>(map.size() + more) >
               std::floor(static_cast<double>(map.bucket_count()) * static_cast<double>(map.max_load_factor()));
    }

    KeptOrder() = default;
    KeptOrder(KeptOrder&& o) noexcept
        : map_(std::exchange(o.map_, nullptr)), old_(std::move(o.old_)), order_(std::move(o.order_)) {}
    KeptOrder& operator=(KeptOrder&& o) noexcept {
        release();
        map_ = std::exchange(o.map_, nullptr);
        old_ = std::move(o.old_);
        order_ = std::move(o.order_);
        return *this;
    }
    KeptOrder(const KeptOrder&) = delete;
    KeptOrder& operator=(const KeptOrder&) = delete;

    bool holds(const Map& map) const { return map_ == &map; }

    // Engages for the map before `more` inserts (0: before an erase). A
    // failure (of memory) changes nothing.
    void engage(Map& map, size_t more) {
        Map grown;
        const bool grows = may_rehash(map, more);
        grown.max_load_factor(map.max_load_factor());
        if (grows) {
            // The bucket count libstdc++ picks when the insert rehashes: room
            // for the entries after it (at least 11 for a first insert), and
            // at least twice the buckets, rounded up to its next size.
            double least = static_cast<double>(std::max<size_t>(map.size() + more, map.bucket_count() <= 1 ? 11 : 0)) /
                           static_cast<double>(map.max_load_factor());
            grown.rehash(std::max<size_t>(static_cast<size_t>(std::floor(least)) + 1, 2 * map.bucket_count()));
        } else if (map.bucket_count() > 1) {
            grown.rehash(map.bucket_count());
        }
        std::vector<const typename Map::value_type*> order;
        order.reserve(map.size());
        for (const auto& entry : map) order.push_back(&entry);
        // Nothing below allocates: the new table has room for every entry.
        if (grows) {
            // Merging moves the nodes in list order, each to the front of its
            // new bucket's run, as a rehash does.
            grown.merge(map);
        } else {
            for (auto it = order.rbegin(); it != order.rend(); ++it) grown.insert(map.extract((*it)->first));
        }
        map.swap(grown);
        old_.swap(grown);
        order_ = std::move(order);
        map_ = &map;
    }

    // Puts the entries recorded when engaging back into the old table, in
    // their old order; the map must hold those entries and no others.
    void restore() noexcept {
        if (!map_) return;
        for (auto it = order_.rbegin(); it != order_.rend(); ++it) old_.insert(map_->extract((*it)->first));
        map_->swap(old_);
        release();
    }

    // Lets the old table go: the change stands.
    void release() noexcept {
        Map().swap(old_);
        std::vector<const typename Map::value_type*>().swap(order_);
        map_ = nullptr;
    }

private:
    Map* map_ = nullptr;
    Map old_;  // the table before engaging, emptied
    std::vector<const typename Map::value_type*> order_;
};

// A map's KeptOrder in a change's record, with the number of steps of the
// change (entries added, to any of the maps the record lists) before it
// engaged.
template <class Map>
struct KeptAt {
    KeptOrder<Map> order;
    size_t at = 0;
};

// Engages a KeptOrder for the map before `more` inserts (0: an erase) unless
// one is engaged for it already.
template <class Map>
void keep_order(std::vector<KeptAt<Map>>& kept, Map& map, size_t steps, size_t more) {
    for (const KeptAt<Map>& k : kept)
        if (k.order.holds(map)) return;
    kept.emplace_back();
    try {
        kept.back().order.engage(map, more);
    } catch (...) {
        kept.pop_back();
        throw;
    }
    kept.back().at = steps;
}

// Before inserting into the map: engages a KeptOrder for it when the insert
// would rehash and none is engaged for it yet; `steps` counts the change's
// steps so far. A failure (of memory) changes nothing.
template <class Map>
void keep_order_before_insert(std::vector<KeptAt<Map>>& kept, Map& map, size_t steps) {
    if (!KeptOrder<Map>::may_rehash(map, 1)) return;
    keep_order(kept, map, steps, 1);
}

// Before erasing from the map: engages a KeptOrder for it when none is
// engaged for it yet (the erased entry's node must be kept to be put back).
template <class Map>
void keep_order_before_erase(std::vector<KeptAt<Map>>& kept, Map& map, size_t steps) {
    keep_order(kept, map, steps, 0);
}

// Takes back a change's steps, latest first (undo_step(i) takes back step
// i, which counts the entries added before it), giving each kept map its old
// table back as soon as the steps after it engaged are taken back.
template <class Map, class UndoStep>
void take_back(size_t steps, std::vector<KeptAt<Map>>& kept, UndoStep&& undo_step) noexcept {
    size_t k = kept.size();
    for (size_t i = steps;; --i) {
        while (k > 0 && kept[k - 1].at == i) kept[--k].order.restore();
        if (i == 0) break;
        undo_step(i - 1);
    }
}

}  // namespace corvane
