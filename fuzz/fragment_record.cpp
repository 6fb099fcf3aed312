// The fragment record reader on any input: object and array forms, read as
// bytes (UTF-8 checked) and as text. A record that reads writes and reads
// back as itself, in the object form and in the array form.
#include <cmath>

#include "fuzz_support.h"
#include "signals/fragment.h"

namespace {

using namespace corvane;

ContextFragment read(json::Reader& rd) { return read_context_fragment(rd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<ContextFragment> f = fuzz::read_input<ContextFragment>(data, size, read);
    if (!f) return 0;
    std::string_view input = fuzz::as_text(data, size);

    // Numbers beyond the float range fail to read, so every score is finite.
    for (double score : {f->recency_score, f->frequency_score, f->semantic_score, f->entropy_score,
                         f->eligibility_trace})
        FUZZ_CHECK(std::isfinite(score), input);

    // The writer's text is read back as bytes, so its strings must be valid UTF-8.
    std::string object = fuzz::check_round_trip(*f, read, write_context_fragment);
    fuzz::check_reads_back(fuzz::object_to_array(object), *f, read);
    return 0;
}
