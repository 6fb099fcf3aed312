// CorvaneEngine report methods: the security scan of one fragment and of the
// store, health, entropy anomalies, utilization, redundancy, the fragment
// export, PageRank and hierarchical compression. All take the engine shared
// and change nothing.
#include "module/binding/py_args.h"
#include "module/corvane_engine.h"

namespace corvane::py::engine_methods {

namespace {

// A report method without arguments returning the core's JSON text.
template <std::string (*Report)(const CorvaneEngine&)>
PyObject* json_report(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    // Report is fixed at compile time, so each report method below is its own instantiation. The
    // only run-time difference between them is the name used for argument errors.
    return guarded([&] {
        const Params<0> p{name, {}, 0};
        // The bound arguments are discarded; bind is called so the call is still checked against a
        // list of no parameters.
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // The core's JSON text is handed back through to_py as returned; nothing here parses it.
        return to_py(Report(engine_of(self))).release();
    });
}

// Unlike the recall dicts, this one carries every score unrounded, plus pinning, the turn and
// access counters and the simhash.
Ref fragment_dict(const ContextFragment& f) {
    return Dict()
        .set("fragment_id", f.fragment_id)
        .set("content", f.content)
        .set("token_count", f.token_count)
        .set("source", f.source)
        .set("is_pinned", f.is_pinned)
        .set("recency_score", f.recency_score)
        .set("frequency_score", f.frequency_score)
        .set("semantic_score", f.semantic_score)
        .set("entropy_score", f.entropy_score)
        .set("turn_created", f.turn_created)
        .set("turn_last_accessed", f.turn_last_accessed)
        .set("access_count", f.access_count)
        .set("simhash", f.simhash)
        .take();
}

Ref compression_dict(const engine::CompressionReport& c) {
    // An empty report has a smaller shape: status "empty", a blank level1_map and level2_cluster,
    // and a level3_count of 0. It has none of the token, coverage, budget or fragment keys, so
    // callers must check status first.
    if (c.empty)
        return Dict()
            .set("status", "empty")
            .set("level1_map", "")
            .set("level2_cluster", "")
            .set("level3_count", uint64_t{0})
            .take();
    const HierarchicalResult& r = c.result;
    // coverage becomes a nested dict under its own key; its three counts are cast to uint64_t
    // before conversion.
    Ref coverage = Dict()
                       .set("level1_files", static_cast<uint64_t>(r.level1_files))
                       .set("level2_cluster_files", static_cast<uint64_t>(r.level2_cluster_files))
                       .set("level3_full_files", static_cast<uint64_t>(r.level3_full_files))
                       .take();
    // Each level-3 entry pairs a fragment pointer with a preview. The fragment's id is stored
    // under the key id, not fragment_id as in the other dicts of this file.
    Ref level3 = list_of(c.level3_fragments, [](const engine::CompressedFragment& cf) {
        const ContextFragment& f = *cf.fragment;
        return Dict()
            .set("id", f.fragment_id)
            .set("source", f.source)
            .set("token_count", f.token_count)
            .set("content", f.content)
            .set("preview", cf.preview)
            .take();
    });
    // level3_count counts r.level3_indices, while the level3_fragments list is built from
    // c.level3_fragments.
    return Dict()
        .set("status", "compressed")
        .set("level1_map", r.level1_map)
        .set("level1_tokens", r.level1_tokens)
        .set("level2_cluster", r.level2_cluster)
        .set("level2_tokens", r.level2_tokens)
        .set("level3_count", static_cast<uint64_t>(r.level3_indices.size()))
        .set("level3_tokens", r.level3_tokens)
        .set("coverage", std::move(coverage))
        .set("budget_utilization", c.budget_utilization)
        .set("level3_fragments", std::move(level3))
        .set("cluster_ids", list_of(r.cluster_ids))
        .take();
}

}  // namespace

PyObject* scan_fragment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"scan_fragment", {"fragment_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view id = as_str(a[0], p.label(0));
        SharedBorrow b(self);
        // The id is passed to the core as given; what an unknown id yields is decided there.
        return to_py(engine::scan_fragment(engine_of(self), id)).release();
    });
}

PyObject* security_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_report<&engine::security_report>("security_report", self, args, nargs, kwnames);
}

PyObject* analyze_health(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_report<&engine::analyze_health>("analyze_health", self, args, nargs, kwnames);
}

PyObject* entropy_anomalies(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_report<&engine::entropy_anomalies>("entropy_anomalies", self, args, nargs, kwnames);
}

PyObject* semantic_dedup_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return json_report<&engine::semantic_dedup_report>("semantic_dedup_report", self, args, nargs, kwnames);
}

PyObject* score_utilization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"score_utilization", {"response"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view response = as_str(a[0], p.label(0));
        SharedBorrow b(self);
        return to_py(engine::score_utilization(engine_of(self), response)).release();
    });
}

PyObject* export_fragments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"export_fragments", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        // The new list is held in a Ref at once, so it is released with the Ref if the loop leaves
        // early.
        Ref list = Ref::steal(PyList_New(0));
        // Fragments appear in the order for_each visits the store.
        engine_of(self).fragments.for_each(
            [&](const ContextFragment& f) { check(PyList_Append(list.get(), fragment_dict(f).get())); });
        return list.release();
    });
}

PyObject* compute_pagerank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"compute_pagerank", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        Ref d = Ref::steal(PyDict_New());
        // PyDict_SetItem takes its own references to key and value, so the temporaries from to_py
        // can go right after each call. A repeated id would overwrite the earlier rank.
        for (const auto& [id, rank] : engine::compute_pagerank(engine_of(self)))
            check(PyDict_SetItem(d.get(), to_py(id).get(), to_py(rank).get()));
        return d.release();
    });
}

PyObject* hierarchical_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // token_budget comes first and is read as a 32-bit unsigned value; query comes second.
        static constexpr Params<2> p{"hierarchical_compress", {"token_budget", "query"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        uint32_t budget = as_u32(a[0], p.label(0));
        std::string_view query = as_str(a[1], p.label(1));
        SharedBorrow b(self);
        // The report goes through compression_dict while the shared borrow is still held, so the
        // fragments the level-3 entries point to are read under it.
        return compression_dict(engine::hierarchical_compress(engine_of(self), budget, query)).release();
    });
}

}  // namespace corvane::py::engine_methods
