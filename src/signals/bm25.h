// BM25 retrieval over fragments with path, stem and identifier tiers: the
// code-aware tokenizer, the index, and the scores of fragments for a query.
//
// A fragment is analysed once into its `bm25::FragmentTerms` (its distinct
// tokens with their counts, its identifier pieces, its length and its path
// terms); an index is built from those analyses without reading content again,
// and scoring a query walks only the postings of the query's terms and the
// index's distinct paths, so its cost follows the number of fragments and
// never their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/intern_table.h"
#include "signals/fragment.h"

namespace corvane {

namespace bm25 {

// Membership in the fixed set of 90 code stop words; exact and case-sensitive.
bool is_code_stopword(std::string_view word);

// The lowercased pieces of an identifier: split at "_" (empty parts skipped),
// then at case boundaries (getHTTPResponse: get, http, response).
std::vector<std::string> split_identifier(std::string_view text);
// The same, appended to `out`.
void split_identifier(std::string_view text, std::vector<std::string>& out);

// The code tokens of a text in order, repeats included: each run of
// identifier characters of at least 2 bytes, lowercased, unless it is a stop
// word, followed by its identifier pieces when it splits into two or more
// (pieces shorter than 2 bytes and stop words left out).
std::vector<std::string> tokenize_code(std::string_view text);

// The terms of a source path: pieces between "/", "\", ".", "-" and "_" of
// at least 2 bytes, lowercased, without the path-noise words.
std::vector<std::string> path_tokens(std::string_view source);
// The lowercased file name before its last ".", when there is one and it is
// not empty (src/auth/login.py: login; .env and Makefile: none).
std::optional<std::string> path_stem(std::string_view source);

// What scoring needs of one fragment, computed once from its content and
// source: every distinct content token and identifier piece, stored once.
struct FragmentTerms {
    struct Term {
        size_t begin = 0;   // the term is text[begin, begin + size)
        uint32_t size = 0;
        uint32_t tf = 0;    // occurrences among the content tokens (0: only an identifier piece)
        bool identifier_piece = false;  // a piece of one of the content's identifiers
    };

    std::string text;
    std::vector<Term> terms;
    uint64_t length = 0;  // number of content tokens, repeats included
    std::string lower_path;
    std::vector<std::string> path_tokens;
    std::optional<std::string> stem;

    std::string_view term(const Term& t) const { return std::string_view(text).substr(t.begin, t.size); }
};

// Which runs of identifier characters count as identifiers. The identifier
// rule belongs to code analysis: the caller passes it in
// (depgraph::is_identifier_token), so this module depends on nothing outside
// the fragment model.
using IdentifierTest = bool (*)(std::string_view run);

// Analyses a fragment; its identifier pieces come from the runs that
// `is_identifier` accepts.
FragmentTerms analyze_fragment(std::string_view content, std::string_view source, IdentifierTest is_identifier);

}  // namespace bm25

struct BM25Score {
    double query_coverage = 0.0;
    double bm25_base = 0.0;
    double path_boost = 0.0;
    double identifier_boost = 0.0;
    double relevance = 0.0;

    bool operator==(const BM25Score&) const = default;
};

// One fragment's score; `doc` is its position in the order the index was built.
struct BM25Hit {
    uint32_t doc = 0;
    BM25Score score;
};

class BM25Index {
public:
    class Builder;

    // An index over the fragments' content and source, in their order.
    static BM25Index build(std::span<const ContextFragment> fragments, bm25::IdentifierTest is_identifier);

    uint64_t doc_count() const { return doc_count_; }
    // Mean number of content tokens per fragment; 1.0 for no fragments.
    double avg_doc_len() const { return avg_doc_len_; }
    // Number of fragments whose content tokens or path tokens hold the token.
    uint64_t doc_freq(std::string_view token) const;

    // Changes kept current: an index changed by add and remove scores
    // exactly as one built afresh from the same fragments (document
    // frequencies, lengths and the mean length are counts, so no rounding
    // depends on the order of the changes). Numbers are positions: remove
    // gives the removed number to the last fragment.
    //
    // Adds a fragment as the last one; returns its number.
    uint32_t add(const bm25::FragmentTerms& fragment);
    // Removes fragment `doc`, analysed as `fragment`; the last fragment,
    // analysed as `last`, takes its number (when `doc` is not the last).
    void remove(uint32_t doc, const bm25::FragmentTerms& fragment, const bm25::FragmentTerms& last);
    // Computes the length norms for the current mean length once, instead of
    // per scored posting; scores are the same either way.
    void settle();

    // The scores of every fragment of the index for the query terms, in
    // fragment order. Fragments left out score five zeros: they share no term,
    // piece or path with the query.
    std::vector<BM25Hit> score_all(std::span<const std::string> terms) const;
    // The `k` best entries of score_all: by relevance, highest first, equal
    // relevance by fragment order. Nothing is materialised for the rest.
    std::vector<BM25Hit> score_top(std::span<const std::string> terms, size_t k) const;

    // The score of one fragment given by its content, source and identifier
    // tokens (case as written), computed from the texts themselves. For a
    // fragment of the index it equals that fragment's entry of score_all.
    BM25Score score(std::span<const std::string> terms, std::string_view content, std::string_view source,
                    std::span<const std::string> identifiers) const;

private:
    // A fragment holding a term: its number, the term's occurrences among
    // its content tokens (0: only an identifier piece) shifted left by one,
    // and whether the term is one of its identifier pieces in the low bit.
    struct Posting {
        uint32_t doc;
        uint32_t tf_piece;
    };
    // Fragments that share one source path.
    struct PathGroup {
        size_t path_begin, path_end;      // the lowercased path in paths_
        size_t tokens_begin, tokens_end;  // its path token ids in group_tokens_
        uint32_t stem;                    // vocabulary id, or InternTable::kAbsent
    };
    struct TermQuery;
    struct Sums;

    double idf(uint64_t df) const;
    // k1 (1 - b + b dl / avg) of a fragment.
    double norm_of(uint32_t doc) const;
    uint32_t intern(std::string_view s);
    uint32_t group_of(const bm25::FragmentTerms& fragment);
    // Calls f(vocabulary id) once for each term counted in the fragment's
    // document frequencies: its content tokens and its group's path tokens.
    template <class F>
    void for_each_counted(const bm25::FragmentTerms& fragment, uint32_t group, F&& f);
    void match_paths(std::string_view term, uint32_t id, std::vector<std::pair<uint32_t, uint8_t>>& out) const;
    void match_group(std::string_view term, uint32_t id, uint32_t g,
                     std::vector<std::pair<uint32_t, uint8_t>>& out) const;
    // Sums the query's contributions of every fragment it reaches into this
    // thread's scratch; false when nothing can be reached.
    bool accumulate(std::span<const std::string> terms, Sums*& sums) const;

    InternTable vocab_;             // tokens, identifier pieces, path tokens and stems
    std::vector<uint64_t> df_;      // by vocabulary id
    std::vector<std::vector<Posting>> postings_;  // by vocabulary id, in no particular order
    std::vector<uint64_t> marks_;   // by vocabulary id: the change that last counted it
    uint64_t mark_ = 0;
    std::string paths_;
    std::vector<PathGroup> groups_;
    InternTable group_keys_;        // path, stem and path tokens of each group
    // By group: which byte pairs its path, path tokens and stem hold, kept
    // apart so that a query scans them in one compact run.
    std::vector<std::array<uint64_t, 2>> group_bigrams_;
    std::vector<uint32_t> group_tokens_;
    // Path groups by the byte pairs their path, path tokens and stem hold: a
    // group matching a term of two bytes or more is listed under each of its
    // pairs, so the shortest such list holds every candidate. Groups are
    // listed in ascending order.
    std::unordered_map<uint16_t, std::vector<uint32_t>> pair_groups_;
    std::vector<std::vector<uint32_t>> group_docs_;  // fragments by path group, in no particular order
    std::vector<uint64_t> doc_lengths_;  // by fragment
    std::vector<uint32_t> doc_groups_;   // by fragment
    std::vector<double> norms_;          // by fragment, for avg_doc_len_, while norms_current_
    bool norms_current_ = true;
    uint64_t doc_count_ = 0;
    uint64_t total_length_ = 0;
    double avg_doc_len_ = 1.0;
};

// Builds an index from analysed fragments, added in fragment order; an
// analysis can be kept and added to any number of indexes.
class BM25Index::Builder {
public:
    void add(const bm25::FragmentTerms& fragment) { index_.add(fragment); }
    BM25Index finish() && {
        index_.settle();
        return std::move(index_);
    }

private:
    BM25Index index_;
};

}  // namespace corvane
