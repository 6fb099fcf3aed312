// Shared fragment id sets: interning, the registry that makes sets of the
// same ids one object, the reverse map from id to the sets in use, the cache
// key over a set and the Jaccard similarity of two sets.
#include <algorithm>

#include "cache/cache.h"

namespace corvane::cache {

namespace {

// Turns lists of fragment id strings into shared, immutable sets of interned handles. Each set is
// sorted by the ids' bytes and free of repeats. Within one pool, sets with the same ids are one
// object, found through a registry of weak pointers bucketed by a content hash. On these sets the
// cache computes a memoised FNV-1a key over query, budget and ids, and a memoised Jaccard
// similarity. retain_set and release_set count the entries holding each set and keep, per handle,
// a linked list of the sets containing it. Released sets stay in those lists until
// rebuild_reverse_map compacts them.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr size_t kKeyMemoLimit = 4096;
constexpr size_t kJaccardMemoLimit = 4096;
// Ends a per-handle list in list_heads_ and in ListNode links.
constexpr uint32_t kNoNode = UINT32_MAX;

// One FNV-1a step: xor the byte in, then multiply by the prime.
inline uint64_t fnv_byte(uint64_t h, unsigned char b) { return (h ^ b) * kFnvPrime; }

inline uint64_t fnv_bytes(uint64_t h, std::string_view s) {
    for (char c : s) h = fnv_byte(h, static_cast<unsigned char>(c));
    return h;
}

// Only picks a registry bucket, so collisions are allowed; intern_sorted confirms equality by
// comparing the vectors. The length seeds the state, so [] and [0] start from different values.
uint64_t handles_hash(const std::vector<uint32_t>& handles) {
    uint64_t h = 0x243f6a8885a308d3ULL ^ handles.size();
    for (uint32_t x : handles) {
        h = (h ^ x) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

// find does not intern, so an unknown string answers false without growing the table. The binary
// search compares bytes, which works because intern_sorted orders ids_ by the ids' bytes; the
// handle found there must still equal the looked-up one.
bool IdSet::contains(std::string_view id) const {
    if (ids_.empty()) return false;
    uint32_t h = pool_->table.find(id);
    if (h == InternTable::kAbsent) return false;
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                               [&](uint32_t x, std::string_view v) { return pool_->table.at(x) < v; });
    return it != ids_.end() && *it == h;
}

std::vector<std::string> IdSet::to_strings() const {
    std::vector<std::string> out;
    out.reserve(ids_.size());
    for (uint32_t h : ids_) out.emplace_back(pool_->table.at(h));
    return out;
}

// The overloads below do the same: every id is interned, which may add strings to the pool, and
// the unordered handles with repeats go to intern_sorted.
IdSetRef EgscCache::make_id_set(std::span<const std::string_view> ids) {
    std::vector<uint32_t> handles;
    handles.reserve(ids.size());
    for (std::string_view id : ids) handles.push_back(pool_->table.intern(id));
    return intern_sorted(std::move(handles));
}

IdSetRef EgscCache::make_id_set(std::span<const std::string> ids) {
    std::vector<uint32_t> handles;
    handles.reserve(ids.size());
    for (const std::string& id : ids) handles.push_back(pool_->table.intern(id));
    return intern_sorted(std::move(handles));
}

IdSetRef EgscCache::make_id_set(const StringSet& ids) {
    std::vector<uint32_t> handles;
    handles.reserve(ids.size());
    for (const std::string& id : ids) handles.push_back(pool_->table.intern(id));
    return intern_sorted(std::move(handles));
}

// Ordering by string bytes rather than handle number makes equal id sets give equal vectors
// whatever handles the pool assigned, and lets contains search by string.
IdSetRef EgscCache::intern_sorted(std::vector<uint32_t> handles) {
    const InternTable& table = pool_->table;
    auto by_bytes = [&](uint32_t a, uint32_t b) { return table.at(a) < table.at(b); };
    // Callers often pass ids in order already.
    if (!std::is_sorted(handles.begin(), handles.end(), by_bytes)) std::sort(handles.begin(), handles.end(), by_bytes);
    // Equal handles sit next to each other after the sort, so unique drops repeats: ids b, a, b
    // leave the handles of a and b.
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());

    uint64_t content = handles_hash(handles);
    // A bucket may hold other sets with the same hash and records of dead sets; only a live set
    // with an identical vector is reused.
    std::vector<std::weak_ptr<const IdSet>>& same_hash = registry_[content];
    for (const std::weak_ptr<const IdSet>& w : same_hash) {
        if (IdSetRef s = w.lock(); s && s->ids_ == handles) return s;
    }

    auto set = std::make_shared<IdSet>();
    set->pool_ = pool_;
    set->ids_ = std::move(handles);
    set->content_hash_ = content;
    // The serial is unique within the pool; jaccard and the reverse map key on it.
    set->serial_ = pool_->next_serial++;
    std::erase_if(same_hash, [](const std::weak_ptr<const IdSet>& w) { return w.expired(); });
    same_hash.push_back(set);
    ++registry_size_;
    // Sets die with their last holder; sweep their registry records from
    // time to time so the registry stays proportional to the live sets.
    if (registry_size_ >= registry_sweep_at_) {
        registry_size_ = 0;
        for (auto it = registry_.begin(); it != registry_.end();) {
            std::erase_if(it->second, [](const std::weak_ptr<const IdSet>& w) { return w.expired(); });
            registry_size_ += it->second.size();
            it = it->second.empty() ? registry_.erase(it) : std::next(it);
        }
        // The next sweep waits for twice the survivors plus 64: 100 survivors set the mark at 264,
        // so 164 more new sets come first.
        registry_sweep_at_ = 2 * registry_size_ + 64;
    }
    return set;
}

IdSetRef EgscCache::adopt(const IdSetRef& ids) {
    // A set of this pool is returned as is; null becomes the pool's registered empty set.
    if (ids && ids->pool_.get() == pool_.get()) return ids;
    if (!ids) return intern_sorted({});
    // A set made by another cache: the same ids in this cache's pool.
    std::vector<uint32_t> handles;
    handles.reserve(ids->size());
    for (size_t i = 0; i < ids->size(); ++i) handles.push_back(pool_->table.intern(ids->at(i)));
    return intern_sorted(std::move(handles));
}

// Hash input: query bytes, 0xFF, the budget's four bytes low byte first, 0xFD, then each id's
// bytes followed by 0xFE. The byte after every id keeps ids ab, c apart from a, bc.
uint64_t EgscCache::exact_hash_with_budget(std::string_view query, const IdSet& ids, uint32_t budget) const {
    uint64_t h = fnv_bytes(kFnvBasis, query);
    h = fnv_byte(h, 0xFF);
    for (int i = 0; i < 4; ++i) h = fnv_byte(h, static_cast<unsigned char>(budget >> (8 * i)));
    h = fnv_byte(h, 0xFD);
    // The ids come last, so the same state before them gives the same key.
    if (auto it = ids.key_memo_.find(h); it != ids.key_memo_.end()) return it->second;
    uint64_t prefix = h;
    const InternTable& table = ids.pool_->table;
    const char* text = table.text().data();
    const std::vector<size_t>& ends = table.ends();
    for (uint32_t id : ids.ids_) {
        // Pool strings lie end to end in one buffer; ends[id] is where id stops, and it starts
        // where id - 1 stops, or at 0. With ends {3, 5}, id 1 is bytes 3 to 5.
        size_t begin = id == 0 ? 0 : ends[id - 1];
        for (const char* p = text + begin; p != text + ends[id]; ++p) h = fnv_byte(h, static_cast<unsigned char>(*p));
        h = fnv_byte(h, 0xFE);
    }
    if (ids.key_memo_.size() >= kKeyMemoLimit) ids.key_memo_.clear();
    ids.key_memo_.emplace(prefix, h);
    return h;
}

double EgscCache::jaccard(const IdSet& a, const IdSet& b) {
    if (&a == &b) return 1.0;
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::pair<uint64_t, uint64_t> pair{std::min(a.serial_, b.serial_), std::max(a.serial_, b.serial_)};
    if (auto it = jaccard_memo_.find(pair); it != jaccard_memo_.end()) return it->second;

    // Both sets share the cache's pool: mark a's handles, count b's.
    if (marks_.size() < pool_->table.size()) marks_.resize(pool_->table.size(), 0);
    // Bumping mark_ voids every earlier mark at once; on wrap to 0 all slots are zeroed so no
    // stale mark equals the new value 1.
    if (++mark_ == 0) {
        std::fill(marks_.begin(), marks_.end(), 0);
        mark_ = 1;
    }
    for (uint32_t h : a.ids_) marks_[h] = mark_;
    size_t common = 0;
    for (uint32_t h : b.ids_) common += marks_[h] == mark_;
    // Intersection over union: x, y, z against y, z, w share 2, giving 2 / (3 + 3 - 2) = 0.5. Both
    // sets are non-empty here, so the divisor is at least 1.
    double j = static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);

    if (jaccard_memo_.size() >= kJaccardMemoLimit) jaccard_memo_.clear();
    jaccard_memo_.emplace(pair, j);
    return j;
}

// set_slot_ maps a serial to its SetUse; the proposed slot is the index a new SetUse will take. A
// set already present only gains one holder.
void EgscCache::retain_set(const IdSetRef& set) {
    auto [it, fresh] = set_slot_.try_emplace(set->serial_, static_cast<uint32_t>(set_uses_.size()));
    if (!fresh) {
        set_uses_[it->second].entries += 1;
        return;
    }
    set_uses_.push_back(SetUse{set, 1});
    // Each handle heads a singly linked list through list_nodes_; new nodes go in front, so the
    // newest set is listed first.
    list_heads_.resize(pool_->table.size(), kNoNode);
    list_nodes_.reserve(list_nodes_.size() + set->size());
    for (uint32_t h : set->ids_) {
        list_nodes_.push_back(ListNode{it->second, list_heads_[h]});
        list_heads_[h] = static_cast<uint32_t>(list_nodes_.size() - 1);
    }
    live_set_ids_ += set->size();
}

void EgscCache::release_set(const IdSet& set, bool may_rebuild) {
    auto it = set_slot_.find(set.serial_);
    if (it == set_slot_.end()) return;
    SetUse& use = set_uses_[it->second];
    // Only the release that brings the count to 0 acts: the set's nodes turn dead and the SetUse
    // drops its strong reference.
    if (--use.entries > 0) return;
    // The reverse map keeps listing the released set until the next
    // rebuild; invalidation skips it.
    live_set_ids_ -= set.size();
    dead_set_ids_ += set.size();
    set_slot_.erase(it);
    use.set.reset();
    // Rebuilding renumbers set_uses_ and list_nodes_, so a caller can pass false to defer it.
    // Example: 1000 live ids and 20000 heads rebuild once dead ids exceed 1000 + 10000 + 4096 =
    // 15096.
    if (may_rebuild && dead_set_ids_ > live_set_ids_ + list_heads_.size() / 2 + 4096) rebuild_reverse_map();
}

// Keeps the SetUse records still holding a set, in their old order, reassigns slots and relinks
// every live set from scratch, leaving no node that points at a released set.
void EgscCache::rebuild_reverse_map() {
    std::vector<SetUse> live;
    for (SetUse& use : set_uses_)
        if (use.set) live.push_back(std::move(use));
    set_uses_ = std::move(live);
    set_slot_.clear();
    list_heads_.assign(pool_->table.size(), kNoNode);
    list_nodes_.clear();
    list_nodes_.reserve(live_set_ids_);
    for (uint32_t i = 0; i < set_uses_.size(); ++i) {
        set_slot_.emplace(set_uses_[i].set->serial_, i);
        for (uint32_t h : set_uses_[i].set->ids_) {
            list_nodes_.push_back(ListNode{i, list_heads_[h]});
            list_heads_[h] = static_cast<uint32_t>(list_nodes_.size() - 1);
        }
    }
    list_nodes_.shrink_to_fit();
    dead_set_ids_ = 0;
}

}  // namespace corvane::cache
