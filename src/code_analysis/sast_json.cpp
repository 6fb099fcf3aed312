// JSON form of the security report: compact, keys in declaration order.
#include "base/json_record.h"
#include "code_analysis/sast.h"

namespace corvane::sast {

namespace {

using json::Presence;
using json::Writer;
using F = SastFinding;
using R = SastReport;

// The report is only ever written; its fields have no readers.
constexpr json::RecordSpec<F, 10> kFindingSpec{
    "SastFinding",
    {{
        {"rule_id", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(f.rule_id); }},
        {"cwe", Presence::Required, nullptr, [](Writer& w, const F& f) { w.u64(f.cwe); }},
        {"severity", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(severity_name(f.severity)); }},
        {"category", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(f.category); }},
        {"line_number", Presence::Required, nullptr, [](Writer& w, const F& f) { w.u64(f.line_number); }},
        {"line_content", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(f.line_content); }},
        {"confidence", Presence::Required, nullptr, [](Writer& w, const F& f) { w.f64(f.confidence); }},
        {"description", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(f.description); }},
        {"fix", Presence::Required, nullptr, [](Writer& w, const F& f) { w.string(f.fix); }},
        {"taint_flow", Presence::Required, nullptr, [](Writer& w, const F& f) { w.boolean(f.taint_flow); }},
    }},
};

// Fields are written in this array's order, which fixes the JSON key order. The findings field
// nests one object per finding through kFindingSpec, which must be declared above this spec;
// top_fix is the only field marked Optional.
constexpr json::RecordSpec<R, 9> kReportSpec{
    "SastReport",
    {{
        {"source", Presence::Required, nullptr, [](Writer& w, const R& r) { w.string(r.source); }},
        {"findings", Presence::Required, nullptr,
         [](Writer& w, const R& r) {
             // Findings are written in vector order, each with the same ten keys.
             w.begin_array();
             for (const F& f : r.findings) json::write_record(w, f, kFindingSpec);
             w.end_array();
         }},
        {"risk_score", Presence::Required, nullptr, [](Writer& w, const R& r) { w.f64(r.risk_score); }},
        {"critical_count", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.critical_count); }},
        {"high_count", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.high_count); }},
        {"medium_count", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.medium_count); }},
        {"low_count", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.low_count); }},
        {"info_count", Presence::Required, nullptr, [](Writer& w, const R& r) { w.u64(r.info_count); }},
        {"top_fix", Presence::Optional, nullptr, [](Writer& w, const R& r) { w.optional_string(r.top_fix); }},
    }},
};

}  // namespace

std::string SastReport::serialize() const {
    std::string out;
    // A capacity guess of 256 bytes plus 512 per finding; longer output only makes the string
    // grow.
    out.reserve(256 + findings.size() * 512);
    // The writer appends to out while write_record walks kReportSpec; out is returned once the
    // whole object is written.
    Writer w(out);
    json::write_record(w, *this, kReportSpec);
    return out;
}

}  // namespace corvane::sast
