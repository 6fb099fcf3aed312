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
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/intern_table.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/term_search.h"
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
namespace detail {
// Compiles `source` as the set's patterns are, then frees it. Throws what
// building the set throws: std::logic_error(assertion) for a pattern the
// library refuses, std::bad_alloc when memory runs out.
void compile_and_free(const char* source, const char* assertion);
}  // namespace detail

// Set of words with membership and size; built sorted and unique.
class WordBag {
public:
    WordBag() = default;
    explicit WordBag(std::vector<std::string> words);
    bool contains(std::string_view w) const;
    size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const std::vector<std::string>& words() const { return words_; }
    // |this ∩ other|, in time linear in the smaller bag when the other is
    // much larger.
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
    // The windows' numbers by byte length, longest first, context order
    // among equals: how windows rank that hold nothing of a claim.
    std::vector<uint32_t> by_length;
    std::string lowered;        // lower-case context
    std::string normalized;     // normalize_text(context)
    WordBag words;              // content_words(context)
    std::string_view question;  // question_from_context(context)
    std::string question_lowered;
    // A comparative question ("Which came first, X or Y?") whose options
    // both have numbers near them in the context before the question: the
    // two options in lower case and the one those numbers favour.
    struct Comparative {
        std::string options[2];
        size_t expected = 0;
    };
    std::optional<Comparative> comparative;
};
ContextIndex index_context(std::string_view context);

// The certificates of claims against one context, in claim order. The
// context is read a fixed number of times for all claims together: the
// claims' distinct terms are found in it by one automaton.
std::vector<Certificate> certify_claims(std::span<const Claim> claims, const ContextIndex& context,
                                        const WitnessThresholds& thresholds);
Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds);
namespace reference {
// The same by searching each window and the context for each claim term on
// its own: the oracle of certify_claims.
Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds);
}  // namespace reference

namespace detail {
// part / whole; 0.0 when whole is 0.
inline double share(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// What a claim's evidence is scored on: its entity and number terms in lower
// case (compared as bytes; an empty term is never held but counts in its
// list's size), each list with its distinct terms and how often each occurs,
// and its content words.
struct ClaimTerms {
    struct List {
        std::vector<std::string> lowered;
        DistinctCounter distinct;
        // The share of the list that `hits` of its terms make; 0.0 for an
        // empty list.
        double share(uint64_t hits) const { return detail::share(hits, lowered.size()); }
    };
    List ents, nums;
    WordBag cw;
};
ClaimTerms claim_terms(std::string_view claim_text);
ClaimTerms claim_terms(const std::vector<std::string>& entities, const std::vector<std::string>& numbers,
                       WordBag words);

// How many of a claim's entity and number terms a text holds, repeats
// counted.
struct TermHits {
    uint64_t entities = 0;
    uint64_t numbers = 0;
    bool operator==(const TermHits&) const = default;
};
// The scores of a piece of evidence that holds `hits` of the claim's terms
// and `word_hits` of its content words.
struct Score {
    double fe = 0.0, fn = 0.0, ov = 0.0, score = 0.0;
    double rank = 0.0;  // 3 fe + 2 fn + ov + score: how windows are sorted
    bool operator==(const Score&) const = default;
};
Score score_evidence(const ClaimTerms& c, TermHits hits, size_t word_hits);
// The claim terms a lower-case text holds, by one search per distinct term.
TermHits count_terms(const ClaimTerms& c, std::string_view lowered);

// A window of the index kept as a claim's evidence.
struct KeptWindow {
    uint32_t window = 0;
    Score score;
    bool operator==(const KeptWindow&) const = default;
};
// What a context holds of one claim's terms: its `keep` best windows, best
// first (rank, then score, then byte length descending, context order among
// equals), and the terms the lower-case context holds.
struct ClaimEvidence {
    std::vector<KeptWindow> kept;
    TermHits in_context;
    bool operator==(const ClaimEvidence&) const = default;
};

// The distinct entity and number terms and the distinct content words of
// many claims (items), each with the claims that hold it, and one automaton
// over all the terms.
class ClaimItems {
public:
    enum Kind : uint8_t { kEntity, kNumber, kWord };
    struct Ref {
        uint32_t claim;
        Kind kind;
        uint64_t weight;  // how often the claim lists the term
    };

    // The claims must outlive the items.
    explicit ClaimItems(std::span<const ClaimTerms> claims);

    std::span<const ClaimTerms> claims() const { return claims_; }
    // Items are numbered terms first, then words.
    size_t size() const { return terms_.size() + words_.size(); }
    std::span<const Ref> refs(uint32_t item) const {
        return std::span(refs_).subspan(ref_begin_[item], ref_begin_[item + 1] - ref_begin_[item]);
    }
    // The item of a word; InternTable::kAbsent when no claim holds it.
    uint32_t word_item(std::string_view w) const;
    // Replaces `found` with the term items a text holds, once each.
    void find_terms(std::string_view text, std::vector<uint32_t>& found);
    // The terms of one claim that a lower-case text holds.
    TermHits hits(uint32_t claim, std::string_view lowered);

private:
    std::span<const ClaimTerms> claims_;
    InternTable terms_, words_;
    std::vector<uint32_t> ref_begin_;
    std::vector<Ref> refs_;
    std::optional<TermSearch> search_;
    std::vector<TermSearch::Found> found_;
};

// What the context holds of each claim. The claims' terms are found by their
// automaton in one pass over the context and one or two over its windows,
// and a claim reads only the windows that hold one of its rarer terms or
// words or lack one of those that most windows hold.
std::vector<ClaimEvidence> claim_evidence(const ContextIndex& context, ClaimItems& items, size_t keep);
}  // namespace detail
namespace reference {
// The same by scoring every window for each claim, one search per term.
std::vector<detail::ClaimEvidence> claim_evidence(const ContextIndex& context,
                                                  std::span<const detail::ClaimTerms> claims, size_t keep);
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
