// Query analysis and refinement on any query and summaries. The vagueness
// score lies in [0, 1], rounded to 3 places, and decides needs_refinement;
// key terms are at most 12 distinct words of the query; a refinement is the
// query itself or the query followed by up to five new words of the
// summaries.
//
// Input: the query, then the summaries, each after a NUL byte.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/number_format.h"
#include "fuzz_support.h"
#include "signals/query.h"

namespace {

using namespace corvane;

void check_analysis(std::string_view q, std::span<const std::string_view> summaries) {
    query::QueryAnalysis a = query::analyze_query(q, summaries);
    std::vector<std::string> words = query::query_words(q);
    double v = a.vagueness_score;
    FUZZ_CHECK(v >= 0.0 && v <= 1.0 && round_to(v, 3) == v, q);
    FUZZ_CHECK(a.needs_refinement == (v >= 0.45), q);
    FUZZ_CHECK(!a.refinement_hint.empty() && text::is_valid_utf8(a.refinement_hint), q);
    if (words.empty()) {
        FUZZ_CHECK(v == 1.0 && a.key_terms.empty() && a.refinement_hint == "Empty query", q);
        return;
    }
    FUZZ_CHECK(a.key_terms.size() <= 12 && a.key_terms.size() == std::min<size_t>(12, std::set(words.begin(), words.end()).size()), q);
    std::set<std::string> distinct;
    for (const std::string& t : a.key_terms) {
        FUZZ_CHECK(distinct.insert(t).second, q);
        FUZZ_CHECK(std::find(words.begin(), words.end(), t) != words.end(), q);
    }
}

void check_refinement(std::string_view q, std::span<const std::string_view> summaries) {
    std::string refined = query::py_refine_heuristic(q, summaries);
    FUZZ_CHECK(refined.starts_with(q), q);
    if (refined.size() == q.size()) return;
    std::string_view added = std::string_view(refined).substr(q.size());
    FUZZ_CHECK(added.starts_with(" [context: ") && added.ends_with("]"), refined);
    added = added.substr(11, added.size() - 12);

    std::vector<std::string> query_words = query::query_words(q);
    std::set<std::string> summary_words;
    for (std::string_view s : summaries)
        for (std::string& w : query::query_words(s)) summary_words.insert(std::move(w));
    std::vector<std::string_view> terms;
    for (size_t start = 0;;) {
        size_t comma = added.find(", ", start);
        terms.push_back(added.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 2;
    }
    FUZZ_CHECK(terms.size() <= 5, refined);
    std::set<std::string_view> distinct;
    for (std::string_view t : terms) {
        FUZZ_CHECK(t.size() > 3 && distinct.insert(t).second, refined);
        FUZZ_CHECK(summary_words.count(std::string(t)), refined);
        FUZZ_CHECK(std::find(query_words.begin(), query_words.end(), t) == query_words.end(), refined);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> pieces = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::string_view q = pieces[0];
    std::span<const std::string_view> summaries(pieces.data() + 1, pieces.size() - 1);
    check_analysis(q, summaries);
    check_analysis(q, {});
    check_refinement(q, summaries);
    return 0;
}
