// BM25 on any fragments and query terms. A fragment's analysis agrees with
// the tokenizer and the identifier extractor run on their own; every score of
// score_all equals the plain score computed from the fragment's texts, and
// fragments it leaves out score zero; scores are finite and not negative. An
// index that takes every fragment, then loses every other one, scores as one
// built over those left.
//
// Input: pieces between NUL bytes. The first holds the query terms, one per
// line; the others alternate source path and content, one fragment per pair.
#include <cmath>
#include <map>

#include "code_analysis/depgraph.h"
#include "fuzz_support.h"
#include "signals/bm25.h"

namespace {

using namespace corvane;

void check_analysis(const bm25::FragmentTerms& terms, std::string_view content, std::string_view source) {
    std::map<std::string, uint64_t> counts;
    std::vector<std::string> tokens = bm25::tokenize_code(content);
    for (const std::string& t : tokens) ++counts[t];
    std::map<std::string, bool> pieces;
    for (const std::string& identifier : depgraph::extract_identifiers(content))
        for (std::string& piece : bm25::split_identifier(identifier)) pieces[std::move(piece)] = true;

    FUZZ_CHECK(terms.length == tokens.size(), content);
    size_t counted = 0, piece_terms = 0;
    std::map<std::string, bool> seen;
    for (const bm25::FragmentTerms::Term& t : terms.terms) {
        std::string term(terms.term(t));
        FUZZ_CHECK(seen.emplace(term, true).second, content);  // each term once
        auto c = counts.find(term);
        FUZZ_CHECK(t.tf == (c == counts.end() ? 0 : c->second), content);
        counted += t.tf > 0;
        FUZZ_CHECK(t.identifier_piece == pieces.count(term) > 0, content);
        piece_terms += t.identifier_piece;
        FUZZ_CHECK(t.tf > 0 || t.identifier_piece, content);
    }
    FUZZ_CHECK(counted == counts.size() && piece_terms == pieces.size(), content);
    FUZZ_CHECK(terms.lower_path == text::to_lower(source), source);
    FUZZ_CHECK(terms.path_tokens == bm25::path_tokens(source) && terms.stem == bm25::path_stem(source), source);
}

bool finite_non_negative(const BM25Score& s) {
    for (double v : {s.query_coverage, s.bm25_base, s.path_boost, s.identifier_boost, s.relevance})
        if (!(std::isfinite(v) && v >= 0.0)) return false;
    return s.query_coverage <= 1.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> pieces = fuzz::split_at(input, '\0');
    std::vector<std::string> terms;
    for (std::string_view t : fuzz::split_at(pieces[0], '\n'))
        if (terms.size() < 16) terms.emplace_back(t);
    if (pieces[0].empty()) terms.clear();

    std::vector<ContextFragment> fragments;
    for (size_t k = 1; k + 1 < pieces.size() && fragments.size() < 32; k += 2) {
        ContextFragment& f = fragments.emplace_back();
        f.source = std::string(pieces[k]);
        f.content = std::string(pieces[k + 1]);
        check_analysis(bm25::analyze_fragment(f.content, f.source, depgraph::is_identifier_token), f.content,
                       f.source);
    }

    BM25Index index = BM25Index::build(fragments, depgraph::is_identifier_token);
    FUZZ_CHECK(index.doc_count() == fragments.size(), input);
    std::vector<BM25Score> fast(fragments.size());
    uint32_t last = 0;
    bool first = true;
    for (const BM25Hit& h : index.score_all(terms)) {
        FUZZ_CHECK(h.doc < fragments.size() && (first || h.doc > last), input);  // fragment order, once each
        FUZZ_CHECK(h.score != BM25Score{}, input);
        fast[h.doc] = h.score;
        last = h.doc;
        first = false;
    }
    for (size_t d = 0; d < fragments.size(); ++d) {
        const ContextFragment& f = fragments[d];
        BM25Score plain = index.score(terms, f.content, f.source, depgraph::extract_identifiers(f.content));
        FUZZ_CHECK(fast[d] == plain, input);
        FUZZ_CHECK(finite_non_negative(plain), input);
    }

    // Removals from the front: the last fragment takes each removed number.
    std::vector<bm25::FragmentTerms> analyses;
    BM25Index changed;
    for (const ContextFragment& f : fragments) {
        analyses.push_back(bm25::analyze_fragment(f.content, f.source, depgraph::is_identifier_token));
        changed.add(analyses.back());
    }
    std::vector<ContextFragment> left = fragments;
    for (size_t k = 0; k < left.size(); ++k) {
        changed.remove(static_cast<uint32_t>(k), analyses[k], analyses.back());
        if (k + 1 < left.size()) {
            left[k] = std::move(left.back());
            analyses[k] = std::move(analyses.back());
        }
        left.pop_back();
        analyses.pop_back();
    }
    BM25Index rebuilt = BM25Index::build(left, depgraph::is_identifier_token);
    FUZZ_CHECK(changed.doc_count() == rebuilt.doc_count() && changed.avg_doc_len() == rebuilt.avg_doc_len(), input);
    std::vector<BM25Hit> a = changed.score_all(terms), b = rebuilt.score_all(terms);
    FUZZ_CHECK(a.size() == b.size(), input);
    for (size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(a[i].doc == b[i].doc && a[i].score == b[i].score, input);
    return 0;
}
