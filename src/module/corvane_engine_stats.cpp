// CorvaneEngine's statistics and small accessors: the stats() dict and its
// sections, the persona and dependency-graph views, the cache accessors and
// pricing setters, the learning knobs and the task classifier.
#include "cache/cache.h"
#include "module/binding/py_args.h"
#include "module/binding/py_dict.h"
#include "module/corvane_engine.h"

namespace corvane::py {

// Each DictFields specialization gives, through field(key, member), the Python key for each member
// of a struct. The string, not the member's name, is what Python code sees: renaming a member
// leaves the dict unchanged, but editing a string changes it.
template <>
struct DictFields<engine::SessionStats> {
    using R = engine::SessionStats;
    // Becomes the session section of the stats() dict, through the EngineStats fields further
    // down.
    static constexpr auto fields =
        std::tuple(field("current_turn", &R::current_turn), field("total_fragments", &R::total_fragments),
                   field("total_tokens_tracked", &R::total_tokens_tracked), field("avg_entropy", &R::avg_entropy),
                   field("pinned", &R::pinned));
};
template <>
struct DictFields<engine::SavingsStats> {
    using R = engine::SavingsStats;
    // The savings counters; estimated_cost_saved_usd is read as stored, and no price is applied
    // here.
    static constexpr auto fields = std::tuple(
        field("total_tokens_saved", &R::total_tokens_saved), field("total_duplicates_caught", &R::total_duplicates_caught),
        field("total_optimizations", &R::total_optimizations),
        field("total_fragments_ingested", &R::total_fragments_ingested),
        field("estimated_cost_saved_usd", &R::estimated_cost_saved_usd));
};
template <>
struct DictFields<engine::DedupStats> {
    using R = engine::DedupStats;
    // Two counters only, nested under the dedup key.
    static constexpr auto fields = std::tuple(field("indexed_fragments", &R::indexed_fragments),
                                              field("duplicates_detected", &R::duplicates_detected));
};
template <>
struct DictFields<engine::PolicyStats> {
    using R = engine::PolicyStats;
    // explore_ratio and exploit_ratio are read from the struct as they are; nothing here derives
    // them from the two totals.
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
    // The four w_ weights sit beside the gradient state. condition_number here is a separate
    // member from the condition_number_5d of ResonanceStats.
    static constexpr auto fields = std::tuple(
        field("w_recency", &R::w_recency), field("w_frequency", &R::w_frequency), field("w_semantic", &R::w_semantic),
        field("w_entropy", &R::w_entropy), field("gradient_temperature", &R::gradient_temperature),
        field("reward_baseline_ema", &R::reward_baseline_ema), field("gradient_norm_ema", &R::gradient_norm_ema),
        field("condition_number", &R::condition_number));
};
template <>
struct DictFields<engine::ConsolidationStats> {
    using R = engine::ConsolidationStats;
    // Its tokens_saved key also appears in the cache section. The two do not collide because each
    // sits under its own section key.
    static constexpr auto fields =
        std::tuple(field("total_consolidations", &R::total_consolidations), field("tokens_saved", &R::tokens_saved));
};
template <>
struct DictFields<cache::CacheStats> {
    using R = cache::CacheStats;
    // The largest section, under the cache key. invalidation_depth_counts and predictor_weights
    // are not single numbers, so their Python form depends on how their member types convert.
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
    // Shares its counters and their keys with ManifoldReport below, which adds enabled, the
    // archetype list and the last archetype id.
    static constexpr auto fields =
        std::tuple(field("population", &R::population), field("total_births", &R::total_births),
                   field("total_deaths", &R::total_deaths), field("total_fusions", &R::total_fusions),
                   field("tick", &R::tick), field("total_particles", &R::total_particles));
};
template <>
struct DictFields<engine::ResonancePairReport> {
    using R = engine::ResonancePairReport;
    // a and b are copied as stored, with no order imposed on the pair here.
    static constexpr auto fields = std::tuple(field("a", &R::a), field("b", &R::b), field("strength", &R::strength),
                                              field("co_selections", &R::co_selections));
};
// Becomes the resonance section of EngineStats.
template <>
struct DictFields<engine::ResonanceStats> {
    using R = engine::ResonanceStats;
    // The eigenvalue, alignment and energy fraction are read from the struct, not computed here.
    // is_calibrated converts as its member type does.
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
    // One entry of a causal top list; the fragment is keyed id.
    static constexpr auto fields =
        std::tuple(field("id", &R::id), field("causal_effect", &R::causal_effect),
                   field("confounding_bias", &R::confounding_bias), field("confidence", &R::confidence));
};
template <>
struct DictFields<engine::CausalChainReport> {
    using R = engine::CausalChainReport;
    // A chain is reported by its source and target, with the temporal effect between them and a
    // confidence.
    static constexpr auto fields =
        std::tuple(field("source", &R::source), field("target", &R::target),
                   field("temporal_effect", &R::temporal_effect), field("confidence", &R::confidence));
};
template <>
struct DictFields<engine::CausalStatsReport> {
    using R = engine::CausalStatsReport;
    // Counters come first, then the two nested lists top_fragments and top_chains.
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
    // The top-level shape of stats(): the section structs nest as dicts under their keys, and
    // last_selected_ids sits at the top. query_manifold, resonance and causal go through
    // field_if_present instead of field, so callers should not count on those keys always being
    // there.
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
    // success_rate is stored on the report; nothing here divides successes by total_uses.
    static constexpr auto fields = std::tuple(
        field("id", &R::id), field("health", &R::health), field("particles", &R::particles),
        field("observations", &R::observations), field("stick_weight", &R::stick_weight),
        field("effective_support", &R::effective_support), field("weights", &R::weights),
        field("successes", &R::successes), field("total_uses", &R::total_uses), field("success_rate", &R::success_rate));
};
// A separate, fuller view of the query manifold than ManifoldSummary.
template <>
struct DictFields<engine::ManifoldReport> {
    using R = engine::ManifoldReport;
    // In this struct, only last_archetype_id uses field_if_present.
    static constexpr auto fields = std::tuple(
        field("enabled", &R::enabled), field("population", &R::population), field("total_births", &R::total_births),
        field("total_deaths", &R::total_deaths), field("total_fusions", &R::total_fusions), field("tick", &R::tick),
        field("total_particles", &R::total_particles), field("archetypes", &R::archetypes),
        field_if_present("last_archetype_id", &R::last_archetype_id));
};
template <>
struct DictFields<engine::DepGraphStats> {
    using R = engine::DepGraphStats;
    // Node and edge counts of the dependency graph.
    static constexpr auto fields = std::tuple(field("nodes", &R::nodes), field("edges", &R::edges));
};
template <>
struct DictFields<engine::TaskClassification> {
    using R = engine::TaskClassification;
    // The result of classify_task: the task type and the budget multiplier given for it.
    static constexpr auto fields =
        std::tuple(field("task_type", &R::task_type), field("budget_multiplier", &R::budget_multiplier));
};
namespace engine_class {
namespace {

// ---- statistics and small accessors ----

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"stats", {}, 0};
        bind(p, args, nargs, kwnames);
        // Taken exclusive, like cache_hit_rate, while the other readers in this file take a shared
        // borrow. The whole nested result is converted by py_value before the borrow ends.
        ExclusiveBorrow b(self);
        return py_value(engine::stats(engine_of(self))).release();
    });
}

PyObject* query_manifold_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"query_manifold_stats", {}, 0};
        bind(p, args, nargs, kwnames);
        // Read under a shared borrow, unlike stats(); the result is converted by py_value the same
        // way.
        SharedBorrow b(self);
        return py_value(engine::query_manifold_stats(engine_of(self))).release();
    });
}

// ---- the response cache ----

PyObject* cache_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_len", {}, 0};
        bind(p, args, nargs, kwnames);
        // Reads the cache object directly, not through an engine:: function, under a shared
        // borrow.
        SharedBorrow b(self);
        return to_py(static_cast<uint64_t>(engine_of(self).cache.len())).release();
    });
}

PyObject* cache_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_is_empty", {}, 0};
        bind(p, args, nargs, kwnames);
        // Like cache_len, reads the cache object directly under a shared borrow.
        SharedBorrow b(self);
        return to_py(engine_of(self).cache.empty()).release();
    });
}

PyObject* cache_hit_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_hit_rate", {}, 0};
        bind(p, args, nargs, kwnames);
        // Taken exclusive even though it only returns a rate, matching stats(). The rate comes
        // from engine::cache_hit_rate rather than from the cache object.
        ExclusiveBorrow b(self);
        return to_py(engine::cache_hit_rate(engine_of(self))).release();
    });
}

PyObject* cache_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"cache_clear", {}, 0};
        bind(p, args, nargs, kwnames);
        // Clearing changes the cache, so the borrow is exclusive. Only engine_of(self).cache is
        // touched here.
        ExclusiveBorrow b(self);
        engine_of(self).cache.clear();
        return none().release();
    });
}

PyObject* set_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_model", {"model_name"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        // The name is read before the borrow; choosing the price for it is left to
        // engine::set_model.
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
        // Written straight to the cache, bypassing engine::set_model, with no range check in this
        // method.
        engine_of(self).cache.set_cost_per_token(cost);
        return none().release();
    });
}

PyObject* dep_graph_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"dep_graph_stats", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // Converted through the DepGraphStats fields, giving a dict with nodes and edges.
        return py_value(engine::dep_graph_stats(engine_of(self))).release();
    });
}

PyObject* set_exploration_rate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_exploration_rate", {"rate"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        // No range check here; the rate is passed as read to engine::set_exploration_rate, which
        // decides what values it accepts.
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
        // A plain field write under the exclusive borrow; nothing else is reset here when the flag
        // changes.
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
        // Same pattern as the channel coding flag: the Python value is read through as_bool first.
        engine_of(self).query_personas_enabled = enabled;
        return none().release();
    });
}

PyObject* update_belief_utilization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"update_belief_utilization", {"belief_util", "full_util"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        // belief_util is the first argument and full_util the second. Swapping them at a call site
        // would feed each average the other's value.
        double belief = as_f64(a[0], p.label(0));
        double full = as_f64(a[1], p.label(1));
        ExclusiveBorrow b(self);
        // Both values go to the engine in one call under one exclusive borrow.
        engine::update_belief_utilization(engine_of(self), belief, full);
        return none().release();
    });
}

// String literals cannot be template arguments, so each Python name used by get_float is a named
// array, passed by address.
constexpr char kGetBeliefUtilEma[] = "get_belief_util_ema";
constexpr char kGetFullUtilEma[] = "get_full_util_ema";
constexpr char kGetBeliefInfoFactor[] = "get_belief_info_factor";

// A reader of one float field of the engine.
template <double CorvaneEngine::*Field, const char* Name>
PyObject* get_float(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Field is a pointer to a double member fixed at compile time, so each instantiation reads one
    // member. Name must match the name given in statistics_methods so that argument errors name
    // the right method.
    return guarded([&] {
        static constexpr Params<0> p{Name, {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // Reads the member directly under a shared borrow; no engine:: function is involved.
        return to_py(engine_of(self).*Field).release();
    });
}

PyObject* classify_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"classify_task", {"query"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view query = as_str(a[0], p.label(0));
        // The borrow is taken even though engine::classify_task receives only the query and not
        // the engine.
        SharedBorrow b(self);
        return py_value(engine::classify_task(query)).release();
    });
}

}  // namespace

// Builds the method table entries for this group. Each docstring begins with name($self, ...)
// followed by a -- line and a blank line, the layout CPython reads as the text signature.
std::vector<PyMethodDef> statistics_methods() {
    // Each entry's first string is the Python attribute name. It should equal the name in that
    // method's Params, which labels argument errors.
    return {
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
    };
}

}  // namespace engine_class
}  // namespace corvane::py
