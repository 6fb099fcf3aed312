// What a selection looks like afterwards: the entries of "selected", the
// selection kept in the response cache and its rebuilding on a hit, and the
// explanation of the last selection.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/json_reader.h"
#include "base/number_format.h"
#include "base/text.h"
#include "engine/optimize_internal.h"

namespace corvane::engine {

// Returns the text whole when it is at most 100 bytes; otherwise it cuts at byte 100 and appends
// "...". The loop moves the cut forward past UTF-8 continuation bytes so no character is split: if
// a two-byte character starts at byte 99, the cut moves from 100 to 101.
std::string preview_of(std::string_view text) {
    if (text.size() <= 100) return std::string(text);
    size_t b = 100;
    while (b < text.size() && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) ++b;
    std::string out(text.substr(0, b));
    out += "...";
    return out;
}

// Estimates a reference's tokens as a quarter of the source's byte length, clamped to between 3
// and 10. A 2-byte source gives 3, a 20-byte source gives 5, and a 100-byte source gives 10.
uint32_t reference_tokens(std::string_view source) {
    return static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(source.size() / 4, 3), 10));
}

namespace opt {
namespace {

// A number as reported from a cached selection: an int when it is an
// integer that fits (negative, or non-negative up to 2^63 - 1), else a float.
ResultValue number_value(std::string_view t) {
    // The text counts as an integer only when it has no '.', 'e' or 'E'. from_chars must also
    // consume every character; "9223372036854775808" overflows int64 and falls through to strtod.
    bool integer = t.find_first_of(".eE") == std::string_view::npos;
    if (integer) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size()) return v;
    }
    // Larger integers and every other number: the nearest double.
    return std::strtod(std::string(t).c_str(), nullptr);
}

}  // namespace

// Returns none on any json::ParseError, including trailing text rejected by finish.
std::optional<CachedSelection> read_cached_selection(std::string_view input) {
    try {
        json::Reader rd(input);
        CachedSelection out;
        // Any text that reads as JSON is a hit; only an object has members
        // to report and entries to rebuild.
        if (rd.peek() != '{') {
            rd.skip_value();
            rd.finish();
            return out;
        }
        // The map keeps the scalars in ascending key order. Because of the assignments and erases
        // below, when a key repeats, its last value decides both what is kept and whether it is
        // kept.
        std::map<std::string, ResultValue, std::less<>> scalars;
        rd.begin_object("a cached selection");
        bool first = true;
        std::string_view key_view;
        while (rd.next_key(first, key_view)) {
            std::string key(key_view);
            rd.expect_colon();
            int c = rd.peek();
            if (key == "selected_ids") {
                scalars.erase(key);
                // A repeated "selected_ids" replaces the entries of an earlier one. A value that
                // is not an array leaves the list empty.
                out.selected_ids.clear();
                if (c != '[') {
                    rd.skip_value();
                    continue;
                }
                rd.begin_array("an array");
                bool f2 = true;
                // Every element adds one entry, even when it is not an object; such an entry has
                // neither id nor variant, and rebuild_selected skips it.
                while (rd.next_element(f2)) {
                    std::optional<std::string> id, variant;
                    if (rd.peek() == '{') {
                        rd.begin_object("an object");
                        bool f3 = true;
                        std::string_view k;
                        while (rd.next_key(f3, k)) {
                            std::string name(k);
                            rd.expect_colon();
                            bool is_string = rd.peek() == '"';
                            if (name == "id") {
                                // A repeated "id" keeps its last value, and a non-string value
                                // clears it; "variant" below works the same way.
                                id.reset();
                                if (is_string) id = rd.read_string(); else rd.skip_value();
                            } else if (name == "variant") {
                                variant.reset();
                                if (is_string) variant = rd.read_string(); else rd.skip_value();
                            } else {
                                rd.skip_value();
                            }
                        }
                    } else {
                        rd.skip_value();
                    }
                    out.selected_ids.emplace_back(std::move(id), std::move(variant));
                }
                continue;
            }
            if (c == '"') {
                scalars[key] = rd.read_string();
            } else if (c == 't' || c == 'f') {
                scalars[key] = rd.read_bool();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                // The raw number text is sliced from the input between the positions before and
                // after skip_value, then trimmed, so only the number's own characters reach
                // number_value.
                size_t start = rd.position();
                rd.skip_value();
                std::string_view t = text::trim(rd.input().substr(start, rd.position() - start));
                scalars[key] = number_value(t);
            } else {
                scalars.erase(key);  // null, arrays and objects are not reported
                rd.skip_value();
            }
        }
        rd.finish();
        // The sorted map becomes the vector, which keeps its ascending key order.
        for (auto& [k, v] : scalars) out.scalars.emplace_back(k, std::move(v));
        return out;
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

// Builds one entry per cached id still found in the store, in cached order, with repeats kept.
// Scores, counts and content come from the fragment's current state, not from the cache.
std::vector<SelectedEntry> rebuild_selected(CorvaneEngine& e, const CachedSelection& cached) {
    std::vector<SelectedEntry> out;
    if (cached.selected_ids.empty() || e.fragments.empty()) return out;
    knapsack::Weights w{e.w_recency, e.w_frequency, e.w_semantic, e.w_entropy};
    for (const auto& [id, variant] : cached.selected_ids) {
        if (!id) continue;
        const ContextFragment* f = e.fragments.find(*id);
        if (!f) continue;
        SelectedEntry s;
        s.rebuilt = true;
        s.id = f->fragment_id;
        s.source = f->source;
        // A missing variant means "full". An unknown variant keeps its name but takes the
        // full-content branch below.
        s.variant = variant ? *variant : std::string("full");
        s.entropy_score = round_to(f->entropy_score, 4);
        // The multiplier is the feedback's current learned value for the fragment.
        knapsack::Item item{f->token_count, f->is_pinned, f->recency_score, f->frequency_score, f->semantic_score,
                            f->entropy_score, e.feedback.learned_value(f->fragment_id)};
        s.relevance = round_to(knapsack::capped_relevance(item, w), 4);
        if (s.variant == "skeleton") {
            // When no skeleton is stored, the entry falls back to the full count and content;
            // "belief" does the same.
            s.token_count = f->skeleton_token_count.value_or(f->token_count);
            s.content = f->skeleton_content ? std::string_view(*f->skeleton_content) : std::string_view(f->content);
        } else if (s.variant == "belief") {
            s.token_count = f->belief_token_count.value_or(f->token_count);
            s.content = f->belief_content ? std::string_view(*f->belief_content) : std::string_view(f->content);
        } else if (s.variant == "reference") {
            // A reference has no content, only "[ref] " plus the source. A source "src/a.rs" of 8
            // bytes gives 8/4 = 2, raised to 3 tokens.
            s.token_count = reference_tokens(f->source);
            s.reference_text = "[ref] " + f->source;
        } else {
            s.token_count = f->token_count;
            s.content = f->content;
        }
        s.preview = preview_of(s.text());
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace opt

std::vector<SelectedEntry> rebuild_selected_list(CorvaneEngine& e, std::string_view cached_json) {
    std::optional<opt::CachedSelection> c = opt::read_cached_selection(cached_json);
    // Text that does not parse gives an empty list, just as a cache with no ids does.
    if (!c) return {};
    return opt::rebuild_selected(e, *c);
}

Explanation explain_selection(const CorvaneEngine& e) {
    Explanation x;
    // Without a last optimization, the default Explanation is returned.
    if (!e.last_optimization) return x;
    x.has_snapshot = true;
    // The pointer is into the engine's optional, so it is valid only while last_optimization is
    // neither reset nor replaced.
    x.snapshot = &*e.last_optimization;
    x.sufficiency = round_to(e.last_optimization->sufficiency, 4);
    const std::vector<FragmentScore>& scores = e.last_optimization->fragment_scores;
    // Each score index goes to included or excluded by its selected flag, in ascending order.
    for (size_t i = 0; i < scores.size(); ++i) (scores[i].selected ? x.included : x.excluded).push_back(i);
    x.explored = e.last_optimization->explored_ids;
    return x;
}

}  // namespace corvane::engine

namespace corvane {

std::string reason_text(const FragmentScore& s) {
    switch (s.reason) {
        case ScoreReason::PinnedCritical: return "pinned/critical";
        case ScoreReason::Exploration: return "\xCE\xB5-exploration";
        // The boost is formatted with 2 decimals.
        case ScoreReason::DepBoosted: return "dep-boosted (boost=" + format_fixed(s.dep_boost, 2) + ")";
        case ScoreReason::KnapsackOptimal: return "knapsack-optimal";
        case ScoreReason::BudgetExceeded: return "budget exceeded";
        case ScoreReason::BelowMinRelevance: return "below min relevance";
    }
    // A reason outside the listed cases yields an empty string.
    return "";
}

}  // namespace corvane
