// N-gram redundancy of a text against other texts.
//
// The text's distinct n-grams go into small hash tables (one per n) that
// refer to its words without copying them. Each other text is then streamed
// word by word: the hashes of the n-grams ending at each word are rolled
// forward, looked up, and a hit whose words are equal byte for byte marks
// that n-gram as found. That gives |S ∩ O| without building the set O of
// all the other texts' n-grams, which is the costly part; the plain version
// in `reference` builds O as a set and serves as the oracle.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "base/thread_cache.h"
#include "base/worker_pool.h"
#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

constexpr uint64_t kK1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kSeed = 0x243F6A8885A308D3ULL;

// The hash of a word sequence: its words' hashes folded from the left.
// Word hashes are well mixed already, so one multiply per step suffices.
inline uint64_t extend(uint64_t h, uint64_t word_hash) {
    uint64_t x = (h ^ word_hash) * kK1;
    return x ^ (x >> 32);
}

struct Word {
    std::string_view text;
    uint64_t hash;
};

// Asks for the cache line at p ahead of its use.
inline void prefetch(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

inline bool same_word(const Word& a, const Word& b) {
    return a.hash == b.hash && a.text.size() == b.text.size() &&
           bytes::equal(a.text.data(), b.text.data(), a.text.size());
}

// The running hashes of the n-grams that end at the latest word, for every
// n up to `largest`, and the latest `largest` words themselves.
class Window {
public:
    explicit Window(size_t largest) : largest_(largest), fold_(largest + 1) {
        size_t cap = 1;
        while (cap < largest) cap <<= 1;
        ring_.resize(cap);
        mask_ = cap - 1;
    }

    void reset() { seen_ = 0; }

    void push(std::string_view text, uint64_t hash) {
        ring_[seen_ & mask_] = Word{text, hash};
        ++seen_;
        for (size_t k = std::min(seen_, largest_); k >= 2; --k) fold_[k] = extend(fold_[k - 1], hash);
        fold_[1] = extend(kSeed, hash);
    }

    size_t seen() const { return seen_; }
    // Hash of the n-gram ending at the latest word; needs seen() >= n.
    uint64_t hash(size_t n) const { return fold_[n]; }
    // Word t (0-based) of the n-gram ending at the latest word.
    const Word& word(size_t n, size_t t) const { return ring_[(seen_ - n + t) & mask_]; }

private:
    size_t largest_;
    size_t seen_ = 0;
    std::vector<uint64_t> fold_;
    std::vector<Word> ring_;
    size_t mask_ = 0;
};

// The distinct n-grams of one text for consecutive sizes n (ascending),
// each size in an open-addressing table of slots that refer to the words.
// A slot's position in the concatenated tables serves as the n-gram's index
// in the found arrays.
class NgramSets {
public:
    NgramSets(const std::vector<Word>& words, std::span<const size_t> sizes) : words_(words) {
        size_t base = 0;
        for (size_t n : sizes) {
            largest_ = std::max(largest_, n);
            Table t;
            t.n = n;
            size_t grams = words.size() >= n ? words.size() - n + 1 : 0;
            unsigned bits = 3;
            while ((size_t{1} << bits) < 2 * grams) ++bits;
            t.slots.assign(size_t{1} << bits, Slot{0, kEmpty});
            t.mask = t.slots.size() - 1;
            t.shift = 64 - bits;
            t.base = base;
            base += t.slots.size();
            tables_.push_back(std::move(t));
        }
        slots_ = base;
        Window window(largest_);
        for (size_t j = 0; j < words.size(); ++j) {
            window.push(words[j].text, words[j].hash);
            for (Table& t : tables_)
                if (window.seen() >= t.n) insert(t, window.hash(t.n), static_cast<uint32_t>(j + 1 - t.n));
        }
    }

    size_t largest() const { return largest_; }
    // Size of a found array: one entry per slot of every table.
    size_t slots() const { return slots_; }
    size_t distinct(size_t k) const { return tables_[k].count; }
    size_t total() const {
        size_t sum = 0;
        for (const Table& t : tables_) sum += t.count;
        return sum;
    }
    // How many distinct n-grams of size k the found array marks.
    size_t found(const std::vector<uint8_t>& found, size_t k) const {
        const Table& t = tables_[k];
        size_t hits = 0;
        for (size_t i = 0; i < t.slots.size(); ++i) hits += found[t.base + i];
        return hits;
    }

    // Marks the n-grams ending at the window's latest word that are in the
    // sets; returns how many were newly marked. An n-gram can only be in its
    // set when its last n - 1 words are in the set below, so the first miss
    // ends the lookups.
    size_t mark(const Window& w, uint8_t* found) const {
        size_t marked = 0;
        for (const Table& t : tables_) {
            if (w.seen() < t.n) break;
            uint64_t h = w.hash(t.n);
            uint32_t tag = static_cast<uint32_t>(h);
            bool hit = false;
            for (size_t i = h >> t.shift; t.slots[i].start != kEmpty; i = (i + 1) & t.mask) {
                const Slot& s = t.slots[i];
                if (s.tag == tag && equal_to_window(s.start, w, t.n)) {
                    hit = true;
                    if (!found[t.base + i]) {
                        found[t.base + i] = 1;
                        ++marked;
                    }
                    break;
                }
            }
            if (!hit) break;
        }
        return marked;
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t tag;    // low 32 bits of the n-gram's hash
        uint32_t start;  // index of the n-gram's first word; kEmpty for a free slot
    };
    struct Table {
        size_t n = 0;
        unsigned shift = 0;  // the top bits of a hash pick the first slot
        size_t mask = 0;
        size_t base = 0;
        std::vector<Slot> slots;
        uint32_t count = 0;
    };

    bool equal_to_window(uint32_t start, const Window& w, size_t n) const {
        for (size_t t = 0; t < n; ++t)
            if (!same_word(words_[start + t], w.word(n, t))) return false;
        return true;
    }

    void insert(Table& t, uint64_t h, uint32_t start) {
        uint32_t tag = static_cast<uint32_t>(h);
        size_t i = h >> t.shift;
        for (; t.slots[i].start != kEmpty; i = (i + 1) & t.mask) {
            const Slot& s = t.slots[i];
            if (s.tag != tag) continue;
            bool same = true;
            for (size_t k = 0; k < t.n && same; ++k) same = same_word(words_[s.start + k], words_[start + k]);
            if (same) return;  // a repeat counts once
        }
        t.slots[i] = Slot{tag, start};
        ++t.count;
    }

    const std::vector<Word>& words_;
    std::vector<Table> tables_;
    size_t largest_ = 0;
    size_t slots_ = 0;
};

// Streams other texts and marks which n-grams of the sets they contain.
class Scanner {
public:
    explicit Scanner(const NgramSets& sets)
        : sets_(sets), window_(sets.largest()), found_(sets.slots(), 0), left_(sets.total()) {}

    void scan(std::string_view text) {
        if (left_ == 0) return;
        window_.reset();
        text::for_each_white_space_piece(text, [&](std::string_view piece) {
            if (left_ == 0) return;
            window_.push(piece, bytes::hash(piece));
            left_ -= sets_.mark(window_, found_.data());
        });
    }

    std::vector<uint8_t>& found() { return found_; }

private:
    const NgramSets& sets_;
    Window window_;
    std::vector<uint8_t> found_;
    size_t left_;
};

// Below this many bytes per share, handing texts to the pool costs more
// than scanning them on the calling thread.
constexpr size_t kShareBytes = 16 * 1024;

// Contiguous shares of the other texts of about equal byte size.
std::vector<std::pair<size_t, size_t>> shares_of(std::span<const std::string_view> others) {
    size_t bytes = 0;
    for (std::string_view t : others) bytes += t.size();
    std::vector<std::pair<size_t, size_t>> shares;
    size_t count = std::min(bytes / kShareBytes, others.size());
    if (count < 2) return shares;  // small work: no pool (not even created)
    count = std::min(count, 2 * (worker_pool::size() + 1));
    size_t lo = 0, done = 0;
    for (size_t i = 0; i < others.size(); ++i) {
        done += others[i].size();
        // Cut once this share reaches its part of the bytes, keeping at
        // least one text for every share still to come.
        size_t goal = bytes / count * (shares.size() + 1);
        if (shares.size() + 1 < count && (done >= goal || others.size() - (i + 1) == count - shares.size() - 1)) {
            shares.emplace_back(lo, i + 1);
            lo = i + 1;
        }
    }
    shares.emplace_back(lo, others.size());
    return shares;
}

// found[slot] is 1 for every n-gram of the sets that occurs in some other text.
std::vector<uint8_t> gather(const NgramSets& sets, std::span<const std::string_view> others) {
    if (sets.total() == 0) return {};
    if (others.size() >= 11) {
        auto shares = shares_of(others);
        if (shares.size() >= 2) {
            auto parts = worker_pool::map(shares.size(), [&](size_t k) {
                Scanner scanner(sets);
                for (size_t i = shares[k].first; i < shares[k].second; ++i) scanner.scan(others[i]);
                return std::move(scanner.found());
            });
            std::vector<uint8_t> found = std::move(parts[0]);
            for (size_t k = 1; k < parts.size(); ++k)
                for (size_t id = 0; id < found.size(); ++id) found[id] |= parts[k][id];
            return found;
        }
    }
    Scanner scanner(sets);
    for (std::string_view t : others) scanner.scan(t);
    return std::move(scanner.found());
}

double share_found(const std::vector<uint8_t>& found, const NgramSets& sets, size_t k) {
    size_t n = sets.distinct(k);
    if (n == 0) return 0.0;
    return static_cast<double>(sets.found(found, k)) / static_cast<double>(n);
}

double weighted_redundancy(size_t word_count, double r2, double r3, double r4) {
    double w2, w3, w4;
    if (word_count < 20) {
        w2 = 0.55, w3 = 0.35, w4 = 0.10;
    } else if (word_count < 100) {
        w2 = 0.25, w3 = 0.50, w4 = 0.25;
    } else {
        w2 = 0.15, w3 = 0.35, w4 = 0.50;
    }
    return std::clamp(w2 * r2 + w3 * r3 + w4 * r4, 0.0, 1.0);
}

}  // namespace

double ngram_redundancy(std::span<const std::string_view> words, std::span<const std::string_view> others,
                        size_t n) {
    if (n == 0 || words.size() < n) return 0.0;
    std::vector<Word> hashed;
    hashed.reserve(words.size());
    for (std::string_view w : words) hashed.push_back(Word{w, bytes::hash(w)});
    const size_t sizes[] = {n};
    NgramSets sets(hashed, sizes);
    return share_found(gather(sets, others), sets, 0);
}

double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others) {
    if (text.empty() || others.empty()) return 0.0;
    std::vector<Word> words;
    text::for_each_white_space_piece(text, [&](std::string_view w) { words.push_back(Word{w, bytes::hash(w)}); });
    size_t n = words.size();
    if (n < 2) return 0.0;
    // One pass over the others serves n = 2, 3 and 4 (those the text has).
    const size_t all_sizes[] = {2, 3, 4};
    std::span<const size_t> sizes(all_sizes, std::min<size_t>(n, 4) - 1);
    NgramSets sets(words, sizes);
    std::vector<uint8_t> found = gather(sets, others);
    double r2 = share_found(found, sets, 0);
    double r3 = n >= 3 ? share_found(found, sets, 1) : r2;
    double r4 = n >= 4 ? share_found(found, sets, 2) : r3;
    return weighted_redundancy(n, r2, r3, r4);
}

// The sample keeps, for n = 2, 3 and 4, the distinct n-grams of its texts
// in open-addressing tables of (hash tag, first word) slots over its own
// copy of the words; a lookup compares words byte for byte, as the
// streaming scan does.
struct RedundancySample::Grams {
    struct Slot {
        uint32_t tag;
        uint32_t start;  // kEmpty for a free slot
    };
    struct Table {
        size_t n = 0;
        unsigned shift = 0;
        size_t mask = 0;
        std::vector<Slot> slots;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;

    size_t texts = 0;
    std::string buffer;       // the texts back to back
    std::vector<Word> words;  // views into buffer
    Table tables[3];          // n = 2, 3, 4

    template <class SameWords>
    static const Slot* find(const Table& t, uint64_t h, SameWords&& same) {
        uint32_t tag = static_cast<uint32_t>(h);
        for (size_t i = h >> t.shift; t.slots[i].start != kEmpty; i = (i + 1) & t.mask)
            if (t.slots[i].tag == tag && same(t.slots[i].start)) return &t.slots[i];
        return nullptr;
    }

    static void insert(Table& t, uint64_t h, uint32_t start) {
        size_t i = h >> t.shift;
        while (t.slots[i].start != kEmpty) i = (i + 1) & t.mask;
        t.slots[i] = Slot{static_cast<uint32_t>(h), start};
    }

    // find(), and insert() when that finds nothing, in one walk: the free
    // slot that ends the search is the one insert() would take. True when
    // the n-gram was there.
    template <class SameWords>
    static bool find_or_insert(Table& t, uint64_t h, uint32_t start, SameWords&& same) {
        uint32_t tag = static_cast<uint32_t>(h);
        size_t i = h >> t.shift;
        for (; t.slots[i].start != kEmpty; i = (i + 1) & t.mask)
            if (t.slots[i].tag == tag && same(t.slots[i].start)) return true;
        t.slots[i] = Slot{tag, start};
        return false;
    }

    bool same(uint32_t start, const Word* gram, size_t n) const {
        for (size_t t = 0; t < n; ++t)
            if (!same_word(words[start + t], gram[t])) return false;
        return true;
    }

    bool same(uint32_t start, const Window& w, size_t n) const {
        for (size_t t = 0; t < n; ++t)
            if (!same_word(words[start + t], w.word(n, t))) return false;
        return true;
    }
};

RedundancySample::RedundancySample(std::span<const std::string_view> others) {
    auto g = std::make_shared<Grams>();
    g->texts = others.size();
    size_t bytes = 0;
    for (std::string_view t : others) bytes += t.size();
    g->buffer.reserve(bytes);
    std::vector<std::pair<size_t, size_t>> ranges;  // word ranges of the texts
    for (std::string_view t : others) {
        size_t offset = g->buffer.size();
        g->buffer.append(t);
        std::string_view copy(g->buffer.data() + offset, t.size());
        size_t first = g->words.size();
        text::for_each_white_space_piece(copy, [&](std::string_view w) { g->words.push_back(Word{w, bytes::hash(w)}); });
        ranges.emplace_back(first, g->words.size());
    }
    for (size_t k = 0; k < 3; ++k) {
        Grams::Table& t = g->tables[k];
        t.n = k + 2;
        unsigned bits = 3;
        while ((size_t{1} << bits) < 2 * g->words.size()) ++bits;
        t.slots.assign(size_t{1} << bits, Grams::Slot{0, Grams::kEmpty});
        t.mask = t.slots.size() - 1;
        t.shift = 64 - bits;
    }
    Window window(4);
    for (auto [first, last] : ranges) {
        window.reset();
        for (size_t j = first; j < last; ++j) {
            window.push(g->words[j].text, g->words[j].hash);
            for (Grams::Table& t : g->tables) {
                if (window.seen() < t.n) break;
                uint64_t h = window.hash(t.n);
                if (!Grams::find(t, h, [&](uint32_t start) { return g->same(start, window, t.n); }))
                    Grams::insert(t, h, static_cast<uint32_t>(j + 1 - t.n));
            }
        }
    }
    grams_ = std::move(g);
}

size_t RedundancySample::size() const { return grams_ ? grams_->texts : 0; }

double RedundancySample::cross_fragment_redundancy(std::string_view text) const {
    if (text.empty()) return 0.0;
    return measure(text, nullptr);
}

double RedundancySample::cross_fragment_redundancy_of_pieces(std::span<const std::string_view> pieces) const {
    return measure({}, &pieces);
}

double RedundancySample::measure(std::string_view text, const std::span<const std::string_view>* pieces) const {
    if (size() == 0) return 0.0;
    // The word list of the thread's previous call lends its capacity, unless
    // a long text made it large.
    constexpr size_t kKeptWords = size_t{1} << 16;
    constinit thread_local ThreadCache<std::vector<Word>> t_words;
    std::vector<Word>& words = t_words.get();
    words.clear();
    struct Release {
        std::vector<Word>& w;
        ~Release() {
            if (w.capacity() > kKeptWords) std::vector<Word>().swap(w);
        }
    } release{words};
    if (pieces) {
        words.reserve(pieces->size());
        for (std::string_view w : *pieces) words.push_back(Word{w, bytes::hash(w)});
    } else {
        text::for_each_white_space_piece(text, [&](std::string_view w) { words.push_back(Word{w, bytes::hash(w)}); });
    }
    size_t n = words.size();
    if (n < 2) return 0.0;
    const Grams& g = *grams_;
    size_t largest = std::min<size_t>(n, 4);
    // The text's own distinct n-grams, in tables of the same form over its words.
    Grams::Table mine[3];
    for (size_t k = 0; k + 2 <= largest; ++k) {
        mine[k].n = k + 2;
        unsigned bits = 3;
        while ((size_t{1} << bits) < 2 * n) ++bits;
        mine[k].slots.assign(size_t{1} << bits, Grams::Slot{0, Grams::kEmpty});
        mine[k].mask = mine[k].slots.size() - 1;
        mine[k].shift = 64 - bits;
    }
    // The hashes of the n-grams ending at each word, first: the sample's
    // tables are larger than the nearer caches, and knowing the slots ahead
    // lets their lines be fetched while earlier words are looked up.
    constinit thread_local ThreadCache<std::vector<std::array<uint64_t, 3>>> t_ends;
    std::vector<std::array<uint64_t, 3>>& ends = t_ends.get();
    ends.resize(n);
    struct ReleaseEnds {
        std::vector<std::array<uint64_t, 3>>& e;
        ~ReleaseEnds() {
            if (e.capacity() > kKeptWords) std::vector<std::array<uint64_t, 3>>().swap(e);
        }
    } release_ends{ends};
    {
        // As Window folds them: f_m is the hash of the m words ending here
        // (meaningful once m words were seen).
        uint64_t f1 = kSeed, f2 = kSeed, f3 = kSeed;
        for (size_t j = 0; j < n; ++j) {
            const uint64_t h = words[j].hash;
            const uint64_t f4 = extend(f3, h);
            f3 = extend(f2, h);
            f2 = extend(f1, h);
            f1 = extend(kSeed, h);
            ends[j] = {f2, f3, f4};
        }
    }
    constexpr size_t kAhead = 12;  // words between a slot's fetch and its lookup
    auto fetch = [&](size_t j) {
        for (size_t k = 0; k + 2 <= largest && j + 1 >= k + 2; ++k) {
            const Grams::Table& t = g.tables[k];
            prefetch(t.slots.data() + (ends[j][k] >> t.shift));
        }
    };
    for (size_t j = 0; j < std::min(n, kAhead); ++j) fetch(j);
    size_t distinct[3] = {0, 0, 0}, found[3] = {0, 0, 0};
    for (size_t j = 0; j < n; ++j) {
        if (j + kAhead < n) fetch(j + kAhead);
        // An n-gram of a sample text holds the (n-1)-gram that ends at its
        // last word, so after a miss the longer n-grams ending here miss too.
        bool may_hit = true;
        for (size_t k = 0; k + 2 <= largest; ++k) {
            size_t len = k + 2;
            if (j + 1 < len) break;
            const uint64_t h = ends[j][k];
            const Word* gram = words.data() + (j + 1 - len);  // the n-gram's words
            auto same_mine = [&](uint32_t start) {
                for (size_t t = 0; t < len; ++t)
                    if (!same_word(words[start + t], gram[t])) return false;
                return true;
            };
            if (Grams::find_or_insert(mine[k], h, static_cast<uint32_t>(j + 1 - len), same_mine))
                continue;  // a repeat counts once
            ++distinct[k];
            may_hit = may_hit && Grams::find(g.tables[k], h, [&](uint32_t start) { return g.same(start, gram, len); });
            found[k] += may_hit;
        }
    }
    auto share = [&](size_t k) { return static_cast<double>(found[k]) / static_cast<double>(distinct[k]); };
    double r2 = share(0);
    double r3 = n >= 3 ? share(1) : r2;
    double r4 = n >= 4 ? share(2) : r3;
    return weighted_redundancy(n, r2, r3, r4);
}

namespace reference {
namespace {

using Gram = std::vector<std::string_view>;

void add_grams(std::set<Gram>& set, std::span<const std::string_view> words, size_t n) {
    for (size_t i = 0; i + n <= words.size(); ++i) set.insert(Gram(words.begin() + i, words.begin() + i + n));
}

}  // namespace

double ngram_redundancy(std::span<const std::string_view> words, std::span<const std::string_view> others,
                        size_t n) {
    if (n == 0 || words.size() < n) return 0.0;
    std::set<Gram> mine, theirs;
    add_grams(mine, words, n);
    for (std::string_view other : others) add_grams(theirs, text::reference::split_white_space(other), n);
    size_t hits = 0;
    for (const Gram& g : mine) hits += theirs.count(g);
    return static_cast<double>(hits) / static_cast<double>(mine.size());
}

double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others) {
    if (text.empty() || others.empty()) return 0.0;
    std::vector<std::string_view> words = text::reference::split_white_space(text);
    size_t n = words.size();
    if (n < 2) return 0.0;
    double r2 = ngram_redundancy(words, others, 2);
    double r3 = n >= 3 ? ngram_redundancy(words, others, 3) : r2;
    double r4 = n >= 4 ? ngram_redundancy(words, others, 4) : r3;
    return weighted_redundancy(n, r2, r3, r4);
}

}  // namespace reference
}  // namespace corvane::entropy
