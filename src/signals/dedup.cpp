#include "signals/dedup.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/md5.h"
#include "base/text.h"

namespace corvane::dedup {

uint64_t hash_token(std::string_view text) { return md5::digest_low64(text); }

namespace {

// Token hash of the pieces for_each_piece hands out, joined by single
// spaces; `bound` bytes hold them joined.
template <class ForEachPiece>
uint64_t hash_joined(size_t bound, ForEachPiece&& for_each_piece) {
    std::unique_ptr<char[]> buffer(new char[bound + 1]);
    char* out = buffer.get();
    size_t size = 0;
    for_each_piece([&](std::string_view piece) {
        if (size != 0) out[size++] = ' ';
        std::memcpy(out + size, piece.data(), piece.size());
        size += piece.size();
    });
    return hash_token(std::string_view(out, size));
}

}  // namespace

uint64_t content_hash(std::string_view text) {
    // The pieces joined by single spaces take no more bytes than the text.
    return hash_joined(text.size(), [&](auto&& add) { text::for_each_white_space_piece(text, add); });
}

uint64_t content_hash_of_pieces(std::span<const std::string_view> pieces) {
    size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size() + 1;
    return hash_joined(total, [&](auto&& add) {
        for (std::string_view piece : pieces) add(piece);
    });
}

namespace {

// ---- the fast fingerprint ---------------------------------------------------

enum AsciiClass : uint8_t { kSpace, kWordChar, kEdgeChar };

constexpr std::array<uint8_t, 128> make_ascii_classes() {
    std::array<uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
        bool word = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        t[c] = space ? kSpace : word ? kWordChar : kEdgeChar;
    }
    return t;
}
constexpr std::array<uint8_t, 128> kAsciiClass = make_ascii_classes();

// kSpread[b] has byte j equal to bit j of b: eight bit votes added at once.
constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j)
            if (b & (1 << j)) t[b] |= uint64_t{1} << (8 * j);
    return t;
}
constexpr std::array<uint64_t, 256> kSpread = make_spread();

// Counts set bits per position in byte lanes, flushing into wide counters
// before a lane can overflow.
class BitVotes {
public:
    void add(uint64_t h) {
        for (int k = 0; k < 8; ++k) lanes_[k] += kSpread[(h >> (8 * k)) & 0xFF];
        ++total_;
        if (++pending_ == 255) flush();
    }
    // Bit i is set when the hashes having it outnumber those lacking it.
    uint64_t result() {
        flush();
        uint64_t out = 0;
        for (int i = 0; i < 64; ++i)
            if (2 * ones_[i] > total_) out |= uint64_t{1} << i;
        return out;
    }

private:
    void flush() {
        for (int k = 0; k < 8; ++k) {
            for (int j = 0; j < 8; ++j) ones_[8 * k + j] += (lanes_[k] >> (8 * j)) & 0xFF;
            lanes_[k] = 0;
        }
        pending_ = 0;
    }
    uint64_t lanes_[8] = {};
    uint64_t ones_[64] = {};
    uint64_t total_ = 0;
    uint32_t pending_ = 0;
};

// The words of a text, lowercased and joined by single spaces in one
// buffer, so that every shingle is a slice of it.
class Words {
public:
    // Words joined by single spaces take no more bytes than the text, except
    // for what lowercasing adds.
    // A word and the white space after it take two bytes or more.
    explicit Words(size_t text_size) : joined_(text_size + 1, ' ') { starts_.reserve(text_size / 2 + 1); }

    void add(std::string_view word, bool ascii) {
        if (!starts_.empty()) ++size_;  // the space already there
        starts_.push_back(size_);
        if (ascii) {
            // Lowercased with all the others by fold_ascii().
            std::memcpy(joined_.data() + size_, word.data(), word.size());
            size_ += word.size();
        } else {
            // Words end at white space, which no case context crosses, so
            // lowercasing word by word equals lowercasing each shingle.
            // A word that grows when lowercased grows the buffer as much, which
            // keeps room for every word after it.
            std::string lower = text::to_lower(word);
            if (lower.size() > word.size()) joined_.resize(joined_.size() + (lower.size() - word.size()), ' ');
            std::memcpy(joined_.data() + size_, lower.data(), lower.size());
            size_ += lower.size();
        }
    }

    // Lowercases the ASCII words, in one pass over the buffer: the other
    // words are lowercase already, and hold no ASCII capital.
    void fold_ascii() { text::ascii_lower_in_place(joined_.data(), size_); }

    size_t count() const { return starts_.size(); }
    // Words from..to (inclusive) with their separating spaces.
    std::string_view slice(size_t from, size_t to) const {
        size_t end = to + 1 < starts_.size() ? starts_[to + 1] - 1 : size_;
        return std::string_view(joined_).substr(starts_[from], end - starts_[from]);
    }

private:
    std::string joined_;
    size_t size_ = 0;
    std::vector<size_t> starts_;
};

// Bit k of `space` / `word` tells whether byte k of a 64-byte chunk is
// ASCII white space / a word character. False when the chunk holds a byte
// outside ASCII.
inline bool ascii_chunk_masks(const char* p, uint64_t& space, uint64_t& word) {
#if defined(__SSE2__)
    space = word = 0;
    for (int part = 0; part < 4; ++part) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        if (_mm_movemask_epi8(v) != 0) return false;
        // Bytes are below 0x80 here, so signed comparisons order them.
        auto in_range = [&](__m128i x, char lo, char hi) {
            return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                                 _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
        };
        __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), in_range(v, 0x09, 0x0D));
        __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        __m128i wd = _mm_or_si128(_mm_or_si128(in_range(v, '0', '9'), in_range(folded, 'a', 'z')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
        space |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(sp))) << (16 * part);
        word |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(wd))) << (16 * part);
    }
    return true;
#else
    space = word = 0;
    for (int k = 0; k < 64; ++k) {
        unsigned char b = static_cast<unsigned char>(p[k]);
        if (b >= 0x80) return false;
        space |= static_cast<uint64_t>(kAsciiClass[b] == kSpace) << k;
        word |= static_cast<uint64_t>(kAsciiClass[b] == kWordChar) << k;
    }
    return true;
#endif
}

// Cuts a text into words: pieces between white space, trimmed to the span
// from their first to their last word character. ASCII text goes 64 bytes
// at a time through bit masks; chunks with other characters go character
// by character.
class WordSplitter {
public:
    WordSplitter(std::string_view s, Words& out) : s_(s), out_(out) {}

    void run() {
        const size_t n = s_.size();
        size_t i = 0;
        while (i < n) {
            const char* p = s_.data() + i;
            char tail[64];
            if (n - i < 64) {
                // The last bytes, padded with spaces (which end a piece).
                std::memset(tail, ' ', 64);
                std::memcpy(tail, p, n - i);
                p = tail;
            }
            uint64_t space, word;
            if (ascii_chunk_masks(p, space, word)) {
                ascii_chunk(i, space, word, std::min<size_t>(64, n - i));
                i += 64;
            } else {
                size_t end = std::min(n, i + 64);
                while (i < end) step(i);
            }
        }
        if (in_piece_) end_piece();
    }

private:
    static constexpr size_t kNone = std::string_view::npos;

    void ascii_chunk(size_t base, uint64_t space, uint64_t word, size_t valid) {
        uint64_t pos = 0;
        while (pos < 64) {
            uint64_t ahead = ~uint64_t{0} << pos;
            if (!in_piece_) {
                uint64_t starts = ~space & ahead;
                if (starts == 0) return;
                pos = static_cast<uint64_t>(std::countr_zero(starts));
                in_piece_ = true;
                ahead = ~uint64_t{0} << pos;
            }
            uint64_t stops = space & ahead;
            uint64_t stop = stops == 0 ? 64 : static_cast<uint64_t>(std::countr_zero(stops));
            uint64_t below_stop = stop == 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1;
            uint64_t w = word & ahead & below_stop;
            if (w != 0) {
                if (first_ == kNone) first_ = base + static_cast<size_t>(std::countr_zero(w));
                last_end_ = base + 64 - static_cast<size_t>(std::countl_zero(w));
            }
            if (stop == 64) return;  // the piece goes on in the next chunk
            if (stop >= valid) {      // padding: the text ends here
                end_piece();
                return;
            }
            end_piece();
            pos = stop + 1;
        }
    }

    // One character at s_[i].
    void step(size_t& i) {
        unsigned char b = static_cast<unsigned char>(s_[i]);
        size_t next = i + 1;
        bool is_space, is_word;
        if (b < 0x80) {
            is_space = kAsciiClass[b] == kSpace;
            is_word = kAsciiClass[b] == kWordChar;
        } else {
            next = i;
            char32_t c = text::decode_utf8(s_, next);
            is_space = text::is_white_space(c);
            is_word = !is_space && text::is_ident_char(c);
            if (!is_space) piece_ascii_ = false;
        }
        if (is_space) {
            if (in_piece_) end_piece();
        } else {
            in_piece_ = true;
            if (is_word) {
                if (first_ == kNone) first_ = i;
                last_end_ = next;
            }
        }
        i = next;
    }

    void end_piece() {
        if (first_ != kNone) {
            std::string_view w = s_.substr(first_, last_end_ - first_);
            out_.add(w, piece_ascii_ || text::is_ascii(w));
        }
        in_piece_ = false;
        piece_ascii_ = true;
        first_ = kNone;
    }

    std::string_view s_;
    Words& out_;
    bool in_piece_ = false;
    bool piece_ascii_ = true;
    size_t first_ = kNone, last_end_ = 0;
};

}  // namespace

uint64_t simhash(std::string_view text) {
    if (text.empty()) return 0;
    Words words(text.size());
    WordSplitter(text, words).run();
    words.fold_ascii();
    size_t n = words.count();
    if (n == 0) return 0;
    auto slice = [&](size_t from, size_t to) { return words.slice(from, to); };
    if (n == 1 || n == 3) return hash_token(slice(0, n - 1));  // one shingle decides every bit
    // Shingles of one or two MD5 blocks are hashed in batches side by side,
    // longer ones alone; the order of the votes does not matter.
    BitVotes votes;
    struct Batch {
        std::string_view messages[md5::kBatchSize];
        size_t count = 0;
    } batches[2];
    uint64_t hashes[md5::kBatchSize];
    auto flush = [&](Batch& batch) {
        if (batch.count == 0) return;
        md5::digest_low64_batch(batch.messages, batch.count, hashes);
        for (size_t k = 0; k < batch.count; ++k) votes.add(hashes[k]);
        batch.count = 0;
    };
    auto vote = [&](std::string_view shingle) {
        size_t blocks = md5::block_count(shingle.size());
        if (blocks > 2) {
            votes.add(hash_token(shingle));
            return;
        }
        Batch& batch = batches[blocks - 1];
        batch.messages[batch.count++] = shingle;
        if (batch.count == md5::kBatchSize) flush(batch);
    };
    if (n == 2) {
        vote(slice(0, 0));
        vote(slice(1, 1));
    } else {
        for (size_t k = 0; k + 2 < n; ++k) vote(slice(k, k + 2));
    }
    flush(batches[0]);
    flush(batches[1]);
    return votes.result();
}

// ---- the reference fingerprint ------------------------------------------------

uint64_t simhash_reference(std::string_view text) {
    if (text.empty()) return 0;
    std::vector<std::string> words;
    for (std::string_view piece : text::split_white_space(text)) {
        // Character boundaries of the piece, then the first and last word
        // characters.
        std::vector<size_t> bounds;
        std::vector<bool> word_char;
        for (size_t i = 0; i < piece.size();) {
            bounds.push_back(i);
            word_char.push_back(text::is_ident_char(text::decode_utf8(piece, i)));
        }
        bounds.push_back(piece.size());
        size_t first = 0, last = word_char.size();
        while (first < word_char.size() && !word_char[first]) ++first;
        while (last > first && !word_char[last - 1]) --last;
        if (first < last) words.emplace_back(piece.substr(bounds[first], bounds[last] - bounds[first]));
    }
    if (words.empty()) return 0;

    std::vector<std::string> shingles;
    if (words.size() < 3) {
        shingles = words;
    } else {
        for (size_t k = 0; k + 2 < words.size(); ++k)
            shingles.push_back(words[k] + " " + words[k + 1] + " " + words[k + 2]);
    }
    int64_t counters[64] = {};
    for (const std::string& shingle : shingles) {
        uint64_t h = hash_token(text::to_lower(shingle));
        for (int i = 0; i < 64; ++i) counters[i] += ((h >> i) & 1) ? 1 : -1;
    }
    uint64_t fingerprint = 0;
    for (int i = 0; i < 64; ++i)
        if (counters[i] > 0) fingerprint |= uint64_t{1} << i;
    return fingerprint;
}

}  // namespace corvane::dedup
