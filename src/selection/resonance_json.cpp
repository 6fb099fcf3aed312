#include <string>

#include "base/json_record.h"
#include "selection/resonance.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using E = ResonanceEntry;
using M = ResonanceMatrix;

constexpr json::RecordSpec<E, 3> kEntrySpec{
    "ResonanceEntry",
    {{
        {"strength", Presence::Required, [](Reader& r, E& e) { e.strength = r.read_f64(); },
         [](Writer& w, const E& e) { w.f64(e.strength); }},
        {"last_update_turn", Presence::Required, [](Reader& r, E& e) { e.last_update_turn = r.read_u32(); },
         [](Writer& w, const E& e) { w.u64(e.last_update_turn); }},
        {"co_selections", Presence::Required, [](Reader& r, E& e) { e.co_selections = r.read_u32(); },
         [](Writer& w, const E& e) { w.u64(e.co_selections); }},
    }}};

void write_pairs(Writer& w, const M& m) {
    w.begin_object();
    for (const auto& [key, entry] : m.pairs()) {
        w.key(key.to_key_string());
        json::write_record(w, static_cast<const E&>(entry), kEntrySpec);
    }
    w.end_object();
}

// Members keyed "a::b": the entry is read first, then the key is split at its
// first "::". A later member naming the same pair, in either order, wins.
void read_pairs(Reader& rd, M& m) {
    rd.begin_object("a map with 'a::b' string keys");
    std::vector<std::pair<PairKey, E>> entries;
    bool first = true;
    std::string_view key_view;
    while (rd.next_key(first, key_view)) {
        std::string key(key_view);
        rd.expect_colon();
        E entry = json::read_record(rd, kEntrySpec);
        std::optional<PairKey> pair = PairKey::from_key_string(key);
        if (!pair) rd.fail("invalid pair key: " + json::quoted_part(key));
        // A key naming an id that takes part in no pair is ambiguous (such
        // as "x::y::z"): it is skipped rather than read as an invented pair.
        if (!PairKey::pairable(pair->a) || !PairKey::pairable(pair->b)) continue;
        entries.emplace_back(std::move(*pair), entry);
    }
    m.assign_pairs(std::move(entries));
}

constexpr json::RecordSpec<M, 4> kMatrixSpec{
    "ResonanceMatrix",
    {{
        {"pairs", Presence::Required, [](Reader& r, M& m) { read_pairs(r, m); },
         [](Writer& w, const M& m) { write_pairs(w, m); }},
        {"eta", Presence::Required, [](Reader& r, M& m) { m.eta = r.read_f64(); },
         [](Writer& w, const M& m) { w.f64(m.eta); }},
        {"decay_rate", Presence::Required, [](Reader& r, M& m) { m.decay_rate = r.read_f64(); },
         [](Writer& w, const M& m) { w.f64(m.decay_rate); }},
        {"max_pairs", Presence::Required, [](Reader& r, M& m) { m.max_pairs = r.read_u64(); },
         [](Writer& w, const M& m) { w.u64(m.max_pairs); }},
    }}};

}  // namespace

void write_resonance_matrix(Writer& w, const ResonanceMatrix& m) { json::write_record(w, m, kMatrixSpec); }

ResonanceMatrix read_resonance_matrix(Reader& rd) { return json::read_record(rd, kMatrixSpec); }

}  // namespace corvane
