/*
 * Converts ContextFragment records and fragment maps to and from JSON. One field table,
 * kFragmentSpec, drives the generic record reader and the reference writer, while
 * write_context_fragment emits the same keys in the same order by hand, and the two writers are
 * expected to give the same text. A fragment map is read by read_fragment_map_reference one member
 * after another. Large inputs are instead split into byte-balanced runs of members, read in
 * parallel on the worker pool and merged in input order. Any parse failure in a run drops back to
 * the sequential read, which then produces the error.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include "base/json_record.h"
#include "base/worker_pool.h"
#include "signals/fragment.h"

namespace corvane {

namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using F = ContextFragment;

// Twenty fields in the order write_context_fragment writes them, each with its key, its presence
// rule, a reader and a writer. Thirteen are Required; has_simhash, language and eligibility_trace
// are Defaulted; the four skeleton and belief fields are Optional. The uint32_t fields are widened
// through w.u64 on output and read back with read_u32.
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

// Keys come in the order of kFragmentSpec; a field added to or moved in the record must change
// both places, since write_context_fragment_reference writes from the table and is compared with
// this.
void write_context_fragment(Writer& w, const ContextFragment& f) {
    // The keys with their separators are written as whole runs of text.
    auto optional_string = [&](const std::optional<std::string>& v) {
        // A set optional is written as a JSON string and an empty one as null; optional_u32 below
        // does the same for numbers.
        v ? w.append_string_part(*v) : w.append_raw("null");
    };
    auto optional_u32 = [&](const std::optional<uint32_t>& v) { v ? w.append_u64(*v) : w.append_raw("null"); };
    w.raw("{\"fragment_id\":");
    w.append_string_part(f.fragment_id);
    w.append_raw(",\"content\":");
    w.append_string_part(f.content);
    w.append_raw(",\"token_count\":");
    w.append_u64(f.token_count);
    w.append_raw(",\"source\":");
    w.append_string_part(f.source);
    w.append_raw(",\"recency_score\":");
    w.append_f64(f.recency_score);
    w.append_raw(",\"frequency_score\":");
    w.append_f64(f.frequency_score);
    w.append_raw(",\"semantic_score\":");
    w.append_f64(f.semantic_score);
    w.append_raw(",\"entropy_score\":");
    w.append_f64(f.entropy_score);
    w.append_raw(",\"turn_created\":");
    w.append_u64(f.turn_created);
    w.append_raw(",\"turn_last_accessed\":");
    w.append_u64(f.turn_last_accessed);
    w.append_raw(",\"access_count\":");
    w.append_u64(f.access_count);
    // The bool value and the next key share one literal, so each branch holds the whole run up to
    // "simhash":. A field inserted after is_pinned means splitting both literals; the has_simhash
    // write below is folded the same way.
    w.append_raw(f.is_pinned ? ",\"is_pinned\":true,\"simhash\":" : ",\"is_pinned\":false,\"simhash\":");
    w.append_u64(f.simhash);
    w.append_raw(f.has_simhash ? ",\"has_simhash\":true,\"skeleton_content\":"
                               : ",\"has_simhash\":false,\"skeleton_content\":");
    optional_string(f.skeleton_content);
    w.append_raw(",\"skeleton_token_count\":");
    optional_u32(f.skeleton_token_count);
    w.append_raw(",\"belief_content\":");
    optional_string(f.belief_content);
    w.append_raw(",\"belief_token_count\":");
    optional_u32(f.belief_token_count);
    w.append_raw(",\"language\":");
    w.append_string_part(f.language);
    w.append_raw(",\"eligibility_trace\":");
    w.append_f64(f.eligibility_trace);
    w.append_raw("}");
}

// Writes field by field through json::write_record and the table; this is the output the
// hand-written writer must match.
void write_context_fragment_reference(Writer& w, const ContextFragment& f) {
    json::write_record(w, f, kFragmentSpec);
}

// Reads one record with json::read_record, which takes each field's Presence value from
// kFragmentSpec.
ContextFragment read_context_fragment(Reader& rd) {
    return json::read_record(rd, kFragmentSpec);
}

// Members come in the unordered_map's iteration order, not sorted by id, and each record goes
// through the hand-written writer.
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

// Opens a reader on just the member's bytes, then reads the id string, the colon and the record in
// that order, with finish last. whole is taken as const, which is what lets the workers in
// read_fragment_map_in_pieces share one reader.
std::pair<std::string, ContextFragment> read_fragment_member(const json::Reader& whole, size_t begin, size_t end,
                                                             int levels) {
    Reader r = whole.member_reader(begin, end, levels);
    std::pair<std::string, ContextFragment> member;
    member.first = r.read_string();
    r.expect_colon();
    member.second = read_context_fragment(r);
    r.finish();
    return member;
}

namespace {

// The map read in pieces, each a run of members on one worker, then put
// together in input order (a repeated id keeps the later record). None when
// the map is small, the pool has one thread, the reader streams, or any
// piece fails: the map is then read member by member, which gives the exact
// error and position.
std::optional<FragmentMap> read_fragment_map_in_pieces(Reader& rd, size_t pieces_from) {
    // A streaming reader does not hold the whole input, and the member spans index into it.
    if (rd.streaming()) return std::nullopt;
    std::string_view input = rd.input();
    // Only an object with at least pieces_from bytes left from the current position is split; with
    // the default 1 << 20 that is 1 MiB.
    if (rd.peek() != '{' || input.size() - rd.position() < pieces_from) return std::nullopt;
    size_t workers = worker_pool::size();
    // With one worker there is nothing to share; from inside a worker the map is read on the
    // calling thread rather than handed back to the pool.
    if (workers < 2 || worker_pool::on_worker_thread()) return std::nullopt;
    std::optional<json::ObjectMembers> members = json::scan_object_members(input, rd.position());
    // A failed scan or an empty object goes to the sequential read, which handles "{}" and gives
    // the error.
    if (!members || members->spans.empty()) return std::nullopt;

    // Pieces of about equal bytes, a few per worker.
    const auto& spans = members->spans;
    // At most four pieces per worker and never more than there are members; 3 workers and 100
    // members plan 12 pieces.
    size_t pieces = std::min(spans.size(), workers * 4);
    size_t total = spans.back().second - spans.front().first;
    std::vector<size_t> cuts{0};  // first member of each piece, then spans.size()
    // Each cut is the first member starting at or after the next byte target. A cut equal to the
    // previous one, or at the end, is dropped, so large members give fewer pieces. With members
    // starting at 0, 10, 20 and 90 and ending at 100, and 4 pieces planned, the targets 25, 50 and
    // 75 all land on member 3, so cuts become {0, 3, 4}.
    for (size_t k = 1, m = 0; k < pieces; ++k) {
        size_t target = spans.front().first + total * k / pieces;
        while (m < spans.size() && spans[m].first < target) ++m;
        if (m > cuts.back() && m < spans.size()) cuts.push_back(m);
    }
    cuts.push_back(spans.size());

    std::vector<std::vector<std::pair<std::string, ContextFragment>>> read(cuts.size() - 1);
    // uint8_t rather than vector<bool>: packed bits would let two workers setting neighbouring
    // flags write the same byte.
    std::vector<uint8_t> failed(cuts.size() - 1, 0);
    // Each piece writes only its own entries of read and failed, so the workers share no output.
    worker_pool::for_each_index(cuts.size() - 1, [&](size_t piece) {
        try {
            auto& out = read[piece];
            out.reserve(cuts[piece + 1] - cuts[piece]);
            for (size_t m = cuts[piece]; m < cuts[piece + 1]; ++m)
                out.push_back(read_fragment_member(rd, spans[m].first, spans[m].second));
        } catch (const json::ParseError&) {
            // Only a parse error marks the piece. Its message and position are dropped, because
            // the sequential read produces the reported error.
            failed[piece] = 1;
        }
    });
    // On failure rd has not moved, so the fallback starts again at the map's opening brace.
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;

    // Filled as the member-by-member reading fills it (no room reserved), so
    // that the map's order is the same.
    FragmentMap map;
    // Pieces are taken in cut order and members in order within each. insert_or_assign therefore
    // meets ids in input order, and a repeated id ends with its later record, as in the sequential
    // read.
    for (auto& piece : read)
        for (auto& [id, f] : piece) map.insert_or_assign(std::move(id), std::move(f));
    // Moves rd past the closing brace, leaving it where read_fragment_map_reference would.
    rd.skip_past(members->close);
    return map;
}

}  // namespace

FragmentMap read_fragment_map(Reader& rd) { return read_fragment_map_pieces_from(rd, kFragmentMapPiecesFrom); }

FragmentMap read_fragment_map_pieces_from(Reader& rd, size_t pieces_from) {
    // Takes the parallel result if there is one, otherwise the sequential read from the unchanged
    // position.
    if (std::optional<FragmentMap> map = read_fragment_map_in_pieces(rd, pieces_from)) return std::move(*map);
    return read_fragment_map_reference(rd);
}

FragmentMap read_fragment_map_reference(Reader& rd) {
    FragmentMap map;
    // read_map calls the lambda once per member with its id; insert_or_assign lets the later of
    // two equal ids win.
    json::read_map(rd, [&](std::string id, Reader& r) { map.insert_or_assign(std::move(id), read_context_fragment(r)); });
    return map;
}

}  // namespace corvane
