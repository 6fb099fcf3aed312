// Recall: ranking the stored fragments against a query without a budget,
// by fingerprint similarity over the LSH candidates, or by BM25 with its
// path and identifier tiers over the whole store. Nothing in the engine
// changes.
#include <algorithm>
#include <cmath>

#include "code_analysis/depgraph.h"
#include "engine/engine.h"

namespace corvane::engine {

namespace {

// Higher relevance first; a NaN after every number; then ascending id.
bool ranks_before(double ra, std::string_view ida, double rb, std::string_view idb) {
    bool na = std::isnan(ra), nb = std::isnan(rb);
    if (na != nb) return nb;
    if (!na && ra != rb) return ra > rb;
    return ida < idb;
}

// Orders hits best first and keeps the first top_k.
template <class Hit, class Relevance>
void keep_best(std::vector<Hit>& hits, uint64_t top_k, Relevance relevance) {
    auto before = [&](const Hit& a, const Hit& b) {
        return ranks_before(relevance(a), a.fragment->fragment_id, relevance(b), b.fragment->fragment_id);
    };
    if (top_k < hits.size()) {
        auto mid = hits.begin() + static_cast<std::ptrdiff_t>(top_k);
        std::partial_sort(hits.begin(), mid, hits.end(), before);
        hits.erase(mid, hits.end());
    } else {
        std::sort(hits.begin(), hits.end(), before);
    }
}

}  // namespace

const ContextFragment* slot_fragment(const CorvaneEngine& e, uint64_t slot) {
    if (e.fragments.empty() || slot >= e.fragment_slot_ids.size()) return nullptr;
    return e.fragments.find(e.fragment_slot_ids[slot]);
}

double recall_score(const CorvaneEngine& e, const ContextFragment& f, uint64_t query_fingerprint) {
    const RecallWeights& w = e.recall_weights;
    double similarity = 1.0 - static_cast<double>(dedup::hamming_distance(f.simhash, query_fingerprint)) / 64.0;
    double s = similarity * w.similarity + f.recency_score * w.recency + f.entropy_score * w.entropy +
               f.frequency_score * w.frequency;
    // An undefined score stays undefined (it ranks after every number); it
    // does not become the cap.
    double score = e.feedback.learned_value(f.fragment_id) * s;
    return score > 1.0 ? 1.0 : score;
}

std::vector<RecallHit> score_lsh_candidates(const CorvaneEngine& e, std::span<const uint64_t> slots,
                                            uint64_t query_fingerprint) {
    std::vector<RecallHit> hits;
    hits.reserve(slots.size());
    for (uint64_t slot : slots)
        if (const ContextFragment* f = slot_fragment(e, slot)) hits.push_back({f, recall_score(e, *f, query_fingerprint)});
    return hits;
}

std::vector<RecallHit> score_all_fragments(const CorvaneEngine& e, uint64_t query_fingerprint) {
    std::vector<RecallHit> hits;
    hits.reserve(e.fragments.size());
    e.fragments.for_each([&](const ContextFragment& f) { hits.push_back({&f, recall_score(e, f, query_fingerprint)}); });
    return hits;
}

std::vector<RecallHit> recall(const CorvaneEngine& e, std::string_view query, uint64_t top_k) {
    if (top_k == 0) return {};
    uint64_t q = dedup::simhash(query);
    std::vector<uint64_t> slots = e.lsh_index.query(q);
    // The full scan is the fallback for a cold or sparse index only: slots
    // that all turned stale give no hits.
    std::vector<RecallHit> hits = slots.empty() ? score_all_fragments(e, q) : score_lsh_candidates(e, slots, q);
    keep_best(hits, top_k, [](const RecallHit& h) { return h.relevance; });
    return hits;
}

std::vector<Bm25RecallHit> recall_bm25(CorvaneEngine& e, std::string_view query, uint64_t top_k) {
    if (query.empty() || e.fragments.empty() || top_k == 0) return {};
    std::vector<std::string> terms = bm25::tokenize_code(query);
    if (terms.empty()) return {};
    std::vector<BM25Hit> scored = e.fragments.lexical_scores(terms);
    const FragmentStore& store = e.fragments;

    // Fragments the query reaches come with their scores (documents are
    // store positions); every other one scores five zeros. Those of
    // positive relevance rank first, by relevance, then id; the rest all tie
    // at 0 (relevance is never negative) and follow in id order.
    std::vector<uint32_t> positive;
    for (uint32_t i = 0; i < scored.size(); ++i)
        if (scored[i].score.relevance > 0.0) positive.push_back(i);
    auto before = [&](uint32_t a, uint32_t b) {
        double ra = scored[a].score.relevance, rb = scored[b].score.relevance;
        if (ra != rb) return ra > rb;
        return store.fragment_at(scored[a].doc).fragment_id < store.fragment_at(scored[b].doc).fragment_id;
    };
    if (top_k < positive.size()) {
        auto mid = positive.begin() + static_cast<std::ptrdiff_t>(top_k);
        std::partial_sort(positive.begin(), mid, positive.end(), before);
        positive.erase(mid, positive.end());
    } else {
        std::sort(positive.begin(), positive.end(), before);
    }
    std::vector<Bm25RecallHit> hits;
    hits.reserve(std::min<uint64_t>(top_k, store.size()));
    for (uint32_t i : positive) hits.push_back({&store.fragment_at(scored[i].doc), scored[i].score});
    if (hits.size() < top_k) {
        std::vector<int32_t> hit_of_doc(store.size(), -1);
        for (size_t i = 0; i < scored.size(); ++i) hit_of_doc[scored[i].doc] = static_cast<int32_t>(i);
        store.for_each_in_id_order([&](const ContextFragment& f) {
            if (hits.size() >= top_k) return;
            int32_t h = hit_of_doc[*store.position_of(f.fragment_id)];
            if (h < 0)
                hits.push_back({&f, BM25Score{}});
            else if (!(scored[static_cast<size_t>(h)].score.relevance > 0.0))
                hits.push_back({&f, scored[static_cast<size_t>(h)].score});
        });
    }
    return hits;
}

std::vector<Bm25RecallHit> recall_bm25_reference(const CorvaneEngine& e, std::string_view query, uint64_t top_k) {
    if (query.empty() || e.fragments.empty()) return {};
    std::vector<std::string> terms = bm25::tokenize_code(query);
    if (terms.empty()) return {};
    std::vector<ContextFragment> docs;
    e.fragments.for_each([&](const ContextFragment& f) { docs.push_back(f); });
    BM25Index index = BM25Index::build(docs, depgraph::is_identifier_token);
    std::vector<Bm25RecallHit> hits;
    e.fragments.for_each([&](const ContextFragment& f) {
        hits.push_back({&f, index.score(terms, f.content, f.source, depgraph::extract_identifiers(f.content))});
    });
    keep_best(hits, top_k, [](const Bm25RecallHit& h) { return h.score.relevance; });
    return hits;
}

}  // namespace corvane::engine
