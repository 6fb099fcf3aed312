// Recall, outcomes and reports on any texts: pieces of the input separated
// by 0x1E are ingested as content and source in turn; the last piece is the
// query, and its bytes also give the rewards of a few outcome calls. Recall
// must come out ordered and within top_k, BM25 recall must equal its oracle
// before and after outcomes, every outcome must leave the weights finite
// and normalised, and the reports must run.
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz_support.h"

using namespace corvane;

namespace {

void check_bm25(CorvaneEngine& e, std::string_view query, uint64_t top_k) {
    std::vector<engine::Bm25RecallHit> got = engine::recall_bm25(e, query, top_k);
    std::vector<engine::Bm25RecallHit> want = engine::recall_bm25_reference(e, query, top_k);
    FUZZ_CHECK(got.size() == want.size(), query);
    FUZZ_CHECK(got.size() <= top_k, query);
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].fragment == want[i].fragment, query);
        FUZZ_CHECK(got[i].score == want[i].score, query);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> pieces = fuzz::split_at(input, '\x1e');
    if (pieces.size() > 24) return 0;
    std::string_view query = pieces.back();

    CorvaneEngine e = engine::make_engine_with_instance({}, 1);
    std::vector<std::string> ids;
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        engine::IngestResult r = engine::ingest(e, pieces[i], pieces[i + 1], 0, false);
        if (r.status == engine::IngestResult::Ingested) ids.push_back(r.fragment_id);
    }

    for (uint64_t top_k : {uint64_t{1}, uint64_t{3}, uint64_t{100}}) {
        std::vector<engine::RecallHit> hits = engine::recall(e, query, top_k);
        FUZZ_CHECK(hits.size() <= top_k, query);
        for (size_t i = 1; i < hits.size(); ++i) FUZZ_CHECK(!(hits[i].relevance > hits[i - 1].relevance), query);
        check_bm25(e, query, top_k);
    }

    // Rewards from the query's bytes, the extremes included.
    const double extremes[] = {NAN, INFINITY, -INFINITY, 1e308, -1e308, 0.0};
    for (size_t i = 0; i < query.size() && i < 6; ++i) {
        unsigned char b = static_cast<unsigned char>(query[i]);
        std::vector<std::string> chosen;
        for (size_t k = 0; k < ids.size(); ++k)
            if ((b >> (k % 8)) & 1) chosen.push_back(ids[k]);
        if (b % 3 == 0)
            engine::record_success(e, chosen);
        else if (b % 3 == 1)
            engine::record_failure(e, chosen);
        else
            engine::record_reward(e, chosen, b < 128 ? (b - 64) / 8.0 : extremes[b % 6]);
        double sum = e.w_recency + e.w_frequency + e.w_semantic + e.w_entropy;
        FUZZ_CHECK((std::isfinite(sum) && std::fabs(sum - 1.0) < 1e-9) || e.n_feedback_events == 0 || ids.empty(),
                   query);
        FUZZ_CHECK(std::isfinite(e.reward_baseline_ema) && std::isfinite(e.gradient_temperature), query);
        FUZZ_CHECK(e.w_resonance >= 0.0 && e.w_resonance <= 0.5, query);
    }
    check_bm25(e, query, 5);

    engine::security_report(e);
    engine::semantic_dedup_report(e);
    engine::compute_pagerank(e);
    engine::CompressionReport c = engine::hierarchical_compress(e, static_cast<uint32_t>(size * 7), query);
    FUZZ_CHECK(c.empty == e.fragments.empty(), query);
    for (const engine::CompressedFragment& f : c.level3_fragments)
        FUZZ_CHECK(f.preview.size() <= f.fragment->content.size() + 3, f.preview);
    return 0;
}
