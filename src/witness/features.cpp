// Continuous features of one claim against its context, and the longest
// common substring they rest on.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/strings.h"
#include "base/term_search.h"
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

// Cues are matched as plain substrings of lower-cased text. The spaces in "not ", "never " and "
// no " make them end, or stand alone, as whole words, so a cue must lie wholly inside the 30 bytes
// before the word.
constexpr std::string_view kNegationCues[] = {
    "is not", "are not", "was not",  "were not", "does not", "do not",  "did not", "has not",
    "have not", "had not", "cannot", "can not",  "isn't",    "aren't",  "wasn't",  "weren't",
    "doesn't", "don't",   "didn't",  "hasn't",   "haven't",  "not ",    "never ",  " no ",
};

// Suffix automaton over bytes, built on one text, for the longest common
// substring in linear time (neither the standard library nor PCRE2 has one).
// Bytes are renumbered to the text's own alphabet, so a byte the text lacks
// resets the match at once. Transitions live in a dense table (states x
// alphabet) when that stays small, which is the usual case of a short claim,
// and otherwise in per-state edge lists.
class SuffixAutomaton {
public:
    // Each distinct byte gets a symbol in order of first appearance, so "abca" maps a, b and c to
    // 0, 1 and 2 and gives sigma_ 3, and sigma_ never exceeds 256.
    SuffixAutomaton(std::string_view s, bool dense_allowed) {
        for (char ch : s) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (symbol_[c] < 0) symbol_[c] = static_cast<int16_t>(sigma_++);
        }
        // The table holds one row of sigma_ ints per state, sized by the 2n+1 state bound. For
        // example, a 1000-byte claim with 40 distinct bytes needs 2001 × 40 = 80040 entries, well
        // under the limit, so it goes dense.
        dense_ = dense_allowed && (2 * s.size() + 1) * static_cast<size_t>(sigma_) <= kDenseLimit;
        states_.reserve(2 * s.size() + 1);
        if (dense_)
            table_.reserve((2 * s.size() + 1) * static_cast<size_t>(sigma_));
        else
            edges_.reserve(3 * s.size() + 1);
        // State 0 is the root, with length 0. Its link of -1 is what stops the suffix-link walks
        // in extend.
        new_state(0, -1);
        for (char ch : s) extend(symbol_[static_cast<unsigned char>(ch)]);
    }

    // Length of the longest substring of t that occurs in the automaton's text.
    size_t longest_match(std::string_view t) const {
        // v is the state reached and l is the length of the match ending at the current byte of t.
        // For example, with s "abc" and t "xbcab", x resets, b and c raise l to 2, a falls back to
        // the root and restarts at 1, and b reaches 2, so the result is 2.
        int v = 0;
        size_t l = 0, best = 0;
        for (char ch : t) {
            int c = symbol_[static_cast<unsigned char>(ch)];
            // A byte that s lacks ends every common substring, so the match restarts empty.
            if (c < 0) {
                v = 0;
                l = 0;
                continue;
            }
            int to;
            // Following suffix links shortens the match to the longest suffix that can still be
            // extended by c. Every symbol of s leaves the root, so the walk stops with a
            // transition at the latest there.
            while ((to = next(v, c)) < 0 && v != 0) {
                v = states_[v].link;
                l = states_[v].len;
            }
            if (to >= 0) {
                v = to;
                ++l;
            }
            best = std::max(best, l);
        }
        return best;
    }

private:
    // The limit is 4,194,304 table entries. Past it, the edge lists are used instead.
    static constexpr size_t kDenseLimit = size_t{1} << 22;

    // len is the length of the longest string the state stands for, link is its suffix link, and
    // first_edge heads its edge list. first_edge stays -1 in dense mode.
    struct State {
        size_t len;
        int link;
        int first_edge;
    };
    struct Edge {
        int c;
        int to;
        int next;
    };

    // In dense mode each new state also appends a row of sigma_ entries set to -1. This keeps the
    // table at exactly states × sigma_.
    int new_state(size_t len, int link) {
        states_.push_back({len, link, -1});
        if (dense_) table_.resize(table_.size() + static_cast<size_t>(sigma_), -1);
        return static_cast<int>(states_.size() - 1);
    }
    // The scan is linear in the state's out-degree, which is at most sigma_.
    int edge_of(int v, int c) const {
        for (int e = states_[v].first_edge; e >= 0; e = edges_[e].next)
            if (edges_[e].c == c) return e;
        return -1;
    }
    int next(int v, int c) const {
        if (dense_) return table_[static_cast<size_t>(v) * static_cast<size_t>(sigma_) + static_cast<size_t>(c)];
        int e = edge_of(v, c);
        return e < 0 ? -1 : edges_[e].to;
    }
    // An existing edge is overwritten rather than duplicated. The redirection to a clone relies on
    // this, since it replaces transitions that already exist.
    void set_next(int v, int c, int to) {
        if (dense_) {
            table_[static_cast<size_t>(v) * static_cast<size_t>(sigma_) + static_cast<size_t>(c)] = to;
            return;
        }
        int e = edge_of(v, c);
        if (e >= 0) {
            edges_[e].to = to;
            return;
        }
        edges_.push_back({c, to, states_[v].first_edge});
        states_[v].first_edge = static_cast<int>(edges_.size() - 1);
    }

    // cur stands for the whole text read so far plus c. Every state on the suffix-link chain from
    // last_ that lacks c gets a transition to cur.
    void extend(int c) {
        int cur = new_state(states_[last_].len + 1, -1);
        int p = last_;
        while (p != -1 && next(p, c) < 0) {
            set_next(p, c, cur);
            p = states_[p].link;
        }
        // No suffix had a transition on c, so the only proper suffix of the new text that cur can
        // link to is the empty one.
        if (p == -1) {
            states_[cur].link = 0;
        } else {
            int q = next(p, c);
            // q's longest string is exactly p's plus c, so q can serve as cur's suffix link
            // unchanged.
            if (states_[p].len + 1 == states_[q].len) {
                states_[cur].link = q;
            } else {
                // Otherwise q is split. The clone takes length len(p)+1, q's link and a copy of
                // q's transitions, and the transitions on c along p's chain that led to q are
                // moved to the clone.
                int clone = new_state(states_[p].len + 1, states_[q].link);
                if (dense_) {
                    size_t w = static_cast<size_t>(sigma_);
                    std::copy_n(table_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(q) * w), w,
                                table_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(clone) * w));
                } else {
                    for (int e = states_[q].first_edge; e >= 0; e = edges_[e].next)
                        set_next(clone, edges_[e].c, edges_[e].to);
                }
                for (; p != -1 && next(p, c) == q; p = states_[p].link) set_next(p, c, clone);
                states_[q].link = clone;
                states_[cur].link = clone;
            }
        }
        // last_ must name the state of the whole prefix before the next extend.
        last_ = cur;
    }

    // The value -1 marks a byte the text does not contain.
    std::array<int16_t, 256> symbol_ = [] {
        std::array<int16_t, 256> a;
        a.fill(-1);
        return a;
    }();
    int sigma_ = 0;
    bool dense_ = false;
    std::vector<State> states_;
    std::vector<int> table_;
    std::vector<Edge> edges_;
    int last_ = 0;
};

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Each caller here checks that whole is nonzero first.
double fraction(size_t part, size_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

// Whether a negation cue stands in the 30 bytes before offset `at` of text
// (npos: nothing is there).
bool negation_before(std::string_view text, size_t at) {
    if (at == std::string_view::npos) return false;
    // For example, at = 40 gives from = 10. The start then moves past continuation bytes, so the
    // slice never begins inside a multi-byte character.
    size_t from = at > 30 ? at - 30 : 0;
    while (from < at && is_continuation(text[from])) ++from;  // a whole character
    std::string_view before = text.substr(from, at - from);
    for (std::string_view cue : kNegationCues)
        if (contains(before, cue)) return true;
    return false;
}

// Where each word first occurs in each of two texts (npos when it does not),
// from one pass over each text.
std::pair<std::vector<size_t>, std::vector<size_t>> first_offsets(std::span<const std::string_view> words,
                                                                  std::string_view a, std::string_view b) {
    // One search serves every word. A match's start offset is its end minus the word's length.
    TermSearch search(words);
    std::vector<TermSearch::Found> found;
    auto offsets = [&](std::string_view text) {
        std::vector<size_t> at(words.size(), std::string_view::npos);
        search.find_in(text, found);
        for (const TermSearch::Found& f : found) at[f.term] = f.end - words[f.term].size();
        return at;
    };
    return {offsets(a), offsets(b)};
}

// The result lies in [-1, 1]. Positive values measure how well the window that best matches the
// question supports the claim, and negative values mark a window about the question that misses or
// contradicts it.
double qa_alignment(std::string_view claim, std::string_view context, std::string_view question) {
    if (text::trim(question).empty() || text::trim(context).empty()) return 0.0;
    WordBag qw = content_words(question);
    WordBag cw = content_words(claim);
    std::vector<std::string> cn = extract_numbers(claim);
    // With no question content words, or a claim with neither words nor numbers, there is nothing
    // to align, so the result is 0.
    if (qw.empty() || (cw.empty() && cn.empty())) return 0.0;

    std::string lowered = text::to_lower(context);
    std::vector<std::string> windows = sentence_windows(lowered, 800);
    size_t best = 0;
    double best_score = 0.0;
    WordBag bw;
    for (size_t i = 0; i < windows.size(); ++i) {
        WordBag words = content_words(windows[i]);
        // Question words dominate and claim words only break near ties. For example, 2 question
        // words and no claim words scores 2.0, which beats 1 question word and 5 claim words at
        // 1.5.
        double score = static_cast<double>(words.overlap(qw)) + 0.1 * static_cast<double>(words.overlap(cw));
        // The first window is always taken, and a later one replaces it only with a strictly
        // higher score, so ties keep the earliest.
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
            bw = std::move(words);
        }
    }
    if (windows.empty() || !(best_score > 0.0)) return 0.0;
    const std::string& window = windows[best];

    double a = cw.empty() ? 1.0 : fraction(cw.overlap(bw), cw.size());
    // The numbers of the window and of the context are looked up as sets:
    // a claim and its context may hold many.
    WordBag bn;
    if (!cn.empty()) {
        bn = WordBag(extract_numbers(window));
        size_t hits = 0;
        for (const std::string& n : cn)
            if (bn.contains(n)) ++hits;
        double f = fraction(hits, cn.size());
        // With both words and numbers, each counts half. For example, 3 of 4 words (0.75) and 1 of
        // 2 numbers (0.5) give 0.625.
        a = cw.empty() ? f : 0.5 * a + 0.5 * f;
    }
    std::string nc = normalize_text(claim);
    // When the whole normalized claim stands verbatim in the window, 0.3 is added, capped at 1.
    if (nc.size() > 1 && has_bytes(normalize_text(window), nc)) a = std::min(a + 0.3, 1.0);

    // Penalties apply only when the window plainly answers the question, that is, when it shares
    // at least two question words.
    if (qw.overlap(bw) >= 2) {
        if (a < 0.2) {
            // If none of the claim's numbers is in the window but one of them occurs elsewhere in
            // the context, the answer window disagrees on a number, so the result is -1.
            if (!cn.empty()) {
                bool in_window = false;
                for (const std::string& n : cn)
                    if (bn.contains(n)) in_window = true;
                if (!in_window) {
                    WordBag xn(extract_numbers(context));
                    for (const std::string& n : cn)
                        if (xn.contains(n)) return -1.0;
                }
            }
            // For example, a = 0.05 gives -0.75 and a = 0 gives -1. A claim without content words
            // falls through to the run check.
            if (!cw.empty()) return -std::min(std::max((0.2 - a) / 0.2, 0.0), 1.0);
        }
        std::vector<std::string> ct = word_tokens(claim);
        if (ct.size() >= 2) {
            std::vector<std::string> wt = word_tokens(window);
            // r is the longest in-order run of claim tokens in the window, over the claim's token
            // count. For example, 2 of 6 gives about -0.608, and 0 of 6 gives -1 after the cap.
            double r = fraction(longest_contiguous_run(ct, wt), ct.size());
            if (r < 0.34) return -std::min((0.34 - r) * 1.2 + 0.6, 1.0);
            // When the claim has tokens of three or more characters that are neither stop words
            // nor taken from the question, and none of them appears in the window, the result is
            // -0.7.
            if (a < 0.6) {
                bool any_novel = false, novel_found = false;
                WordBag window_tokens(wt);
                for (const std::string& tok : ct) {
                    if (tok.size() < 3 || is_stopword(tok) || qw.contains(tok)) continue;
                    any_novel = true;
                    if (window_tokens.contains(tok)) novel_found = true;
                }
                if (any_novel && !novel_found) return -0.7;
            }
        }
    }
    return std::clamp(a, 0.0, 1.0);
}

}  // namespace

// The automaton is built on the shorter text, so its size follows that text while the longer one
// is only streamed through it.
size_t longest_common_substring(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    if (a.size() > b.size()) std::swap(a, b);
    return SuffixAutomaton(a, true).longest_match(b);
}

namespace detail {
// This matches the function above but always uses edge lists, so both representations can be
// checked against each other.
size_t longest_common_substring_sparse(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    if (a.size() > b.size()) std::swap(a, b);
    return SuffixAutomaton(a, false).longest_match(b);
}
}  // namespace detail

namespace reference {
// cur[j] is the length of the common suffix ending at a[i-1] and b[j-1]. Two rows suffice, and the
// cost is |a| × |b|.
size_t longest_common_substring(std::string_view a, std::string_view b) {
    std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    size_t best = 0;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
            best = std::max(best, cur[j]);
        }
        std::swap(prev, cur);
    }
    return best;
}
}  // namespace reference

double continuous_lex_overlap(std::string_view claim, std::string_view context) {
    WordBag cw = content_words(claim);
    // A claim with no content words has nothing to miss, so it scores 1.0.
    if (cw.empty()) return 1.0;
    return fraction(cw.overlap(content_words(context)), cw.size());
}

// Only the word's first occurrence is checked. An absent word gives false.
bool has_negation_before(std::string_view text, std::string_view word) { return negation_before(text, text.find(word)); }

// This is the same dynamic program as the reference, over tokens. For example, [the, cat, sat]
// against [a, cat, sat, down] gives 2.
size_t longest_contiguous_run(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return 0;
    std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    size_t best = 0;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
            best = std::max(best, cur[j]);
        }
        std::swap(prev, cur);
    }
    return best;
}

ContinuousFeatures continuous_features(std::string_view claim, std::string_view context,
                                       std::optional<std::string_view> question, double adequacy) {
    ContinuousFeatures f;
    std::string claim_l = text::to_lower(claim);
    std::string context_l = text::to_lower(context);

    std::vector<std::string> ents = extract_entities(claim);
    if (!ents.empty()) {
        // The names (never empty: each holds a letter or digit), looked for
        // all at once.
        std::vector<std::string> lowered;
        for (const std::string& e : ents) lowered.push_back(text::to_lower(e));
        std::vector<TermSearch::Found> found;
        TermSearch(std::vector<std::string_view>(lowered.begin(), lowered.end())).find_in(context_l, found);
        size_t k = found.size();
        // For example, 4 names with 3 found gives -0.25.
        f.entity_precision = k == ents.size() ? 1.0 : -fraction(ents.size() - k, ents.size());
    }

    std::vector<std::string> cn = extract_numbers(claim);
    if (!cn.empty()) {
        WordBag xn(extract_numbers(context));
        // Claim numbers against a context with none count as fully inconsistent.
        if (xn.empty()) {
            f.number_consistency = -1.0;
        } else {
            size_t m = 0;
            for (const std::string& n : cn)
                if (!xn.contains(n)) ++m;
            f.number_consistency = m == 0 ? 1.0 : -fraction(m, cn.size());
        }
    }

    WordBag cw = content_words(claim);
    WordBag xw = content_words(context);
    f.idf_lex_overlap = cw.empty() ? 1.0 : fraction(cw.overlap(xw), cw.size());

    // For example, a 40-byte claim sharing a 30-byte run with the context gives 0.75.
    if (!claim_l.empty() && !context_l.empty())
        f.quote_support = fraction(longest_common_substring(claim_l, context_l), claim_l.size());

    // For example, quote support of 0.75 and overlap of 0.5 give 0.625.
    f.forward_entail = std::clamp(0.5 * f.quote_support + 0.5 * f.idf_lex_overlap, 0.0, 1.0);
    f.reverse_entail = f.idf_lex_overlap;

    // The words both hold, each checked at its first occurrence in the claim
    // and in the context.
    std::vector<std::string_view> both;
    for (const std::string& w : cw.words())
        if (xw.contains(w)) both.emplace_back(w);
    const bool shared = !both.empty();
    bool differs = false;
    if (shared) {
        auto [in_claim, in_context] = first_offsets(both, claim_l, context_l);
        for (size_t i = 0; i < both.size() && !differs; ++i)
            differs = negation_before(claim_l, in_claim[i]) != negation_before(context_l, in_context[i]);
    }
    // The value is -1 when any shared word has a negation cue before it in only one of the two
    // texts, 1 when none does, and 0 when no word is shared.
    f.negation_polarity = !shared ? 0.0 : differs ? -1.0 : 1.0;

    // NaN stays NaN: clamping cannot say which end it belongs to.
    f.adequacy = std::isnan(adequacy) ? adequacy : std::clamp(adequacy, 0.0, 1.0);

    // Without a question the feature is 0, the same neutral value qa_alignment returns for a blank
    // one.
    f.qa_alignment = question ? qa_alignment(claim, context, *question) : 0.0;
    return f;
}

}  // namespace corvane::witness
