// Ingest of one fragment: token estimate, capacity, id, duplicate check,
// information and entropy scores, criticality and pin, skeleton, dependency
// links, storage with its LSH slot. Everything is worked out before the
// engine changes; the changes then either all stand or all are taken back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "base/number_format.h"
#include "base/text.h"
#include "base/vector_room.h"
#include "code_analysis/skeleton.h"
#include "engine/engine.h"

namespace corvane::engine {

// A store filled by an import may hold ids ahead of the counter, and an
// ingest never replaces a stored fragment.
FreeId next_free_id(const CorvaneEngine& e, std::string (*format)(uint64_t, uint64_t)) {
    for (uint64_t number = e.id_counter + 1;; ++number) {
        std::string id = format(e.instance_tag, number);
        if (!e.fragments.contains(id)) return {std::move(id), number};
    }
}

std::string next_fragment_id(CorvaneEngine& e) {
    FreeId next = next_free_id(e, format_fragment_id);
    e.id_counter = next.number;
    return std::move(next.id);
}

namespace {

// The new fragment (depth 0) and the fragments that depend on it, breadth
// first over reverse dependencies up to depth 3, with their depths: the
// cached selections holding them are lowered.
struct Dependents {
    StringSet visited;
    StringMap<uint32_t> depth;
};

Dependents dependents_of(const CorvaneEngine& e, const std::string& id) {
    Dependents out{StringSet{id}, StringMap<uint32_t>{{id, 0}}};
    std::deque<std::pair<std::string, uint32_t>> queue;
    for (std::string& dep : e.dep_graph.reverse_deps(id)) queue.emplace_back(std::move(dep), 1);
    while (!queue.empty()) {
        auto [f, d] = std::move(queue.front());
        queue.pop_front();
        if (d > 3 || out.visited.contains(f)) continue;
        out.visited.insert(f);
        out.depth[f] = d;
        for (std::string& dep : e.dep_graph.reverse_deps(f))
            if (!out.visited.contains(dep)) queue.emplace_back(std::move(dep), d + 1);
    }
    return out;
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

PreparedIngest prepare_ingest(CorvaneEngine& e, std::string_view content, std::string_view source,
                              uint32_t token_count, bool is_pinned) {
    PreparedIngest p;
    IngestResult& r = p.result;
    p.tokens = token_count != 0 ? token_count : estimate_tokens(content);
    const uint32_t t = p.tokens;

    if (e.fragments.size() >= e.max_fragments) {
        r.status = IngestResult::Rejected;
        r.max_fragments = e.max_fragments;
        return p;
    }

    FreeId next = next_free_id(e, format_fragment_id);
    p.id_number = next.number;
    const std::string& id = next.id;

    // The white-space pieces serve the content hash and the redundancy measure.
    const std::vector<std::string_view> pieces = text::split_white_space(content);
    p.fingerprint = dedup::simhash(content);
    p.content_hash = dedup::content_hash_of_pieces(pieces);

    if (std::optional<std::string_view> dup = e.dedup_index.find_duplicate(id, p.fingerprint, p.content_hash)) {
        r.status = IngestResult::Duplicate;
        r.duplicate_of = std::string(*dup);
        r.tokens_saved = t;
        return p;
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

    ContextFragment& f = p.fragment;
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
    f.simhash = p.fingerprint;
    f.has_simhash = true;
    if (std::optional<std::string> skeleton = skeleton::extract_skeleton(content, source)) {
        f.skeleton_token_count = estimate_tokens(*skeleton);
        skeleton->shrink_to_fit();  // kept for the fragment's life
        f.skeleton_content = std::move(*skeleton);
    }
    p.facts = FragmentFacts{c};

    r.status = IngestResult::Ingested;
    r.fragment_id = id;
    r.token_count = t;
    r.entropy_score = round_to(entropy_score, 4);
    r.criticality = c;
    r.is_pinned = pinned;
    r.total_fragments = e.fragments.size() + 1;
    r.skeleton_token_count = f.skeleton_token_count;
    p.slot_id = std::move(next.id);
    return p;
}

void commit_ingest(CorvaneEngine& e, PreparedIngest& p) {
    const IngestResult& r = p.result;
    if (r.status == IngestResult::Rejected) {
        e.total_fragments_ingested += 1;
        return;
    }
    if (r.status == IngestResult::Duplicate) {
        // Nothing here can fail.
        e.total_fragments_ingested += 1;
        e.id_counter = p.id_number;
        e.dedup_index.count_duplicate();
        e.total_duplicates_caught += 1;
        e.total_tokens_saved += p.tokens;
        if (!e.fragments.empty()) {
            uint32_t m = e.fragments.max_access_count();
            if (ContextFragment* d = e.fragments.find(r.duplicate_of)) {
                uint32_t a = d->access_count + 1;
                d->access_count = a;
                d->turn_last_accessed = e.current_turn;
                d->frequency_score = std::min(static_cast<double>(a) / static_cast<double>(std::max(m, a)), 1.0);
            }
        }
        return;
    }

    // The links, the duplicate index's entry, the LSH slot and the stored
    // fragment are each taken back should a later one fail; the store's
    // insert is the last step that can fail. Room in the slot list is made,
    // and the cache's lowering worked out, before it.
    const std::string& id = p.slot_id;
    DepGraph::Undo links;
    dedup::DedupIndex::Undo indexed;
    Dependents dependents;
    cache::EgscCache::InvalidationWeights weights;
    const uint64_t max_slot = e.lsh_index.max_slot();
    bool filed = false;
    e.dep_graph.auto_link(id, p.fragment.content, &links);
    try {
        dependents = dependents_of(e, id);
        weights = e.cache.invalidation_weights(dependents.visited, dependents.depth);
        make_room(e.fragment_slot_ids);
        e.dedup_index.add(id, p.fingerprint, p.content_hash, &indexed);
        e.lsh_index.insert(p.fingerprint, e.fragment_slot_ids.size());
        filed = true;
        e.fragments.insert(std::move(p.fragment), p.facts);
    } catch (...) {
        if (filed) e.lsh_index.take_back(p.fingerprint, max_slot);
        e.dedup_index.undo(indexed);
        e.dep_graph.undo(links);
        throw;
    }
    // Nothing below can fail.
    e.dedup_index.finish(indexed);
    DepGraph::finish(links);
    e.total_fragments_ingested += 1;
    e.id_counter = p.id_number;
    e.fragment_slot_ids.push_back(std::move(p.slot_id));
    e.cache.apply_invalidation(weights, dependents.depth);
}

IngestResult ingest(CorvaneEngine& e, std::string_view content, std::string_view source, uint32_t token_count,
                    bool is_pinned) {
    PreparedIngest p = prepare_ingest(e, content, source, token_count, is_pinned);
    commit_ingest(e, p);
    return std::move(p.result);
}

}  // namespace corvane::engine
