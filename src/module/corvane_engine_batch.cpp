// CorvaneEngine.batch_ingest and ingest_paths_stubs: the lists of tuples
// converted to owned items, the engine borrowed exclusively for the whole
// call, and the interpreter lock given up while the worker pool measures
// the items (and only then: nothing of Python is touched meanwhile).
#include <string>

#include "base/errors.h"
#include "module/binding/py_args.h"
#include "module/corvane_engine.h"

namespace corvane::py {
namespace engine_class {
namespace {

// A converter's message about `l`, said instead of one field of item i.
std::string about_item(const std::string& message, const Label& l, Py_ssize_t i, const char* field) {
    // Rewrites a converter's message so it names the item and the field. If the message starts
    // with the label text, the position goes in after it: with head "L", message "L must be str,
    // not int" for item 2's content becomes "L item 2 content must be str, not int". Otherwise the
    // message follows a colon: "L item 2 content: bad".
    std::string head = l.text();
    std::string rest = message.starts_with(head) ? message.substr(head.size()) : ": " + message;
    return head + " item " + std::to_string(i) + " " + field + rest;
}

// Only TypeError and OverflowError are caught, and each is rethrown as its own type with the
// item's position added, so Python still sees the same exception class. Any other exception passes
// through unchanged.
template <class F>
auto item_field(const Label& l, Py_ssize_t i, const char* field, F&& convert) {
    try {
        return convert();
    } catch (const TypeError& e) {
        throw TypeError(about_item(e.what(), l, i, field));
    } catch (const OverflowError& e) {
        throw OverflowError(about_item(e.what(), l, i, field));
    }
}

// The fields of item i, which must be a tuple of `arity` items.
PyObject* const* tuple_fields(PyObject* item, Py_ssize_t arity, const char* shape, const Label& l, Py_ssize_t i) {
    // PyTuple_Check also accepts tuple subclasses, but a list or other sequence of the right
    // length is refused with the expected shape in the message.
    if (!PyTuple_Check(item))
        throw TypeError(l.text() + " item " + std::to_string(i) + " must be a tuple " + shape + ", not " +
                        type_name(item));
    if (PyTuple_GET_SIZE(item) != arity)
        throw TypeError(l.text() + " item " + std::to_string(i) + " must be a tuple " + shape + ", not a tuple of " +
                        std::to_string(PyTuple_GET_SIZE(item)) + " items");
    // Returns a pointer to the tuple's first slot. The fields are borrowed and stay valid only
    // while the tuple, held by the outer sequence, is alive.
    return &PyTuple_GET_ITEM(item, 0);
}

// Converts every item into an owned BatchItem before the engine is borrowed. The first bad item
// raises, nothing is ingested, and a batch is never half converted.
std::vector<engine::BatchItem> batch_items(PyObject* o, const Label& l) {
    Sequence seq(o, l);
    std::vector<engine::BatchItem> items;
    items.reserve(static_cast<size_t>(seq.size()));
    for (Py_ssize_t i = 0; i < seq.size(); ++i) {
        PyObject* const* f = tuple_fields(seq[i], 3, "(content, source, token_count)", l, i);
        engine::BatchItem item;
        // The same label l goes to every converter, so item_field can strip its text and put the
        // item index and field name in its place.
        item.content = item_field(l, i, "content", [&] { return std::string(as_str(f[0], l)); });
        item.source = item_field(l, i, "source", [&] { return std::string(as_str(f[1], l)); });
        item.token_count = item_field(l, i, "token_count", [&] { return as_u32(f[2], l); });
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<engine::PathSize> path_sizes(PyObject* o, const Label& l) {
    Sequence seq(o, l);
    std::vector<engine::PathSize> pairs;
    pairs.reserve(static_cast<size_t>(seq.size()));
    for (Py_ssize_t i = 0; i < seq.size(); ++i) {
        PyObject* const* f = tuple_fields(seq[i], 2, "(path, size)", l, i);
        engine::PathSize p;
        p.path = item_field(l, i, "path", [&] { return std::string(as_str(f[0], l)); });
        // A size is read as a 64-bit value, whereas token_count in batch items must fit 32 bits.
        p.size = item_field(l, i, "size", [&] { return as_u64(f[1], l); });
        pairs.push_back(std::move(p));
    }
    return pairs;
}

Ref batch_dict(const engine::BatchIngestResult& r) {
    Dict d;
    d.set("ingested", r.ingested).set("total_tokens", r.total_tokens).set("duplicates", r.duplicates);
    // An empty batch returns four keys only, ingested, total_tokens, duplicates and duration_ms,
    // without total_fragments or the phase timings.
    if (r.empty_batch) return d.set("duration_ms", r.duration_ms).take();
    d.set("total_fragments", r.total_fragments)
        .set("duration_ms", r.duration_ms)
        .set("phase1_ms", r.phase1_ms)
        .set("phase2_ms", r.phase2_ms)
        .set("phase3_ms", r.phase3_ms);
    return d.take();
}

PyObject* batch_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"batch_ingest", {"items"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::vector<engine::BatchItem> items = batch_items(a[0], p.label(0));
        // The borrow is taken before the lock is released, and locals are destroyed in reverse
        // order. So the interpreter lock is regained before the exclusive borrow ends, and other
        // Python threads that run meanwhile cannot reach this engine.
        ExclusiveBorrow b(self);
        ReleasedLock unlocked;
        // The answer is built before the change stands: a failure to build
        // it leaves the engine as it was.
        Ref result;
        // The items are moved in because this function does not use them again. batch_dict creates
        // Python objects, and the engine receives the released-lock holder together with that
        // callback.
        engine::batch_ingest(engine_of(self), std::move(items), &unlocked,
                             [&](const engine::BatchIngestResult& r) { result = batch_dict(r); });
        return result.release();
    });
}

PyObject* ingest_paths_stubs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"ingest_paths_stubs", {"paths_sizes"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::vector<engine::PathSize> pairs = path_sizes(a[0], p.label(0));
        // Unlike batch_ingest, this call keeps the interpreter lock for its whole run.
        ExclusiveBorrow b(self);
        Ref result;
        engine::ingest_paths_stubs(engine_of(self), pairs, [&](const engine::StubsResult& r) {
            Dict d;
            d.set("shadows_created", r.shadows_created).set("total_input", r.total_input).set("skipped", r.skipped);
            result = d.take();
        });
        return result.release();
    });
}

constexpr char kBatchIngestDoc[] = "batch_ingest($self, items)\n--\n\n";

constexpr char kIngestPathsStubsDoc[] =
    "ingest_paths_stubs($self, paths_sizes)\n--\n\n"
    "Batch ingest: load many fragments with one call instead of one ingest per file.\n\n"
    "batch_ingest(items) takes a list of (content, source, token_count) tuples. The\n"
    "per-item measurements (token estimate, fingerprint, criticality, compression\n"
    "entropy) run in parallel on the worker pool; each item's entropy is scored\n"
    "against a fixed sample of fingerprints instead of the whole store; there is no\n"
    "per-fragment cache invalidation (the response cache is emptied once at the end).\n\n"
    "Shadows: ingest_paths_stubs(paths_sizes) creates cheap placeholder fragments from\n"
    "(path, size) pairs alone, so that selection sees every file of a repository\n"
    "before any content is read. A shadow's content is \"// \" and the file name, its\n"
    "source \"file:\" and the path, its token count size / 4.5 (at least 2). A later\n"
    "batch_ingest item whose source is exactly \"file:\" and the path replaces it.\n\n"
    "Returns {\"shadows_created\", \"total_input\", \"skipped\"}.";

}  // namespace

std::vector<PyMethodDef> batch_methods() {
    return {
        method("batch_ingest", batch_ingest, kBatchIngestDoc),
        method("ingest_paths_stubs", ingest_paths_stubs, kIngestPathsStubsDoc),
    };
}

}  // namespace engine_class
}  // namespace corvane::py
