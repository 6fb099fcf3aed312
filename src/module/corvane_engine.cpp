// The Python class CorvaneEngine: argument conversion, the borrow of the
// engine (shared for readers, exclusive for methods that change it), the
// call into the core, and the result as a dict.
#include "cache/cache.h"
#include "engine/engine.h"
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/binding/py_dict.h"
#include "module/corvane_engine.h"
#include "module/registry.h"

namespace corvane::py {

template <>
struct PyValue<Criticality> {
    static Ref make(Criticality c) { return to_py(guardrails::criticality_name(c)); }
};

template <>
struct DictFields<engine::SessionStats> {
    using R = engine::SessionStats;
    static constexpr auto fields =
        std::tuple(field("current_turn", &R::current_turn), field("total_fragments", &R::total_fragments),
                   field("total_tokens_tracked", &R::total_tokens_tracked), field("avg_entropy", &R::avg_entropy),
                   field("pinned", &R::pinned));
};
template <>
struct DictFields<engine::SavingsStats> {
    using R = engine::SavingsStats;
    static constexpr auto fields = std::tuple(
        field("total_tokens_saved", &R::total_tokens_saved), field("total_duplicates_caught", &R::total_duplicates_caught),
        field("total_optimizations", &R::total_optimizations),
        field("total_fragments_ingested", &R::total_fragments_ingested),
        field("estimated_cost_saved_usd", &R::estimated_cost_saved_usd));
};
template <>
struct DictFields<engine::DedupStats> {
    using R = engine::DedupStats;
    static constexpr auto fields = std::tuple(field("indexed_fragments", &R::indexed_fragments),
                                              field("duplicates_detected", &R::duplicates_detected));
};
template <>
struct DictFields<engine::PolicyStats> {
    using R = engine::PolicyStats;
    static constexpr auto fields = std::tuple(
        field("configured_exploration_rate", &R::configured_exploration_rate),
        field("adaptive_exploration_rate", &R::adaptive_exploration_rate),
        field("feedback_observations", &R::feedback_observations), field("total_explorations", &R::total_explorations),
        field("total_exploitations", &R::total_exploitations), field("explore_ratio", &R::explore_ratio),
        field("exploit_ratio", &R::exploit_ratio));
};
template <>
struct DictFields<engine::PrismStats> {
    using R = engine::PrismStats;
    static constexpr auto fields = std::tuple(
        field("w_recency", &R::w_recency), field("w_frequency", &R::w_frequency), field("w_semantic", &R::w_semantic),
        field("w_entropy", &R::w_entropy), field("gradient_temperature", &R::gradient_temperature),
        field("reward_baseline_ema", &R::reward_baseline_ema), field("gradient_norm_ema", &R::gradient_norm_ema),
        field("condition_number", &R::condition_number));
};
template <>
struct DictFields<engine::ConsolidationStats> {
    using R = engine::ConsolidationStats;
    static constexpr auto fields =
        std::tuple(field("total_consolidations", &R::total_consolidations), field("tokens_saved", &R::tokens_saved));
};
template <>
struct DictFields<cache::CacheStats> {
    using R = cache::CacheStats;
    static constexpr auto fields = std::tuple(
        field("entries", &R::entries), field("lookups", &R::lookups), field("exact_hits", &R::exact_hits),
        field("semantic_hits", &R::semantic_hits), field("misses", &R::misses), field("hit_rate", &R::hit_rate),
        field("tokens_saved", &R::tokens_saved), field("admissions", &R::admissions),
        field("rejections", &R::rejections), field("evictions", &R::evictions),
        field("invalidations", &R::invalidations), field("admission_rate", &R::admission_rate),
        field("entropy_threshold", &R::entropy_threshold), field("shifts_detected", &R::shifts_detected),
        field("avg_quality", &R::avg_quality), field("adaptive_alpha", &R::adaptive_alpha),
        field("thompson_alpha", &R::thompson_alpha), field("thompson_beta", &R::thompson_beta),
        field("freq_admissions", &R::freq_admissions), field("freq_rejections", &R::freq_rejections),
        field("p50_cost_saved", &R::p50_cost_saved), field("p95_cost_saved", &R::p95_cost_saved),
        field("p99_cost_saved", &R::p99_cost_saved), field("hard_invalidations", &R::hard_invalidations),
        field("soft_invalidations", &R::soft_invalidations),
        field("invalidation_depth_counts", &R::invalidation_depth_counts), field("total_resets", &R::total_resets),
        field("hit_rate_ema", &R::hit_rate_ema), field("predictor_weights", &R::predictor_weights));
};
template <>
struct DictFields<engine::ManifoldSummary> {
    using R = engine::ManifoldSummary;
    static constexpr auto fields =
        std::tuple(field("population", &R::population), field("total_births", &R::total_births),
                   field("total_deaths", &R::total_deaths), field("total_fusions", &R::total_fusions),
                   field("tick", &R::tick), field("total_particles", &R::total_particles));
};
template <>
struct DictFields<engine::ResonancePairReport> {
    using R = engine::ResonancePairReport;
    static constexpr auto fields = std::tuple(field("a", &R::a), field("b", &R::b), field("strength", &R::strength),
                                              field("co_selections", &R::co_selections));
};
template <>
struct DictFields<engine::ResonanceStats> {
    using R = engine::ResonanceStats;
    static constexpr auto fields = std::tuple(
        field("tracked_pairs", &R::tracked_pairs), field("mean_strength", &R::mean_strength),
        field("w_resonance", &R::w_resonance), field("resonance_energy_fraction", &R::resonance_energy_fraction),
        field("resonance_eigenvalue", &R::resonance_eigenvalue), field("resonance_alignment", &R::resonance_alignment),
        field("is_calibrated", &R::is_calibrated), field("condition_number_5d", &R::condition_number_5d),
        field("top_pairs", &R::top_pairs));
};
template <>
struct DictFields<engine::CausalFragmentReport> {
    using R = engine::CausalFragmentReport;
    static constexpr auto fields =
        std::tuple(field("id", &R::id), field("causal_effect", &R::causal_effect),
                   field("confounding_bias", &R::confounding_bias), field("confidence", &R::confidence));
};
template <>
struct DictFields<engine::CausalChainReport> {
    using R = engine::CausalChainReport;
    static constexpr auto fields =
        std::tuple(field("source", &R::source), field("target", &R::target),
                   field("temporal_effect", &R::temporal_effect), field("confidence", &R::confidence));
};
template <>
struct DictFields<engine::CausalStatsReport> {
    using R = engine::CausalStatsReport;
    static constexpr auto fields = std::tuple(
        field("total_traces", &R::total_traces), field("stored_traces", &R::stored_traces),
        field("tracked_fragments", &R::tracked_fragments), field("interventional_fragments", &R::interventional_fragments),
        field("temporal_links", &R::temporal_links), field("gravity_sources", &R::gravity_sources),
        field("mean_causal_mass", &R::mean_causal_mass), field("base_rate", &R::base_rate),
        field("total_interventional_updates", &R::total_interventional_updates),
        field("total_temporal_updates", &R::total_temporal_updates), field("top_fragments", &R::top_fragments),
        field("top_chains", &R::top_chains));
};
template <>
struct DictFields<engine::EngineStats> {
    using R = engine::EngineStats;
    static constexpr auto fields = std::tuple(
        field("session", &R::session), field("savings", &R::savings), field("dedup", &R::dedup),
        field("policy", &R::policy), field("prism", &R::prism), field("cache", &R::cache),
        field("last_selected_ids", &R::last_selected_ids), field_if_present("query_manifold", &R::query_manifold),
        field_if_present("resonance", &R::resonance), field("consolidation", &R::consolidation),
        field_if_present("causal", &R::causal));
};
template <>
struct DictFields<engine::ArchetypeReport> {
    using R = engine::ArchetypeReport;
    static constexpr auto fields = std::tuple(
        field("id", &R::id), field("health", &R::health), field("particles", &R::particles),
        field("observations", &R::observations), field("stick_weight", &R::stick_weight),
        field("effective_support", &R::effective_support), field("weights", &R::weights),
        field("successes", &R::successes), field("total_uses", &R::total_uses), field("success_rate", &R::success_rate));
};
template <>
struct DictFields<engine::ManifoldReport> {
    using R = engine::ManifoldReport;
    static constexpr auto fields = std::tuple(
        field("enabled", &R::enabled), field("population", &R::population), field("total_births", &R::total_births),
        field("total_deaths", &R::total_deaths), field("total_fusions", &R::total_fusions), field("tick", &R::tick),
        field("total_particles", &R::total_particles), field("archetypes", &R::archetypes),
        field_if_present("last_archetype_id", &R::last_archetype_id));
};
template <>
struct DictFields<engine::DepGraphStats> {
    using R = engine::DepGraphStats;
    static constexpr auto fields = std::tuple(field("nodes", &R::nodes), field("edges", &R::edges));
};
template <>
struct DictFields<engine::TaskClassification> {
    using R = engine::TaskClassification;
    static constexpr auto fields =
        std::tuple(field("task_type", &R::task_type), field("budget_multiplier", &R::budget_multiplier));
};

namespace {

using EngineClass = NativeClass<CorvaneEngine>;

CorvaneEngine& engine_of(PyObject* self) { return EngineClass::value(self); }

PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Params<16> p{"CorvaneEngine",
                                      {"w_recency", "w_frequency", "w_semantic", "w_entropy", "decay_half_life",
                                       "min_relevance", "hamming_threshold", "exploration_rate", "max_fragments",
                                       "enable_ios", "enable_ios_diversity", "enable_ios_multi_resolution",
                                       "ios_skeleton_info_factor", "ios_belief_info_factor",
                                       "ios_reference_info_factor", "ios_diversity_floor"},
                                      0};
        auto a = bind(p, args, kwargs);
        // Own every argument while the others convert: a conversion may run
        // Python code that drops the keyword dict's references.
        std::array<Ref, 16> held;
        for (size_t i = 0; i < 16; ++i) held[i] = Ref::borrow(a[i]);
        EngineConfig c;
        auto f64 = [&](size_t i, double& out) {
            if (a.has(i)) out = as_f64(a[i], p.label(i));
        };
        auto u32 = [&](size_t i, uint32_t& out) {
            if (a.has(i)) out = as_u32(a[i], p.label(i));
        };
        auto boolean = [&](size_t i, bool& out) {
            if (a.has(i)) out = as_bool(a[i], p.label(i));
        };
        f64(0, c.w_recency);
        f64(1, c.w_frequency);
        f64(2, c.w_semantic);
        f64(3, c.w_entropy);
        u32(4, c.decay_half_life);
        f64(5, c.min_relevance);
        u32(6, c.hamming_threshold);
        f64(7, c.exploration_rate);
        if (a.has(8)) c.max_fragments = as_u64(a[8], p.label(8));
        boolean(9, c.enable_ios);
        boolean(10, c.enable_ios_diversity);
        boolean(11, c.enable_ios_multi_resolution);
        f64(12, c.ios_skeleton_info_factor);
        f64(13, c.ios_belief_info_factor);
        f64(14, c.ios_reference_info_factor);
        f64(15, c.ios_diversity_floor);
        // Every argument is converted before the instance counter moves.
        return EngineClass::make(subtype, engine::make_engine(c)).release();
    });
}

// ---- construction and counters ----

PyObject* get_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"get_turn", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(engine_of(self).current_turn).release();
    });
}

PyObject* fragment_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"fragment_count", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(static_cast<uint64_t>(engine_of(self).fragments.size())).release();
    });
}

// ---- ingest ----

Ref ingest_dict(const engine::IngestResult& r) {
    Dict d;
    switch (r.status) {
        case engine::IngestResult::Ingested:
            d.set("status", "ingested")
                .set("fragment_id", r.fragment_id)
                .set("token_count", r.token_count)
                .set("entropy_score", r.entropy_score)
                .set("criticality", guardrails::criticality_name(r.criticality))
                .set("is_pinned", r.is_pinned)
                .set("total_fragments", r.total_fragments)
                .set("has_skeleton", r.skeleton_token_count.has_value());
            if (r.skeleton_token_count) d.set("skeleton_token_count", *r.skeleton_token_count);
            break;
        case engine::IngestResult::Duplicate:
            d.set("status", "duplicate").set("duplicate_of", r.duplicate_of).set("tokens_saved", r.tokens_saved);
            break;
        case engine::IngestResult::Rejected:
            d.set("status", "rejected").set("reason", "max_fragments cap reached").set("max_fragments", r.max_fragments);
            break;
    }
    return d.take();
}

PyObject* ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"ingest", {"content", "source", "token_count", "is_pinned"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view content = as_str(a[0], p.label(0));
        std::string_view source = as_str(a[1], p.label(1));
        uint32_t tokens = as_u32(a[2], p.label(2));
        bool pinned = as_bool(a[3], p.label(3));
        ExclusiveBorrow b(self);
        return ingest_dict(engine::ingest(engine_of(self), content, source, tokens, pinned)).release();
    });
}

// ---- turns ----

PyObject* advance_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"advance_turn", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        engine::advance_turn(engine_of(self));
        return none().release();
    });
}

// ---- statistics and small accessors ----

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"stats", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        return py_value(engine::stats(engine_of(self))).release();
    });
}

PyObject* query_manifold_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"query_manifold_stats", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return py_value(engine::query_manifold_stats(engine_of(self))).release();
    });
}

// ---- the response cache ----

PyObject* cache_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_len", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(static_cast<uint64_t>(engine_of(self).cache.len())).release();
    });
}

PyObject* cache_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_is_empty", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(engine_of(self).cache.empty()).release();
    });
}

PyObject* cache_hit_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_hit_rate", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        return to_py(engine::cache_hit_rate(engine_of(self))).release();
    });
}

PyObject* cache_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_clear", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        engine_of(self).cache.clear();
        return none().release();
    });
}

PyObject* set_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_model", {"model_name"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view name = as_str(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine::set_model(engine_of(self), name);
        return none().release();
    });
}

PyObject* set_cache_cost_per_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_cache_cost_per_token", {"cost"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        double cost = as_f64(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine_of(self).cache.set_cost_per_token(cost);
        return none().release();
    });
}

PyObject* dep_graph_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"dep_graph_stats", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return py_value(engine::dep_graph_stats(engine_of(self))).release();
    });
}

PyObject* set_exploration_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_exploration_rate", {"rate"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        double rate = as_f64(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine::set_exploration_rate(engine_of(self), rate);
        return none().release();
    });
}

PyObject* set_channel_coding_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_channel_coding_enabled", {"enabled"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        bool enabled = as_bool(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine_of(self).channel_coding_enabled = enabled;
        return none().release();
    });
}

PyObject* set_query_personas_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_query_personas_enabled", {"enabled"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        bool enabled = as_bool(a[0], p.label(0));
        ExclusiveBorrow b(self);
        engine_of(self).query_personas_enabled = enabled;
        return none().release();
    });
}

PyObject* update_belief_utilization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"update_belief_utilization", {"belief_util", "full_util"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        double belief = as_f64(a[0], p.label(0));
        double full = as_f64(a[1], p.label(1));
        ExclusiveBorrow b(self);
        engine::update_belief_utilization(engine_of(self), belief, full);
        return none().release();
    });
}

constexpr char kGetBeliefUtilEma[] = "get_belief_util_ema";
constexpr char kGetFullUtilEma[] = "get_full_util_ema";
constexpr char kGetBeliefInfoFactor[] = "get_belief_info_factor";

// A reader of one float field of the engine.
template <double CorvaneEngine::*Field, const char* Name>
PyObject* get_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{Name, {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        return to_py(engine_of(self).*Field).release();
    });
}

PyObject* classify_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"classify_task", {"query"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        SharedBorrow b(self);
        return py_value(engine::classify_task(query)).release();
    });
}

// ---- vault beliefs ----

PyObject* set_belief(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"set_belief", {"fragment_id", "belief_content", "belief_token_count"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view id = as_str(a[0], p.label(0));
        std::string_view content = as_str(a[1], p.label(1));
        uint32_t tokens = as_u32(a[2], p.label(2));
        ExclusiveBorrow b(self);
        return to_py(engine::set_belief(engine_of(self), id, content, tokens)).release();
    });
}

PyObject* load_vault_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"load_vault_beliefs", {"vault_dir"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string dir(as_str(a[0], p.label(0)));
        ExclusiveBorrow b(self);
        return to_py(engine::load_vault_beliefs(engine_of(self), dir)).release();
    });
}

using MethodFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyMethodDef method(const char* name, MethodFn fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef kMethods[] = {
    method("ingest", ingest,
                   "ingest($self, content, source, token_count, is_pinned)\n--\n\n"
                   "Ingest a new context fragment.\n\n"
                   "Estimates the token count when token_count is 0, refuses new fragments at\n"
                   "max_fragments, detects near-duplicates, scores the fragment's information\n"
                   "content, pins critical files, extracts a skeleton and links dependencies.\n"
                   "Returns a dict whose \"status\" is \"ingested\", \"duplicate\" or \"rejected\"."),
    method("advance_turn", advance_turn,
                   "advance_turn($self)\n--\n\nAdvance the turn counter and apply Ebbinghaus decay."),
    method("get_turn", get_turn, "get_turn($self)\n--\n\nGet current turn."),
    method("fragment_count", fragment_count,
                   "fragment_count($self)\n--\n\nGet the number of stored fragments."),
    method("stats", stats, "stats($self)\n--\n\nGet session statistics."),
    method("query_manifold_stats", query_manifold_stats,
           "query_manifold_stats($self)\n--\n\n"
           "Get detailed query manifold stats (per-archetype weights, health, particles)."),
    method("dep_graph_stats", dep_graph_stats, "dep_graph_stats($self)\n--\n\nGet dependency graph stats."),
    method("cache_len", cache_len, "cache_len($self)\n--\n\nGet current cache entry count."),
    method("cache_is_empty", cache_is_empty, "cache_is_empty($self)\n--\n\nCheck if cache is empty."),
    method("cache_hit_rate", cache_hit_rate,
           "cache_hit_rate($self)\n--\n\nGet the current cache hit rate (from shift detector EMA)."),
    method("cache_clear", cache_clear,
           "cache_clear($self)\n--\n\nClear the EGSC cache (useful after major project changes)."),
    method("set_model", set_model,
           "set_model($self, model_name)\n--\n\n"
           "Set the cache cost model from a model name; the pricing is detected\n"
           "automatically.\n\n"
           "About twenty models of the major vendors (OpenAI, Anthropic, Google,\n"
           "DeepSeek, Meta and Mistral) are covered; an unknown model falls\n"
           "back to the default price of 0.000015 per token.\n\n"
           "Example: engine.set_model(\"gpt-4o\")"),
    method("set_cache_cost_per_token", set_cache_cost_per_token,
           "set_cache_cost_per_token($self, cost)\n--\n\n"
           "Set the cache's cost per token directly.\n\n"
           "Most callers should use set_model instead, which picks the price from\n"
           "the model name. The default is already 0.000015 per token."),
    method("set_exploration_rate", set_exploration_rate,
                   "set_exploration_rate($self, rate)\n--\n\n"
                   "Set the exploration rate (0.0 = pure exploitation, 1.0 = always explore)."),
    method("set_channel_coding_enabled", set_channel_coding_enabled,
                   "set_channel_coding_enabled($self, enabled)\n--\n\nEnable or disable channel coding framework."),
    method("set_query_personas_enabled", set_query_personas_enabled,
                   "set_query_personas_enabled($self, enabled)\n--\n\nEnable or disable query persona manifold."),
    method("update_belief_utilization", update_belief_utilization,
                   "update_belief_utilization($self, belief_util, full_util)\n--\n\n"
                   "Update the running utilization averages of belief-form and full fragments.\n\n"
                   "The host calls this after measuring the trigram and identifier overlap\n"
                   "between the injected context and the LLM's answer, once for the belief\n"
                   "fragments and once for the full ones:\n"
                   "  belief_util_ema = 0.9 * belief_util_ema + 0.1 * belief_util\n"
                   "  full_util_ema   = 0.9 * full_util_ema   + 0.1 * full_util\n"
                   "(each value clamped to [0, 1]; a value that is not finite is ignored).\n\n"
                   "The ratio belief_util_ema / full_util_ema drives the belief info factor:\n"
                   "above 1 (beliefs are used well) it rises, below 1 it falls."),
    method("get_belief_util_ema", get_float<&CorvaneEngine::belief_util_ema, kGetBeliefUtilEma>,
                   "get_belief_util_ema($self)\n--\n\nGet current belief utilization EMA (for diagnostics/logging)."),
    method("get_full_util_ema", get_float<&CorvaneEngine::full_util_ema, kGetFullUtilEma>,
                   "get_full_util_ema($self)\n--\n\n"
                   "Get current full fragment utilization EMA (for diagnostics/logging)."),
    method("get_belief_info_factor", get_float<&CorvaneEngine::ios_belief_info_factor, kGetBeliefInfoFactor>,
                   "get_belief_info_factor($self)\n--\n\n"
                   "Get the current query-adaptive belief info factor (for diagnostics/logging)."),
    method("classify_task", classify_task,
                   "classify_task($self, query)\n--\n\n"
                   "Classify a task query and return the recommended budget multiplier."),
    method("export_state", engine_export_state,
           "export_state($self)\n--\n\n"
           "Export full engine state as JSON string for checkpoint/restore.\n\n"
           "Serializes: fragments, dedup index, dep graph, feedback tracker,\n"
           "turn counter, stats \u2014 everything needed for perfect resume."),
    method("import_state", engine_import_state,
           "import_state($self, json_str)\n--\n\n"
           "Import engine state from JSON string (checkpoint restore).\n\n"
           "Replaces all engine state with the deserialized data."),
    method("persist_index", engine_persist_index,
           "persist_index($self, path)\n--\n\n"
           "Persist the full fragment index to disk as compressed JSON.\n"
           "Called automatically after each ingest batch so sessions resume\n"
           "without re-indexing the whole codebase."),
    method("load_index", engine_load_index,
           "load_index($self, path)\n--\n\n"
           "Load a previously persisted index from disk.\n"
           "Returns the number of fragments restored."),
    method("set_belief", set_belief,
                   "set_belief($self, fragment_id, belief_content, belief_token_count)\n--\n\n"
                   "Attach a vault belief to an existing fragment by fragment_id.\n\n"
                   "When a belief is attached, IOS can select this fragment at Belief\n"
                   "resolution \u2014 emitting the ~200-token belief summary INSTEAD of the\n"
                   "~800-token raw code. This is the core token savings mechanism.\n\n"
                   "Call this after ingest (from Python) for each fragment that has a\n"
                   "corresponding belief file in the vault."),
    method("load_vault_beliefs", load_vault_beliefs,
                   "load_vault_beliefs($self, vault_dir)\n--\n\n"
                   "Bulk-load vault beliefs from a directory.\n\n"
                   "Scans vault_dir for *.md belief files, matches them to existing fragments\n"
                   "by the basename of their source path, and attaches the belief content.\n"
                   "The matching is quadratic, but both sides are small.\n\n"
                   "Example: a belief file engine_0a1b2c3d.md attaches to the fragment whose\n"
                   "source is src/engine.rs.\n\n"
                   "Returns the number of beliefs attached."),
    {nullptr, nullptr, 0, nullptr},
};


constexpr const char kClassDoc[] =
    "CorvaneEngine(w_recency=0.30, w_frequency=0.25, w_semantic=0.25, w_entropy=0.20, decay_half_life=15, "
    "min_relevance=0.05, hamming_threshold=3, exploration_rate=0.1, max_fragments=10000, enable_ios=True, "
    "enable_ios_diversity=True, enable_ios_multi_resolution=True, ios_skeleton_info_factor=0.70, "
    "ios_belief_info_factor=0.50, ios_reference_info_factor=0.15, ios_diversity_floor=0.10)\n--\n\n"
    "The context engine: a store of fragments with the indexes, learners and\n"
    "response cache that select, for each request, what an LLM gets to see.";

}  // namespace

PyObject* make_corvane_engine_type(PyObject*) {
    return EngineClass::create_type("corvane_core.CorvaneEngine", kClassDoc, nullptr, kMethods, &engine_new);
}

}  // namespace corvane::py
