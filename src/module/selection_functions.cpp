// Module functions for budgeted selection and recency decay over a plain
// list of fragments: py_knapsack_optimize and py_apply_ebbinghaus_decay.
// Both work on copies and return new ContextFragment objects.
#include <cmath>
#include <stdexcept>

#include "module/binding/py_args.h"
#include "module/context_fragment.h"
#include "module/registry.h"
#include "selection/knapsack.h"

namespace corvane::py {

namespace {

constexpr Params<2> kKnapsackParams{"py_knapsack_optimize", {"fragments", "token_budget"}, 2};
constexpr Params<3> kDecayParams{"py_apply_ebbinghaus_decay", {"fragments", "current_turn", "half_life"}, 3};

// The fragments of a sequence, each checked to be a ContextFragment (the
// same refusal as the copying converter); `read` then takes the knapsack's
// view of each.
struct FragmentItems {
    Sequence seq;
    std::vector<knapsack::Item> items;

    FragmentItems(PyObject* o, const Label& l) : seq(o, l) {
        for (Py_ssize_t i = 0; i < seq.size(); ++i)
            if (!FragmentClass::is_instance(seq[i]))
                throw TypeError(l.text() + " item " + std::to_string(i) + " must be ContextFragment, not " +
                                type_name(seq[i]));
    }

    void read() {
        items.reserve(static_cast<size_t>(seq.size()));
        for (Py_ssize_t i = 0; i < seq.size(); ++i) {
            SharedBorrow b(seq[i]);
            const ContextFragment& f = FragmentClass::value(seq[i]);
            items.push_back({f.token_count, f.is_pinned, f.recency_score, f.frequency_score, f.semantic_score,
                             f.entropy_score, 1.0});
        }
    }

    // A new object holding a copy of fragment i.
    Ref copy(uint64_t i) const {
        if (i >= items.size()) throw std::logic_error("knapsack selected a position outside the list");
        PyObject* item = seq[static_cast<Py_ssize_t>(i)];
        SharedBorrow b(item);
        return FragmentClass::wrap(ContextFragment(FragmentClass::value(item)));
    }
};

PyObject* knapsack_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto& p = kKnapsackParams;
        auto a = bind(p, args, nargs, kwnames);
        // Only the selected fragments are copied whole. The private list
        // holds the objects for the whole call, and no Python code runs
        // between reading them (after the last conversion, which may run an
        // __index__) and copying the selected ones.
        FragmentItems fragments(a[0], p.label(0));
        uint32_t budget = as_u32(a[1], p.label(1));
        fragments.read();

        // Standalone use: the default weights, no feedback, hard mode.
        KnapsackResult r = knapsack::knapsack_optimize(fragments.items, budget, knapsack::Weights{}, 0.0);
        Ref selected = Ref::steal(PyList_New(0));
        for (uint64_t i : r.selected) {
            Ref f = fragments.copy(i);
            check(PyList_Append(selected.get(), f.get()));
        }
        Ref stats = Dict()
                        .set("total_tokens", static_cast<double>(r.total_tokens))
                        .set("total_relevance", r.total_value)
                        .take();
        return tuple_of(std::move(selected), std::move(stats)).release();
    });
}

// exp(-ln 2 / h * elapsed), h = half_life taken as 1 below 1, elapsed never
// negative: the recency the engine gives a fragment at each turn advance.
double ebbinghaus_recency(uint32_t current_turn, uint32_t last_accessed, uint32_t half_life) {
    uint32_t elapsed = current_turn >= last_accessed ? current_turn - last_accessed : 0;
    double h = half_life <= 1 ? 1.0 : static_cast<double>(half_life);
    return std::exp(-0.6931471805599453 / h * static_cast<double>(elapsed));
}

PyObject* apply_ebbinghaus_decay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto& p = kDecayParams;
        auto a = bind(p, args, nargs, kwnames);
        std::vector<ContextFragment> fragments = as_fragment_list(a[0], p.label(0));
        uint32_t current_turn = as_u32(a[1], p.label(1));
        uint32_t half_life = as_u32(a[2], p.label(2));
        Ref out = Ref::steal(PyList_New(0));
        for (ContextFragment& f : fragments) {
            f.recency_score = ebbinghaus_recency(current_turn, f.turn_last_accessed, half_life);
            Ref obj = FragmentClass::wrap(std::move(f));
            check(PyList_Append(out.get(), obj.get()));
        }
        return out.release();
    });
}

}  // namespace

PyMethodDef kPyKnapsackOptimize = {
    "py_knapsack_optimize", (PyCFunction)(void (*)(void))knapsack_optimize, METH_FASTCALL | METH_KEYWORDS,
    "py_knapsack_optimize(fragments, token_budget)\n--\n\n"
    "Convenience knapsack optimizer for standalone use (default weights, empty feedback).\n"
    "Returns (selected_fragments, stats_dict)."};

PyMethodDef kPyApplyEbbinghausDecay = {
    "py_apply_ebbinghaus_decay", (PyCFunction)(void (*)(void))apply_ebbinghaus_decay,
    METH_FASTCALL | METH_KEYWORDS,
    "py_apply_ebbinghaus_decay(fragments, current_turn, half_life)\n--\n\n"
    "Apply Ebbinghaus decay in-place to a list of ContextFragments.\n"
    "Mutates recency_score based on turns elapsed since turn_last_accessed."};

}  // namespace corvane::py
