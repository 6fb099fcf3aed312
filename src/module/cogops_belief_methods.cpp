// CogOpsEngine methods over the vault's beliefs: write_belief, vault_status,
// verify_beliefs and refresh_beliefs.
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"

namespace corvane::py {

namespace {

// Four fields of a contradiction, under the same key names the struct uses.
Ref contradiction_dict(const cogops::Contradiction& c) {
    return Dict()
        .set("entity", c.entity)
        .set("type", c.type)
        .set("description", c.description)
        .set("severity", c.severity)
        .take();
}

// A read-only pass under a shared borrow. contradictions holds the count and contradiction_details
// the dicts, so both always agree in length.
PyObject* verify_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"verify_beliefs", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        cogops::VerifyReport r = CogOpsClass::value(self).verify_beliefs();
        return Dict()
            .set("total_beliefs_checked", r.total_beliefs_checked)
            .set("verified_count", r.verified_count)
            .set("stale_count", r.stale_count)
            .set("low_confidence_count", r.low_confidence_count)
            .set("mean_confidence", r.mean_confidence)
            .set("contradictions", r.contradictions.size())
            .set("contradiction_details", list_of(r.contradictions, contradiction_dict))
            .take()
            .release();
    });
}

// All six parameters are required: the last field of Params equals the count.
PyObject* write_belief(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<6> p{"write_belief", {"entity", "title", "body", "confidence", "status", "sources"}, 6};
        auto a = bind(p, args, nargs, kwnames);
        // Texts owned by the call (the sources are a list of its own): the
        // lock is given up while another writer of the file is waited for.
        std::string entity(as_str(a[0], p.label(0)));
        std::string title(as_str(a[1], p.label(1)));
        std::string body(as_str(a[2], p.label(2)));
        // confidence is passed to the engine as given, with no range check here.
        double confidence = as_f64(a[3], p.label(3));
        std::string status(as_str(a[4], p.label(4)));
        StrList sources(a[5], p.label(5));
        SharedBorrow b(self);
        // unlocked is handed to write_belief, which decides when the lock is given up; the copied
        // texts above stay valid meanwhile.
        ReleasedLock unlocked;
        // The answer is built before the belief is renamed into place: a
        // failure to build it leaves no file. A write that fails changes
        // nothing, so its answer may come after.
        Ref written;
        // The callback is where the success dict is built; it is given the write's result, whose
        // path and claim_id go into the answer.
        cogops::WriteBeliefResult r = CogOpsClass::value(self).write_belief(
            entity, title, body, confidence, status, sources.views(), &unlocked,
            [&](const cogops::WriteBeliefResult& w) {
                written = Dict().set("status", "written").set("path", w.path).set("claim_id", w.claim_id).take();
            });
        // A failed write is reported as a dict with status error and the engine's message, rather
        // than raised as an exception.
        if (!r.written) return Dict().set("status", "error").set("error", r.error).take().release();
        // On success, the dict made by the callback is returned.
        return written.release();
    });
}

// Reads the vault status under a shared borrow and turns routing_stats into a dict mapping each
// flow to its count.
PyObject* vault_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"vault_status", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        cogops::VaultStatus s = CogOpsClass::value(self).vault_status();
        Ref stats = Ref::steal(PyDict_New());
        // Each flow text becomes a key; a later pair with the same flow would replace the earlier
        // count.
        for (const auto& [flow, n] : s.routing_stats) {
            Ref key = to_py(flow), value = to_py(n);
            check(PyDict_SetItem(stats.get(), key.get(), value.get()));
        }
        return Dict()
            .set("total_beliefs", s.total_beliefs)
            .set("verified", s.verified)
            .set("inferred", s.inferred)
            .set("stale", s.stale)
            .set("mean_confidence", s.mean_confidence)
            .set("entities", list_of(s.entities))
            .set("routing_stats", std::move(stats))
            .take()
            .release();
    });
}

// changed_files is required. total is the length of stale_marked, so three beliefs marked give a
// total of 3.
PyObject* refresh_beliefs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"refresh_beliefs", {"changed_files"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        StrList changed(a[0], p.label(0));
        SharedBorrow b(self);
        // As in write_belief, unlocked lets refresh_beliefs give up the lock while it waits.
        ReleasedLock unlocked;
        cogops::RefreshResult r = CogOpsClass::value(self).refresh_beliefs(changed.views(), &unlocked);
        return Dict()
            .set("status", "refreshed")
            .set("stale_marked", list_of(r.stale_marked))
            .set("total", r.stale_marked.size())
            .take()
            .release();
    });
}

}  // namespace

PyMethodDef kCogOpsVerifyBeliefs = {"verify_beliefs", (PyCFunction)(void (*)(void))verify_beliefs,
                                    METH_FASTCALL | METH_KEYWORDS,
                                    "verify_beliefs($self)\n--\n\nRun full verification pass on all beliefs."};
PyMethodDef kCogOpsWriteBelief = {"write_belief", (PyCFunction)(void (*)(void))write_belief,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "write_belief($self, entity, title, body, confidence, status, sources)\n--\n\n"
                                  "Write a belief artifact to the vault."};
PyMethodDef kCogOpsVaultStatus = {"vault_status", (PyCFunction)(void (*)(void))vault_status,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "vault_status($self)\n--\n\nGet vault status and coverage index."};
PyMethodDef kCogOpsRefreshBeliefs = {"refresh_beliefs", (PyCFunction)(void (*)(void))refresh_beliefs,
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "refresh_beliefs($self, changed_files)\n--\n\n"
                                     "Mark beliefs as stale after file changes."};

}  // namespace corvane::py
