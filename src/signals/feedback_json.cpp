/*
 * Writes and reads a FeedbackTracker as a JSON object through a six-entry RecordSpec table, one
 * entry per field in declaration order. The five id-keyed maps share one templated writer and
 * reader, which choose float or integer encoding by the map's value type. Only success_counts and
 * failure_counts are Required. The others are Defaulted, so a record lacking them reads with empty
 * maps and a zero total.
 */
#include <type_traits>

#include "base/json_record.h"
#include "signals/feedback.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using T = FeedbackTracker;

// The five maps: ids to integer counts or to floats.
template <class V>
void write_map(Writer& w, const StringMap<V>& map) {
    w.begin_object();
    for (const auto& [id, value] : map) {
        w.key(id);
        // Chosen at compile time: the welford maps are written as floats, the count maps as
        // unsigned integers.
        if constexpr (std::is_same_v<V, double>)
            w.f64(value);
        else
            w.u64(value);
    }
    w.end_object();
}

// A repeated id keeps its later value.
template <class V>
StringMap<V> read_map(Reader& rd) {
    StringMap<V> map;
    json::read_map(rd, [&](std::string id, Reader& r) {
        if constexpr (std::is_same_v<V, double>)
            map.insert_or_assign(std::move(id), r.read_f64());
        else
            map.insert_or_assign(std::move(id), r.read_u32());
    });
    return map;
}

// Counts are Required while the Welford statistics and total default, so learned_value works from
// a record holding only success and failure counts.
constexpr json::RecordSpec<T, 6> kTrackerSpec{
    "FeedbackTracker",
    {{
        {"success_counts", Presence::Required, [](Reader& r, T& t) { t.success_counts = read_map<uint32_t>(r); },
         [](Writer& w, const T& t) { write_map(w, t.success_counts); }},
        {"failure_counts", Presence::Required, [](Reader& r, T& t) { t.failure_counts = read_map<uint32_t>(r); },
         [](Writer& w, const T& t) { write_map(w, t.failure_counts); }},
        {"visit_counts", Presence::Defaulted, [](Reader& r, T& t) { t.visit_counts = read_map<uint32_t>(r); },
         [](Writer& w, const T& t) { write_map(w, t.visit_counts); }},
        {"welford_means", Presence::Defaulted, [](Reader& r, T& t) { t.welford_means = read_map<double>(r); },
         [](Writer& w, const T& t) { write_map(w, t.welford_means); }},
        {"welford_m2s", Presence::Defaulted, [](Reader& r, T& t) { t.welford_m2s = read_map<double>(r); },
         [](Writer& w, const T& t) { write_map(w, t.welford_m2s); }},
        {"total_observations", Presence::Defaulted, [](Reader& r, T& t) { t.total_observations = r.read_u64(); },
         [](Writer& w, const T& t) { w.u64(t.total_observations); }},
    }}};

}  // namespace

void write_feedback_tracker(Writer& w, const FeedbackTracker& t) { json::write_record(w, t, kTrackerSpec); }

FeedbackTracker read_feedback_tracker(Reader& rd) { return json::read_record(rd, kTrackerSpec); }

}  // namespace corvane
