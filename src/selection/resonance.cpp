/*
 * Learns a strength for unordered pairs of ids that are selected together, turns those strengths
 * into bonuses, and also estimates coverage and groups near-duplicate fragments. Each pair's map
 * node also holds two derived indexes. One is a doubly linked update order, sorted by
 * last_update_turn, which picks the pair to evict. The other is a set of per-id partner lists of
 * edges that copy strength and count, which resonance_bonuses reads. Every change relinks the node
 * and calls sync_edges so all three stay in step. record_outcome logs its changes in an Undo so
 * that undo can reverse them newest first without allocating, and finish commits them.
 */
#include "selection/resonance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <unordered_map>

#include "base/finite.h"

namespace corvane {

namespace {

// Byte-wise order: std::string_view compares as unsigned char, a proper
// prefix first.
std::pair<std::string_view, std::string_view> ordered(std::string_view x, std::string_view y) {
    // The strict `<` keeps x first for equal ids, so either argument order gives one key:
    // ("b","a") and ("a","b") both become ("a","b").
    if (y < x) return {y, x};
    return {x, y};
}

}  // namespace

PairKey::PairKey(std::string_view x, std::string_view y) {
    auto [lo, hi] = ordered(x, y);
    a.assign(lo);
    b.assign(hi);
}

// Holds views into the caller's strings, so it must not outlive them; with the transparent hash
// and equality it looks up pairs without allocating.
PairKeyView::PairKeyView(std::string_view x, std::string_view y) {
    auto [lo, hi] = ordered(x, y);
    a = lo;
    b = hi;
}

std::optional<PairKey> PairKey::from_key_string(std::string_view text) {
    // Splits at the first "::" only: "x::y::z" gives "x" and "y::z", which are then ordered.
    size_t at = text.find("::");
    if (at == std::string_view::npos) return std::nullopt;
    return PairKey(text.substr(0, at), text.substr(at + 2));
}

bool PairKey::pairable(std::string_view id) {
    // Example of a trailing ':' failing: "a:" and "b" join to "a:::b", whose first "::" sits at
    // index 1 and reads back as "a" and ":b".
    return id.find("::") == std::string_view::npos && (id.empty() || id.back() != ':');
}

std::string PairKey::to_key_string() const {
    std::string out;
    out.reserve(a.size() + 2 + b.size());
    out += a;
    out += "::";
    out += b;
    return out;
}

size_t PairKeyHash::hash(std::string_view a, std::string_view b) {
    size_t h = std::hash<std::string_view>{}(a);
    size_t g = std::hash<std::string_view>{}(b);
    // Mixes the second hash with shifted copies of the first, so (a, b) and (b, a) usually hash
    // apart; keys are ordered before hashing anyway.
    return h ^ (g + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ResonanceMatrix::ResonanceMatrix(const ResonanceMatrix& o)
    : eta(o.eta), decay_rate(o.decay_rate), max_pairs(o.max_pairs), pairs_(o.pairs_) {
    // The copied Slots and their edges still point into o's nodes; the rebuild relinks them into
    // this map's own nodes.
    rebuild_indexes();
}

ResonanceMatrix& ResonanceMatrix::operator=(const ResonanceMatrix& o) {
    if (this != &o) {
        // Copy first, then move: if the copy throws, *this is left as it was.
        ResonanceMatrix copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Nodes of an unordered_map keep their addresses when the map moves, so the
// indexes move along; the source is left empty.
ResonanceMatrix::ResonanceMatrix(ResonanceMatrix&& o) noexcept
    : eta(o.eta),
      decay_rate(o.decay_rate),
      max_pairs(o.max_pairs),
      pairs_(std::move(o.pairs_)),
      oldest_(o.oldest_),
      newest_(o.newest_),
      numbers_(std::move(o.numbers_)),
      partners_(std::move(o.partners_)),
      free_numbers_(std::move(o.free_numbers_)) {
    // A moved-from container is only valid, not surely empty; clearing leaves the source an empty
    // matrix whose null list ends match its empty map.
    o.pairs_.clear();
    o.numbers_.clear();
    o.partners_.clear();
    o.free_numbers_.clear();
    o.oldest_ = o.newest_ = nullptr;
}

ResonanceMatrix& ResonanceMatrix::operator=(ResonanceMatrix&& o) noexcept {
    if (this != &o) {
        eta = o.eta;
        decay_rate = o.decay_rate;
        max_pairs = o.max_pairs;
        pairs_ = std::move(o.pairs_);
        numbers_ = std::move(o.numbers_);
        partners_ = std::move(o.partners_);
        free_numbers_ = std::move(o.free_numbers_);
        oldest_ = o.oldest_;
        newest_ = o.newest_;
        o.pairs_.clear();
        o.numbers_.clear();
        o.partners_.clear();
        o.free_numbers_.clear();
        o.oldest_ = o.newest_ = nullptr;
    }
    return *this;
}

const ResonanceEntry* ResonanceMatrix::find(std::string_view x, std::string_view y) const {
    auto it = pairs_.find(PairKeyView(x, y));
    return it == pairs_.end() ? nullptr : &it->second;
}

void ResonanceMatrix::unlink(Node& n) {
    // A node without an older neighbour was oldest_, so the head moves on to its newer neighbour;
    // the tail end is handled the same way.
    Slot& s = n.second;
    (s.older ? s.older->second.newer : oldest_) = s.newer;
    (s.newer ? s.newer->second.older : newest_) = s.older;
    s.older = s.newer = nullptr;
}

// Appends after the newest pair whose turn is not larger: at the end when
// turns only grow, as the engine's do.
void ResonanceMatrix::link_by_turn(Node& n) {
    Slot& s = n.second;
    // Walks back from the newest pair. With turns 3, 5, 5 held and a new turn 4, it stops at the 3
    // and links the pair between the 3 and the first 5. Equal turns go after the ones already
    // held.
    Node* before = newest_;
    while (before && before->second.last_update_turn > s.last_update_turn) before = before->second.older;
    s.older = before;
    // With no pair whose turn is not larger, the pair goes in front of the old oldest_.
    s.newer = before ? before->second.newer : oldest_;
    (s.older ? s.older->second.newer : oldest_) = &n;
    (s.newer ? s.newer->second.older : newest_) = &n;
}

// Puts the pair back between the two pairs it left.
void ResonanceMatrix::link_between(Node& n, Node* older, Node* newer) {
    Slot& s = n.second;
    s.older = older;
    s.newer = newer;
    (older ? older->second.newer : oldest_) = &n;
    (newer ? newer->second.older : newest_) = &n;
}

namespace {

// Room for one more element, growing geometrically.
template <class T>
void room_for_one(std::vector<T>& v) {
    // Reserving ahead lets a later push_back run without allocating, which the noexcept steps rely
    // on.
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(4, 2 * v.capacity()));
}

}  // namespace

ResonanceMatrix::NumberClaim ResonanceMatrix::claim_number(const std::string& id) {
    // A known id returns created == false, so release_number leaves it alone.
    auto it = numbers_.find(id);
    if (it != numbers_.end()) return {it->second, false, false};
    NumberClaim c{0, true, !free_numbers_.empty()};
    if (c.reused) {
        c.number = free_numbers_.back();
    } else {
        c.number = static_cast<uint32_t>(partners_.size());
        partners_.emplace_back();
    }
    // free_numbers_ is popped only after the map insert succeeds, and a fresh list is popped on
    // failure, so a throw leaves both vectors as they were.
    try {
        it = numbers_.emplace(id, c.number).first;
    } catch (...) {
        if (!c.reused) partners_.pop_back();
        throw;
    }
    if (c.reused) free_numbers_.pop_back();
    // Points at the key inside the map node; nodes of an unordered_map keep their address, so the
    // pointer stays good until the id is erased.
    partners_[c.number].id = &it->first;
    return c;
}

void ResonanceMatrix::release_number(const NumberClaim& c) noexcept {
    // A fresh number is given back by popping partners_, which is right only if it was the last
    // list appended, hence the latest-claim-first order.
    if (!c.created) return;
    Partners& p = partners_[c.number];
    numbers_.erase(numbers_.find(*p.id));
    p.id = nullptr;
    if (c.reused)
        free_numbers_.push_back(c.number);  // into the place it was taken from
    else
        partners_.pop_back();
}

void ResonanceMatrix::attach(Node& n, bool side_a, uint32_t number) noexcept {
    // Must be given room beforehand (room_for_one) so push_back cannot allocate. The edge's
    // `other` stays 0 until sync_edges fills it in.
    std::vector<Edge>& list = partners_[number].pairs;
    (side_a ? n.second.number_a : n.second.number_b) = number;
    (side_a ? n.second.at_a : n.second.at_b) = static_cast<uint32_t>(list.size());
    list.push_back(Edge{&n, 0, n.second.co_selections, n.second.strength});
}

void ResonanceMatrix::add_partner(Node& n, bool side_a) {
    // Used by rebuild_indexes, where a throw needs no rollback because the whole index is being
    // rebuilt.
    uint32_t number = claim_number(side_a ? n.first.a : n.first.b).number;
    room_for_one(partners_[number].pairs);
    attach(n, side_a, number);
}

// A pair of an id with itself has one edge: side b names side a's place.
void ResonanceMatrix::add_other_side(Node& n) {
    if (n.first.b != n.first.a) {
        add_partner(n, false);
    } else {
        n.second.number_b = n.second.number_a;
        n.second.at_b = n.second.at_a;
    }
}

// Both ids of a new pair are numbered before the edges learn the other side.
void ResonanceMatrix::sync_edges(const Node& n) {
    const Slot& s = n.second;
    // For a self pair `other` is the id's own number, so resonance_bonuses counts the pair as
    // partner of its own id, just as resonance_bonus finds it when candidate equals a selected id.
    Edge& ea = partners_[s.number_a].pairs[s.at_a];
    ea.strength = s.strength;
    ea.co_selections = s.co_selections;
    if (s.self()) {
        ea.other = s.number_a;
        return;
    }
    ea.other = s.number_b;
    Edge& eb = partners_[s.number_b].pairs[s.at_b];
    eb.strength = s.strength;
    eb.co_selections = s.co_selections;
    eb.other = s.number_a;
}

// The moved pair's place on the side of this number (side a for a pair of
// an id with itself).
void ResonanceMatrix::moved_to(Node& moved, uint32_t number, uint32_t at) noexcept {
    Slot& m = moved.second;
    // A self pair has one edge, so both places follow it; otherwise the number picks the side that
    // moved.
    if (m.self()) {
        m.at_a = m.at_b = at;
    } else {
        (m.number_a == number ? m.at_a : m.at_b) = at;
    }
}

void ResonanceMatrix::drop_partner(Node& n, bool side_a) {
    uint32_t number = side_a ? n.second.number_a : n.second.number_b;
    uint32_t at = side_a ? n.second.at_a : n.second.at_b;
    Partners& p = partners_[number];
    // Swap with the last edge and pop, giving O(1) removal. If the removed edge was last, it moves
    // onto itself and is then popped.
    Edge moved = p.pairs.back();
    p.pairs[at] = moved;
    moved_to(*moved.pair, number, at);
    p.pairs.pop_back();
    if (p.pairs.empty()) {
        // An id with no pairs left loses its number, and the number joins free_numbers_ for reuse.
        numbers_.erase(*p.id);
        p.id = nullptr;
        free_numbers_.push_back(number);
    }
}

void ResonanceMatrix::detach_partner(Node& n, bool side_a, Undo::Side& side) noexcept {
    side.number = side_a ? n.second.number_a : n.second.number_b;
    side.at = side_a ? n.second.at_a : n.second.at_b;
    Partners& p = partners_[side.number];
    Edge moved = p.pairs.back();
    p.pairs[side.at] = moved;
    moved_to(*moved.pair, side.number, side.at);
    p.pairs.pop_back();
    side.emptied = p.pairs.empty();
    if (side.emptied) {
        // The map node is extracted rather than erased, so reattaching can insert it back without
        // allocating.
        side.id_node = numbers_.extract(numbers_.find(*p.id));
        p.id = nullptr;
        free_numbers_.push_back(side.number);  // room reserved by record_outcome
    }
}

// The reverse of detach_partner, run right after everything that followed
// it was taken back: the list has the capacity it had, the map of numbers
// the room, so nothing allocates.
void ResonanceMatrix::reattach_partner(Node& n, bool side_a, Undo::Side& side) noexcept {
    // Example: list [E0, E1, E2] detached at 0 became [E2, E1]. Here E2 is pushed back to index 2,
    // and slot 0 is set to the pair, giving [n, E1, E2]. With `at` at the list's end there was no
    // swap, and the pair is only appended.
    Partners& p = partners_[side.number];
    if (side.emptied) {
        // The freed number was the last pushed, since the later steps that pushed numbers were
        // undone first.
        free_numbers_.pop_back();
        auto placed = numbers_.insert(std::move(side.id_node));
        p.id = &placed.position->first;
    }
    if (side.at < p.pairs.size()) {
        Edge moved = p.pairs[side.at];  // the list's last pair went here
        moved_to(*moved.pair, side.number, static_cast<uint32_t>(p.pairs.size()));
        p.pairs.push_back(moved);
    } else {
        p.pairs.push_back(Edge{});
    }
    p.pairs[side.at] = Edge{&n, 0, n.second.co_selections, n.second.strength};
    (side_a ? n.second.number_a : n.second.number_b) = side.number;
    (side_a ? n.second.at_a : n.second.at_b) = side.at;
}

ResonanceMatrix::Node& ResonanceMatrix::insert_new(PairKey key, const ResonanceEntry& entry) {
    // Numbers and room in the partner lists first; a failure there or in the
    // map gives back what was claimed.
    const bool self = key.a == key.b;
    // For a self pair b copies a with created false, so both sides share one number and releasing
    // b does nothing. The same holds if claiming b throws.
    NumberClaim a = claim_number(key.a);
    NumberClaim b = a;
    b.created = false;
    Node* n = nullptr;
    try {
        if (!self) b = claim_number(key.b);
        room_for_one(partners_[a.number].pairs);
        room_for_one(partners_[b.number].pairs);
        n = &*pairs_.emplace(std::move(key), Slot(entry)).first;
    } catch (...) {
        release_number(b);
        release_number(a);
        throw;
    }
    // After the node exists nothing allocates: linking only sets pointers, and attach appends into
    // the room reserved above.
    link_by_turn(*n);
    attach(*n, true, a.number);
    if (self) {
        n->second.number_b = n->second.number_a;
        n->second.at_b = n->second.at_a;
    } else {
        attach(*n, false, b.number);
    }
    sync_edges(*n);
    return *n;
}

void ResonanceMatrix::set_pair(PairKey key, const ResonanceEntry& entry) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
        insert_new(std::move(key), entry);
        return;
    }
    // The new entry may carry another turn, so the pair is relinked to its new place, and its
    // edges take the new strength and count.
    unlink(*it);
    static_cast<ResonanceEntry&>(it->second) = entry;
    link_by_turn(*it);
    sync_edges(*it);
}

void ResonanceMatrix::assign_pairs(std::vector<std::pair<PairKey, ResonanceEntry>> entries) {
    pairs_.clear();
    pairs_.reserve(entries.size());
    // insert_or_assign lets a later entry for the same pair replace an earlier one. Slot(entry)
    // starts with empty links, which the rebuild then sets.
    for (auto& [key, entry] : entries) pairs_.insert_or_assign(std::move(key), Slot(entry));
    rebuild_indexes();
}

void ResonanceMatrix::erase(PairMap::iterator it) {
    Node& n = *it;
    // Edges are dropped before the node goes, since they point at it.
    drop_partner(n, true);
    if (!n.second.self()) drop_partner(n, false);
    unlink(n);
    pairs_.erase(it);
}

void ResonanceMatrix::rebuild_indexes() {
    oldest_ = newest_ = nullptr;
    numbers_.clear();
    partners_.clear();
    free_numbers_.clear();
    std::vector<Node*> nodes;
    nodes.reserve(pairs_.size());
    for (Node& n : pairs_) nodes.push_back(&n);
    // The stable sort keeps map order among equal turns. Appending in sorted order builds the list
    // without link_by_turn's walk.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node* l, const Node* r) { return l->second.last_update_turn < r->second.last_update_turn; });
    for (Node* n : nodes) {
        n->second.older = newest_;
        n->second.newer = nullptr;
        (newest_ ? newest_->second.newer : oldest_) = n;
        newest_ = n;
        add_partner(*n, true);
        add_other_side(*n);
        sync_edges(*n);
    }
}

void ResonanceMatrix::record_outcome(std::span<const std::string> ids, uint32_t turn, double reward,
                                     Undo* given) {
    // One id forms no pair.
    if (ids.size() < 2) return;
    // An outcome that would take a strength out of the finite range is left
    // out whole, as a reward that is not a number is by the engine.
    const double step = eta * reward;
    // A NaN reward, or eta * reward overflowing, rejects the outcome before anything changes.
    if (!std::isfinite(step)) return;
    Undo own;
    // Without a caller's record the outcome commits by itself at the end.
    Undo& u = given ? *given : own;
    u.active = true;
    try {
        // Numbers that undoing or evicting gives back go to free_numbers_:
        // at most one per id of the outcome, and two for the evicted pair.
        free_numbers_.reserve(free_numbers_.size() + ids.size() + 2);
        std::vector<uint8_t> pairable(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) pairable[i] = PairKey::pairable(ids[i]);
        // n ids give n(n-1)/2 index pairs, so 5 ids give 10. The cap keeps a huge outcome from
        // reserving all at once, and room_for_one grows past it.
        u.touches.reserve(std::min<size_t>(ids.size() * (ids.size() - 1) / 2, size_t{1} << 16));
        bool overflow = false;
        for (size_t i = 0; i < ids.size() && !overflow; ++i) {
            if (!pairable[i]) continue;
            for (size_t j = i + 1; j < ids.size(); ++j) {
                if (!pairable[j]) continue;
                // Room is made before the insert so the touch can be recorded without a throw that
                // would leave a new pair untracked.
                room_for_one(u.touches);
                auto it = pairs_.find(PairKeyView(ids[i], ids[j]));
                Node* n;
                if (it == pairs_.end()) {
                    // Records in u.kept, with the current touch count, what undo needs should this
                    // insert rehash the map.
                    keep_order_before_insert(u.kept, pairs_, u.touches.size());
                    n = &insert_new(PairKey(ids[i], ids[j]), ResonanceEntry{0.0, turn, 0});
                    u.touches.push_back({n, {}, nullptr, nullptr, true, false});
                } else {
                    n = &*it;
                    Slot& s = n->second;
                    // The old neighbours are kept only when the pair moves, so undo puts it back
                    // in its exact place among pairs with equal turns.
                    u.touches.push_back({n, s, s.older, s.newer, false, s.last_update_turn != turn});
                    if (s.last_update_turn != turn) {
                        unlink(*n);
                        s.last_update_turn = turn;
                        link_by_turn(*n);
                    }
                }
                Slot& e = n->second;
                e.co_selections += 1;  // wraps
                e.strength += step;
                sync_edges(*n);
                // A finite step can still overflow the sum: 1e308 plus 1e308 is infinite. The
                // whole outcome is then undone.
                if (!std::isfinite(e.strength)) {
                    overflow = true;
                    break;
                }
            }
        }
        if (overflow) {
            undo(u);
            return;
        }
        // At most one pair is evicted per outcome. If an outcome adds three pairs beyond
        // max_pairs, the size stays two above it.
        if (pairs_.size() > max_pairs) evict_oldest(u);
    } catch (...) {
        undo(u);
        throw;
    }
    // With a caller's record, the caller must end it with undo or finish.
    if (!given) finish(u);
}

void ResonanceMatrix::evict_oldest(Undo& u) {
    // size > max_pairs means at least one pair is held, so oldest_ is not null. The node stays in
    // the map until finish.
    Node& n = *oldest_;
    u.evicted_newer = n.second.newer;
    u.side_count = 0;
    detach_partner(n, true, u.sides[u.side_count++]);
    if (!n.second.self()) detach_partner(n, false, u.sides[u.side_count++]);
    unlink(n);
    u.evicted = &n;
}

void ResonanceMatrix::undo(Undo& u) noexcept {
    if (!u.active) return;
    // Latest change first: each step finds the matrix as its change left it.
    if (u.evicted) {
        Node& n = *u.evicted;
        // The evicted pair was the oldest, so it goes back at the front, before its saved newer
        // neighbour.
        link_between(n, nullptr, u.evicted_newer);
        // Sides are restored b first, then a, the reverse of their detaching.
        for (size_t k = u.side_count; k-- > 0;) reattach_partner(n, k == 0, u.sides[k]);
        sync_edges(n);
    }
    take_back(u.touches.size(), u.kept, [&](size_t i) {
        // An added pair is erased with its edges and numbers. A touched pair returns to its saved
        // place and its old entry.
        const Undo::Touch& t = u.touches[i];
        Node& n = *t.pair;
        if (t.added) {
            erase(pairs_.find(n.first));
            return;
        }
        if (t.moved) {
            unlink(n);
            link_between(n, t.older, t.newer);
        }
        static_cast<ResonanceEntry&>(n.second) = t.before;
        sync_edges(n);
    });
    // Resets the record, so undoing it again does nothing.
    u = Undo{};
}

void ResonanceMatrix::finish(Undo& u) noexcept {
    // The evicted node's links and edges are already gone; only the map entry is left.
    if (u.evicted) pairs_.erase(pairs_.find(u.evicted->first));
    u = Undo{};
    // An outcome adds up to one pair per two ids. The map grows here, once
    // the outcome stands, when three quarters full, so that a later outcome
    // rarely fills it (which would make it keep its old order at the cost
    // of moving it). Out of memory, it grows later as it fills.
    if (static_cast<double>(pairs_.size()) >= 0.75 * static_cast<double>(pairs_.bucket_count()) * pairs_.max_load_factor()) {
        try {
            // Example: with 1024 buckets and a maximum load of 1.0, growth starts at 768 pairs and
            // doubles to 2048 buckets.
            pairs_.rehash(2 * pairs_.bucket_count());
        } catch (const std::bad_alloc&) {
        }
    }
}

double ResonanceMatrix::resonance_bonus(std::string_view candidate, std::span<const std::string> selected) const {
    if (selected.empty() || pairs_.empty()) return 0.0;
    // Every id in a pair has a number, so an unnumbered candidate has no pairs and needs no
    // lookups.
    if (!numbers_.contains(candidate)) return 0.0;
    double sum = 0.0;
    double total = 0.0;
    for (const std::string& s : selected) {
        auto it = pairs_.find(PairKeyView(candidate, s));
        if (it == pairs_.end()) continue;
        // The weight is co/(co+1): 0 for a count of 0, 0.5 for 1, 0.75 for 3. With strengths 2.0
        // (count 1) and -1.0 (count 3), the bonus is (1.0 - 0.75) / 1.25 = 0.2. A repeated
        // selected id counts once per occurrence.
        double h = 1.0 - 1.0 / (static_cast<double>(it->second.co_selections) + 1.0);
        sum = add_held(sum, it->second.strength * h);
        total += h;
    }
    // The total stays below the threshold when every matched pair has a count of 0, as a pair
    // given by set_pair can have.
    return total < 1e-10 ? 0.0 : held_finite(sum / total);
}

StringMap<double> ResonanceMatrix::resonance_bonuses(std::span<const std::string> selected) const {
    StringMap<double> out;
    if (selected.empty() || pairs_.empty()) return out;
    // Sums per partner number, over the selected ids in order: for each id
    // the same terms in the same order as resonance_bonus adds them.
    struct Sums {
        double sum = 0.0;
        double total = 0.0;
        bool seen = false;
    };
    // Indexed by number; `touched` keeps the first-seen order, so only the numbers reached are
    // read back.
    std::vector<Sums> sums(partners_.size());
    std::vector<uint32_t> touched;
    for (const std::string& s : selected) {
        auto number = numbers_.find(s);
        if (number == numbers_.end()) continue;
        for (const Edge& e : partners_[number->second].pairs) {
            double h = 1.0 - 1.0 / (static_cast<double>(e.co_selections) + 1.0);
            Sums& x = sums[e.other];
            if (!x.seen) {
                x.seen = true;
                touched.push_back(e.other);
            }
            x.sum = add_held(x.sum, e.strength * h);
            x.total += h;
        }
    }
    out.reserve(touched.size());
    for (uint32_t number : touched) {
        const Sums& x = sums[number];
        // Mirrors resonance_bonus's zero case, so ids whose bonus would be 0 by that rule get no
        // entry.
        if (!(x.total < 1e-10)) out.emplace(*partners_[number].id, held_finite(x.sum / x.total));
    }
    return out;
}

double ResonanceMatrix::mean_strength() const {
    if (pairs_.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& [key, e] : pairs_) sum += std::fabs(e.strength);
    return sum / static_cast<double>(pairs_.size());
}

std::vector<ResonancePair> ResonanceMatrix::top_pairs(size_t k) const {
    std::vector<ResonancePair> all;
    all.reserve(pairs_.size());
    for (const auto& [key, e] : pairs_) all.push_back({key.a, key.b, e.strength, e.co_selections});
    // |strength| descending; a NaN strength counts as largest, which keeps the
    // order strict.
    auto magnitude = [](double s) { return std::isnan(s) ? std::numeric_limits<double>::infinity() : std::fabs(s); };
    std::stable_sort(all.begin(), all.end(), [&](const ResonancePair& l, const ResonancePair& r) {
        return magnitude(l.strength) > magnitude(r.strength);
    });
    // Truncates only after the full sort; k = 0 gives an empty list.
    if (all.size() > k) all.resize(k);
    return all;
}

void ResonanceMatrix::decay() {
    // The edges' copies take the same product as the pairs; the edges of the
    // pairs removed below go with them.
    for (Partners& p : partners_)
        for (Edge& e : p.pairs) e.strength = held_finite(e.strength * decay_rate);
    // The next iterator is taken before erasing, since erasing invalidates only the erased one.
    // Example: 0.00102 times 0.98 is 0.0009996, which is removed.
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        it->second.strength = held_finite(it->second.strength * decay_rate);
        if (!(std::fabs(it->second.strength) > 0.001)) {
            auto next = std::next(it);
            erase(it);
            it = next;
        } else {
            ++it;
        }
    }
}

namespace resonance {

CoverageEstimate estimate_coverage(uint64_t observed, uint64_t first_sample, uint64_t second_sample,
                                   uint64_t overlap) {
    // Nothing observed gives no estimate.
    if (observed == 0) return {"unknown", 0.0, 0.0, 0.0};
    // Samples are raised to at least 1. Example: n1 = 10, n2 = 12, m = 4 gives population 11·13/5
    // - 1 = 27.6 and variance 11·13·6·8/(6·5·5) = 45.76. The confidence is then 1/(6.76 + 1) ≈
    // 0.129, so 20 observed gives coverage ≈ 0.725, q ≈ 0.093, and high risk.
    double n1 = static_cast<double>(std::max<uint64_t>(first_sample, 1));
    double n2 = static_cast<double>(std::max<uint64_t>(second_sample, 1));
    double m = static_cast<double>(overlap);
    double population;
    double confidence;
    if (overlap > 0) {
        population = (n1 + 1.0) * (n2 + 1.0) / (m + 1.0) - 1.0;
        double variance = (n1 + 1.0) * (n2 + 1.0) * std::max(n1 - m, 0.0) * std::max(n2 - m, 0.0) /
                          ((m + 2.0) * (m + 1.0) * (m + 1.0));
        confidence = std::min(1.0 / (std::sqrt(std::max(variance, 0.0)) + 1.0), 1.0);
    } else {
        // With no overlap, q is at most 0.2, so the risk is always "high".
        population = n1 + n2;
        confidence = 0.2;
    }
    double seen = static_cast<double>(observed);
    CoverageEstimate e;
    // A large overlap can push the population to zero or below, for example n1 = n2 = 1 and m =
    // 10; coverage is then taken as 1.
    e.coverage = population > 0.0 ? std::min(seen / population, 1.0) : 1.0;
    e.estimated_missing = std::max(population - seen, 0.0);
    e.confidence = confidence;
    double q = e.coverage * confidence;
    if (q >= 0.75)
        e.risk = "low";
    else if (q < 0.45 || std::isnan(q))
        e.risk = "high";
    else
        e.risk = "medium";
    return e;
}

namespace {

// The total order of 64-bit floats (-0 below +0, NaN above everything for
// a positive NaN) as a signed integer key.
int64_t total_order_key(double x) {
    // For a negative x, the shifted sign gives all bits but the sign, and the XOR flips them, so
    // larger magnitudes get smaller keys. A positive x keeps its bits.
    int64_t bits = std::bit_cast<int64_t>(x);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::vector<ConsolidationResult> find_consolidation_groups(std::span<const ConsolidationCandidate> candidates,
                                                           uint32_t max_distance) {
    std::vector<ConsolidationResult> groups;
    if (candidates.size() < 2) return groups;
    std::vector<bool> used(candidates.size(), false);
    std::vector<size_t> members;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (used[i] || candidates[i].is_pinned) continue;
        members.assign(1, i);
        for (size_t k = i + 1; k < candidates.size(); ++k) {
            if (used[k] || candidates[k].is_pinned) continue;
            // The distance counts differing fingerprint bits and is measured to the seed only, so
            // two members may be further apart than max_distance.
            if (static_cast<uint32_t>(std::popcount(candidates[i].simhash ^ candidates[k].simhash)) <= max_distance)
                members.push_back(k);
        }
        if (members.size() < 2) continue;

        // Members are in increasing order, so the `<=` on tokens lets the later position win a
        // full tie.
        size_t keeper = members[0];
        for (size_t m : members) {
            int64_t vm = total_order_key(candidates[m].value);
            int64_t vk = total_order_key(candidates[keeper].value);
            if (vm > vk || (vm == vk && candidates[m].token_count <= candidates[keeper].token_count)) keeper = m;
        }
        ConsolidationResult r;
        r.keep_id = candidates[keeper].fragment_id;
        uint64_t saved = 0;
        for (size_t m : members) {
            used[m] = true;
            if (m == keeper) continue;
            r.merge_ids.push_back(candidates[m].fragment_id);
            saved += candidates[m].token_count;
        }
        // Saturates instead of wrapping when the sum exceeds 32 bits.
        r.tokens_saved = static_cast<uint32_t>(std::min<uint64_t>(saved, UINT32_MAX));
        groups.push_back(std::move(r));
    }
    return groups;
}

}  // namespace resonance

}  // namespace corvane
