// The feedback tracker's JSON reader on any input, as bytes (UTF-8 checked)
// and as text. A tracker that reads writes and reads back as itself, in the
// object form and in the array form; its multipliers lie in [0.5, 2.0] (up to rounding) and
// its exploration scores are numbers. Successes and failures recorded on
// top, driven by the input, keep all of that.
//
// Input: a tracker in JSON (empty for a new one), then outcomes, each after
// a NUL byte: one byte (bit 0: failure instead of success) and one id per
// further byte (one of 6).
#include <cmath>

#include "fuzz_support.h"
#include "signals/feedback.h"

namespace {

using namespace corvane;

FeedbackTracker read(json::Reader& rd) { return read_feedback_tracker(rd); }

bool all_finite(const StringMap<double>& map) {
    for (const auto& [id, v] : map)
        if (!std::isfinite(v)) return false;
    return true;
}

void check_tracker(const FeedbackTracker& t, std::string_view input) {
    std::vector<std::string> ids;
    for (const auto* map : {&t.success_counts, &t.failure_counts, &t.visit_counts})
        for (const auto& [id, _] : *map) ids.push_back(id);
    ids.emplace_back("absent");
    for (const std::string& id : ids) {
        // The Wilson bound of no success is 0 only up to rounding: with 15
        // failures the formula gives one step below 0.5.
        double v = t.learned_value(id);
        FUZZ_CHECK(v >= 0.5 - 1e-12 && v <= 2.0 + 1e-12, input);
        for (double c : {0.0, 1.0, 2.5}) FUZZ_CHECK(!std::isnan(t.ucb_score(id, c)), input);
    }
    // The writer writes a float that is not finite as null, which no reader
    // takes: only trackers of finite numbers round-trip.
    if (!all_finite(t.welford_means) || !all_finite(t.welford_m2s)) return;
    // The ids of a map come in hash order, so only the trackers are compared.
    std::string object = fuzz::written([&](json::Writer& w) { write_feedback_tracker(w, t); });
    fuzz::check_reads_back(object, t, read);
    fuzz::check_reads_back(fuzz::object_to_array(object), t, read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::optional<FeedbackTracker> t;
    if (parts[0].empty()) {
        t.emplace();
    } else {
        t = fuzz::read_input<FeedbackTracker>(reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size(),
                                              read);
        if (!t) return 0;
    }
    check_tracker(*t, parts[0]);

    for (size_t k = 1; k < parts.size() && k <= 64; ++k) {
        std::string_view op = parts[k];
        std::vector<std::string> ids;
        for (size_t i = 1; i < op.size(); ++i) ids.push_back("f" + std::to_string(static_cast<unsigned char>(op[i]) % 6));
        uint64_t before = t->total_observations;
        if (!op.empty() && (op[0] & 1))
            t->record_failure(ids);
        else
            t->record_success(ids);
        FUZZ_CHECK(t->total_observations == before + 1 || before == UINT64_MAX, op);
    }
    if (parts.size() > 1) check_tracker(*t, parts[0]);
    return 0;
}
