// The engine state as one JSON text: the export of the stored and learned
// state, its reader, and the import that replaces an engine's state by it.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/huge_pages.h"
#include "base/json_record.h"
#include "base/worker_pool.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

using json::Presence;
using json::Reader;
using json::Writer;
using S = OwnedEngineState;

constexpr auto no_write = &json::no_write<S>;
template <double S::*M>
constexpr auto read_f64 = &json::read_f64_member<S, M>;
template <uint64_t S::*M>
constexpr auto read_u64 = &json::read_u64_member<S, M>;

constexpr json::RecordSpec<S, 32> kStateSpec{
    "OwnedEngineState",
    {{
        {"fragments", Presence::Required, [](Reader& r, S& s) { s.fragments = read_fragment_map(r); }, no_write},
        {"dedup_index", Presence::Required, [](Reader& r, S& s) { s.dedup_index = dedup::read_dedup_index(r); },
         no_write},
        {"dep_graph", Presence::Required, [](Reader& r, S& s) { s.dep_graph = read_dep_graph(r); }, no_write},
        {"feedback", Presence::Required, [](Reader& r, S& s) { s.feedback = read_feedback_tracker(r); }, no_write},
        {"prism_optimizer", Presence::OptionalInArray,
         [](Reader& r, S& s) {
             if (r.read_null())
                 s.prism_optimizer.reset();
             else
                 s.prism_optimizer = read_prism_optimizer4(r);
         },
         no_write},
        {"w_recency", Presence::Defaulted, read_f64<&S::w_recency>, no_write},
        {"w_frequency", Presence::Defaulted, read_f64<&S::w_frequency>, no_write},
        {"w_semantic", Presence::Defaulted, read_f64<&S::w_semantic>, no_write},
        {"w_entropy", Presence::Defaulted, read_f64<&S::w_entropy>, no_write},
        {"w_prior_recency", Presence::Defaulted, read_f64<&S::w_prior_recency>, no_write},
        {"w_prior_frequency", Presence::Defaulted, read_f64<&S::w_prior_frequency>, no_write},
        {"w_prior_semantic", Presence::Defaulted, read_f64<&S::w_prior_semantic>, no_write},
        {"w_prior_entropy", Presence::Defaulted, read_f64<&S::w_prior_entropy>, no_write},
        {"n_feedback_events", Presence::Defaulted, read_u64<&S::n_feedback_events>, no_write},
        {"current_turn", Presence::Required, [](Reader& r, S& s) { s.current_turn = r.read_u32(); }, no_write},
        {"id_counter", Presence::Required, read_u64<&S::id_counter>, no_write},
        {"max_fragments", Presence::Defaulted, read_u64<&S::max_fragments>, no_write},
        {"total_tokens_saved", Presence::Required, read_u64<&S::total_tokens_saved>, no_write},
        {"total_optimizations", Presence::Required, read_u64<&S::total_optimizations>, no_write},
        {"total_fragments_ingested", Presence::Required, read_u64<&S::total_fragments_ingested>, no_write},
        {"total_duplicates_caught", Presence::Required, read_u64<&S::total_duplicates_caught>, no_write},
        {"total_explorations", Presence::Required, read_u64<&S::total_explorations>, no_write},
        {"rng_state", Presence::Defaulted, read_u64<&S::rng_state>, no_write},
        {"gradient_temperature", Presence::Defaulted, read_f64<&S::gradient_temperature>, no_write},
        {"gradient_norm_ema", Presence::Defaulted, read_f64<&S::gradient_norm_ema>, no_write},
        {"cache_snapshot", Presence::Optional,
         [](Reader& r, S& s) { s.cache_snapshot = r.read_optional_string(); }, no_write},
        {"resonance_matrix", Presence::Optional,
         [](Reader& r, S& s) {
             if (r.read_null())
                 s.resonance_matrix.reset();
             else
                 s.resonance_matrix = read_resonance_matrix(r);
         },
         no_write},
        {"prism_optimizer_5d", Presence::Optional,
         [](Reader& r, S& s) {
             if (r.read_null())
                 s.prism_optimizer_5d.reset();
             else
                 s.prism_optimizer_5d = read_prism_optimizer5(r);
         },
         no_write},
        {"w_resonance", Presence::Defaulted, read_f64<&S::w_resonance>, no_write},
        {"total_consolidations", Presence::Defaulted, read_u64<&S::total_consolidations>, no_write},
        {"consolidation_tokens_saved", Presence::Defaulted, read_u64<&S::consolidation_tokens_saved>, no_write},
        {"causal_graph", Presence::Optional,
         [](Reader& r, S& s) {
             if (r.read_null())
                 s.causal_graph.reset();
             else
                 s.causal_graph = read_causal_context_graph(r);
         },
         no_write},
    }}};

// Which score of the first fragment (in store order) is not finite; empty
// when all are.
std::string non_finite_fragment(const FragmentStore& store) {
    std::string where;
    store.for_each([&](const ContextFragment& f) {
        if (!where.empty()) return;
        const std::pair<const char*, double> scores[] = {
            {"recency_score", f.recency_score},     {"frequency_score", f.frequency_score},
            {"semantic_score", f.semantic_score},   {"entropy_score", f.entropy_score},
            {"eligibility_trace", f.eligibility_trace},
        };
        for (const auto& [name, v] : scores)
            if (!std::isfinite(v)) {
                where = "fragment `" + f.fragment_id + "` has a non-finite `" + name + "`";
                return;
            }
    });
    return where;
}

// Writes one top-level entry and remembers the first whose value held a
// number that is not finite.
class EntryWriter {
public:
    explicit EntryWriter(std::string& out) : w_(out) {}
    Writer& writer() { return w_; }

    template <class F>
    void entry(std::string_view key, F&& write) {
        uint64_t before = w_.non_finite();
        w_.key(key);
        write(w_);
        if (w_.non_finite() != before && first_.empty()) first_ = key;
    }
    const std::string& first_non_finite() const { return first_; }

private:
    Writer w_;
    std::string first_;
};

// Where the first number that is not finite lies, for the error text.
std::string describe_non_finite(const CorvaneEngine& e, const std::string& key) {
    if (key == "fragments") {
        std::string where = non_finite_fragment(e.fragments);
        if (!where.empty()) return where;
    }
    return "`" + key + "` is not finite or holds a number that is not finite";
}

}  // namespace

std::string export_state(const CorvaneEngine& e) {
    // A cache holding a number that is not finite (a cost per token the host
    // set to infinity) is written as null: it would not read back, and the
    // fragments and learners must stay savable whatever the cache's
    // settings. Running out of memory is no reason to leave it out: that
    // fails the whole export.
    uint64_t snapshot_non_finite = 0;
    std::optional<std::string> snapshot = e.cache.export_cache(&snapshot_non_finite);
    if (snapshot_non_finite > 0) snapshot.reset();

    std::string out;
    // The text is sized up front, generously, so that it is never moved: the
    // fragments, each dependency written twice (outgoing and incoming, about
    // 120 bytes each with ids of the engine's form) and the cache. Pages
    // beyond the end are never touched.
    size_t estimate = 4096 + (snapshot ? snapshot->size() * 11 / 10 : 0) + e.dep_graph.edge_count() * 300;
    e.fragments.for_each([&](const ContextFragment& f) {
        estimate += f.content.size() + f.source.size() + 2 * f.fragment_id.size() + 420 +
                    (f.skeleton_content ? f.skeleton_content->size() : 0) +
                    (f.belief_content ? f.belief_content->size() : 0);
    });
    out.reserve(estimate);
    advise_huge_pages(out.data(), out.capacity());

    EntryWriter ew(out);
    Writer& w = ew.writer();
    w.begin_object();
    ew.entry("fragments", [&](Writer& w) {
        w.begin_object();
        e.fragments.for_each([&](const ContextFragment& f) {
            w.key(f.fragment_id);
            write_context_fragment(w, f);
        });
        w.end_object();
    });
    ew.entry("dedup_index", [&](Writer& w) { dedup::write_dedup_index(w, e.dedup_index); });
    ew.entry("dep_graph", [&](Writer& w) { write_dep_graph(w, e.dep_graph); });
    ew.entry("feedback", [&](Writer& w) { write_feedback_tracker(w, e.feedback); });
    ew.entry("prism_optimizer", [&](Writer& w) { write_prism_optimizer(w, e.prism_optimizer); });
    auto f64 = [&](std::string_view key, double v) { ew.entry(key, [&](Writer& w) { w.f64(v); }); };
    auto u64 = [&](std::string_view key, uint64_t v) { ew.entry(key, [&](Writer& w) { w.u64(v); }); };
    f64("w_recency", e.w_recency);
    f64("w_frequency", e.w_frequency);
    f64("w_semantic", e.w_semantic);
    f64("w_entropy", e.w_entropy);
    f64("w_prior_recency", e.w_prior_recency);
    f64("w_prior_frequency", e.w_prior_frequency);
    f64("w_prior_semantic", e.w_prior_semantic);
    f64("w_prior_entropy", e.w_prior_entropy);
    u64("n_feedback_events", e.n_feedback_events);
    u64("current_turn", e.current_turn);
    u64("id_counter", e.id_counter);
    u64("max_fragments", e.max_fragments);
    u64("total_tokens_saved", e.total_tokens_saved);
    u64("total_optimizations", e.total_optimizations);
    u64("total_fragments_ingested", e.total_fragments_ingested);
    u64("total_duplicates_caught", e.total_duplicates_caught);
    u64("total_explorations", e.total_explorations);
    u64("rng_state", e.rng_state);
    f64("gradient_temperature", e.gradient_temperature);
    f64("gradient_norm_ema", e.gradient_norm_ema);
    ew.entry("cache_snapshot", [&](Writer& w) {
        w.optional_string(snapshot);
    });
    ew.entry("resonance_matrix", [&](Writer& w) { write_resonance_matrix(w, e.resonance_matrix); });
    ew.entry("prism_optimizer_5d", [&](Writer& w) { write_prism_optimizer(w, e.prism_optimizer_5d); });
    f64("w_resonance", e.w_resonance);
    u64("total_consolidations", e.total_consolidations);
    u64("consolidation_tokens_saved", e.consolidation_tokens_saved);
    ew.entry("causal_graph", [&](Writer& w) { write_causal_context_graph(w, e.causal_graph); });
    w.end_object();

    if (!ew.first_non_finite().empty())
        throw RuntimeError("Serialization failed: " + describe_non_finite(e, ew.first_non_finite()));
    return out;
}

OwnedEngineState read_engine_state(std::string_view text) {
    Reader rd(text);
    OwnedEngineState s;
    json::read_record_into(rd, kStateSpec, s);
    rd.finish();
    return s;
}

void derive_hashes_and_criticality(LoadedFragment& f) {
    f.fingerprint = dedup::simhash(f.fragment.content);
    f.content_hash = dedup::content_hash(f.fragment.content);
    f.criticality = guardrails::file_criticality(f.fragment.source);
}

namespace {

// f(i) for every i in [0, n) on the worker pool; when `between` checks, the
// calling thread takes no task but checks while it waits (the tasks stop
// once a check has thrown: they ask between.go_on()).
template <class F>
void for_each_checked(size_t n, TaskChecks& between, F&& f) {
    if (!between.checking()) return worker_pool::for_each_index(n, f);
    worker_pool::for_each_index_waiting(n, f, [&] { between.check(); });
}

}  // namespace

std::vector<LoadedFragment> loaded_fragments(FragmentMap fragments, HostChecks* checks) {
    std::vector<LoadedFragment> loaded(fragments.size());
    size_t i = 0;
    for (auto& [id, f] : fragments) {
        loaded[i].id = id;
        loaded[i].fragment = std::move(f);
        ++i;
    }
    fragments.clear();
    // What each text and source give is worked out in parallel.
    TaskChecks between(checks);
    for_each_checked(loaded.size(), between, [&](size_t k) {
        if (between.go_on()) derive_hashes_and_criticality(loaded[k]);
    });
    return loaded;
}

std::vector<LoadedFragment> in_map_order(std::vector<LoadedFragment> fragments) {
    // A map of the same keys, hash and growth orders its entries as the
    // fragment map would.
    std::unordered_map<std::string_view, uint32_t> at;
    for (uint32_t i = 0; i < fragments.size(); ++i) at.insert_or_assign(std::string_view(fragments[i].id), i);
    std::vector<LoadedFragment> out;
    out.reserve(at.size());
    for (const auto& entry : at) out.push_back(std::move(fragments[entry.second]));
    return out;
}

PreparedStore prepare_store(std::vector<LoadedFragment> fragments, uint32_t hamming_threshold,
                            std::optional<std::vector<std::string>> slots, HostChecks* checks) {
    // The duplicate index files the texts in ascending id order. Positions
    // are sorted, not records.
    std::vector<uint32_t> by_id(fragments.size());
    std::iota(by_id.begin(), by_id.end(), 0u);
    std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return fragments[a].id < fragments[b].id; });
    if (checks != nullptr) checks->between_pieces();

    // The duplicate index and the store are built side by side: the index
    // reads the ids and hashes, the store takes the records. A fragment whose
    // text duplicates an earlier one stays in the store but is not indexed.
    // A given slot list is kept when it names every stored fragment once.
    PreparedStore p{FragmentStore(), dedup::DedupIndex(hamming_threshold), {}, lsh::build_lsh_tables()};
    dedup::DedupIndex& index = p.index;
    FragmentStore& store = p.store;
    bool keep = slots && slots->size() == fragments.size();
    TaskChecks between(checks);
    for_each_checked(2, between, [&](size_t task) {
        if (task == 0) {
            for (uint32_t k : by_id) {
                if (!between.go_on()) return;
                const LoadedFragment& f = fragments[k];
                index.insert_hashed(f.id, f.fingerprint, f.content_hash);
            }
            return;
        }
        for (LoadedFragment& f : fragments) {
            if (!between.go_on()) return;
            // The store keys a fragment by its own id: the key it was read under holds.
            ContextFragment record = std::move(f.fragment);
            record.fragment_id = f.id;
            store.insert(std::move(record), FragmentFacts{f.criticality});
        }
        if (!keep) return;
        std::vector<uint8_t> seen(store.size(), 0);
        for (const std::string& id : *slots) {
            std::optional<size_t> at = store.position_of(id);
            if (!at || seen[*at]++ != 0) {
                keep = false;
                return;
            }
        }
    });
    // Otherwise the slots follow the ids in ascending order.
    std::vector<std::string>& slot_ids = p.slot_ids;
    if (keep) {
        slot_ids = std::move(*slots);
    } else {
        slot_ids.reserve(by_id.size());
        for (uint32_t k : by_id) slot_ids.push_back(std::move(fragments[k].id));
    }
    fragments.clear();
    std::vector<uint64_t> fingerprints;
    fingerprints.reserve(slot_ids.size());
    for (const std::string& id : slot_ids) fingerprints.push_back(store.find(id)->simhash);
    if (checks != nullptr) checks->between_pieces();
    // The tables are filled in parallel, each by one task.
    lsh::LshIndex& tables = p.tables;
    worker_pool::for_each_index(tables.tables.size(), [&](size_t t) {
        for (size_t i = 0; i < fingerprints.size(); ++i) tables.tables[t].insert(fingerprints[i], i);
    });
    return p;
}

void commit_store(CorvaneEngine& e, PreparedStore prepared) noexcept {
    std::swap(e.fragments, prepared.store);
    std::swap(e.dedup_index, prepared.index);
    std::swap(e.fragment_slot_ids, prepared.slot_ids);
    std::swap(e.lsh_index, prepared.tables);
    // What the engine held before is released in parallel: freeing
    // thousands of texts and index entries takes a while. Should the tasks
    // not be handed out (out of memory), it goes here, one part after the
    // other.
    try {
        worker_pool::for_each_index(4, [&](size_t task) {
            switch (task) {
                case 0: { FragmentStore gone = std::move(prepared.store); break; }
                case 1: { dedup::DedupIndex gone = std::move(prepared.index); break; }
                case 2: { std::vector<std::string> gone = std::move(prepared.slot_ids); break; }
                default: { lsh::LshIndex gone = std::move(prepared.tables); break; }
            }
        });
    } catch (...) {
    }
}

ImportStateResult import_state(CorvaneEngine& e, std::string_view text) {
    OwnedEngineState s;
    try {
        s = read_engine_state(text);
    } catch (const json::ParseError& err) {
        throw RuntimeError(std::string("Deserialization failed: ") + err.what());
    }

    // Everything that can fail comes first: the new store and its indexes,
    // and the cache restored into a copy of the engine's. A snapshot that
    // cannot be restored leaves the engine's cache as it is.
    PreparedStore store =
        prepare_store(loaded_fragments(std::move(s.fragments)), s.dedup_index.hamming_threshold(), std::nullopt);
    ImportStateResult result;
    std::optional<cache::EgscCache> restored_cache;
    if (s.cache_snapshot) {
        restored_cache.emplace(e.cache);
        cache::Outcome<uint64_t> restored = restored_cache->import_cache(*s.cache_snapshot);
        if (restored) {
            result.cache_line = "[corvane] Warm-start: restored " + std::to_string(*restored.value) +
                                " EGSC cache entries\n";
        } else {
            result.cache_line = "[corvane] Cache restore skipped: " + restored.error + "\n";
            restored_cache.reset();
        }
    }

    // Nothing below can fail.
    commit_store(e, std::move(store));
    e.dep_graph = std::move(s.dep_graph);
    e.feedback = std::move(s.feedback);
    if (s.prism_optimizer) e.prism_optimizer = *s.prism_optimizer;
    e.w_recency = s.w_recency;
    e.w_frequency = s.w_frequency;
    e.w_semantic = s.w_semantic;
    e.w_entropy = s.w_entropy;
    e.w_prior_recency = s.w_prior_recency;
    e.w_prior_frequency = s.w_prior_frequency;
    e.w_prior_semantic = s.w_prior_semantic;
    e.w_prior_entropy = s.w_prior_entropy;
    e.n_feedback_events = s.n_feedback_events;
    e.current_turn = s.current_turn;
    e.id_counter = s.id_counter;
    e.max_fragments = s.max_fragments;
    e.total_tokens_saved = s.total_tokens_saved;
    e.total_optimizations = s.total_optimizations;
    e.total_fragments_ingested = s.total_fragments_ingested;
    e.total_duplicates_caught = s.total_duplicates_caught;
    e.total_explorations = s.total_explorations;
    e.gradient_temperature = s.gradient_temperature;
    e.gradient_norm_ema = s.gradient_norm_ema;
    if (s.rng_state != 0) e.rng_state = s.rng_state;  // 0 would stop the xorshift generator
    e.recall_weights = RecallWeights{e.w_semantic, e.w_recency, e.w_entropy, e.w_frequency};
    e.last_optimization.reset();
    if (restored_cache) e.cache = std::move(*restored_cache);
    if (s.resonance_matrix) e.resonance_matrix = std::move(*s.resonance_matrix);
    if (s.prism_optimizer_5d) e.prism_optimizer_5d = *s.prism_optimizer_5d;
    e.w_resonance = s.w_resonance;
    e.total_consolidations = s.total_consolidations;
    e.consolidation_tokens_saved = s.consolidation_tokens_saved;
    if (s.causal_graph) e.causal_graph = std::move(*s.causal_graph);
    return result;
}

}  // namespace corvane::engine
