// The iteration order of a std::unordered_map kept across a change that a
// failure takes back. libstdc++ holds a map's entries in one list, those of
// a bucket side by side, and puts an insert at the front of its bucket's run
// (or of the whole list when its bucket is empty): inserts erased again,
// latest first, leave the list as it was. A rehash does not; it regroups the
// list for the new bucket count, and no later erase brings the old order
// back (nor does a plain reserve before the change, itself a rehash).
//
// KeptOrder engages right before an insert that may rehash: it records the
// entries in list order and moves their nodes (which allocates nothing) into
// a new, larger table, keeping the old table emptied with its bucket count.
// The change goes on in the new table, rehashing as it needs. To take the
// change back, the caller first takes back what it did after engaging, then
// calls restore: the entries go back into the old table in reverse list
// order, which rebuilds the old list exactly (and the old table grows the
// same way later); then the caller takes back what it did before engaging.
// Should the change stand, the old table is let go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

template <class Map>
class KeptOrder {
public:
    // Whether inserting `more` entries may rehash the map. libstdc++ grows a
    // table when its entries would reach bucket_count x max_load_factor, and
    // a table that has never grown at its first insert (at least 11 buckets
    // then).
    static bool may_rehash(const Map& map, size_t more) {
        return static_cast<double>(std::max<size_t>(map.size() + more, 11)) >=
               static_cast<double>(map.bucket_count()) * static_cast<double>(map.max_load_factor());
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

    // Engages for the map, with room for `more` entries besides those it
    // holds (or twice as many as it holds, growing as a rehash would). A
    // failure (of memory) changes nothing.
    void engage(Map& map, size_t more) {
        Map grown;
        grown.reserve(std::max(map.size() + more, 2 * map.size()));
        std::vector<const typename Map::value_type*> order;
        order.reserve(map.size());
        for (const auto& entry : map) order.push_back(&entry);
        // Nothing below allocates: the new table has room for every entry.
        // Merging moves the nodes with their stored hash codes.
        grown.merge(map);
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

// Before inserting into the map: engages a KeptOrder for it when the insert
// may rehash and none is engaged for it yet; `steps` counts the change's
// steps so far. A failure (of memory) changes nothing.
template <class Map>
void keep_order_before_insert(std::vector<KeptAt<Map>>& kept, Map& map, size_t steps) {
    if (!KeptOrder<Map>::may_rehash(map, 1)) return;
    for (const KeptAt<Map>& k : kept)
        if (k.order.holds(map)) return;
    kept.emplace_back();
    try {
        kept.back().order.engage(map, 1);
    } catch (...) {
        kept.pop_back();
        throw;
    }
    kept.back().at = steps;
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
