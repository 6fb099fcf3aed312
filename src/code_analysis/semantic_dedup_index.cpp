// The indexed walk of the redundancy report.
//
// Features. Every distinct position's words, three-word windows and
// identifiers are interned to ids (windows as triples of word ids, so equal
// windows are found by exact comparison), on the worker pool. A feature
// held by one position only can never be shared between two positions; each
// position keeps the number of those and the ranks of its other features,
// rarest first (by the number of positions holding them).
//
// Which kept fragments can decide. A candidate is dropped when
// 1 - 0.5 w - 0.5 i < t for some kept fragment, w and i being the word and
// identifier Jaccard indices. For t in (0, 1] that needs max(w, i) > 1 - t,
// and a Jaccard index above tau needs an overlap above tau times the larger
// set; with both sets in one global order, such sets share an element among
// their first |A| - ceil(tau |A|) + 1 (prefix filtering). So each kept
// fragment is indexed by its leading features only, the candidate probes its
// own leading features, and only the kept fragments met there are compared.
// The bounds carry a margin far above the rounding of the similarity, and
// the decision itself is the plain walk's arithmetic, so the outcome is
// exactly that of comparing with every kept fragment.
//
// Thresholds outside (0, 1] need no comparison: at or below 0 everything is
// kept (1 - M is never negative), above 1 (or not a number) only the first.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/bytes.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "code_analysis/depgraph.h"
#include "code_analysis/semantic_dedup.h"

namespace corvane::semantic_dedup {

namespace {

// Slack on similarity bounds; rounding moves a similarity by about 1e-16.
constexpr double kMargin = 1e-6;

struct Triple {
    uint32_t a, b, c;
    bool operator==(const Triple&) const = default;
};

uint64_t triple_hash(const Triple& t) {
    static_assert(sizeof(Triple) == 12);
    return bytes::hash(std::string_view(reinterpret_cast<const char*>(&t), sizeof t));
}

// Gives each distinct key an id in order of first arrival: an open
// addressing table of (hash tag, id) slots over the list of keys. Unlike
// InternTable it keeps views (or word-id triples) without copying them and
// takes hashes computed beforehand, so that a batch can fetch its slots
// ahead: tables of millions of keys miss the cache on almost every probe.
template <class Key>
class Interner {
public:
    // Room for `more` new keys without growing.
    void reserve(size_t more) {
        while (2 * (keys_.size() + more) > slots_.size()) grow();
    }
    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
    // The id of the key of hash h; a room must be reserved for it.
    uint32_t place(const Key& key, uint64_t h) {
        const uint32_t tag = static_cast<uint32_t>(h >> 32);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == 0) {
                keys_.push_back(key);
                hashes_.push_back(h);
                s = Slot{tag, static_cast<uint32_t>(keys_.size())};
                return s.id - 1;
            }
            if (s.tag == tag && keys_[s.id - 1] == key) return s.id - 1;
        }
    }
    size_t size() const { return keys_.size(); }

private:
    struct Slot {
        uint32_t tag;
        uint32_t id;  // id + 1; 0 for an empty slot
    };

    void grow() {
        size_t capacity = slots_.empty() ? 1024 : slots_.size() * 2;
        slots_.assign(capacity, Slot{0, 0});
        mask_ = capacity - 1;
        for (size_t k = 0; k < keys_.size(); ++k) {
            size_t i = hashes_[k] & mask_;
            while (slots_[i].id != 0) i = (i + 1) & mask_;
            slots_[i] = Slot{static_cast<uint32_t>(hashes_[k] >> 32), static_cast<uint32_t>(k + 1)};
        }
    }

    std::vector<Key> keys_;
    std::vector<uint64_t> hashes_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// An interner split by the top bits of the hash into shards that fill in
// parallel, one task per shard. An id carries its shard in its top 4 bits
// (2^28 keys per shard); each shard takes its keys in arrival order, so ids
// do not depend on the number of workers.
template <class Key>
class ShardedInterner {
public:
    static constexpr unsigned kShardBits = 4;
    static constexpr size_t kShards = size_t{1} << kShardBits;
    static constexpr unsigned kLocalBits = 32 - kShardBits;

    static size_t shard_of(uint64_t h) { return h >> (64 - kShardBits); }

    // Interns the keys of shard s among the lists of a batch (list i:
    // keys_of(i) with hashes_of(i)), in list order, and writes their ids to
    // out[i], sized like list i.
    template <class KeysOf, class HashesOf>
    void fill_shard(size_t s, size_t lists, KeysOf&& keys_of, HashesOf&& hashes_of,
                    std::vector<std::vector<uint32_t>>& out) {
        constexpr size_t kAhead = 16;
        struct At {
            uint32_t list, index;
        };
        std::vector<At> mine;
        for (size_t i = 0; i < lists; ++i) {
            std::span<const uint64_t> hashes = hashes_of(i);
            for (size_t k = 0; k < hashes.size(); ++k)
                if (shard_of(hashes[k]) == s) mine.push_back(At{static_cast<uint32_t>(i), static_cast<uint32_t>(k)});
        }
        Interner<Key>& table = shards_[s];
        table.reserve(mine.size());
        auto hash_at = [&](const At& a) { return hashes_of(a.list)[a.index]; };
        for (size_t k = 0; k < std::min(kAhead, mine.size()); ++k) table.prefetch(hash_at(mine[k]));
        for (size_t k = 0; k < mine.size(); ++k) {
            if (k + kAhead < mine.size()) table.prefetch(hash_at(mine[k + kAhead]));
            const At& a = mine[k];
            uint32_t local = table.place(keys_of(a.list)[a.index], hash_at(a));
            out[a.list][a.index] = static_cast<uint32_t>(s << kLocalBits) | local;
        }
    }

    // Dense numbering: the id's position among all ids, shard by shard.
    std::vector<uint32_t> bases() const {
        std::vector<uint32_t> base(kShards + 1, 0);
        for (size_t s = 0; s < kShards; ++s) base[s + 1] = base[s] + static_cast<uint32_t>(shards_[s].size());
        return base;
    }
    static uint32_t dense(const std::vector<uint32_t>& base, uint32_t id) {
        return base[id >> kLocalBits] + (id & ((uint32_t{1} << kLocalBits) - 1));
    }

private:
    std::array<Interner<Key>, kShards> shards_;
};

void sort_unique(std::vector<uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One kind of feature of one position.
struct FeatureSet {
    uint32_t unique = 0;           // features of this position alone
    std::vector<uint32_t> shared;  // ranks of the others, ascending (rarest first)

    size_t size() const { return unique + shared.size(); }
};

struct Features {
    FeatureSet words;  // three-word windows
    FeatureSet idents;
};

// Turns each position's distinct ids of one kind (ids of `interner`) into
// its FeatureSet, and frees the id lists; returns the number of shared
// features, whose ranks run below it.
template <class Key>
size_t rank_kind(std::vector<std::vector<uint32_t>>& ids, const ShardedInterner<Key>& interner,
                 std::vector<Features>& out, FeatureSet Features::*kind) {
    const std::vector<uint32_t> base = interner.bases();
    const size_t id_count = base.back();
    std::vector<uint32_t> holders(id_count, 0);
    for (auto& list : ids)
        for (uint32_t& id : list) ++holders[id = ShardedInterner<Key>::dense(base, id)];
    std::vector<uint32_t> shared_ids;
    for (uint32_t id = 0; id < id_count; ++id)
        if (holders[id] >= 2) shared_ids.push_back(id);
    std::stable_sort(shared_ids.begin(), shared_ids.end(),
                     [&](uint32_t a, uint32_t b) { return holders[a] < holders[b]; });
    constexpr uint32_t kUnique = UINT32_MAX;
    std::vector<uint32_t> rank(id_count, kUnique);
    for (size_t r = 0; r < shared_ids.size(); ++r) rank[shared_ids[r]] = static_cast<uint32_t>(r);
    worker_pool::for_each_index(ids.size(), [&](size_t u) {
        FeatureSet& set = out[u].*kind;
        for (uint32_t id : ids[u]) {
            if (rank[id] == kUnique)
                ++set.unique;
            else
                set.shared.push_back(rank[id]);
        }
        std::sort(set.shared.begin(), set.shared.end());
        std::vector<uint32_t>().swap(ids[u]);
    });
    return shared_ids.size();
}

// The features of the given distinct positions, and the number of shared
// features of each kind.
struct FeatureTable {
    std::vector<Features> of;  // by distinct-position index
    size_t shared_words = 0, shared_idents = 0;
};

// The tokens of one text with their hashes, and its three-word windows.
struct Tokens {
    std::vector<std::string_view> words, idents;
    std::vector<uint64_t> word_hashes, ident_hashes, triple_hashes;
    std::vector<Triple> triples;

    void read(std::string_view content) {
        words.clear();
        idents.clear();
        text::for_each_white_space_piece(content, [&](std::string_view w) { words.push_back(w); });
        depgraph::for_each_identifier(content, [&](std::string_view id) { idents.push_back(id); });
        word_hashes.resize(words.size());
        for (size_t k = 0; k < words.size(); ++k) word_hashes[k] = bytes::hash(words[k]);
        ident_hashes.resize(idents.size());
        for (size_t k = 0; k < idents.size(); ++k) ident_hashes[k] = bytes::hash(idents[k]);
    }

    void make_triples(const std::vector<uint32_t>& word_ids) {
        triples.clear();
        triple_hashes.clear();
        for (size_t k = 0; k + 3 <= word_ids.size(); ++k) {
            triples.push_back(Triple{word_ids[k], word_ids[k + 1], word_ids[k + 2]});
            triple_hashes.push_back(triple_hash(triples.back()));
        }
    }
};

// Positions are taken a batch at a time: texts are cut into tokens on the
// worker pool, then each shard of the word, identifier and window tables is
// filled by one task.
FeatureTable extract_features(std::span<const ContextFragment> fragments, const std::vector<size_t>& positions) {
    using Views = ShardedInterner<std::string_view>;
    constexpr size_t kBatch = 512;
    constexpr size_t kShards = Views::kShards;
    FeatureTable table;
    table.of.resize(positions.size());
    std::vector<std::vector<uint32_t>> windows(positions.size()), idents(positions.size());
    Views word_ids, ident_ids;
    ShardedInterner<Triple> window_ids;
    std::vector<Tokens> tokens(std::min(kBatch, positions.size()));
    std::vector<std::vector<uint32_t>> words(tokens.size()), batch_idents(tokens.size()), batch_windows(tokens.size());
    for (size_t begin = 0; begin < positions.size(); begin += kBatch) {
        const size_t count = std::min(kBatch, positions.size() - begin);
        worker_pool::for_each_index(count, [&](size_t i) {
            tokens[i].read(fragments[positions[begin + i]].content);
            words[i].resize(tokens[i].words.size());
            batch_idents[i].resize(tokens[i].idents.size());
        });
        worker_pool::for_each_index(2 * kShards, [&](size_t task) {
            if (task < kShards) {
                word_ids.fill_shard(
                    task, count, [&](size_t i) { return std::span<const std::string_view>(tokens[i].words); },
                    [&](size_t i) { return std::span<const uint64_t>(tokens[i].word_hashes); }, words);
            } else {
                ident_ids.fill_shard(
                    task - kShards, count,
                    [&](size_t i) { return std::span<const std::string_view>(tokens[i].idents); },
                    [&](size_t i) { return std::span<const uint64_t>(tokens[i].ident_hashes); }, batch_idents);
            }
        });
        worker_pool::for_each_index(count, [&](size_t i) {
            tokens[i].make_triples(words[i]);
            batch_windows[i].resize(tokens[i].triples.size());
        });
        worker_pool::for_each_index(kShards, [&](size_t s) {
            window_ids.fill_shard(
                s, count, [&](size_t i) { return std::span<const Triple>(tokens[i].triples); },
                [&](size_t i) { return std::span<const uint64_t>(tokens[i].triple_hashes); }, batch_windows);
        });
        worker_pool::for_each_index(count, [&](size_t i) {
            windows[begin + i].swap(batch_windows[i]);
            idents[begin + i].swap(batch_idents[i]);
            sort_unique(windows[begin + i]);
            sort_unique(idents[begin + i]);
        });
    }
    table.shared_words = rank_kind(windows, window_ids, table.of, &Features::words);
    table.shared_idents = rank_kind(idents, ident_ids, table.of, &Features::idents);
    return table;
}

// The leading shared features of a set that prefix filtering looks at for a
// Jaccard bound tau: the set's first |A| - alpha + 1 features, alpha the
// overlap that an index above tau needs at least (taken one lower, which
// only lengthens the prefix).
std::span<const uint32_t> shared_prefix(const FeatureSet& set, double tau) {
    const size_t n = set.size();
    if (n == 0) return {};
    const double a = std::floor(tau * static_cast<double>(n));
    const size_t alpha = a < 1.0 ? 1 : static_cast<size_t>(a);
    const size_t length = n - std::min(alpha, n) + 1;
    if (length <= set.unique) return {};
    return std::span<const uint32_t>(set.shared).first(std::min(length - set.unique, set.shared.size()));
}

// Number of common values of two ascending lists. Stops early, with a
// result below `floor`, once the rest cannot bring the count up to it.
size_t overlap(std::span<const uint32_t> a, std::span<const uint32_t> b, double floor) {
    size_t i = 0, j = 0, common = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++common, ++i, ++j;
            continue;
        }
        if (static_cast<double>(common + std::min(a.size() - i, b.size() - j)) < floor) return common;
    }
    return common;
}

// The least overlap (less one, for rounding) that lets a Jaccard index of
// sets of sizes a and b exceed `least`; nothing is needed when least <= 0.
double overlap_floor(double least, size_t a, size_t b) {
    if (least <= 0.0) return 0.0;
    return least * static_cast<double>(a + b) / (1.0 + least) - 1.0;
}

// Largest possible Jaccard index of sets of sizes a and b.
double jaccard_bound(size_t a, size_t b) {
    size_t hi = std::max(a, b);
    return hi == 0 ? 0.0 : static_cast<double>(std::min(a, b)) / static_cast<double>(hi);
}

// Prefix postings: for each shared feature, the kept entries whose prefix
// holds it, in one array sized up front.
class Postings {
public:
    // counts[r]: how many entries may ever be filed under feature r.
    explicit Postings(const std::vector<uint32_t>& counts) : start_(counts.size() + 1, 0), used_(counts.size(), 0) {
        for (size_t r = 0; r < counts.size(); ++r) start_[r + 1] = start_[r] + counts[r];
        entries_.resize(start_.back());
    }
    void add(uint32_t feature, uint32_t entry) { entries_[start_[feature] + used_[feature]++] = entry; }
    std::span<const uint32_t> of(uint32_t feature) const {
        return std::span<const uint32_t>(entries_).subspan(start_[feature], used_[feature]);
    }

private:
    std::vector<uint32_t> start_, used_, entries_;
};

class Walk {
public:
    Walk(const FeatureTable& table, const std::vector<uint32_t>& order_slots, double t)
        : features_(table.of),
          t_(t),
          sigma_(1.0 - t),
          tau_(1.0 - t - kMargin),
          words_(prefix_counts(table.shared_words, order_slots, &Features::words)),
          idents_(prefix_counts(table.shared_idents, order_slots, &Features::idents)),
          kept_before_(table.of.size(), false) {}

    // Decides one entry of the order (the first one is always kept).
    bool keep(uint32_t u, bool first) {
        if (!first && dropped(u)) return false;
        const uint32_t entry = static_cast<uint32_t>(kept_.size());
        kept_.push_back(u);
        seen_.push_back(0);
        kept_before_[u] = true;
        for (uint32_t r : shared_prefix(features_[u].words, tau_)) words_.add(r, entry);
        for (uint32_t r : shared_prefix(features_[u].idents, tau_)) idents_.add(r, entry);
        return true;
    }

private:
    std::vector<uint32_t> prefix_counts(size_t shared, const std::vector<uint32_t>& order_slots,
                                        FeatureSet Features::*kind) const {
        std::vector<uint32_t> counts(shared, 0);
        for (uint32_t u : order_slots)
            for (uint32_t r : shared_prefix(features_[u].*kind, tau_)) ++counts[r];
        return counts;
    }

    bool drops(double similarity) const { return !(1.0 - similarity >= t_); }

    // Whether some kept fragment drops position u.
    bool dropped(uint32_t u) {
        const Features& a = features_[u];
        // u itself, when kept before: every feature in common.
        if (kept_before_[u]) {
            size_t w = a.words.size(), i = a.idents.size();
            if (drops(detail::combine(detail::jaccard(w, w, w), detail::jaccard(i, i, i)))) return true;
        }
        ++round_;
        candidates_.clear();
        auto probe = [&](std::span<const uint32_t> prefix, const Postings& postings) {
            for (uint32_t r : prefix)
                for (uint32_t e : postings.of(r)) {
                    if (seen_[e] == round_) continue;
                    seen_[e] = round_;
                    if (kept_[e] != u) candidates_.push_back(e);
                }
        };
        probe(shared_prefix(a.words, tau_), words_);
        probe(shared_prefix(a.idents, tau_), idents_);
        for (uint32_t e : candidates_)
            if (decides(a, features_[kept_[e]])) return true;
        return false;
    }

    // Whether kept features b drop a (two different positions: only shared
    // features can be common).
    bool decides(const Features& a, const Features& b) const {
        const size_t aw = a.words.size(), bw = b.words.size();
        const size_t ai = a.idents.size(), bi = b.idents.size();
        const double need = 2.0 * (sigma_ - kMargin);  // w + i must exceed this
        const double ident_bound = jaccard_bound(ai, bi);
        if (jaccard_bound(aw, bw) + ident_bound <= need) return false;
        const size_t common_words = overlap(a.words.shared, b.words.shared, overlap_floor(need - ident_bound, aw, bw));
        const double w = detail::jaccard(common_words, aw, bw);
        if (w + ident_bound <= need) return false;
        const size_t common_idents = overlap(a.idents.shared, b.idents.shared, overlap_floor(need - w, ai, bi));
        return drops(detail::combine(w, detail::jaccard(common_idents, ai, bi)));
    }

    const std::vector<Features>& features_;
    const double t_, sigma_, tau_;
    Postings words_, idents_;
    std::vector<uint32_t> kept_;         // distinct-position index of each kept entry
    std::vector<bool> kept_before_;      // by distinct-position index
    std::vector<uint32_t> seen_;         // by kept entry: last round it was met
    std::vector<uint32_t> candidates_;
    uint32_t round_ = 0;
};

}  // namespace

DedupStats semantic_deduplicate_with_stats(std::span<const ContextFragment> fragments, std::span<const size_t> order,
                                           std::optional<double> threshold) {
    const double t = threshold.value_or(kDefaultThreshold);
    DedupStats stats;
    if (order.empty()) return stats;
    if (t <= 0.0) {
        stats.kept.assign(order.begin(), order.end());
    } else if (!(t <= 1.0)) {
        stats.kept.push_back(order[0]);
    } else {
        // Distinct positions in order of first occurrence, and each entry's.
        std::vector<uint32_t> slot_of(fragments.size(), UINT32_MAX), order_slots(order.size());
        std::vector<size_t> positions;
        for (size_t k = 0; k < order.size(); ++k) {
            uint32_t& slot = slot_of[order[k]];
            if (slot == UINT32_MAX) {
                slot = static_cast<uint32_t>(positions.size());
                positions.push_back(order[k]);
            }
            order_slots[k] = slot;
        }
        const FeatureTable table = extract_features(fragments, positions);
        Walk walk(table, order_slots, t);
        for (size_t k = 0; k < order.size(); ++k)
            if (walk.keep(order_slots[k], k == 0)) stats.kept.push_back(order[k]);
    }
    detail::count_removed(fragments, order, stats);
    return stats;
}

}  // namespace corvane::semantic_dedup
