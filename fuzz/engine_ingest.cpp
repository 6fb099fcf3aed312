// Ingest and turn advance on any texts: pieces of the input separated by
// 0x1E are ingested as content and source in turn, with a turn between
// ingests, into an engine whose half-life of 1 evicts quickly. The store,
// the duplicate index and the slot list must stay in step; the gathered
// redundancy sample must agree with the streaming measure; a belief file's
// key and body must come from within the text.
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "signals/entropy.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> pieces = fuzz::split_at(input, '\x1e');

    CorvaneEngine e = engine::make_engine_with_instance({.decay_half_life = 1, .min_relevance = 0.2,
                                                         .max_fragments = 12},
                                                        1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view content = pieces[i];
        std::string_view source = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view("x.py");
        engine::IngestResult r = engine::ingest(e, content, source, 0, i % 3 == 0);
        if (r.status == engine::IngestResult::Ingested) {
            FUZZ_CHECK(e.fragments.contains(r.fragment_id), r.fragment_id);
            FUZZ_CHECK(r.entropy_score >= 0.0 && r.entropy_score <= 1.0, content);
            FUZZ_CHECK(r.token_count >= 1, content);
        } else if (r.status == engine::IngestResult::Duplicate) {
            FUZZ_CHECK(e.fragments.contains(r.duplicate_of), r.duplicate_of);
        }
        if (i % 2 == 1) engine::advance_turn(e);
        FUZZ_CHECK(e.dedup_index.size() == e.fragments.size(), content);
        FUZZ_CHECK(e.fragment_slot_ids.size() == e.fragments.size(), content);
        engine::stats(e);

        std::vector<std::string_view> others(pieces.begin(), pieces.begin() + static_cast<long>(i));
        entropy::RedundancySample sample(others);
        FUZZ_CHECK(sample.cross_fragment_redundancy(content) == entropy::cross_fragment_redundancy(content, others),
                   content);

        std::string_view key = engine::belief_key_from_stem(content);
        FUZZ_CHECK(content.starts_with(key), content);
        std::string_view body = engine::belief_body(content);
        FUZZ_CHECK(body.data() >= content.data() && body.data() + body.size() <= content.data() + content.size(),
                   content);
    }
    return 0;
}
