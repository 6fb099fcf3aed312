#include <algorithm>
#include <utility>

#include "base/vector_room.h"
#include "signals/dedup.h"

namespace corvane::dedup {

namespace {

using Kind = DedupIndex::Step::Kind;

// An element of `pool` to reuse: a freed one, or a new one at the end (for
// which the caller made room); and whether it was a freed one.
template <class T>
std::pair<uint32_t, bool> take(std::vector<T>& pool, std::vector<uint32_t>& free) {
    if (!free.empty()) {
        uint32_t k = free.back();
        free.pop_back();
        return {k, true};
    }
    pool.emplace_back();
    return {static_cast<uint32_t>(pool.size() - 1), false};
}

}  // namespace

DedupIndex::DedupIndex(uint32_t hamming_threshold)
    : hamming_threshold_(hamming_threshold), buckets_(kNumBands) {}

uint64_t DedupIndex::band_value(uint64_t fingerprint, uint64_t band) const {
    // Widths are 1 to 63 bits (the reader refuses others); bands that start
    // past bit 63 read no bits.
    uint64_t shift = band * bits_per_band_;
    if (shift >= 64) return 0;
    return (fingerprint >> shift) & ((uint64_t{1} << bits_per_band_) - 1);
}

std::vector<uint64_t> DedupIndex::extract_bands(uint64_t fingerprint) const {
    std::vector<uint64_t> bands(num_bands_);
    for (uint64_t i = 0; i < num_bands_; ++i) bands[i] = band_value(fingerprint, i);
    return bands;
}

// ---- ids --------------------------------------------------------------------

std::optional<DedupIndex::Handle> DedupIndex::find(std::string_view id) const {
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

DedupIndex::Handle DedupIndex::intern(std::string_view id, Undo* u) {
    if (auto h = find(id)) return *h;
    std::string text(id);
    if (free_entries_.empty()) make_room(entries_, 1);
    auto [h, reused] = take(entries_, free_entries_);
    if (u) u->steps_.push_back({Kind::EntryTaken, reused, h});
    Entry& e = entries_[h];
    e.id = std::move(text);
    e.used = true;
    ids_.emplace(e.id, h);
    if (u) u->steps_.push_back({Kind::IdAdded, false, h});
    return h;
}

void DedupIndex::release_if_unused(Handle h, Undo* u) {
    Entry& e = entries_[h];
    if (e.fingerprint || e.content_hash || !e.nodes.empty()) return;
    auto it = ids_.find(e.id);
    if (u) {
        u->id_nodes_.push_back(ids_.extract(it));
        u->steps_.push_back({Kind::IdErased});
    } else {
        ids_.erase(it);
    }
    e = Entry{};
    free_entries_.push_back(h);
    if (u) u->steps_.push_back({Kind::EntryFreed, false, h});
}

void DedupIndex::set_fingerprint(Handle h, std::optional<uint64_t> fp) {
    Entry& e = entries_[h];
    if (e.fingerprint.has_value() != fp.has_value()) {
        if (fp)
            ++indexed_;
        else
            --indexed_;
    }
    e.fingerprint = fp;
}

void DedupIndex::set_content_hash(Handle h, std::optional<uint64_t> ch, Undo* u) {
    Entry& e = entries_[h];
    if (e.content_hash == ch) return;
    if (e.content_hash) {
        auto it = by_content_.find(*e.content_hash);
        std::vector<Handle>& holders = it->second;
        auto pos = static_cast<uint32_t>(std::find(holders.begin(), holders.end(), h) - holders.begin());
        holders[pos] = holders.back();
        holders.pop_back();
        const bool emptied = holders.empty();
        if (emptied) {
            if (u)
                u->content_nodes_.push_back(by_content_.extract(it));
            else
                by_content_.erase(it);
        }
        if (u) u->steps_.push_back({Kind::HolderRemoved, emptied, h, pos, *e.content_hash});
        e.content_hash.reset();
    }
    if (ch) {
        auto [it, fresh] = by_content_.try_emplace(*ch);
        try {
            make_room(it->second, 1);
        } catch (...) {
            if (fresh) by_content_.erase(it);
            throw;
        }
        it->second.push_back(h);
        if (u) u->steps_.push_back({Kind::HolderAdded, fresh, h, 0, *ch});
        e.content_hash = ch;
    }
}

std::optional<uint64_t> DedupIndex::fingerprint(std::string_view fragment_id) const {
    auto h = find(fragment_id);
    return h ? entries_[*h].fingerprint : std::nullopt;
}

std::optional<uint64_t> DedupIndex::stored_content_hash(std::string_view fragment_id) const {
    auto h = find(fragment_id);
    return h ? entries_[*h].content_hash : std::nullopt;
}

// ---- bucket lists -------------------------------------------------------------

// The callers made room for the node, the entry's node number and the
// record's steps.
void DedupIndex::append(size_t band, uint64_t value, Handle h, Undo* u) {
    auto [k, reused] = take(nodes_, free_nodes_);
    if (u) {
        if (reused) u->nodes_.push_back(nodes_[k]);
        u->steps_.push_back({Kind::NodeTaken, reused, k});
    }
    BandMap& map = buckets_[band];
    auto it = map.find(value);
    const bool fresh = it == map.end();
    if (fresh) {
        if (u) keep_order_before_insert(u->kept_, map, u->steps_.size());
        it = map.try_emplace(value).first;
    }
    List& list = it->second;
    nodes_[k] = Node{h, static_cast<uint32_t>(band), value, list.tail, kNil};
    if (list.tail == kNil)
        list.head = k;
    else
        nodes_[list.tail].next = k;
    list.tail = k;
    entries_[h].nodes.push_back(k);
    if (u) u->steps_.push_back({Kind::Linked, fresh, k});
}

// Points the node's neighbours in its list (or the list's ends) past it:
// the one before at `after_prev`, the one after at `before_next`.
void DedupIndex::point_neighbours(List& list, const Node& nd, uint32_t after_prev, uint32_t before_next) {
    if (nd.prev == kNil)
        list.head = after_prev;
    else
        nodes_[nd.prev].next = after_prev;
    if (nd.next == kNil)
        list.tail = before_next;
    else
        nodes_[nd.next].prev = before_next;
}

// The callers made room for the freed node and for the record's map node
// and steps; a list about to empty has its band map's order kept.
void DedupIndex::unlink(uint32_t k, Undo* u) {
    const Node& nd = nodes_[k];
    BandMap& band = buckets_[nd.band];
    auto it = band.find(nd.value);
    const bool emptied = it->second.head == k && it->second.tail == k;
    if (emptied && u) {
        keep_order_before_erase(u->kept_, band, u->steps_.size());
        it = band.find(nd.value);
    }
    point_neighbours(it->second, nd, nd.next, nd.prev);
    if (emptied) {
        if (u)
            u->band_nodes_.push_back(band.extract(it));
        else
            band.erase(it);
    }
    free_nodes_.push_back(k);
    if (u) u->steps_.push_back({Kind::Unlinked, emptied, k});
}

std::vector<std::string_view> DedupIndex::bucket(size_t band, uint64_t value) const {
    std::vector<std::string_view> ids;
    auto it = buckets_[band].find(value);
    if (it == buckets_[band].end()) return ids;
    for (uint32_t k = it->second.head; k != kNil; k = nodes_[k].next) ids.push_back(entries_[nodes_[k].id].id);
    return ids;
}

bool DedupIndex::filed_under(const Entry& e, uint64_t fingerprint) const {
    for (uint32_t k : e.nodes) {
        const Node& nd = nodes_[k];
        if (nd.band < num_bands_ && nd.value == band_value(fingerprint, nd.band)) return true;
    }
    return false;
}

// ---- insert and remove ----------------------------------------------------------

std::optional<std::string> DedupIndex::insert(std::string_view fragment_id, std::string_view text) {
    return insert_hashed(fragment_id, simhash(text), content_hash(text));
}

std::optional<std::string_view> DedupIndex::find_duplicate(std::string_view fragment_id, uint64_t fp,
                                                           uint64_t ch) const {
    // A duplicate has the same content hash, so only the ids holding that
    // hash can be one; of those, a candidate shares a bucket with the new
    // fingerprint. Any duplicate may be reported.
    auto it = by_content_.find(ch);
    if (it == by_content_.end()) return std::nullopt;
    std::optional<Handle> self = find(fragment_id);
    for (Handle c : it->second) {
        if (c == self) continue;
        const Entry& e = entries_[c];
        if (!e.fingerprint || hamming_distance(*e.fingerprint, fp) > hamming_threshold_) continue;
        if (!filed_under(e, fp)) continue;
        return std::string_view(e.id);
    }
    return std::nullopt;
}

// Runs a change with a record (the caller's, or one of its own that is let
// stand at the end); should the change fail, everything the record holds is
// taken back before the failure goes on.
template <class Change>
void DedupIndex::recorded(Undo* given, Change&& change) {
    Undo own;
    Undo& u = given ? *given : own;
    if (!u.active_) {
        u.active_ = true;
        u.indexed_ = indexed_;
        u.duplicates_detected_ = duplicates_detected_;
    }
    try {
        change(u);
    } catch (...) {
        undo(u);
        throw;
    }
    if (!given) finish(own);
}

std::optional<std::string> DedupIndex::insert_hashed(std::string_view fragment_id, uint64_t fp, uint64_t ch,
                                                     Undo* undo) {
    std::optional<std::string> found;
    recorded(undo, [&](Undo& u) {
        if (std::optional<std::string_view> dup = find_duplicate(fragment_id, fp, ch)) {
            found.emplace(*dup);
            ++duplicates_detected_;
            return;
        }
        add_steps(fragment_id, fp, ch, u);
    });
    return found;
}

void DedupIndex::add(std::string_view fragment_id, uint64_t fp, uint64_t ch, Undo* undo) {
    recorded(undo, [&](Undo& u) { add_steps(fragment_id, fp, ch, u); });
}

void DedupIndex::add_steps(std::string_view fragment_id, uint64_t fp, uint64_t ch, Undo& u) {
    // Room for what the steps push, so that only the steps that make new
    // entries, map nodes and tables can fail.
    const size_t nodes = static_cast<size_t>(num_bands_);
    make_room(u.steps_, 5 + 2 * nodes);
    make_room(nodes_, nodes > free_nodes_.size() ? nodes - free_nodes_.size() : 0);
    make_room(u.nodes_, nodes);
    std::optional<Handle> self = find(fragment_id);
    if (self) {
        // An id indexed before (under a former fingerprint) changes: kept as
        // it was.
        make_room(u.content_nodes_, 1);
        u.entries_.push_back(entries_[*self]);
        u.steps_.push_back({Kind::EntryChanged, false, *self});
    }
    Handle h = self ? *self : intern(fragment_id, &u);
    make_room(entries_[h].nodes, nodes);
    set_fingerprint(h, fp);
    set_content_hash(h, ch, &u);
    for (uint64_t i = 0; i < num_bands_; ++i) append(i, band_value(fp, i), h, &u);
}

void DedupIndex::make_room_for_removals(size_t ids) {
    make_room(free_nodes_, ids * static_cast<size_t>(num_bands_));
    make_room(free_entries_, ids);
}

void DedupIndex::remove(std::string_view fragment_id, Undo* undo) {
    std::optional<Handle> h = find(fragment_id);
    if (!h || !entries_[*h].fingerprint) return;
    const uint64_t fp = *entries_[*h].fingerprint;
    // The nodes filed under the current fingerprint: one per band.
    size_t held = 0;
    for (uint32_t k : entries_[*h].nodes)
        held += nodes_[k].band < num_bands_ && nodes_[k].value == band_value(fp, nodes_[k].band);
    // Room first: past it nothing fails without a record, and with one only
    // keeping a band map's order can.
    auto steps = [&](Undo* u) {
        make_room(free_nodes_, held);
        make_room(free_entries_, 1);
        if (u) {
            make_room(u->steps_, 4 + held);
            make_room(u->id_nodes_, 1);
            make_room(u->content_nodes_, 1);
            make_room(u->band_nodes_, held);
            u->entries_.push_back(entries_[*h]);
            u->steps_.push_back({Kind::EntryChanged, false, *h});
        }
        set_fingerprint(*h, std::nullopt);
        set_content_hash(*h, std::nullopt, u);
        // Every occurrence under the current fingerprint's band values goes;
        // occurrences under former fingerprints stay.
        std::vector<uint32_t>& nodes = entries_[*h].nodes;
        auto kept = std::remove_if(nodes.begin(), nodes.end(), [&](uint32_t k) {
            const Node& nd = nodes_[k];
            if (nd.band >= num_bands_ || nd.value != band_value(fp, nd.band)) return false;
            unlink(k, u);
            return true;
        });
        nodes.erase(kept, nodes.end());
        release_if_unused(*h, u);
    };
    if (undo)
        recorded(undo, [&](Undo& u) { steps(&u); });
    else
        steps(nullptr);
}

// ---- taking a change back ------------------------------------------------------------

void DedupIndex::undo_step(Undo& u, const Step& step) noexcept {
    switch (step.kind) {
        case Kind::EntryTaken:
            entries_[step.at] = Entry{};
            if (step.flag)
                free_entries_.push_back(step.at);
            else
                entries_.pop_back();
            break;
        case Kind::EntryChanged:
            entries_[step.at] = std::move(u.entries_.back());
            u.entries_.pop_back();
            break;
        case Kind::EntryFreed:
            free_entries_.pop_back();
            break;
        case Kind::IdAdded:
            ids_.erase(ids_.find(entries_[step.at].id));
            break;
        case Kind::IdErased:
            ids_.insert(std::move(u.id_nodes_.back()));
            u.id_nodes_.pop_back();
            break;
        case Kind::HolderAdded: {
            auto it = by_content_.find(step.value);
            it->second.pop_back();
            if (step.flag) by_content_.erase(it);
            break;
        }
        case Kind::HolderRemoved: {
            if (step.flag) {
                by_content_.insert(std::move(u.content_nodes_.back()));
                u.content_nodes_.pop_back();
            }
            // The removal moved the last holder into the place: its room is
            // still there.
            std::vector<Handle>& holders = by_content_.find(step.value)->second;
            holders.push_back(step.at);
            std::swap(holders[step.place], holders.back());
            break;
        }
        case Kind::NodeTaken:
            if (step.flag) {
                nodes_[step.at] = u.nodes_.back();
                u.nodes_.pop_back();
                free_nodes_.push_back(step.at);
            } else {
                nodes_.pop_back();
            }
            break;
        case Kind::Linked: {
            const Node& nd = nodes_[step.at];
            BandMap& band = buckets_[nd.band];
            auto it = band.find(nd.value);
            List& list = it->second;
            list.tail = nd.prev;
            if (nd.prev == kNil)
                list.head = kNil;
            else
                nodes_[nd.prev].next = kNil;
            if (step.flag) band.erase(it);
            break;
        }
        case Kind::Unlinked: {
            free_nodes_.pop_back();
            const Node& nd = nodes_[step.at];
            BandMap& band = buckets_[nd.band];
            if (step.flag) {
                band.insert(std::move(u.band_nodes_.back()));
                u.band_nodes_.pop_back();
            }
            // The node still names its neighbours: it goes back between them.
            point_neighbours(band.find(nd.value)->second, nd, step.at, step.at);
            break;
        }
    }
}

void DedupIndex::undo(Undo& u) noexcept {
    if (!u.active_) return;
    take_back(u.steps_.size(), u.kept_, [&](size_t i) { undo_step(u, u.steps_[i]); });
    indexed_ = u.indexed_;
    duplicates_detected_ = u.duplicates_detected_;
    u = Undo{};
}

void DedupIndex::finish(Undo& u) noexcept {
    for (KeptAt<BandMap>& k : u.kept_) k.order.release();
    u = Undo{};
}

}  // namespace corvane::dedup
