// The fragment record: one stored piece of context, its relevance soft cap
// and its JSON form (the record and the fragment map).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace corvane {

struct ContextFragment {
    std::string fragment_id;
    std::string content;
    uint32_t token_count = 0;
    std::string source;
    double recency_score = 1.0;
    double frequency_score = 0.0;
    double semantic_score = 0.0;
    double entropy_score = 0.5;
    uint32_t turn_created = 0;
    uint32_t turn_last_accessed = 0;
    uint32_t access_count = 0;
    bool is_pinned = false;
    uint64_t simhash = 0;
    bool has_simhash = false;
    std::optional<std::string> skeleton_content;
    std::optional<uint32_t> skeleton_token_count;
    std::optional<std::string> belief_content;
    std::optional<uint32_t> belief_token_count;
    std::string language;
    double eligibility_trace = 0.0;

    bool operator==(const ContextFragment&) const = default;
};

using FragmentMap = std::unordered_map<std::string, ContextFragment>;

namespace fragment {

// max(1, floor(bytes / 4)): the estimate used when no token count is given.
uint32_t estimate_tokens(std::string_view content);

// A record as the Python constructor builds it: the given texts, the token
// count or its estimate when 0, and the initial values for everything else.
ContextFragment make(std::string fragment_id, std::string content, uint32_t token_count, std::string source);

// 0.85 * tanh(m * weighted mean of the four scores / 0.85); 0 when the
// weights sum to 0.
double compute_relevance(const ContextFragment& f, double w_recency, double w_frequency, double w_semantic,
                         double w_entropy, double feedback_multiplier);

}  // namespace fragment

// ---- JSON form ----------------------------------------------------------

void write_context_fragment(json::Writer& w, const ContextFragment& f);
// The same written field by field from the record's field table: the test
// oracle of write_context_fragment.
void write_context_fragment_reference(json::Writer& w, const ContextFragment& f);
ContextFragment read_context_fragment(json::Reader& rd);
// One member "id": {record} of a fragment map, found at [begin, end) of the
// text `whole` reads, nested `levels` deep in it.
std::pair<std::string, ContextFragment> read_fragment_member(const json::Reader& whole, size_t begin, size_t end,
                                                             int levels = 1);

// The map object {id: record, ...} in the map's iteration order.
void write_fragment_map(json::Writer& w, const FragmentMap& map);
// The entry "fragments": {...} of an enclosing object.
void write_fragment_map_entry(json::Writer& w, const FragmentMap& map);
// Reads a map object; a repeated id keeps the later record. A map in an
// input of `pieces_from` bytes or more from its start is read in pieces on
// the worker pool; any failure reads it again member by member for the
// error. (Tests lower the threshold.)
constexpr size_t kFragmentMapPiecesFrom = size_t{1} << 20;
FragmentMap read_fragment_map(json::Reader& rd);
FragmentMap read_fragment_map_pieces_from(json::Reader& rd, size_t pieces_from);
// The same, always member by member: the test oracle of read_fragment_map.
FragmentMap read_fragment_map_reference(json::Reader& rd);

}  // namespace corvane
