// Vault search on arbitrary beliefs and queries: the fast search (query
// tokens only, byte-class tokenizer, substring pre-check) gives exactly the
// results of the plain one over full term maps; tokens are lower-case,
// 2 bytes or more, without "_" and stop words; excerpts are at most four
// lines of the body.
//
// Input: the query, then beliefs as entity, title and body, every text
// ended by a 0x1E byte.
#include <algorithm>

#include "base/strings.h"
#include "cogops/cogops.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> parts = fuzz::split_at(input, '\x1e');
    std::string_view query = parts[0];
    std::vector<cogops::BeliefArtifact> beliefs;
    for (size_t i = 1; i < parts.size() && beliefs.size() < 64; i += 3) {
        cogops::BeliefArtifact b;
        b.claim_id = std::to_string(i);
        b.entity = parts[i];
        b.title = i + 1 < parts.size() ? parts[i + 1] : "";
        b.body = i + 2 < parts.size() ? parts[i + 2] : "";
        beliefs.push_back(std::move(b));
    }
    for (const std::string& t : cogops::tokenize_search(query)) FUZZ_CHECK(t.size() >= 2 && !contains(t, '_'), input);
    auto fast = cogops::search_beliefs(beliefs, query, 5);
    auto plain = cogops::reference::search_beliefs(beliefs, query, 5);
    FUZZ_CHECK(fast.size() == plain.size(), input);
    for (size_t i = 0; i < fast.size(); ++i) {
        FUZZ_CHECK(fast[i].claim_id == plain[i].claim_id, input);
        FUZZ_CHECK(fast[i].score == plain[i].score && fast[i].score > 0, input);
        FUZZ_CHECK(fast[i].excerpt == plain[i].excerpt, input);
        FUZZ_CHECK(std::count(fast[i].excerpt.begin(), fast[i].excerpt.end(), '\n') <= 3, input);
        FUZZ_CHECK(i == 0 || fast[i - 1].score >= fast[i].score, input);
    }
    return 0;
}
