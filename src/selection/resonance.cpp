#include "selection/resonance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

namespace corvane {

namespace {

// Byte-wise order: std::string_view compares as unsigned char, a proper
// prefix first.
std::pair<std::string_view, std::string_view> ordered(std::string_view x, std::string_view y) {
    if (y < x) return {y, x};
    return {x, y};
}

}  // namespace

PairKey::PairKey(std::string_view x, std::string_view y) {
    auto [lo, hi] = ordered(x, y);
    a.assign(lo);
    b.assign(hi);
}

PairKeyView::PairKeyView(std::string_view x, std::string_view y) {
    auto [lo, hi] = ordered(x, y);
    a = lo;
    b = hi;
}

std::optional<PairKey> PairKey::from_key_string(std::string_view text) {
    size_t at = text.find("::");
    if (at == std::string_view::npos) return std::nullopt;
    return PairKey(text.substr(0, at), text.substr(at + 2));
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
    return h ^ (g + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ResonanceMatrix::ResonanceMatrix(const ResonanceMatrix& o)
    : eta(o.eta), decay_rate(o.decay_rate), max_pairs(o.max_pairs), pairs_(o.pairs_) {
    rebuild_indexes();
}

ResonanceMatrix& ResonanceMatrix::operator=(const ResonanceMatrix& o) {
    if (this != &o) {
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
    Slot& s = n.second;
    (s.older ? s.older->second.newer : oldest_) = s.newer;
    (s.newer ? s.newer->second.older : newest_) = s.older;
    s.older = s.newer = nullptr;
}

// Appends after the newest pair whose turn is not larger: at the end when
// turns only grow, as the engine's do.
void ResonanceMatrix::link_by_turn(Node& n) {
    Slot& s = n.second;
    Node* before = newest_;
    while (before && before->second.last_update_turn > s.last_update_turn) before = before->second.older;
    s.older = before;
    s.newer = before ? before->second.newer : oldest_;
    (s.older ? s.older->second.newer : oldest_) = &n;
    (s.newer ? s.newer->second.older : newest_) = &n;
}

void ResonanceMatrix::add_partner(Node& n, bool side_a) {
    const std::string& id = side_a ? n.first.a : n.first.b;
    auto it = numbers_.find(id);
    if (it == numbers_.end()) {
        uint32_t number;
        if (!free_numbers_.empty()) {
            number = free_numbers_.back();
            free_numbers_.pop_back();
        } else {
            number = static_cast<uint32_t>(partners_.size());
            partners_.emplace_back();
        }
        it = numbers_.emplace(id, number).first;
        partners_[number].id = &it->first;
    }
    std::vector<Edge>& list = partners_[it->second].pairs;
    (side_a ? n.second.number_a : n.second.number_b) = it->second;
    (side_a ? n.second.at_a : n.second.at_b) = static_cast<uint32_t>(list.size());
    list.push_back(Edge{&n, 0, n.second.co_selections, n.second.strength});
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

void ResonanceMatrix::drop_partner(Node& n, bool side_a) {
    uint32_t number = side_a ? n.second.number_a : n.second.number_b;
    uint32_t at = side_a ? n.second.at_a : n.second.at_b;
    Partners& p = partners_[number];
    Edge moved = p.pairs.back();
    p.pairs[at] = moved;
    // The moved pair's place on the side of this id (side a for a pair of an
    // id with itself).
    Slot& m = moved.pair->second;
    if (m.self()) {
        m.at_a = m.at_b = at;
    } else {
        (m.number_a == number ? m.at_a : m.at_b) = at;
    }
    p.pairs.pop_back();
    if (p.pairs.empty()) {
        numbers_.erase(*p.id);
        p.id = nullptr;
        free_numbers_.push_back(number);
    }
}

ResonanceMatrix::Node& ResonanceMatrix::insert_new(PairKey key, const ResonanceEntry& entry) {
    Node& n = *pairs_.emplace(std::move(key), Slot(entry)).first;
    link_by_turn(n);
    add_partner(n, true);
    add_other_side(n);
    sync_edges(n);
    return n;
}

void ResonanceMatrix::set_pair(PairKey key, const ResonanceEntry& entry) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
        insert_new(std::move(key), entry);
        return;
    }
    unlink(*it);
    static_cast<ResonanceEntry&>(it->second) = entry;
    link_by_turn(*it);
    sync_edges(*it);
}

void ResonanceMatrix::assign_pairs(std::vector<std::pair<PairKey, ResonanceEntry>> entries) {
    pairs_.clear();
    pairs_.reserve(entries.size());
    for (auto& [key, entry] : entries) pairs_.insert_or_assign(std::move(key), Slot(entry));
    rebuild_indexes();
}

void ResonanceMatrix::erase(PairMap::iterator it) {
    Node& n = *it;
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

void ResonanceMatrix::record_outcome(std::span<const std::string> ids, uint32_t turn, double reward) {
    if (ids.size() < 2) return;
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t j = i + 1; j < ids.size(); ++j) {
            auto it = pairs_.find(PairKeyView(ids[i], ids[j]));
            Node* n;
            if (it == pairs_.end()) {
                n = &insert_new(PairKey(ids[i], ids[j]), ResonanceEntry{0.0, turn, 0});
            } else {
                n = &*it;
                if (n->second.last_update_turn != turn) {
                    unlink(*n);
                    n->second.last_update_turn = turn;
                    link_by_turn(*n);
                }
            }
            Slot& e = n->second;
            e.co_selections += 1;  // wraps
            e.strength += eta * reward;
            sync_edges(*n);
        }
    }
    if (pairs_.size() > max_pairs) erase(pairs_.find(oldest_->first));
}

double ResonanceMatrix::resonance_bonus(std::string_view candidate, std::span<const std::string> selected) const {
    if (selected.empty() || pairs_.empty()) return 0.0;
    if (!numbers_.contains(candidate)) return 0.0;
    double sum = 0.0;
    double total = 0.0;
    for (const std::string& s : selected) {
        auto it = pairs_.find(PairKeyView(candidate, s));
        if (it == pairs_.end()) continue;
        double h = 1.0 - 1.0 / (static_cast<double>(it->second.co_selections) + 1.0);
        sum += it->second.strength * h;
        total += h;
    }
    return total < 1e-10 ? 0.0 : sum / total;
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
            x.sum += e.strength * h;
            x.total += h;
        }
    }
    out.reserve(touched.size());
    for (uint32_t number : touched) {
        const Sums& x = sums[number];
        if (!(x.total < 1e-10)) out.emplace(*partners_[number].id, x.sum / x.total);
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
    if (all.size() > k) all.resize(k);
    return all;
}

void ResonanceMatrix::decay() {
    // The edges' copies take the same product as the pairs; the edges of the
    // pairs removed below go with them.
    for (Partners& p : partners_)
        for (Edge& e : p.pairs) e.strength *= decay_rate;
    for (auto it = pairs_.begin(); it != pairs_.end();) {
        it->second.strength *= decay_rate;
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
    if (observed == 0) return {"unknown", 0.0, 0.0, 0.0};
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
        population = n1 + n2;
        confidence = 0.2;
    }
    double seen = static_cast<double>(observed);
    CoverageEstimate e;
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
            if (static_cast<uint32_t>(std::popcount(candidates[i].simhash ^ candidates[k].simhash)) <= max_distance)
                members.push_back(k);
        }
        if (members.size() < 2) continue;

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
        r.tokens_saved = static_cast<uint32_t>(std::min<uint64_t>(saved, UINT32_MAX));
        groups.push_back(std::move(r));
    }
    return groups;
}

}  // namespace resonance

}  // namespace corvane
