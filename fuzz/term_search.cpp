// Multi-term search on any bytes. Input: a text, then terms, separated by
// NUL bytes. The automaton, with its whole table or term by term, finds
// each term at its first occurrence as one search per term does, in the
// order the occurrences end; and the evidence of claims made of the terms
// (taken in turns as two claims' names and numbers, each claim's terms also
// its words), from one pass over the text's evidence windows for both, is
// what scoring every window for each claim finds.
#include <algorithm>

#include "base/term_search.h"
#include "fuzz_support.h"
#include "witness/witness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> parts = fuzz::split_at(input, '\0');
    std::string_view text = parts[0];
    std::vector<std::string_view> terms(parts.begin() + 1, parts.end());

    std::vector<TermSearch::Found> expected = reference::find_terms(terms, text);
    for (size_t one_by_one : {size_t{0}, TermSearch::kOneByOne}) {
        TermSearch search(terms, one_by_one);
        std::vector<TermSearch::Found> found;
        search.find_in(text, found);
        for (size_t k = 1; k < found.size(); ++k) FUZZ_CHECK(found[k - 1].end <= found[k].end, input);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.term < b.term; });
        FUZZ_CHECK(found == expected, input);
    }

    std::vector<std::string> lists[2][2];
    for (size_t i = 0; i < terms.size(); ++i) lists[i / 2 % 2][i % 2].emplace_back(terms[i]);
    std::vector<witness::detail::ClaimTerms> claims;
    for (auto& [entities, numbers] : lists) {
        std::vector<std::string> words(entities);
        words.insert(words.end(), numbers.begin(), numbers.end());
        claims.push_back(witness::detail::claim_terms(entities, numbers, witness::WordBag(std::move(words))));
    }
    witness::ContextIndex idx = witness::index_context(text);
    witness::detail::ClaimItems items(claims);
    for (size_t keep : {size_t{4}, SIZE_MAX})
        FUZZ_CHECK(witness::detail::claim_evidence(idx, items, keep) == witness::reference::claim_evidence(idx, claims, keep),
                   input);
    return 0;
}
