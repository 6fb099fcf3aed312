// Vault search: TF-IDF over the beliefs read afresh from disk, entity words
// weighing 3.0 and title words 2.0, with an excerpt of each hit's body.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/intern_table.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

namespace {

constexpr double kEntityWeight = 3.0;
constexpr double kTitleWeight = 2.0;
constexpr double kIdfFloor = 0.1;

constexpr std::string_view kStopWords[] = {
    "a",    "an",    "the",  "is",    "are",   "was",  "were",  "be",   "been",  "being", "have",
    "has",  "had",   "do",   "does",  "did",   "will", "would", "could", "should", "may",  "might",
    "shall", "can",  "to",   "of",    "in",    "for",  "on",    "with", "at",    "by",    "from",
    "as",   "into",  "through", "and", "but",  "or",   "not",   "no",   "if",    "then",  "than",
    "that", "this",  "it",   "its",   "we",    "you",  "he",    "she",  "they",  "my",    "your",
    "how",  "what",  "which", "where", "when", "who",  "about",
};
static_assert(std::size(kStopWords) == 62);

// A word of at most 8 bytes as one integer, its bytes in order from the
// low end.
constexpr uint64_t packed(std::string_view w) {
    uint64_t v = 0;
    for (size_t i = w.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(w[i]);
    return v;
}

constexpr size_t stop_slot(uint64_t v) { return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 57); }

// The stop words packed into an open-addressed table of 128 slots (0 is
// free; no word packs to 0).
constexpr auto kStopTable = [] {
    std::array<uint64_t, 128> t{};
    for (std::string_view w : kStopWords) {
        size_t at = stop_slot(packed(w));
        while (t[at] != 0) at = (at + 1) & 127;
        t[at] = packed(w);
    }
    return t;
}();

bool is_stop_word(std::string_view w) {
    if (w.empty() || w.size() > 7) return false;
    uint64_t v = packed(w);
    for (size_t at = stop_slot(v);; at = (at + 1) & 127) {
        if (kStopTable[at] == v) return true;
        if (kStopTable[at] == 0) return false;
    }
}

// Calls f(token) for each search token of a text already lower-cased.
template <class F>
void for_each_token_lowered(std::string_view lowered, F&& f) {
    text::for_each_ident_run(lowered, [&](std::string_view word) {
        if (word.size() < 2) return;
        size_t start = 0;
        for (;;) {
            size_t cut = word.find('_', start);
            std::string_view part = word.substr(start, cut == std::string_view::npos ? std::string_view::npos
                                                                                       : cut - start);
            if (part.size() >= 2 && !is_stop_word(part)) f(part);
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
    });
}

// Byte flags of the ASCII tokenizer: letters, digits and "_" make words.
enum : uint8_t { kWordByte = 1, kUpperByte = 2, kUnderscoreByte = 4, kSpaceByte = 8, kHighByte = 16 };
constexpr auto kByteFlags = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x80) t[c] = kHighByte;
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) t[c] = kWordByte;
        else if (c >= 'A' && c <= 'Z') t[c] = kWordByte | kUpperByte;
        else if (c == '_') t[c] = kWordByte | kUnderscoreByte;
        else if (c == ' ' || (c >= 0x09 && c <= 0x0D)) t[c] = kSpaceByte;
    }
    return t;
}();

inline uint8_t flags_of(char c) { return kByteFlags[static_cast<unsigned char>(c)]; }

// The tokens of ASCII text, lower-cased on the way: runs of letters,
// digits and "_" of 2 bytes or more, cut at "_".
template <class F>
void ascii_tokens(const char* p, size_t n, F& f) {
    char lowered[64];
    std::string long_part;
    auto emit = [&](size_t j, size_t len, bool upper) {
        std::string_view part(p + j, len);
        if (upper) {
            char* out = lowered;
            if (len > sizeof lowered) {
                long_part.resize(len);
                out = long_part.data();
            }
            for (size_t m = 0; m < len; ++m)
                out[m] = p[j + m] >= 'A' && p[j + m] <= 'Z' ? static_cast<char>(p[j + m] + 32) : p[j + m];
            part = std::string_view(out, len);
        }
        if (!is_stop_word(part)) f(part);
    };
    size_t i = 0;
    while (i < n) {
        while (i < n && !(flags_of(p[i]) & kWordByte)) ++i;
        size_t start = i;
        uint8_t seen = 0;
        for (uint8_t c; i < n && ((c = flags_of(p[i])) & kWordByte); ++i) seen |= c;
        if (i - start < 2) continue;
        if (!(seen & kUnderscoreByte)) {
            emit(start, i - start, seen & kUpperByte);
            continue;
        }
        for (size_t j = start; j <= i;) {
            size_t k = j;
            uint8_t part_seen = 0;
            for (; k < i && p[k] != '_'; ++k) part_seen |= flags_of(p[k]);
            if (k - j >= 2) emit(j, k - j, part_seen & kUpperByte);
            j = k + 1;
        }
    }
}

// The offset of the first byte of s at or after `from` that is not ASCII;
// s.size() when there is none.
size_t next_high_byte(std::string_view s, size_t from) {
    size_t i = from;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

bool is_ascii_space(char c) { return flags_of(c) == kSpaceByte; }

// Calls f(token) for each search token of a text: the tokens of
// tokenize_search, without building the lower-cased text. Only the pieces
// between ASCII white space that hold other characters are mapped by ICU;
// no token and no case-mapping context reaches across white space, so the
// rest is cut by byte classes.
template <class F>
void for_each_token(std::string_view s, std::string& scratch, F&& f) {
    size_t i = 0;
    while (i < s.size()) {
        size_t high = next_high_byte(s, i);
        if (high == s.size()) return ascii_tokens(s.data() + i, s.size() - i, f);
        size_t piece = high;
        while (piece > i && !is_ascii_space(s[piece - 1])) --piece;
        ascii_tokens(s.data() + i, piece - i, f);
        size_t end = high;
        while (end < s.size() && !is_ascii_space(s[end])) ++end;
        text::to_lower_into(s.substr(piece, end - piece), scratch);
        for_each_token_lowered(scratch, f);
        i = end;
    }
}

// The distinct query tokens in order of first appearance, and for each
// token of the query (in order, repeats kept) the index of its distinct form.
struct Query {
    std::vector<std::string> tokens;
    std::vector<std::string_view> distinct;
    std::vector<size_t> slot;

    explicit Query(std::string_view query) : tokens(tokenize_search(query)), numbers(tokens.size()) {
        for (const std::string& t : tokens) {
            uint32_t at = numbers.add(t);
            slot.push_back(at);
            if (at == distinct.size()) distinct.push_back(t);
            lengths |= uint64_t{1} << std::min<size_t>(t.size(), 63);
        }
    }

    // The number of each distinct token.
    DistinctCounter numbers;
    // Bit n set when some query token is n bytes long (n < 64), bit 63
    // also for every longer one: most words are told apart by length alone.
    uint64_t lengths = 0;

    size_t index_of(std::string_view token) const {
        if ((lengths >> std::min<size_t>(token.size(), 63) & 1) == 0) return distinct.size();
        // A short query is searched in place, a long one through its table.
        if (distinct.size() <= 8) {
            for (size_t i = 0; i < distinct.size(); ++i)
                if (distinct[i] == token) return i;
            return distinct.size();
        }
        uint32_t at = numbers.find(token);
        return at == DistinctCounter::kAbsent ? distinct.size() : at;
    }

    // Whether a text may hold a token equal to a query token: some query
    // token occurs in its bytes with ASCII letters lower-cased, or a
    // character outside ASCII may lower-case into one (a non-ASCII query
    // token; the Kelvin sign, which becomes "k"; the capital I with dot
    // above, which begins with "i"). A text that may not scores nothing
    // from its body, and its count of tokens is never needed.
    bool may_match(std::string_view s, std::string& scratch) const {
        scratch.resize(s.size());
        unsigned char any = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            any |= c;
            scratch[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
        }
        if (any & 0x80) {
            for (std::string_view t : distinct)
                if (!text::is_ascii(t)) return true;
            if (contains(s, "\u212A") || contains(s, "\u0130")) return true;
        }
        for (std::string_view t : distinct)
            if (find_substring(scratch, t) != std::string_view::npos) return true;
        return false;
    }
};

double idf(size_t n, size_t df) { return std::max(std::log(static_cast<double>(n) / static_cast<double>(df)), kIdfFloor); }

std::vector<SearchHit> ranked(std::span<const BeliefArtifact> beliefs, const Query& q,
                              const std::vector<double>& scores, size_t top_k) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < beliefs.size(); ++i)
        if (scores[i] > 0) kept.push_back(i);
    std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    if (kept.size() > top_k) kept.resize(top_k);
    std::vector<SearchHit> hits;
    hits.reserve(kept.size());
    for (size_t i : kept) {
        const BeliefArtifact& b = beliefs[i];
        hits.push_back({b.entity, b.claim_id, scores[i], b.title, search_excerpt(b.body, q.tokens), b.confidence,
                        b.status});
    }
    return hits;
}

}  // namespace

std::vector<std::string> tokenize_search(std::string_view s) {
    std::vector<std::string> tokens;
    for_each_token_lowered(text::to_lower(s), [&](std::string_view t) { tokens.emplace_back(t); });
    return tokens;
}

std::string search_excerpt(std::string_view body, std::span<const std::string> query_tokens) {
    std::vector<std::string_view> lines;
    for_each_line(body, [&](std::string_view line) { lines.push_back(line); });
    if (lines.empty()) return {};
    size_t best = 0, best_count = 0;
    std::string lowered;
    for (size_t i = 0; i < lines.size(); ++i) {
        text::to_lower_into(lines[i], lowered);
        size_t count = 0;
        for (const std::string& t : query_tokens) count += contains(lowered, t);
        if (count > best_count) best = i, best_count = count;
    }
    size_t first = best == 0 ? 0 : best - 1, last = std::min(best + 2, lines.size() - 1);
    std::string excerpt;
    for (size_t i = first; i <= last; ++i) {
        if (i > first) excerpt += '\n';
        excerpt += lines[i];
    }
    return excerpt;
}

std::vector<SearchHit> search_beliefs(std::span<const BeliefArtifact> beliefs, std::string_view query, size_t top_k) {
    if (beliefs.empty()) return {};
    Query q(query);
    if (q.tokens.empty()) return {};
    // Only the query's tokens can score, so each belief keeps their weights
    // alone (and its count of body tokens), not a map of all its words.
    const size_t k = q.distinct.size();
    // Rows of weights are filled on the worker pool, a block of beliefs per
    // task, each task writing its own rows.
    constexpr size_t kBlock = 32;
    std::vector<double> weights(beliefs.size() * k, 0.0);
    worker_pool::for_each_index((beliefs.size() + kBlock - 1) / kBlock, [&](size_t block) {
        std::string scratch;
        std::vector<size_t> body_counts(k);
        size_t end = std::min(beliefs.size(), (block + 1) * kBlock);
        for (size_t i = block * kBlock; i < end; ++i) {
            const BeliefArtifact& b = beliefs[i];
            double* w = &weights[i * k];
            auto add = [&](double weight) {
                return [&q, w, weight](std::string_view t) {
                    size_t at = q.index_of(t);
                    if (at < q.distinct.size()) w[at] += weight;
                };
            };
            for_each_token(b.entity, scratch, add(kEntityWeight));
            for_each_token(b.title, scratch, add(kTitleWeight));
            if (!q.may_match(b.body, scratch)) continue;
            std::fill(body_counts.begin(), body_counts.end(), 0);
            size_t body_tokens = 0;
            for_each_token(b.body, scratch, [&](std::string_view t) {
                ++body_tokens;
                size_t at = q.index_of(t);
                if (at < k) ++body_counts[at];
            });
            for (size_t j = 0; j < k; ++j)
                if (body_counts[j] > 0)
                    w[j] += static_cast<double>(body_counts[j]) / static_cast<double>(body_tokens);
        }
    });
    std::vector<size_t> df(k, 0);
    for (size_t i = 0; i < beliefs.size(); ++i)
        for (size_t j = 0; j < k; ++j) df[j] += weights[i * k + j] > 0;
    std::vector<double> idfs(k);
    for (size_t j = 0; j < k; ++j) idfs[j] = df[j] > 0 ? idf(beliefs.size(), df[j]) : 0.0;
    std::vector<double> scores(beliefs.size(), 0.0);
    for (size_t i = 0; i < beliefs.size(); ++i) {
        double score = 0.0;
        for (size_t slot : q.slot) {
            double w = weights[i * k + slot];
            if (w > 0) score += w * idfs[slot];
        }
        scores[i] = score;
    }
    return ranked(beliefs, q, scores, top_k);
}

namespace reference {

std::vector<SearchHit> search_beliefs(std::span<const BeliefArtifact> beliefs, std::string_view query, size_t top_k) {
    if (beliefs.empty()) return {};
    Query q(query);
    if (q.tokens.empty()) return {};
    std::vector<std::unordered_map<std::string, double>> maps(beliefs.size());
    std::unordered_map<std::string, size_t> df;
    for (size_t i = 0; i < beliefs.size(); ++i) {
        auto& m = maps[i];
        for (const std::string& t : tokenize_search(beliefs[i].entity)) m[t] += kEntityWeight;
        for (const std::string& t : tokenize_search(beliefs[i].title)) m[t] += kTitleWeight;
        std::vector<std::string> body = tokenize_search(beliefs[i].body);
        std::unordered_map<std::string, size_t> counts;
        for (const std::string& t : body) ++counts[t];
        for (const auto& [t, c] : counts) m[t] += static_cast<double>(c) / static_cast<double>(body.size());
        for (const auto& entry : m) ++df[entry.first];
    }
    std::vector<double> scores(beliefs.size(), 0.0);
    for (size_t i = 0; i < beliefs.size(); ++i) {
        if (maps[i].empty()) continue;
        double score = 0.0;
        for (const std::string& t : q.tokens) {
            auto it = maps[i].find(t);
            if (it != maps[i].end()) score += it->second * idf(beliefs.size(), df[t]);
        }
        scores[i] = score;
    }
    return ranked(beliefs, q, scores, top_k);
}

}  // namespace reference

std::vector<SearchHit> CogOpsEngine::vault_search(std::string_view query, size_t top_k) const {
    std::vector<BeliefArtifact> beliefs = read_all_beliefs(vault_path_);
    return search_beliefs(beliefs, query, top_k);
}

}  // namespace corvane::cogops
