#include "base/json_record.h"
#include "signals/feedback.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using T = FeedbackTracker;

void write_counts(Writer& w, const TextMap<uint32_t>& map) {
    w.begin_object();
    for (const auto& [id, n] : map) {
        w.key(id);
        w.u64(n);
    }
    w.end_object();
}

void write_floats(Writer& w, const TextMap<double>& map) {
    w.begin_object();
    for (const auto& [id, x] : map) {
        w.key(id);
        w.f64(x);
    }
    w.end_object();
}

// A repeated id keeps its later value.
TextMap<uint32_t> read_counts(Reader& rd) {
    TextMap<uint32_t> map;
    json::read_map(rd, [&](std::string id, Reader& r) { map.insert_or_assign(std::move(id), r.read_u32()); });
    return map;
}

TextMap<double> read_floats(Reader& rd) {
    TextMap<double> map;
    json::read_map(rd, [&](std::string id, Reader& r) { map.insert_or_assign(std::move(id), r.read_f64()); });
    return map;
}

constexpr json::RecordSpec<T, 6> kTrackerSpec{
    "FeedbackTracker",
    {{
        {"success_counts", Presence::Required, [](Reader& r, T& t) { t.success_counts = read_counts(r); },
         [](Writer& w, const T& t) { write_counts(w, t.success_counts); }},
        {"failure_counts", Presence::Required, [](Reader& r, T& t) { t.failure_counts = read_counts(r); },
         [](Writer& w, const T& t) { write_counts(w, t.failure_counts); }},
        {"visit_counts", Presence::Defaulted, [](Reader& r, T& t) { t.visit_counts = read_counts(r); },
         [](Writer& w, const T& t) { write_counts(w, t.visit_counts); }},
        {"welford_means", Presence::Defaulted, [](Reader& r, T& t) { t.welford_means = read_floats(r); },
         [](Writer& w, const T& t) { write_floats(w, t.welford_means); }},
        {"welford_m2s", Presence::Defaulted, [](Reader& r, T& t) { t.welford_m2s = read_floats(r); },
         [](Writer& w, const T& t) { write_floats(w, t.welford_m2s); }},
        {"total_observations", Presence::Defaulted, [](Reader& r, T& t) { t.total_observations = r.read_u64(); },
         [](Writer& w, const T& t) { w.u64(t.total_observations); }},
    }}};

}  // namespace

void write_feedback_tracker(Writer& w, const FeedbackTracker& t) { json::write_record(w, t, kTrackerSpec); }

FeedbackTracker read_feedback_tracker(Reader& rd) { return json::read_record(rd, kTrackerSpec); }

}  // namespace corvane
