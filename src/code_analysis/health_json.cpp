// JSON form of the health report: compact, keys in declaration order.
#include "base/json_record.h"
#include "code_analysis/health.h"

namespace corvane::health {

namespace {

using json::Presence;
using json::Writer;
// Every field of every record here is Required except top_recommendation.
constexpr Presence kReq = Presence::Required;

// The report is only ever written; its fields have no readers.
constexpr json::RecordSpec<ClonePair, 7> kCloneSpec{
    "ClonePair",
    {{
        {"fragment_id_a", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(c.fragment_id_a); }},
        {"source_a", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(c.source_a); }},
        {"fragment_id_b", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(c.fragment_id_b); }},
        {"source_b", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(c.source_b); }},
        {"similarity", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.f64(c.similarity); }},
        {"clone_type", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(clone_type_name(c.clone_type)); }},
        {"recommendation", kReq, nullptr, [](Writer& w, const ClonePair& c) { w.string(c.recommendation); }},
    }},
};

// Keys follow DeadSymbol's member order; confidence is written as stored, with no rounding here.
constexpr json::RecordSpec<DeadSymbol, 5> kDeadSpec{
    "DeadSymbol",
    {{
        {"name", kReq, nullptr, [](Writer& w, const DeadSymbol& d) { w.string(d.name); }},
        {"defined_in", kReq, nullptr, [](Writer& w, const DeadSymbol& d) { w.string(d.defined_in); }},
        {"fragment_id", kReq, nullptr, [](Writer& w, const DeadSymbol& d) { w.string(d.fragment_id); }},
        {"confidence", kReq, nullptr, [](Writer& w, const DeadSymbol& d) { w.f64(d.confidence); }},
        {"recommendation", kReq, nullptr, [](Writer& w, const DeadSymbol& d) { w.string(d.recommendation); }},
    }},
};

// reverse_deps is written as an unsigned 64-bit integer and z_score as a double, as the analysis
// rounded it.
constexpr json::RecordSpec<GodFile, 5> kGodSpec{
    "GodFile",
    {{
        {"fragment_id", kReq, nullptr, [](Writer& w, const GodFile& g) { w.string(g.fragment_id); }},
        {"source", kReq, nullptr, [](Writer& w, const GodFile& g) { w.string(g.source); }},
        {"reverse_deps", kReq, nullptr, [](Writer& w, const GodFile& g) { w.u64(g.reverse_deps); }},
        {"z_score", kReq, nullptr, [](Writer& w, const GodFile& g) { w.f64(g.z_score); }},
        {"recommendation", kReq, nullptr, [](Writer& w, const GodFile& g) { w.string(g.recommendation); }},
    }},
};

// Six string fields; evidence is the import line as the analysis kept it.
constexpr json::RecordSpec<ArchViolation, 6> kArchSpec{
    "ArchViolation",
    {{
        {"fragment_id", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.fragment_id); }},
        {"source", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.source); }},
        {"importer_layer", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.importer_layer); }},
        {"imported_layer", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.imported_layer); }},
        {"evidence", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.evidence); }},
        {"recommendation", kReq, nullptr, [](Writer& w, const ArchViolation& a) { w.string(a.recommendation); }},
    }},
};

// File names against a convention: the file's source and the expected and actual styles, each a
// string.
constexpr json::RecordSpec<NamingIssue, 4> kNamingSpec{
    "NamingIssue",
    {{
        {"source", kReq, nullptr, [](Writer& w, const NamingIssue& n) { w.string(n.source); }},
        {"expected_style", kReq, nullptr, [](Writer& w, const NamingIssue& n) { w.string(n.expected_style); }},
        {"actual_style", kReq, nullptr, [](Writer& w, const NamingIssue& n) { w.string(n.actual_style); }},
        {"recommendation", kReq, nullptr, [](Writer& w, const NamingIssue& n) { w.string(n.recommendation); }},
    }},
};

// Generic over the record type so that every report list is written by one helper.
template <class T, size_t N>
void write_list(Writer& w, const std::vector<T>& list, const json::RecordSpec<T, N>& form) {
    w.begin_array();
    // Each element is written as a full record through the given spec, in the list's own order, so
    // the written lists keep the analysis order.
    for (const T& item : list) json::write_record(w, item, form);
    w.end_array();
}

using R = HealthReport;

// Fifteen written fields: clone_pair_count and near_identical_count have no entry, so the JSON
// carries only the listed pairs and not the totals.
constexpr json::RecordSpec<R, 15> kReportSpec{
    "HealthReport",
    {{
        {"fragment_count", kReq, nullptr, [](Writer& w, const R& r) { w.u64(r.fragment_count); }},
        {"clone_pairs", kReq, nullptr, [](Writer& w, const R& r) { write_list(w, r.clone_pairs, kCloneSpec); }},
        {"dead_symbols", kReq, nullptr, [](Writer& w, const R& r) { write_list(w, r.dead_symbols, kDeadSpec); }},
        {"god_files", kReq, nullptr, [](Writer& w, const R& r) { write_list(w, r.god_files, kGodSpec); }},
        {"arch_violations", kReq, nullptr,
         [](Writer& w, const R& r) { write_list(w, r.arch_violations, kArchSpec); }},
        {"naming_issues", kReq, nullptr, [](Writer& w, const R& r) { write_list(w, r.naming_issues, kNamingSpec); }},
        {"code_health_score", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.code_health_score); }},
        {"health_grade", kReq, nullptr, [](Writer& w, const R& r) { w.string(r.health_grade); }},
        {"duplication_penalty", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.duplication_penalty); }},
        {"dead_code_penalty", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.dead_code_penalty); }},
        {"coupling_penalty", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.coupling_penalty); }},
        {"arch_penalty", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.arch_penalty); }},
        {"naming_penalty", kReq, nullptr, [](Writer& w, const R& r) { w.f64(r.naming_penalty); }},
        {"summary", kReq, nullptr, [](Writer& w, const R& r) { w.string(r.summary); }},
        {"top_recommendation", Presence::Optional, nullptr,
         [](Writer& w, const R& r) { w.optional_string(r.top_recommendation); }},
    }},
};

}  // namespace

std::string HealthReport::serialize() const {
    std::string out;
    // Only a capacity guess: 512 bytes plus 320 per clone pair, arch violation or naming issue,
    // and 256 per dead symbol or god file. For example, 10 pairs and 2 dead symbols reserve 512 +
    // 3200 + 512 = 4224 bytes; longer output still grows the string.
    out.reserve(512 + clone_pairs.size() * 320 + (dead_symbols.size() + god_files.size()) * 256 +
                (arch_violations.size() + naming_issues.size()) * 320);
    // The writer appends into out, so the report is written straight into the returned string.
    Writer w(out);
    // Writes the whole report as one object through kReportSpec, in the order of its fields.
    json::write_record(w, *this, kReportSpec);
    return out;
}

}  // namespace corvane::health
