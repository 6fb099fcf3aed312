// Ingest of one fragment: token estimate, capacity, id, duplicate check,
// information and entropy scores, criticality and pin, skeleton, dependency
// links, storage with its LSH slot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "base/number_format.h"
#include "base/text.h"
#include "code_analysis/skeleton.h"
#include "engine/engine.h"

namespace corvane::engine {

// A store filled by an import may hold ids ahead of the counter, and an
// ingest never replaces a stored fragment.
std::string next_fragment_id(CorvaneEngine& e) {
    for (;;) {
        ++e.id_counter;
        std::string id = format_fragment_id(e.instance_tag, e.id_counter);
        if (!e.fragments.contains(id)) return id;
    }
}

namespace {

// Lowers the cached selections that hold the new fragment (depth 0) or
// fragments that depend on it, breadth first over reverse dependencies up to
// depth 3.
void invalidate_dependents(CorvaneEngine& e, const std::string& id) {
    StringSet visited{id};
    StringMap<uint32_t> depth{{id, 0}};
    std::deque<std::pair<std::string, uint32_t>> queue;
    for (std::string& dep : e.dep_graph.reverse_deps(id)) queue.emplace_back(std::move(dep), 1);
    while (!queue.empty()) {
        auto [f, d] = std::move(queue.front());
        queue.pop_front();
        if (d > 3 || visited.contains(f)) continue;
        visited.insert(f);
        depth[f] = d;
        for (std::string& dep : e.dep_graph.reverse_deps(f))
            if (!visited.contains(dep)) queue.emplace_back(std::move(dep), d + 1);
    }
    e.cache.invalidate_weighted(visited, depth);
}


// The number of bytes of an ASCII text that are not ASCII letters, in a
// branch-free pass the compiler vectorises.
size_t ascii_non_letters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Counted in 32-bit pieces, which vectorise better than a 64-bit sum.
    size_t count = 0;
    for (size_t at = 0; at < n;) {
        const size_t stop = at + std::min<size_t>(n - at, size_t{1} << 30);
        uint32_t part = 0;
        for (size_t i = at; i < stop; ++i) part += static_cast<unsigned char>((p[i] | 0x20) - 'a') > 25;
        count += part;
        at = stop;
    }
    return count;
}

}  // namespace

uint32_t estimate_tokens(std::string_view text) {
    size_t non_alpha = 0;
    if (text::is_ascii(text)) {
        non_alpha = ascii_non_letters(text);
    } else {
        for (size_t i = 0; i < text.size();) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            if (b < 0x80) {
                non_alpha += !((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
                ++i;
            } else {
                non_alpha += !text::is_alphabetic(text::decode_utf8(text, i));
            }
        }
    }
    double len = static_cast<double>(text.size());
    double ratio = static_cast<double>(non_alpha) / std::max(len, 1.0);
    double estimate = std::max(ratio > 0.4 ? len / 5.0 : len / 4.0, 1.0);
    return estimate >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(estimate);
}

std::string format_fragment_id(uint64_t instance_tag, uint64_t number) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "f%08x_%06llx", static_cast<unsigned>(instance_tag & 0xFFFFFFFFu),
                          static_cast<unsigned long long>(number));
    return std::string(buf, static_cast<size_t>(n));
}

IngestResult ingest(CorvaneEngine& e, std::string_view content, std::string_view source, uint32_t token_count,
                    bool is_pinned) {
    IngestResult r;
    e.total_fragments_ingested += 1;
    uint32_t t = token_count != 0 ? token_count : estimate_tokens(content);

    if (e.fragments.size() >= e.max_fragments) {
        r.status = IngestResult::Rejected;
        r.max_fragments = e.max_fragments;
        return r;
    }

    std::string id = next_fragment_id(e);

    // The white-space pieces serve the content hash and the redundancy measure.
    const std::vector<std::string_view> pieces = text::split_white_space(content);

    if (std::optional<std::string> dup =
            e.dedup_index.insert_hashed(id, dedup::simhash(content), dedup::content_hash_of_pieces(pieces))) {
        e.total_duplicates_caught += 1;
        e.total_tokens_saved += t;
        if (!e.fragments.empty()) {
            uint32_t m = e.fragments.max_access_count();
            if (ContextFragment* d = e.fragments.find(*dup)) {
                uint32_t a = d->access_count + 1;
                d->access_count = a;
                d->turn_last_accessed = e.current_turn;
                d->frequency_score = std::min(static_cast<double>(a) / static_cast<double>(std::max(m, a)), 1.0);
            }
        }
        r.status = IngestResult::Duplicate;
        r.duplicate_of = std::move(*dup);
        r.tokens_saved = t;
        return r;
    }

    double s = entropy::information_score_sampled(content, pieces, e.fragments.information_sample());
    double m = entropy::source_type_multiplier(source);
    double td = static_cast<double>(t);
    double entropy_score = std::clamp((0.3 + 0.7 * td / (td + 80.0)) * s * m, 0.0, 1.0);

    Criticality c = guardrails::file_criticality(source);
    if (c != Criticality::Normal) entropy_score = std::max(entropy_score, 0.5);
    // Critical and Safety paths pin, but never a content that carries the
    // safety signal (a private key, a secret assignment), whatever its path:
    // pinned fragments go into every selection, and so to the LLM. The
    // caller's own pin stands.
    bool pinned = is_pinned || ((c == Criticality::Critical || c == Criticality::Safety) &&
                                !guardrails::has_safety_signal(content));
    uint64_t fingerprint = e.dedup_index.fingerprint(id).value_or(0);

    ContextFragment f;
    f.fragment_id = id;
    f.content = std::string(content);
    f.token_count = t;
    f.source = std::string(source);
    f.recency_score = 1.0;
    f.frequency_score = 0.0;
    f.semantic_score = 0.0;
    f.entropy_score = entropy_score;
    f.turn_created = e.current_turn;
    f.turn_last_accessed = e.current_turn;
    f.access_count = 1;
    f.is_pinned = pinned;
    f.simhash = fingerprint;
    f.has_simhash = true;
    if (std::optional<std::string> skeleton = skeleton::extract_skeleton(content, source)) {
        f.skeleton_token_count = estimate_tokens(*skeleton);
        skeleton->shrink_to_fit();  // kept for the fragment's life
        f.skeleton_content = std::move(*skeleton);
    }
    std::optional<uint32_t> skeleton_tokens = f.skeleton_token_count;

    e.dep_graph.auto_link(id, content);

    e.fragments.insert(std::move(f), FragmentFacts{c});
    uint64_t slot = e.fragment_slot_ids.size();
    e.fragment_slot_ids.push_back(id);
    e.lsh_index.insert(fingerprint, slot);

    invalidate_dependents(e, id);

    r.status = IngestResult::Ingested;
    r.fragment_id = std::move(id);
    r.token_count = t;
    r.entropy_score = round_to(entropy_score, 4);
    r.criticality = c;
    r.is_pinned = pinned;
    r.total_fragments = e.fragments.size();
    r.skeleton_token_count = skeleton_tokens;
    return r;
}

}  // namespace corvane::engine
