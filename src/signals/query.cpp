/*
 * Scores how vague a query is, picks its key terms and suggests extra context terms taken from
 * related fragment summaries. All of it works on query_words, which splits text into lowercased
 * identifier runs and drops stop words. analyze_query counts words that contain generic or
 * technical substrings, turns those counts into a clamped score with a matching hint, and ranks
 * key terms with key_terms. py_analyze_query and py_refine_heuristic return these results as a
 * tuple and as one string.
 */
#include "signals/query.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/no_destroy.h"
#include "base/number_format.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/word_set.h"

namespace corvane::query {

namespace {

constexpr std::string_view kStopwords[] = {
    "a", "about", "after", "all", "also", "an", "and", "any", "are", "as", "at", "be", "before", "but", "by",
    "can", "could", "did", "do", "does", "for", "from", "had", "has", "have", "he", "her", "him", "how", "i",
    "if", "in", "into", "is", "it", "its", "just", "may", "me", "might", "more", "my", "no", "not", "of", "on",
    "or", "our", "out", "she", "should", "so", "some", "that", "the", "them", "then", "there", "they", "this",
    "to", "up", "us", "was", "we", "were", "what", "when", "where", "which", "who", "why", "will", "with",
    "would", "you", "your",
};
// Catches an entry added to or dropped from the list without the count being updated.
static_assert(std::size(kStopwords) == 77);

// Substrings that mark a word as a generic verb or complaint.
constexpr std::string_view kGeneric[] = {
    "fix", "debug", "add", "help", "check", "look", "find", "show", "get", "make", "do", "run", "try", "use",
    "change", "update", "improve", "understand", "explain", "review", "refactor", "write", "work", "broken",
    "issue", "problem", "error", "wrong",
};
static_assert(std::size(kGeneric) == 28);

// Substrings that mark a word as a technical signal.
constexpr std::string_view kTechnical[] = {
    "cwe", "sql", "injection", "xss", "token", "auth", "oauth", "jwt", "endpoint", "api", "schema", "migration",
    "trait", "impl", "struct", "async", "await", "cache", "redis", "postgres", "kafka", "docker", "hypothesis",
    "bisect", "panic", "unwrap", "lifetime", "borrow", "memory", "unsafe", "overflow", "deadlock", "race", "lock",
    "mutex", "latency", "throughput", "benchmark", "profil", "optim",
};
static_assert(std::size(kTechnical) == 40);

bool is_stopword(std::string_view word) {
    // Built once, on the first call; C++ makes this initialization thread-safe.
    static const NoDestroy<WordSet> stopwords(kStopwords);
    return stopwords->contains(word);
}

// A chunk between white space longer than 4 bytes with both an uppercase
// character and one that is not (getUserName, Parser, README.md).
bool has_identifier_chunk(std::string_view query) {
    bool found = false;
    // The callback cannot stop the walk, so once a chunk has matched, `found` makes every later
    // chunk return at once.
    text::for_each_white_space_piece(query, [&](std::string_view chunk) {
        if (found || chunk.size() <= 4) return;
        bool upper = false, other = false;
        // The loop has no step of its own: decode_utf8 moves i past the character it reads. The
        // length test above counts bytes, not characters.
        for (size_t i = 0; i < chunk.size();) {
            if (text::is_uppercase(text::decode_utf8(chunk, i)))
                upper = true;
            else
                other = true;
        }
        found = upper && other;
    });
    return found;
}

std::string vague_hint(size_t generic, size_t n) {
    // n is never zero here, because analyze_query returns before this on an empty word list. For
    // example, 3 generic words out of 4 give 75.
    double percent = std::nearbyint(static_cast<double>(generic) / static_cast<double>(n) * 100.0);
    return "Query is vague: " + std::to_string(generic) + " of " + std::to_string(n) +
           " tokens are generic verbs (" + std::to_string(static_cast<long long>(percent)) +
           "%%). Add specific symbol names, error messages, or CWE ids.";
}

std::vector<std::string> key_terms(const std::vector<std::string>& words,
                                   std::span<const std::string_view> summaries) {
    // Distinct words in order of first appearance, with their counts.
    std::vector<std::string> distinct;
    // The keys are views into `words`, whose strings outlive the map, so `distinct` can grow
    // without leaving the keys dangling.
    std::unordered_map<std::string_view, size_t> index;
    std::vector<size_t> counts;
    for (const std::string& w : words) {
        auto [it, added] = index.try_emplace(w, distinct.size());
        if (added) {
            distinct.push_back(w);
            counts.push_back(0);
        }
        ++counts[it->second];
    }
    double n = static_cast<double>(words.size());
    std::vector<double> scores(distinct.size());
    // Without summaries, the score is the word's share of the query plus a length bonus capped at
    // 0.5. A word that appears 2 times in 8 words and is 6 bytes long scores 0.25 + 0.5 = 0.75.
    if (summaries.empty()) {
        for (size_t k = 0; k < distinct.size(); ++k)
            scores[k] = static_cast<double>(counts[k]) / n +
                        std::min(static_cast<double>(distinct[k].size()) / 10.0, 0.5);
    } else {
        // Document frequency over the query and each summary.
        std::vector<size_t> df(distinct.size(), 1);
        // seen_in holds s + 1 for the last summary that counted the word, so 0 means never
        // counted. This way each summary raises df at most once per word.
        std::vector<size_t> seen_in(distinct.size(), 0);
        for (size_t s = 0; s < summaries.size(); ++s) {
            for (const std::string& w : query_words(summaries[s])) {
                auto it = index.find(w);
                if (it == index.end() || seen_in[it->second] == s + 1) continue;
                seen_in[it->second] = s + 1;
                ++df[it->second];
            }
        }
        // The query counts as a document, which is why df starts at 1. With 2 summaries, docs is
        // 3: a word found only in the query gets the factor log(3/2) + 1 ≈ 1.41, and a word found
        // in both summaries gets log(3/4) + 1 ≈ 0.71.
        double docs = static_cast<double>(summaries.size() + 1);
        for (size_t k = 0; k < distinct.size(); ++k)
            scores[k] = static_cast<double>(counts[k]) / n *
                        (std::log(docs / (static_cast<double>(df[k]) + 1.0)) + 1.0);
    }
    std::vector<size_t> order(distinct.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // The stable sort keeps tied words in order of first appearance before the list is cut to 12.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    std::vector<std::string> out;
    for (size_t k = 0; k < order.size() && out.size() < 12; ++k) out.push_back(distinct[order[k]]);
    return out;
}

bool starts_with_letter(std::string_view word) {
    size_t i = 0;
    return !word.empty() && text::is_alphabetic(text::decode_utf8(word, i));
}

}  // namespace

std::vector<std::string> query_words(std::string_view text) {
    std::vector<std::string> out;
    text::for_each_ident_run(text, [&](std::string_view run) {
        std::string lower = text::to_lower(run);
        // Lowercasing comes before the length and stop word tests, so "The" is dropped as well.
        if (lower.size() >= 2 && !is_stopword(lower)) out.push_back(std::move(lower));
    });
    return out;
}

QueryAnalysis analyze_query(std::string_view query, std::span<const std::string_view> fragment_summaries) {
    QueryAnalysis a;
    std::vector<std::string> words = query_words(query);
    // The defaults stay in place here: score 1.0, needs_refinement true and no key terms.
    if (words.empty()) {
        a.refinement_hint = "Empty query";
        return a;
    }
    size_t n = words.size();
    size_t generic = 0, specific = 0;
    for (const std::string& w : words) {
        // Both tests are substring matches made independently, so one word can add to both counts.
        if (contains_any(w, kGeneric)) ++generic;
        if (contains_any(w, kTechnical)) ++specific;
    }
    double length_term = n <= 2 ? 0.21 : n <= 4 ? 0.12 : n <= 6 ? 0.045 : 0.0;
    double identifier_signal = has_identifier_chunk(query) ? 0.2 : 0.0;
    // Technical and identifier signals can take off at most 0.4 × 0.7 = 0.28. For "fix the bug",
    // the words are fix and bug, so n is 2, generic is 1 and specific is 0. No chunk is longer
    // than 4 bytes, so raw = 0.25 + 0.21 = 0.46. That gives the "partially specific" hint with
    // needs_refinement set.
    double raw = (static_cast<double>(generic) / static_cast<double>(n) * 0.5 + length_term) +
                 std::min(static_cast<double>(specific) * 0.15 + identifier_signal, 0.4) * -0.7;
    double v = std::clamp(raw, 0.0, 1.0);

    if (v >= 0.6)
        a.refinement_hint = vague_hint(generic, n);
    else if (v >= 0.35)
        a.refinement_hint =
            "Query is partially specific. Consider adding: file names, function names, or specific error "
            "messages. Specificity signals found: " +
            std::to_string(specific) + ".";
    else
        a.refinement_hint = "Query is specific (" + std::to_string(specific) +
                            " technical signal(s) detected). No refinement needed.";
    a.vagueness_score = round_to(v, 3);
    // The threshold is tested against the rounded score, so 0.4496 counts as 0.45.
    a.needs_refinement = a.vagueness_score >= 0.45;
    a.key_terms = key_terms(words, fragment_summaries);
    return a;
}

std::tuple<double, std::vector<std::string>, bool, std::string> py_analyze_query(
    std::string_view query, std::span<const std::string_view> fragment_summaries) {
    QueryAnalysis a = analyze_query(query, fragment_summaries);
    return {a.vagueness_score, std::move(a.key_terms), a.needs_refinement, std::move(a.refinement_hint)};
}

std::string py_refine_heuristic(std::string_view query, std::span<const std::string_view> fragment_summaries) {
    // With no summaries, the query comes back as given.
    if (fragment_summaries.empty()) return std::string(query);
    std::vector<std::string> words = query_words(query);
    std::unordered_set<std::string> query_set(words.begin(), words.end());

    struct Candidate {
        size_t overlap;
        std::vector<std::string> words;
    };
    std::vector<Candidate> candidates;
    for (std::string_view summary : fragment_summaries) {
        Candidate c{0, query_words(summary)};
        std::unordered_set<std::string_view> counted;
        for (const std::string& w : c.words)
            if (query_set.count(w) && counted.insert(w).second) ++c.overlap;
        candidates.push_back(std::move(c));
    }
    // The stable sort keeps tied summaries in their given order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.overlap > b.overlap; });

    std::vector<std::string> terms;
    for (size_t k = 0; k < candidates.size() && k < 3; ++k) {
        // Only the three best summaries are read, and one that shares no word with the query adds
        // no terms.
        if (candidates[k].overlap == 0) continue;
        for (const std::string& w : candidates[k].words) {
            if (terms.size() >= 5) break;
            // A term must be new to the query and to `terms`, and longer than 3 bytes. It must
            // also contain '_' or start with a letter, so "404page" is skipped while "_init" is
            // kept.
            if (query_set.count(w) || w.size() <= 3) continue;
            if (std::find(terms.begin(), terms.end(), w) != terms.end()) continue;
            if (w.find('_') == std::string::npos && !starts_with_letter(w)) continue;
            terms.push_back(w);
        }
    }
    if (terms.empty()) return std::string(query);
    std::string out(query);
    // The result is "{query} [context: a, b]", with at most five terms.
    out += " [context: ";
    for (size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += ", ";
        out += terms[i];
    }
    out += "]";
    return out;
}

}  // namespace corvane::query
