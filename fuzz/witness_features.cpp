// The continuous-feature reader on any input, as bytes (UTF-8 checked) and as
// text. A record that reads writes and reads back as itself, in the object
// form and in the array form, and its risk is a number in [0, 1].
#include <cmath>

#include "fuzz_support.h"
#include "witness/witness.h"

namespace {

using namespace corvane;
using witness::ContinuousFeatures;

ContinuousFeatures read(json::Reader& rd) { return witness::read_continuous_features(rd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<ContinuousFeatures> f = fuzz::read_input<ContinuousFeatures>(data, size, read);
    if (!f) return 0;
    double risk = witness::continuous_risk(*f);
    FUZZ_CHECK(risk >= 0.0 && risk <= 1.0, fuzz::as_text(data, size));
    const double values[] = {f->entity_precision, f->number_consistency, f->idf_lex_overlap,
                             f->quote_support,    f->forward_entail,     f->reverse_entail,
                             f->negation_polarity, f->adequacy,          f->qa_alignment};
    for (double v : values)
        if (!std::isfinite(v)) return 0;  // written as null, which no reader takes
    auto write = [](json::Writer& w, const ContinuousFeatures& x) { witness::write_continuous_features(w, x); };
    std::string object = fuzz::check_round_trip(*f, read, write);
    fuzz::check_reads_back(fuzz::object_to_array(object), *f, read);
    return 0;
}
