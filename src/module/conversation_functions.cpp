// Module functions over conversation blocks: pruning a transcript to a
// budget, resolutions by window utilisation, rendering and classifying one
// block. Blocks arrive as dicts whose every key is optional.
#include <exception>
#include <new>
#include <string>

#include "base/errors.h"
#include "module/binding/py_args.h"
#include "module/registry.h"
#include "selection/conversation_pruner.h"

namespace corvane::py {

namespace {

namespace cp = conversation_pruner;

// A value that fails to convert takes its default: its error is dropped.
// An interrupt, an exit request or a failed allocation is not about the
// value, so it goes on to the caller.
void drop_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw ErrorAlreadySet{};
    PyErr_Clear();
}

// The value under `key`, owned, or an empty reference when the key is
// missing, None, or the lookup fails (a key whose comparison raises).
Ref lookup(PyObject* dict, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v == nullptr) {
        if (PyErr_Occurred()) drop_conversion_error();
        return Ref();
    }
    if (v == Py_None) return Ref();
    return Ref::borrow(v);
}

// Conversions that never fail: a value that does not convert gives none.
// Each may run Python code (__index__, __float__), which is why the value is
// owned while it runs.
std::optional<uint64_t> loose_unsigned(PyObject* o, uint64_t max) {
    if (!PyLong_Check(o) && !PyIndex_Check(o)) return std::nullopt;
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) {
        drop_conversion_error();
        return std::nullopt;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        drop_conversion_error();
        return std::nullopt;
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<double> loose_float(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        drop_conversion_error();
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> loose_text(PyObject* o) {
    if (!PyUnicode_Check(o)) return std::nullopt;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s == nullptr) {  // lone surrogates have no UTF-8 form
        drop_conversion_error();
        return std::nullopt;
    }
    return std::string(s, static_cast<size_t>(len));
}

struct BlockKeys {
    Ref index = key("index"), role = key("role"), content = key("content"), token_count = key("token_count"),
        tool_name = key("tool_name"), timestamp = key("timestamp");

    static Ref key(const char* k) { return Ref::steal(PyUnicode_InternFromString(k)); }
};

BlockFields read_fields(PyObject* dict, const BlockKeys& keys) {
    BlockFields f;
    if (Ref v = lookup(dict, keys.index.get())) f.index = loose_unsigned(v.get(), UINT64_MAX);
    if (Ref v = lookup(dict, keys.role.get())) f.role = loose_text(v.get());
    if (Ref v = lookup(dict, keys.content.get())) f.content = loose_text(v.get());
    if (Ref v = lookup(dict, keys.token_count.get())) {
        if (auto t = loose_unsigned(v.get(), UINT32_MAX)) f.token_count = static_cast<uint32_t>(*t);
    }
    if (Ref v = lookup(dict, keys.tool_name.get())) f.tool_name = loose_text(v.get());
    if (Ref v = lookup(dict, keys.timestamp.get())) f.timestamp = loose_float(v.get());
    return f;
}

// A list of dicts, checked item by item as the argument converts; the
// dicts are read into blocks after every argument has converted.
class BlockDicts {
public:
    BlockDicts(PyObject* o, const Label& label) : items_(o, label) {
        for (Py_ssize_t i = 0; i < items_.size(); ++i) {
            PyObject* item = items_[i];
            if (!PyDict_Check(item))
                throw TypeError(label.text() + " item " + std::to_string(i) + " must be dict, not " + type_name(item));
        }
    }

    // The blocks in list order; every key of a dict is optional. The
    // fingerprint is left out: the callers that read lists never show it.
    std::vector<ConvBlock> read() const {
        BlockKeys keys;
        std::vector<ConvBlock> blocks;
        blocks.reserve(static_cast<size_t>(items_.size()));
        for (Py_ssize_t i = 0; i < items_.size(); ++i)
            blocks.push_back(cp::make_block(read_fields(items_[i], keys), blocks.size(), cp::Fingerprint::Skip));
        return blocks;
    }

private:
    Sequence items_;  // owns the dicts for the whole call
};

// Writes JSON with `write`; a failure of the writer is a ValueError.
template <class F>
std::string json_or_value_error(F&& write) {
    try {
        return write();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError(std::string("JSON error: ") + e.what());
    }
}

PyObject* prune_conversation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<4> p{"py_prune_conversation",
                                     {"blocks", "token_budget", "decay_lambda", "protect_last"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        BlockDicts dicts(a[0], p.label(0));
        uint32_t budget = as_u32(a[1], p.label(1));
        double decay_lambda = as_f64(a[2], p.label(2));
        size_t protect_last = as_usize(a[3], p.label(3));
        std::vector<ConvBlock> blocks = dicts.read();
        PruneResult r = cp::prune_conversation(blocks, budget, protect_last, decay_lambda);
        return to_py(json_or_value_error([&] { return cp::prune_result_json(r); })).release();
    });
}

PyObject* progressive_thresholds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"py_progressive_thresholds", {"blocks", "utilization", "recency_cutoff"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        BlockDicts dicts(a[0], p.label(0));
        double utilization = as_f64(a[1], p.label(1));
        size_t recency_cutoff = as_usize(a[2], p.label(2));
        std::vector<ConvBlock> blocks = dicts.read();
        auto pairs = cp::progressive_thresholds(blocks, recency_cutoff, utilization);
        return to_py(json_or_value_error([&] { return cp::thresholds_json(pairs); })).release();
    });
}

// "skeleton", "digest" and "fingerprint", exactly; anything else is verbatim.
Resolution resolution_of(std::string_view s) {
    if (s == "skeleton") return Resolution::Skeleton;
    if (s == "digest") return Resolution::Digest;
    if (s == "fingerprint") return Resolution::Fingerprint;
    return Resolution::Verbatim;
}

PyObject* compress_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<5> p{"py_compress_block",
                                     {"role", "content", "token_count", "resolution", "tool_name"}, 4};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view role = as_str(a[0], p.label(0));
        std::string_view content = as_str(a[1], p.label(1));
        uint32_t token_count = as_u32(a[2], p.label(2));
        std::string_view resolution = as_str(a[3], p.label(3));
        std::optional<std::string_view> tool_name = as_optional_str(a[4], p.label(4));
        BlockFields f;
        f.index = 0;
        f.role = std::string(role);
        f.content = std::string(content);
        f.token_count = token_count;
        if (tool_name) f.tool_name = std::string(*tool_name);
        f.timestamp = 0.0;
        // Only the fingerprint text shows the block's fingerprint: the other
        // resolutions skip its cost.
        Resolution level = resolution_of(resolution);
        ConvBlock block = cp::make_block(
            std::move(f), 0, level == Resolution::Fingerprint ? cp::Fingerprint::Compute : cp::Fingerprint::Skip);
        return to_py(cp::compress_block(block, level)).release();
    });
}

PyObject* classify_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<3> p{"py_classify_block", {"role", "content", "tool_name"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view role = as_str(a[0], p.label(0));
        std::string_view content = as_str(a[1], p.label(1));
        std::optional<std::string_view> tool_name = as_optional_str(a[2], p.label(2));
        return to_py(block_kind_name(cp::classify_block(role, content, tool_name.has_value()))).release();
    });
}

}  // namespace

PyMethodDef kPyPruneConversation = {
    "py_prune_conversation", (PyCFunction)(void (*)(void))prune_conversation, METH_FASTCALL | METH_KEYWORDS,
    "py_prune_conversation(blocks, token_budget, decay_lambda, protect_last)\n--\n\n"
    "Prune a conversation to fit within a token budget.\n"
    "\n"
    "Uses multi-choice knapsack via KKT dual bisection with causal DAG\n"
    "coherence enforcement.  Returns JSON-encoded PruneResult.\n"
    "\n"
    "`blocks` is a list of dicts: {index, role, content, token_count, tool_name?, timestamp}"};

PyMethodDef kPyProgressiveThresholds = {
    "py_progressive_thresholds", (PyCFunction)(void (*)(void))progressive_thresholds, METH_FASTCALL | METH_KEYWORDS,
    "py_progressive_thresholds(blocks, utilization, recency_cutoff)\n--\n\n"
    "Progressive compression: assign resolutions based on context utilization.\n"
    "Returns JSON: [{index, resolution}]"};

PyMethodDef kPyCompressBlock = {
    "py_compress_block", (PyCFunction)(void (*)(void))compress_block, METH_FASTCALL | METH_KEYWORDS,
    "py_compress_block(role, content, token_count, resolution, tool_name=None)\n--\n\n"
    "Compress a single block at a given resolution level.\n"
    "Returns the compressed text."};

PyMethodDef kPyClassifyBlock = {
    "py_classify_block", (PyCFunction)(void (*)(void))classify_block, METH_FASTCALL | METH_KEYWORDS,
    "py_classify_block(role, content, tool_name=None)\n--\n\n"
    "Classify a conversation block by role and content.\n"
    "Returns: \"user\", \"assistant\", \"tool_call\", \"tool_result\", \"thinking\", \"system\""};

}  // namespace corvane::py
