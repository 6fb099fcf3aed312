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

// The fragments argument of py_knapsack_optimize, read as it is converted:
// the knapsack's view of every fragment, and, when the next conversion may
// run Python code (an __index__ that could change a fragment), a copy of
// every fragment too. Otherwise no Python code runs before the selected
// ones are copied, and only they are, which spares copying every content.
class FragmentArgument {
public:
    FragmentArgument(PyObject* o, const Label& l, PyObject* next_argument) : seq_(o, l) {
        // Whether converting the budget can run code: only a non-int can.
        whole_ = !PyLong_Check(next_argument);
        items_.reserve(static_cast<size_t>(seq_.size()));
        if (whole_) copies_.reserve(static_cast<size_t>(seq_.size()));
        for (Py_ssize_t i = 0; i < seq_.size(); ++i) {
            PyObject* item = seq_[i];
            if (!FragmentClass::is_instance(item))
                throw TypeError(l.text() + " item " + std::to_string(i) + " must be ContextFragment, not " +
                                type_name(item));
            SharedBorrow b(item);
            const ContextFragment& f = FragmentClass::value(item);
            items_.push_back({f.token_count, f.is_pinned, f.recency_score, f.frequency_score, f.semantic_score,
                              f.entropy_score, 1.0});
            if (whole_) copies_.push_back(f);
        }
    }

    const std::vector<knapsack::Item>& items() const { return items_; }

    // Copies of the fragments at the given positions, in that order; made
    // without creating a Python object, so no Python code runs meanwhile.
    std::vector<ContextFragment> take(const std::vector<uint64_t>& positions) const {
        std::vector<ContextFragment> out;
        out.reserve(positions.size());
        for (uint64_t i : positions) {
            if (i >= items_.size()) throw std::logic_error("knapsack selected a position outside the list");
            if (whole_) {
                out.push_back(copies_[i]);
                continue;
            }
            PyObject* item = seq_[static_cast<Py_ssize_t>(i)];
            SharedBorrow b(item);
            out.push_back(FragmentClass::value(item));
        }
        return out;
    }

private:
    Sequence seq_;  // holds the objects for the whole call
    std::vector<knapsack::Item> items_;
    bool whole_ = false;
    std::vector<ContextFragment> copies_;  // every fragment, when whole_
};

PyObject* knapsack_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto& p = kKnapsackParams;
        auto a = bind(p, args, nargs, kwnames);
        FragmentArgument fragments(a[0], p.label(0), a[1]);
        uint32_t budget = as_u32(a[1], p.label(1));

        // Standalone use: the default weights, no feedback, hard mode.
        KnapsackResult r = knapsack::knapsack_optimize(fragments.items(), budget, knapsack::Weights{}, 0.0);
        Ref selected = Ref::steal(PyList_New(0));
        for (ContextFragment& f : fragments.take(r.selected)) {
            Ref obj = FragmentClass::wrap(std::move(f));
            check(PyList_Append(selected.get(), obj.get()));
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
