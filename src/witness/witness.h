// Answer verification: claims of an LLM answer, evidence certificates against
// the context the LLM was shown, a risk model over continuous features, and
// the policy that audits, annotates or cuts unsupported claims. Everything is
// a pure function of its inputs; the only process-wide state is the pattern
// set, compiled once on first use and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace corvane::witness {

// ---- records ----------------------------------------------------------------

struct Claim {
    uint64_t id = 0;
    std::string text;
    uint64_t start = 0;
    uint64_t end = 0;
    std::string kind;  // "code_ref", "quantity" or "proposition"
};

struct ProofStep {
    std::string op;  // written under the key "operator"
    std::string evidence;
    double strength = 0.0;
};

struct Certificate {
    uint64_t claim_id = 0;
    std::string claim_text;
    std::string label;  // "grounded", "unsupported", "contradicted" or "unknown"
    double support_strength = 0.0;
    double contradiction_strength = 0.0;
    double evidence_adequacy = 0.0;
    double risk = 0.0;
    std::vector<ProofStep> proof_path;
};

struct WitnessResult {
    std::string output;
    std::vector<Certificate> certificates;
    double summary_score = 1.0;
    uint64_t n_grounded = 0;
    uint64_t n_unsupported = 0;
    uint64_t n_contradicted = 0;
    uint64_t n_unknown = 0;
    double latency_ms = 0.0;
};

struct WitnessRewrite {
    std::string output;
    bool changed = false;
    std::string mode;
    std::string profile;
    uint64_t flagged_count = 0;
    uint64_t suppressed_count = 0;
    uint64_t warned_count = 0;
};

struct WitnessPayload {
    WitnessResult witness;
    WitnessRewrite policy;
    std::string output;
};

struct WitnessThresholds {
    double support_threshold = 0.62;
    double contradiction_threshold = 0.70;
    double adequacy_threshold = 0.72;
};

// Compact JSON, keys in field order.
void write_claim_list(std::string& out, const std::vector<Claim>& claims);
void write_witness_payload(std::string& out, const WitnessPayload& payload);

// ---- pattern set and text utilities ---------------------------------------

// One compiled pattern of the process-wide set.
struct Pattern;
enum class PatternId { Quoted, Number, Word, GateWord, Caps, Entity };
// The pattern, compiled on first use (once per process, thread-safe).
const Pattern& pattern(PatternId id);
// The exact source text of a pattern, as compiled.
std::string_view pattern_source(PatternId id);
// Calls f(start, end, group1_start, group1_end) for each match, left to right,
// without overlap; the group is (npos, npos) when the pattern has none.
// Invalid UTF-8 in text is never part of a match.
void for_each_match(const Pattern& p, std::string_view text,
                    const std::function<void(size_t, size_t, size_t, size_t)>& f);
// Byte ranges [start, end) of the matches of a pattern, left to right. The
// word, gate-word and number patterns run as hand-written scanners (several
// times faster than the library on these simple patterns), the others on
// PCRE2.
using Range = std::pair<size_t, size_t>;
std::vector<Range> match_ranges(PatternId id, std::string_view text);
namespace reference {
// Every pattern on PCRE2: the oracle of the scanners.
std::vector<Range> match_ranges(PatternId id, std::string_view text);
}  // namespace reference
// The matched texts.
std::vector<std::string_view> find_all(PatternId id, std::string_view text);
// Whether a character is in the class behind \b (letters, decimal digits,
// connector punctuation, combining marks) or behind \d, as PCRE2 sees it.
enum class CharClass { Word, Digit };
bool in_class(CharClass which, char32_t c);

// Set of words with membership and size; built sorted and unique.
class WordBag {
public:
    WordBag() = default;
    explicit WordBag(std::vector<std::string> words);
    bool contains(std::string_view w) const;
    size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const std::vector<std::string>& words() const { return words_; }
    // |this ∩ other|.
    size_t overlap(const WordBag& other) const;
    WordBag merged(const WordBag& other) const;
    // From words already sorted and without repeats.
    static WordBag from_sorted_unique(std::vector<std::string> words) {
        WordBag b;
        b.words_ = std::move(words);
        return b;
    }

private:
    std::vector<std::string> words_;
};

bool is_stopword(std::string_view w);
bool is_question_starter(std::string_view w);
size_t stopword_count();
size_t question_starter_count();

std::vector<std::string> word_tokens(std::string_view text);
WordBag content_words(std::string_view text);
std::string normalize_text(std::string_view text);

struct Sentence {
    uint64_t start = 0;
    std::string_view text;  // a view into the split text
};
std::vector<Sentence> split_sentences(std::string_view text);
// The trimmed text after the first "question:" (ASCII case ignored), or empty.
std::string_view question_from_context(std::string_view context);
// Byte offset of the first occurrence of needle, ASCII letters compared
// without regard to case; npos when absent.
size_t find_ascii_nocase(std::string_view hay, std::string_view needle, size_t from = 0);
// Byte offset of the first occurrence of needle at or after from (memmem,
// which beats a first-byte scan on long texts); npos when absent.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from = 0);
inline bool has_bytes(std::string_view hay, std::string_view needle) {
    return find_bytes(hay, needle) != std::string_view::npos;
}
// The first n characters (code points) of s.
std::string_view first_chars(std::string_view s, size_t n);

// ---- entities and numbers ---------------------------------------------------

std::vector<std::string> extract_entities(std::string_view text);
std::vector<std::string> extract_numbers(std::string_view text);
std::optional<int32_t> number_token_value(std::string_view token);
namespace detail {
// Bit k set when the number word of value k (zero to twelve) occurs in the
// full lower case of text as a whole word (a maximal run of ASCII letters).
uint32_t number_words_present(std::string_view text);
}  // namespace detail

// ---- claims -----------------------------------------------------------------

std::vector<Claim> extract_claims(std::string_view answer);

using Candidate = std::pair<uint64_t, std::string>;
void push_claim_candidate(uint64_t start, std::string_view text, std::vector<Candidate>& candidates,
                          std::unordered_set<std::string>& seen);
std::vector<std::pair<uint64_t, std::string>> split_compound_claims(uint64_t start, std::string_view text);
std::string clean_claim_segment(std::string_view text);
bool looks_like_code_claim(std::string_view text);
bool has_fact_signal(std::string_view text);
bool contains_claim_verb(std::string_view text);

// ---- certification -----------------------------------------------------------

struct EvidenceWindow {
    std::string text;
    double rank = 0.0;
    double score = 0.0;
    double entity_coverage = 0.0;
    double number_coverage = 0.0;
    double word_overlap = 0.0;
};

std::vector<std::string> sentence_windows(std::string_view text, size_t max_bytes);
double coverage_fraction(const std::vector<std::string>& terms, std::string_view lowered_text);
std::vector<int32_t> numbers_near(std::string_view text, std::string_view term, size_t span);
double quote_support(std::string_view context, std::string_view claim_text);
double slot_support(std::string_view context, std::string_view claim_text, double adequacy);

// What certification needs of a context, computed once and shared by every
// claim checked against it.
struct ContextIndex {
    struct Window {
        std::string text;
        std::string lowered;
        WordBag words;
    };
    std::string_view context;
    std::vector<Window> windows;  // sentence_windows(context, 900)
    // The lowered windows joined by line feeds, with the offset of each, so
    // that one search of a claim's term covers every window.
    std::string joined;
    std::vector<size_t> window_starts;
    // (word, window) for each content word of each window, sorted; the views
    // point into the windows' word sets.
    std::vector<std::pair<std::string_view, uint32_t>> postings;
    std::string lowered;          // lower-case context
    std::string normalized;       // normalize_text(context)
    WordBag words;                // content_words(context)
    std::string_view question;    // question_from_context(context)
    // The context before "question:" and its lower-case copy (when there is
    // a question).
    std::string_view before_question;
    std::optional<text::LoweredText> before_question_lowered;
};
ContextIndex index_context(std::string_view context);

Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds);
Certificate certify_claim(const Claim& claim, const ContextIndex& context, const WitnessThresholds& thresholds);
// plain: search each claim term on its own in each window and text, and
// count each window's words from its own word set (the oracle of the
// claim's automaton and the word postings).
Certificate certify_indexed(const Claim& claim, const ContextIndex& context, const WitnessThresholds& thresholds,
                            bool plain);
namespace reference {
Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds);
}  // namespace reference

namespace detail {
// How many of a claim's entity and number terms a text holds, repeats
// counted; terms are compared in lower case, as bytes, and an empty term is
// never held.
struct TermHits {
    uint64_t entities = 0;
    uint64_t numbers = 0;
    bool operator==(const TermHits&) const = default;
};
// The terms each window of the index holds, from one pass of an automaton
// over each window (how certify_claim counts a claim with many terms).
std::vector<TermHits> window_term_hits(const ContextIndex& context, const std::vector<std::string>& entities,
                                       const std::vector<std::string>& numbers);
}  // namespace detail
namespace reference {
// The same by one search per distinct term over all windows joined (how
// certify_claim counts a claim with few terms); the automaton's oracle.
std::vector<detail::TermHits> window_term_hits(const ContextIndex& context, const std::vector<std::string>& entities,
                                               const std::vector<std::string>& numbers);
}  // namespace reference

// ---- continuous features and risk ---------------------------------------------

struct ContinuousFeatures {
    double entity_precision = 0.0;
    double number_consistency = 0.0;
    double idf_lex_overlap = 0.0;
    double quote_support = 0.0;
    double forward_entail = 0.0;
    double reverse_entail = 0.0;
    double negation_polarity = 0.0;
    double adequacy = 0.0;
    double qa_alignment = 0.0;
    bool operator==(const ContinuousFeatures&) const = default;
};

ContinuousFeatures continuous_features(std::string_view claim, std::string_view context,
                                       std::optional<std::string_view> question, double adequacy);
double continuous_lex_overlap(std::string_view claim, std::string_view context);
bool has_negation_before(std::string_view text, std::string_view word);
size_t longest_contiguous_run(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Length of the longest common substring of two byte strings, in linear time
// (a suffix automaton over the shorter one).
size_t longest_common_substring(std::string_view a, std::string_view b);
namespace detail {
// The same with the automaton's transitions always in edge lists (the form
// used for long texts), for tests.
size_t longest_common_substring_sparse(std::string_view a, std::string_view b);
}  // namespace detail
namespace reference {
// The same by the quadratic table; a test oracle.
size_t longest_common_substring(std::string_view a, std::string_view b);
}  // namespace reference

// Direct form: the nine keys in field order.
void write_continuous_features(json::Writer& w, const ContinuousFeatures& f);
// Value form: the nine keys in ascending byte order.
void write_continuous_features_sorted(json::Writer& w, const ContinuousFeatures& f);
// Object (all nine keys) or array of nine numbers; throws json::ParseError.
ContinuousFeatures read_continuous_features(json::Reader& rd);
// A whole text holding one record; only white space may follow.
ContinuousFeatures read_continuous_features(std::string_view text);

double continuous_risk(const ContinuousFeatures& f);

// ---- policy -----------------------------------------------------------------

bool should_suppress(const Certificate& certificate, std::string_view profile);
std::string resolve_profile(std::string_view profile, std::string_view answer);
WitnessPayload analyze_with_policy(std::string_view context, std::string_view answer, std::string_view mode,
                                   std::string_view profile, const WitnessThresholds& thresholds);

}  // namespace corvane::witness
