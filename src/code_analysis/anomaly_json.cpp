// JSON form of the anomaly report: compact, keys in declaration order.
#include "base/json_record.h"
#include "code_analysis/anomaly.h"

namespace corvane::anomaly {

namespace {

using json::Presence;
using json::Writer;
using A = EntropyAnomaly;
using R = AnomalyReport;

// The report is only ever written; its fields have no readers.
constexpr json::RecordSpec<A, 10> kAnomalySpec{
    "EntropyAnomaly",
    {{
        {"fragment_id", Presence::Required, nullptr, [](Writer& w, const A& a) { w.string(a.fragment_id); }},
        {"source", Presence::Required, nullptr, [](Writer& w, const A& a) { w.string(a.source); }},
        {"directory", Presence::Required, nullptr, [](Writer& w, const A& a) { w.string(a.directory); }},
        {"anomaly_type", Presence::Required, nullptr,
         [](Writer& w, const A& a) { w.string(anomaly_type_name(a.anomaly_type)); }},
        {"z_score", Presence::Required, nullptr, [](Writer& w, const A& a) { w.f64(a.z_score); }},
        {"entropy_score", Presence::Required, nullptr, [](Writer& w, const A& a) { w.f64(a.entropy_score); }},
        {"group_median", Presence::Required, nullptr, [](Writer& w, const A& a) { w.f64(a.group_median); }},
        {"boilerplate_ratio", Presence::Required, nullptr,
         [](Writer& w, const A& a) { w.f64(a.boilerplate_ratio); }},
        {"confidence", Presence::Required, nullptr, [](Writer& w, const A& a) { w.f64(a.confidence); }},
        {"recommendation", Presence::Required, nullptr, [](Writer& w, const A& a) { w.string(a.recommendation); }},
    }},
};

// The four report fields are all Required and have no reader; they are written in this order, with
// anomalies nested as records.
constexpr json::RecordSpec<R, 4> kReportSpec{
    "AnomalyReport",
    {{
        {"fragments_scanned", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.fragments_scanned); }},
        {"groups_analyzed", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.groups_analyzed); }},
        {"anomalies", Presence::Required, nullptr,
         [](Writer& w, const R& r) {
             // Each anomaly becomes one object of the array through kAnomalySpec, in the order the
             // report holds them, which scan_anomalies leaves as largest |z_score| first.
             w.begin_array();
             for (const A& a : r.anomalies) json::write_record(w, a, kAnomalySpec);
             w.end_array();
         }},
        {"summary", Presence::Required, nullptr, [](Writer& w, const R& r) { w.string(r.summary); }},
    }},
};

}  // namespace

// Reserves 128 bytes plus 512 per anomaly to limit regrowth of the output string, so three
// anomalies reserve 1664 bytes. The Writer appends into out, and write_record emits the whole
// report object from kReportSpec.
std::string AnomalyReport::serialize() const {
    std::string out;
    out.reserve(128 + anomalies.size() * 512);
    Writer w(out);
    json::write_record(w, *this, kReportSpec);
    return out;
}

}  // namespace corvane::anomaly
