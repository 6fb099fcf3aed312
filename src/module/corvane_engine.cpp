// The Python class CorvaneEngine: argument conversion, the borrow of the
// engine (shared for readers, exclusive for methods that change it), the
// call into the core, and the result as a dict. This file holds the type,
// its constructor, ingest, turns and beliefs; the other method groups have
// files of their own (see corvane_engine.h).
#include "module/corvane_engine.h"

#include "base/no_destroy.h"
#include "module/binding/py_args.h"
#include "module/binding/py_dict.h"
#include "module/corvane_engine.h"
#include "module/registry.h"

namespace corvane::py {
namespace {

using namespace engine_class;

// Builds a new instance from up to sixteen arguments, each of them optional. A config field
// changes only when the caller passed its argument by position or by name. Otherwise it keeps the
// value EngineConfig starts with, so leaving out every argument yields the default configuration.
PyObject* engine_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The position of each name here is the index used by the calls below: w_recency is slot 0
        // and ios_diversity_floor is slot 15. Adding or reordering a name means renumbering those
        // calls, or a value lands in the wrong field.
        static constexpr Params<16> p{"CorvaneEngine",
                                      {"w_recency", "w_frequency", "w_semantic", "w_entropy", "decay_half_life",
                                       "min_relevance", "hamming_threshold", "exploration_rate", "max_fragments",
                                       "enable_ios", "enable_ios_diversity", "enable_ios_multi_resolution",
                                       "ios_skeleton_info_factor", "ios_belief_info_factor",
                                       "ios_reference_info_factor", "ios_diversity_floor"},
                                      0};
        // A constructor receives the tuple-and-dict calling convention, so this uses the bind
        // overload for args and kwargs rather than the fast form the methods use.
        auto a = bind(p, args, kwargs);
        EngineConfig c;
        // Each of the three helpers writes its field only when the argument is present. It passes
        // the parameter's label to the converter, so a conversion error names the argument that
        // failed. For example, passing only w_entropy=0.5 changes c.w_entropy and leaves the other
        // fifteen fields untouched.
        auto f64 = [&](size_t i, double& out) {
            if (a.has(i)) out = as_f64(a[i], p.label(i));
        };
        auto u32 = [&](size_t i, uint32_t& out) {
            if (a.has(i)) out = as_u32(a[i], p.label(i));
        };
        auto boolean = [&](size_t i, bool& out) {
            if (a.has(i)) out = as_bool(a[i], p.label(i));
        };
        // The four scoring weights are stored as given; this function neither clamps nor
        // normalises them.
        f64(0, c.w_recency);
        f64(1, c.w_frequency);
        f64(2, c.w_semantic);
        f64(3, c.w_entropy);
        // decay_half_life and hamming_threshold go through the 32-bit integer conversion rather
        // than the floating one.
        u32(4, c.decay_half_life);
        f64(5, c.min_relevance);
        u32(6, c.hamming_threshold);
        f64(7, c.exploration_rate);
        // max_fragments is the only 64-bit field, and no helper exists for that width, so its
        // presence check and conversion are written out inline.
        if (a.has(8)) c.max_fragments = as_u64(a[8], p.label(8));
        // The three switches go through as_bool, each only when it was passed.
        boolean(9, c.enable_ios);
        boolean(10, c.enable_ios_diversity);
        boolean(11, c.enable_ios_multi_resolution);
        f64(12, c.ios_skeleton_info_factor);
        f64(13, c.ios_belief_info_factor);
        f64(14, c.ios_reference_info_factor);
        f64(15, c.ios_diversity_floor);
        // Every argument is converted before the instance counter moves.
        return EngineClass::make(subtype, [&] { return engine::make_engine(c); }).release();
    });
}

// ---- construction and counters ----

PyObject* get_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Reads the turn counter under a shared borrow, so it can run alongside other readers; bind
    // refuses any argument.
    return guarded([&] {
        static constexpr Params<0> p{"get_turn", {}, 0};
        // The bound result is discarded: with zero parameters, the call serves only to reject
        // stray positional or keyword arguments.
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // The borrow b lives until the lambda returns, so the counter is read and converted while
        // nothing can change the engine.
        return to_py(engine_of(self).current_turn).release();
    });
}

PyObject* fragment_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"fragment_count", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // The cast fixes the width handed to to_py at 64 bits, whatever size_t is on the platform.
        return to_py(static_cast<uint64_t>(engine_of(self).fragments.size())).release();
    });
}

// ---- ingest ----

Ref ingest_dict(const engine::IngestResult& r) {
    // Turns an ingest result into a dict whose keys depend on the status. Ingested gives eight or
    // nine keys, duplicate three and rejected three, so a caller should read "status" first to
    // know which keys exist.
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
            // The key appears only when a skeleton was extracted, in step with has_skeleton. An
            // ingested result without a skeleton has has_skeleton False and no
            // skeleton_token_count key at all.
            if (r.skeleton_token_count) d.set("skeleton_token_count", *r.skeleton_token_count);
            break;
        case engine::IngestResult::Duplicate:
            d.set("status", "duplicate").set("duplicate_of", r.duplicate_of).set("tokens_saved", r.tokens_saved);
            break;
        case engine::IngestResult::Rejected:
            // The reason is fixed text; only max_fragments, the cap in force, comes from the
            // result.
            d.set("status", "rejected").set("reason", "max_fragments cap reached").set("max_fragments", r.max_fragments);
            break;
    }
    // The switch has no default branch, so a status outside these three leaves the dict empty.
    return d.take();
}

// All four parameters are required. They are converted before the exclusive borrow is taken, so a
// wrong type fails without blocking other callers or touching the engine.
PyObject* ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"ingest", {"content", "source", "token_count", "is_pinned"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view content = as_str(a[0], p.label(0));
        std::string_view source = as_str(a[1], p.label(1));
        uint32_t tokens = as_u32(a[2], p.label(2));
        bool pinned = as_bool(a[3], p.label(3));
        // Preparing, building the dict and committing all happen under this one exclusive borrow,
        // so no other call can change the engine between prepare_ingest and commit_ingest.
        ExclusiveBorrow b(self);
        // The answer is built before the engine changes: a failure to build
        // it leaves the engine as it was.
        engine::PreparedIngest prepared = engine::prepare_ingest(engine_of(self), content, source, tokens, pinned);
        Ref result = ingest_dict(prepared.result);
        // The state committed here is the same prepared value the dict was built from, so the
        // returned dict describes what was stored.
        engine::commit_ingest(engine_of(self), prepared);
        return result.release();
    });
}

// ---- turns ----

PyObject* advance_turn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Takes the engine exclusively because advancing the turn changes it; the Python result is
    // always None.
    return guarded([&] {
        static constexpr Params<0> p{"advance_turn", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        engine::advance_turn(engine_of(self));
        return none().release();
    });
}

// ---- vault beliefs ----

PyObject* set_belief(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The id, belief text and token count are all converted before the borrow. The method returns
    // whatever engine::set_belief reports, converted by to_py.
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

// The directory is copied into an owned std::string, and that copy, not the view, is what the core
// receives.
PyObject* load_vault_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"load_vault_beliefs", {"vault_dir"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string dir(as_str(a[0], p.label(0)));
        ExclusiveBorrow b(self);
        // The answer is built before the fragments change.
        Ref result;
        // result is assigned only inside this callback, which receives the number of beliefs
        // attached; the Python result is that count.
        engine::load_vault_beliefs(engine_of(self), dir, [&](uint64_t attached) { result = to_py(attached); });
        return result.release();
    });
}

// Rows of the core method group, in the order they take in the type's table. The closing sentinel
// is appended by make_corvane_engine_type, after every group.
std::vector<PyMethodDef> core_methods() {
    return {
    method("ingest", ingest,
                   "ingest($self, content, source, token_count, is_pinned)\n--\n\n"
                   "Ingest a new context fragment.\n\n"
                   "Estimates the token count when token_count is 0, refuses new fragments at\n"
                   "max_fragments, detects near-duplicates, scores the fragment's information\n"
                   "content, pins critical files, extracts a skeleton and links dependencies.\n"
                   "Returns a dict whose \"status\" is \"ingested\", \"duplicate\" or \"rejected\"."),
    method("optimize", engine_optimize, kOptimizeDoc),
    method("explain_selection", engine_explain_selection, kExplainSelectionDoc),
    method("advance_turn", advance_turn,
                   "advance_turn($self)\n--\n\nAdvance the turn counter and apply Ebbinghaus decay."),
    method("get_turn", get_turn, "get_turn($self)\n--\n\nGet current turn."),
    method("fragment_count", fragment_count,
                   "fragment_count($self)\n--\n\nGet the number of stored fragments."),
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
    };
}

// Feedback and reward, recall and the report methods.
std::vector<PyMethodDef> outcome_recall_report_methods() {
    // Each row points at a function defined in a file of its own and declared in engine_methods;
    // only the docstrings are kept here.
    return {
    method("record_success", engine_methods::record_success,
           "record_success($self, fragment_ids)\n--\n\n"
           "Record that the selection of these fragments led to a good outcome.\n\n"
           "Feeds every learner: the per-fragment feedback counts, the quality of the\n"
           "last cached selection, the reward baseline, pair resonance, the causal\n"
           "graph, one policy-gradient step of the scoring weights and the query\n"
           "persona of the last query. With channel coding the reward is\n"
           "0.5 + 0.5 x the last selection's sufficiency."),
    method("record_failure", engine_methods::record_failure,
           "record_failure($self, fragment_ids)\n--\n\n"
           "Record that the selection of these fragments led to a bad outcome.\n\n"
           "Feeds the same learners as record_success. With channel coding the\n"
           "reward is -(1.5 - the last selection's sufficiency): a failure of a\n"
           "selection the engine itself judged insufficient is punished more."),
    method("record_reward", engine_methods::record_reward,
           "record_reward($self, fragment_ids, reward)\n--\n\n"
           "Record a continuous outcome (for example a perplexity difference).\n\n"
           "A reward of 0 or more counts as a success for the feedback counts and\n"
           "the cache, a negative one as a failure; the learners take the reward\n"
           "against its running baseline. A reward that is not finite counts as 0.\n"
           "Unlike record_success and record_failure it does not count as a\n"
           "feedback event, so set_weights keeps moving the live weights."),
    method("set_weights", engine_methods::set_weights,
           "set_weights($self, w_recency, w_frequency, w_semantic, w_entropy)\n--\n\n"
           "Set the prior scoring weights that learning pulls toward.\n\n"
           "Each weight is clamped to [0.05, 0.8], then the four are normalised to\n"
           "sum 1. Before any success or failure is recorded the live weights (and\n"
           "the recall weights) take these values too; afterwards only the priors\n"
           "move and the live weights follow them through learning."),
    method("recall", engine_methods::recall,
           "recall($self, query, top_k)\n--\n\n"
           "Rank stored fragments by fingerprint similarity to the query.\n\n"
           "Candidates come from the LSH index (every fragment when it finds none) and\n"
           "score by fingerprint similarity, recency, entropy and frequency under the\n"
           "recall weights, times the learned feedback value, at most 1. This measures\n"
           "near-duplication more than relevance: use recall_auto for retrieval.\n"
           "Returns at most top_k dicts, best first."),
    method("recall_bm25", engine_methods::recall_bm25,
           "recall_bm25($self, query, top_k)\n--\n\n"
           "Rank every stored fragment by BM25 with path and identifier boosts.\n\n"
           "Returns at most top_k dicts, best first, with the relevance and its parts\n"
           "(bm25_base, path_boost, identifier_boost, query_coverage)."),
    method("recall_auto", engine_methods::recall_auto,
           "recall_auto($self, query, top_k)\n--\n\n"
           "Retrieve the fragments most relevant to the query.\n\n"
           "The entry point for relevance retrieval: returns exactly what\n"
           "recall_bm25(query, top_k) returns."),
    method("scan_fragment", engine_methods::scan_fragment,
           "scan_fragment($self, fragment_id)\n--\n\n"
           "Re-scan one stored fragment for security issues, on demand.\n\n"
           "Returns a SastReport as JSON: the findings (each with its rule id, CWE,\n"
           "severity, line, description, fix and confidence), a risk score from 0 to\n"
           "10, the counts per severity and the top fix. Raises KeyError when the\n"
           "fragment is not stored."),
    method("security_report", engine_methods::security_report,
           "security_report($self)\n--\n\n"
           "Scan all ingested fragments for security issues.\n\n"
           "Returns JSON with the per-fragment findings and the totals: critical and\n"
           "high findings, taint-flow and pattern-only findings, the maximum risk\n"
           "score, the most vulnerable fragment and the findings by category."),
    method("analyze_health", engine_methods::analyze_health,
           "analyze_health($self)\n--\n\n"
           "Analyze the health of the ingested codebase.\n\n"
           "Returns a HealthReport as JSON: the health score and grade, clone pairs,\n"
           "dead symbols, over-coupled files, layer violations, naming issues and the\n"
           "top recommendation."),
    method("entropy_anomalies", engine_methods::entropy_anomalies,
           "entropy_anomalies($self)\n--\n\n"
           "Scan for statistically surprising code.\n\n"
           "Compares each fragment's entropy with the others of its directory by\n"
           "robust z-scores (median and MAD) and returns the anomalies as JSON."),
    method("score_utilization", engine_methods::score_utilization,
           "score_utilization($self, response)\n--\n\n"
           "Measure, after the LLM answered, how much of the injected context it used.\n\n"
           "Scores every stored fragment against the response by trigram overlap and\n"
           "identifier reuse; returns a UtilizationReport as JSON."),
    method("semantic_dedup_report", engine_methods::semantic_dedup_report,
           "semantic_dedup_report($self)\n--\n\n"
           "Report which fragments are informationally redundant.\n\n"
           "Returns JSON with the fragments kept and removed and the estimated token\n"
           "savings of dropping the redundant ones; nothing is removed."),
    method("export_fragments", engine_methods::export_fragments,
           "export_fragments($self)\n--\n\nExport fragments for checkpoint (returns list of dicts)."),
    method("compute_pagerank", engine_methods::compute_pagerank,
           "compute_pagerank($self)\n--\n\n"
           "Return PageRank centrality per fragment of the dependency graph.\n\n"
           "Higher scores mark hub files that many others import."),
    method("hierarchical_compress", engine_methods::hierarchical_compress,
           "hierarchical_compress($self, token_budget, query)\n--\n\n"
           "Compress the whole codebase into three levels within the token budget.\n\n"
           "Level 1: a skeleton map of every file (about 5% of the budget).\n"
           "Level 2: expanded skeletons of the dependency cluster around the\n"
           "fragments most similar to the query (about 25%).\n"
           "Level 3: the full content of the most relevant fragments (about 70%)."),
    };
}

// Up to "\n--\n\n", this text is the signature CPython exposes as __text_signature__. The defaults
// listed there are documentation only, since engine_new takes missing values from EngineConfig, so
// changing a default means changing both places.
constexpr const char kClassDoc[] =
    "CorvaneEngine(w_recency=0.30, w_frequency=0.25, w_semantic=0.25, w_entropy=0.20, decay_half_life=15, "
    "min_relevance=0.05, hamming_threshold=3, exploration_rate=0.1, max_fragments=10000, enable_ios=True, "
    "enable_ios_diversity=True, enable_ios_multi_resolution=True, ios_skeleton_info_factor=0.70, "
    "ios_belief_info_factor=0.50, ios_reference_info_factor=0.15, ios_diversity_floor=0.10)\n--\n\n"
    "The context engine: a store of fragments with the indexes, learners and\n"
    "response cache that select, for each request, what an LLM gets to see.";

}  // namespace

// Creates the CorvaneEngine type object from one table holding every method group; its argument is
// not used.
PyObject* make_corvane_engine_type(PyObject*) {
    // Built once: the type keeps pointing at its method table.
    static const NoDestroy<std::vector<PyMethodDef>> table([] {
        // The order of these lines sets the order of rows: core methods first, then the outcome,
        // recall and report methods, the batch methods and the statistics methods.
        std::vector<PyMethodDef> rows = core_methods();
        for (const PyMethodDef& row : outcome_recall_report_methods()) rows.push_back(row);
        for (const PyMethodDef& row : batch_methods()) rows.push_back(row);
        for (const PyMethodDef& row : statistics_methods()) rows.push_back(row);
        // CPython walks a method table until it reaches an entry with a null name, so this
        // sentinel must stay last, after every group's rows.
        rows.push_back({nullptr, nullptr, 0, nullptr});
        return rows;
    }());
    // The table is a static that is never destroyed, so the pointer passed here stays valid as
    // long as the type. The const_cast only matches the parameter type; this code writes nothing
    // through it. engine_new is installed as the function that creates instances.
    return EngineClass::create_type("corvane_core.CorvaneEngine", kClassDoc, nullptr,
                                    const_cast<PyMethodDef*>(table->data()), &engine_new);
}

}  // namespace corvane::py
