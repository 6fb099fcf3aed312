#include "signals/dedup.h"

#include <array>

#include "base/md5.h"
#include "base/text.h"

namespace corvane::dedup {

uint64_t hash_token(std::string_view text) { return md5::digest_low64(text); }

uint64_t content_hash(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    text::for_each_white_space_piece(text, [&](std::string_view piece) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    });
    return hash_token(joined);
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
struct Words {
    std::string joined;
    std::vector<size_t> starts, ends;

    void add(std::string_view word, bool ascii) {
        if (!joined.empty()) joined += ' ';
        starts.push_back(joined.size());
        if (ascii) {
            size_t at = joined.size();
            joined.append(word);
            for (size_t k = at; k < joined.size(); ++k) {
                char& ch = joined[k];
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            }
        } else {
            // Words end at white space, which no case context crosses, so
            // lowercasing word by word equals lowercasing each shingle.
            joined += text::to_lower(word);
        }
        ends.push_back(joined.size());
    }
};

void split_words(std::string_view s, Words& out) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Start of a piece: skip white space.
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (kAsciiClass[b] == kSpace) {
                ++i;
                continue;
            }
        } else {
            size_t j = i;
            if (text::is_white_space(text::decode_utf8(s, j))) {
                i = j;
                continue;
            }
        }
        // The piece runs to the next white space; the word is the span from
        // its first to its last word character.
        size_t first = std::string_view::npos, last_end = 0;
        bool ascii = true;
        while (i < n) {
            b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                uint8_t cls = kAsciiClass[b];
                if (cls == kSpace) break;
                if (cls == kWordChar) {
                    if (first == std::string_view::npos) first = i;
                    last_end = i + 1;
                }
                ++i;
                continue;
            }
            size_t j = i;
            char32_t c = text::decode_utf8(s, j);
            if (text::is_white_space(c)) break;
            ascii = false;
            if (text::is_ident_char(c)) {
                if (first == std::string_view::npos) first = i;
                last_end = j;
            }
            i = j;
        }
        if (first != std::string_view::npos) {
            std::string_view word = s.substr(first, last_end - first);
            out.add(word, ascii || text::is_ascii(word));
        }
    }
}

}  // namespace

uint64_t simhash(std::string_view text) {
    if (text.empty()) return 0;
    Words words;
    words.joined.reserve(text.size() + 1);
    split_words(text, words);
    size_t n = words.starts.size();
    if (n == 0) return 0;
    std::string_view joined = words.joined;
    auto slice = [&](size_t from_word, size_t to_word) {
        return joined.substr(words.starts[from_word], words.ends[to_word] - words.starts[from_word]);
    };
    if (n == 1 || n == 3) return hash_token(slice(0, n - 1));  // one shingle decides every bit
    BitVotes votes;
    if (n == 2) {
        votes.add(hash_token(slice(0, 0)));
        votes.add(hash_token(slice(1, 1)));
    } else {
        for (size_t k = 0; k + 2 < n; ++k) votes.add(hash_token(slice(k, k + 2)));
    }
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
