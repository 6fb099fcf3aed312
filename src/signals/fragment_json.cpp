#include "base/json_record.h"
#include "signals/fragment.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using F = ContextFragment;

constexpr json::RecordSpec<F, 20> kFragmentSpec{
    "ContextFragment",
    {{
        {"fragment_id", Presence::Required, [](Reader& r, F& f) { f.fragment_id = r.read_string(); },
         [](Writer& w, const F& f) { w.string(f.fragment_id); }},
        {"content", Presence::Required, [](Reader& r, F& f) { f.content = r.read_string(); },
         [](Writer& w, const F& f) { w.string(f.content); }},
        {"token_count", Presence::Required, [](Reader& r, F& f) { f.token_count = r.read_u32(); },
         [](Writer& w, const F& f) { w.u64(f.token_count); }},
        {"source", Presence::Required, [](Reader& r, F& f) { f.source = r.read_string(); },
         [](Writer& w, const F& f) { w.string(f.source); }},
        {"recency_score", Presence::Required, [](Reader& r, F& f) { f.recency_score = r.read_f64(); },
         [](Writer& w, const F& f) { w.f64(f.recency_score); }},
        {"frequency_score", Presence::Required, [](Reader& r, F& f) { f.frequency_score = r.read_f64(); },
         [](Writer& w, const F& f) { w.f64(f.frequency_score); }},
        {"semantic_score", Presence::Required, [](Reader& r, F& f) { f.semantic_score = r.read_f64(); },
         [](Writer& w, const F& f) { w.f64(f.semantic_score); }},
        {"entropy_score", Presence::Required, [](Reader& r, F& f) { f.entropy_score = r.read_f64(); },
         [](Writer& w, const F& f) { w.f64(f.entropy_score); }},
        {"turn_created", Presence::Required, [](Reader& r, F& f) { f.turn_created = r.read_u32(); },
         [](Writer& w, const F& f) { w.u64(f.turn_created); }},
        {"turn_last_accessed", Presence::Required, [](Reader& r, F& f) { f.turn_last_accessed = r.read_u32(); },
         [](Writer& w, const F& f) { w.u64(f.turn_last_accessed); }},
        {"access_count", Presence::Required, [](Reader& r, F& f) { f.access_count = r.read_u32(); },
         [](Writer& w, const F& f) { w.u64(f.access_count); }},
        {"is_pinned", Presence::Required, [](Reader& r, F& f) { f.is_pinned = r.read_bool(); },
         [](Writer& w, const F& f) { w.boolean(f.is_pinned); }},
        {"simhash", Presence::Required, [](Reader& r, F& f) { f.simhash = r.read_u64(); },
         [](Writer& w, const F& f) { w.u64(f.simhash); }},
        {"has_simhash", Presence::Defaulted, [](Reader& r, F& f) { f.has_simhash = r.read_bool(); },
         [](Writer& w, const F& f) { w.boolean(f.has_simhash); }},
        {"skeleton_content", Presence::Optional, [](Reader& r, F& f) { f.skeleton_content = r.read_optional_string(); },
         [](Writer& w, const F& f) { w.optional_string(f.skeleton_content); }},
        {"skeleton_token_count", Presence::Optional,
         [](Reader& r, F& f) { f.skeleton_token_count = r.read_optional_u32(); },
         [](Writer& w, const F& f) { w.optional_u32(f.skeleton_token_count); }},
        {"belief_content", Presence::Optional, [](Reader& r, F& f) { f.belief_content = r.read_optional_string(); },
         [](Writer& w, const F& f) { w.optional_string(f.belief_content); }},
        {"belief_token_count", Presence::Optional, [](Reader& r, F& f) { f.belief_token_count = r.read_optional_u32(); },
         [](Writer& w, const F& f) { w.optional_u32(f.belief_token_count); }},
        {"language", Presence::Defaulted, [](Reader& r, F& f) { f.language = r.read_string(); },
         [](Writer& w, const F& f) { w.string(f.language); }},
        {"eligibility_trace", Presence::Defaulted, [](Reader& r, F& f) { f.eligibility_trace = r.read_f64(); },
         [](Writer& w, const F& f) { w.f64(f.eligibility_trace); }},
    }}};

}  // namespace

void write_context_fragment(Writer& w, const ContextFragment& f) { json::write_record(w, f, kFragmentSpec); }

ContextFragment read_context_fragment(Reader& rd) {
    return json::read_record(rd, kFragmentSpec);
}

void write_fragment_map(Writer& w, const FragmentMap& map) {
    w.begin_object();
    for (const auto& [id, f] : map) {
        w.key(id);
        write_context_fragment(w, f);
    }
    w.end_object();
}

void write_fragment_map_entry(Writer& w, const FragmentMap& map) {
    w.key("fragments");
    write_fragment_map(w, map);
}

FragmentMap read_fragment_map(Reader& rd) {
    FragmentMap map;
    json::read_map(rd, [&](std::string id, Reader& r) { map.insert_or_assign(std::move(id), read_context_fragment(r)); });
    return map;
}

}  // namespace corvane
