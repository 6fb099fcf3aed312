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
#include <cstring>
#include <set>
#include <vector>

#include "base/text.h"
#include "base/worker_pool.h"
#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

constexpr uint64_t kK1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kK2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kSeed = 0x243F6A8885A308D3ULL;

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t hash_word(std::string_view w) {
    uint64_t h = kSeed ^ (w.size() * kK2);
    size_t i = 0;
    for (; i + 8 <= w.size(); i += 8) {
        uint64_t k;
        std::memcpy(&k, w.data() + i, 8);
        h = rotl(h ^ (k * kK1), 29) * kK2;
    }
    if (i < w.size()) {
        uint64_t k = 0;
        std::memcpy(&k, w.data() + i, w.size() - i);
        h ^= k * kK1;
    }
    return mix(h);
}

// The hash of a word sequence: its words' hashes folded from the left.
inline uint64_t extend(uint64_t h, uint64_t word_hash) { return mix(h * kK2 + word_hash); }

struct Word {
    std::string_view text;
    uint64_t hash;
};

inline bool same_word(const Word& a, const Word& b) { return a.hash == b.hash && a.text == b.text; }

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

// The distinct n-grams of one text for a few sizes n. Every distinct n-gram
// has an id; the ids of size k are contiguous, starting at first_id.
class NgramSets {
public:
    NgramSets(const std::vector<Word>& words, std::span<const size_t> sizes) : words_(words) {
        for (size_t n : sizes) {
            largest_ = std::max(largest_, n);
            Table t;
            t.n = n;
            size_t grams = words.size() >= n ? words.size() - n + 1 : 0;
            size_t cap = 8;
            while (cap < 2 * grams) cap <<= 1;
            t.slots.assign(cap, Slot{0, kEmpty, 0});
            t.mask = cap - 1;
            tables_.push_back(std::move(t));
        }
        Window window(largest_);
        for (size_t j = 0; j < words.size(); ++j) {
            window.push(words[j].text, words[j].hash);
            for (Table& t : tables_)
                if (window.seen() >= t.n) insert(t, window.hash(t.n), static_cast<uint32_t>(j + 1 - t.n));
        }
        uint32_t next = 0;
        for (Table& t : tables_) {
            t.first_id = next;
            for (Slot& s : t.slots)
                if (s.start != kEmpty) s.id += next;
            next += t.count;
        }
        total_ = next;
    }

    size_t largest() const { return largest_; }
    size_t total() const { return total_; }
    size_t distinct(size_t k) const { return tables_[k].count; }
    size_t first_id(size_t k) const { return tables_[k].first_id; }

    // Marks the n-grams ending at the window's latest word that are in the
    // sets; returns how many were newly marked.
    size_t mark(const Window& w, uint8_t* found) const {
        size_t marked = 0;
        for (const Table& t : tables_) {
            if (w.seen() < t.n) continue;
            uint64_t h = w.hash(t.n);
            for (size_t i = h & t.mask; t.slots[i].start != kEmpty; i = (i + 1) & t.mask) {
                const Slot& s = t.slots[i];
                if (s.hash != h || found[s.id]) continue;
                if (equal_to_window(s.start, w, t.n)) {
                    found[s.id] = 1;
                    ++marked;
                    break;
                }
            }
        }
        return marked;
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint64_t hash;
        uint32_t start;  // index of the n-gram's first word; kEmpty for a free slot
        uint32_t id;
    };
    struct Table {
        size_t n = 0;
        size_t mask = 0;
        std::vector<Slot> slots;
        uint32_t count = 0;
        uint32_t first_id = 0;
    };

    bool equal_to_window(uint32_t start, const Window& w, size_t n) const {
        for (size_t t = 0; t < n; ++t)
            if (!same_word(words_[start + t], w.word(n, t))) return false;
        return true;
    }

    void insert(Table& t, uint64_t h, uint32_t start) {
        size_t i = h & t.mask;
        for (; t.slots[i].start != kEmpty; i = (i + 1) & t.mask) {
            const Slot& s = t.slots[i];
            if (s.hash != h) continue;
            bool same = true;
            for (size_t k = 0; k < t.n && same; ++k) same = same_word(words_[s.start + k], words_[start + k]);
            if (same) return;  // a repeat counts once
        }
        t.slots[i] = Slot{h, start, t.count++};
    }

    const std::vector<Word>& words_;
    std::vector<Table> tables_;
    size_t largest_ = 0;
    size_t total_ = 0;
};

// Streams other texts and marks which n-grams of the sets they contain.
class Scanner {
public:
    explicit Scanner(const NgramSets& sets)
        : sets_(sets), window_(sets.largest()), found_(sets.total(), 0), left_(sets.total()) {}

    void scan(std::string_view text) {
        if (left_ == 0) return;
        window_.reset();
        text::for_each_white_space_piece(text, [&](std::string_view piece) {
            if (left_ == 0) return;
            window_.push(piece, hash_word(piece));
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
constexpr size_t kShareBytes = 32 * 1024;

// Contiguous shares of the other texts of about equal byte size.
std::vector<std::pair<size_t, size_t>> shares_of(std::span<const std::string_view> others) {
    size_t bytes = 0;
    for (std::string_view t : others) bytes += t.size();
    size_t count = std::min({bytes / kShareBytes, others.size(), 2 * (worker_pool::size() + 1)});
    std::vector<std::pair<size_t, size_t>> shares;
    if (count < 2) return shares;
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

// found[id] is 1 for every n-gram of the sets that occurs in some other text.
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
    size_t first = sets.first_id(k), n = sets.distinct(k);
    if (n == 0) return 0.0;
    size_t hits = 0;
    for (size_t id = first; id < first + n; ++id) hits += found[id];
    return static_cast<double>(hits) / static_cast<double>(n);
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
    for (std::string_view w : words) hashed.push_back(Word{w, hash_word(w)});
    const size_t sizes[] = {n};
    NgramSets sets(hashed, sizes);
    return share_found(gather(sets, others), sets, 0);
}

double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others) {
    if (text.empty() || others.empty()) return 0.0;
    std::vector<Word> words;
    text::for_each_white_space_piece(text, [&](std::string_view w) { words.push_back(Word{w, hash_word(w)}); });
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

namespace reference {
namespace {

std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        size_t next = i;
        bool space = text::is_white_space(text::decode_utf8(s, next));
        if (space && in_word) words.push_back(s.substr(start, i - start));
        if (!space && !in_word) start = i;
        in_word = !space;
        i = next;
    }
    if (in_word) words.push_back(s.substr(start));
    return words;
}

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
    for (std::string_view other : others) add_grams(theirs, words_of(other), n);
    size_t hits = 0;
    for (const Gram& g : mine) hits += theirs.count(g);
    return static_cast<double>(hits) / static_cast<double>(mine.size());
}

double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others) {
    if (text.empty() || others.empty()) return 0.0;
    std::vector<std::string_view> words = words_of(text);
    size_t n = words.size();
    if (n < 2) return 0.0;
    double r2 = ngram_redundancy(words, others, 2);
    double r3 = n >= 3 ? ngram_redundancy(words, others, 3) : r2;
    double r4 = n >= 4 ? ngram_redundancy(words, others, 4) : r3;
    return weighted_redundancy(n, r2, r3, r4);
}

}  // namespace reference
}  // namespace corvane::entropy
