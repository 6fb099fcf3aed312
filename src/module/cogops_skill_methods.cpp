// CogOpsEngine methods over skills: create_skill, list_skills,
// benchmark_skill and promote_skill.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <memory>
#include <span>
#include <string>

#include "base/no_destroy.h"
#include "module/binding/py_args.h"
#include "module/cogops_engine.h"
#include "watcher/watcher.h"

namespace corvane::py {

// Finds the watcher program as a sibling of the shared object that holds this function. dladdr on
// this function's own address gives that object's file name, and realpath resolves it to a real
// absolute path. The name is cut after its last '/' and watcher::kProgramName is appended, so
// /a/b/m.so gives /a/b/ plus that name. The result is an empty string when dladdr finds nothing or
// realpath fails for any reason other than ENOMEM.
const std::string& case_watcher_program() {
    // Computed on the first call only. If the lambda throws, the static stays uninitialised and
    // the next call tries again. NoDestroy keeps the string alive through interpreter shutdown.
    static const NoDestroy<std::string> path([] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&case_watcher_program), &info) == 0 || info.dli_fname == nullptr)
            return std::string();
        // realpath with a null buffer allocates the result with malloc, so the unique_ptr frees it
        // with std::free on every return path.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr), &std::free);
        if (real == nullptr) {
            // Running out of memory is raised as bad_alloc rather than cached as an empty path, so
            // a later call can still succeed.
            if (errno == ENOMEM) throw std::bad_alloc();
            return std::string();
        }
        std::string dir(real.get());
        dir.resize(dir.rfind('/') + 1);
        return dir + watcher::kProgramName;
    }());
    return *path;
}

namespace {

// Caps the errors a benchmark answer lists: with 8 errors only the first 5 are returned, and with
// 2 both are.
constexpr size_t kErrorsReported = 5;

// The result for a skill whose directory was refused or whose write failed.
PyObject* failed(std::string_view skill_id, const std::string& why) {
    return Dict().set("status", "error").set("skill_id", skill_id).set("error", why).take().release();
}

// Takes entity_key and failing_queries, both required. Both are copied into storage owned by the
// call before the lock is released. On success it returns the dict built by the callback; on
// failure it builds an error dict that also carries the path.
PyObject* create_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"create_skill", {"entity_key", "failing_queries"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        // Owned by the call (the queries are a list of its own): the lock is
        // given up while another writer of a file is waited for.
        std::string entity_key(as_str(a[0], p.label(0)));
        StrList queries(a[1], p.label(1));
        SharedBorrow b(self);
        ReleasedLock unlocked;
        // The answer is built before the skill stands: a failure to build it
        // leaves nothing behind. A skill that fails leaves nothing either, so
        // its answer may come after.
        Ref created;
        cogops::CreatedSkill r = CogOpsClass::value(self).create_skill(
            entity_key, queries.views(), &unlocked, [&](const cogops::CreatedSkill& c) {
                created = Dict().set("status", "created").set("skill_id", c.skill_id).set("path", c.path).take();
            });
        if (r.ok) return created.release();
        return Dict()
            .set("status", "error")
            .set("skill_id", r.skill_id)
            .set("path", r.path)
            .set("error", r.error)
            .take()
            .release();
    });
}

// Takes no arguments, but bind still runs, so any argument passed is refused. The engine is read
// under a shared borrow.
PyObject* list_skills(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"list_skills", {}, 0};
        bind(p, args, nargs, kwnames);
        SharedBorrow b(self);
        std::vector<cogops::SkillInfo> skills = CogOpsClass::value(self).list_skills();
        return list_of(skills, [](const cogops::SkillInfo& s) {
                   Dict d;
                   d.set("skill_id", s.skill_id).set("path", s.path);
                   // status, name and fitness are optional, and each key appears only when its
                   // value is present.
                   if (s.status) d.set("status", *s.status);
                   if (s.name) d.set("name", *s.name);
                   // runs is reported only together with fitness, never on its own.
                   if (s.fitness) d.set("fitness", *s.fitness).set("runs", s.runs);
                   return d.take();
               })
            .release();
    });
}

// Passes the engine the watcher program path and cogops::kBenchmarkCaseLimit. It has three
// outcomes: no result gives not_found, a result with an error gives the error dict from failed,
// and otherwise the dict built in the callback is returned.
PyObject* benchmark_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"benchmark_skill", {"skill_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        // Owned by the call: the interpreter lock is given up while each
        // case's process runs and while another writer of the metrics is
        // waited for. The vault stays borrowed.
        std::string skill_id(as_str(a[0], p.label(0)));
        SharedBorrow b(self);
        ReleasedLock unlocked;
        // The answer is built before the metrics are renamed into place.
        Ref benchmarked;
        auto r = CogOpsClass::value(self).benchmark_skill(
            skill_id, case_watcher_program(), cogops::kBenchmarkCaseLimit, &unlocked,
            [&](const cogops::BenchmarkResult& m) {
                // A view over at most kErrorsReported leading errors, with no copy; it is read
                // only inside this callback, while m is alive.
                std::span<const std::string> errors(m.errors.data(), std::min(m.errors.size(), kErrorsReported));
                benchmarked = Dict()
                                  .set("status", "benchmarked")
                                  .set("skill_id", m.skill_id)
                                  .set("fitness", m.fitness)
                                  .set("passed", m.passed)
                                  .set("failed", m.failed)
                                  .set("errors", list_of(errors))
                                  .take();
            });
        // This not_found answer echoes the requested skill_id.
        if (!r) return Dict().set("status", "not_found").set("skill_id", skill_id).take().release();
        if (!r->error.empty()) return failed(skill_id, r->error);
        return benchmarked.release();
    });
}

// The status and new_status words come from the promotion result itself, so the answer's status is
// not a fixed string, unlike the other skill methods.
PyObject* promote_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"promote_skill", {"skill_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string skill_id(as_str(a[0], p.label(0)));
        SharedBorrow b(self);
        ReleasedLock unlocked;
        // The answer is built before the files are renamed into place.
        Ref promoted;
        auto r = CogOpsClass::value(self).promote_skill(skill_id, &unlocked, [&](const cogops::Promotion& m) {
            promoted = Dict()
                           .set("status", m.status_word)
                           .set("skill_id", m.skill_id)
                           .set("fitness", m.fitness)
                           .set("new_status", m.new_status)
                           .take();
        });
        // Unlike benchmark_skill, this not_found answer carries no skill_id.
        if (!r) return Dict().set("status", "not_found").take().release();
        if (!r->error.empty()) return failed(skill_id, r->error);
        return promoted.release();
    });
}

}  // namespace

// Each table entry is a fastcall method that takes keywords. The text before "--" in each
// docstring is the signature Python reports for the method.
PyMethodDef kCogOpsCreateSkill = {"create_skill", (PyCFunction)(void (*)(void))create_skill,
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "create_skill($self, entity_key, failing_queries)\n--\n\n"
                                  "Create a new skill from a gap report."};
PyMethodDef kCogOpsListSkills = {"list_skills", (PyCFunction)(void (*)(void))list_skills,
                                 METH_FASTCALL | METH_KEYWORDS, "list_skills($self)\n--\n\nList all skills."};
PyMethodDef kCogOpsBenchmarkSkill = {"benchmark_skill", (PyCFunction)(void (*)(void))benchmark_skill,
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "benchmark_skill($self, skill_id)\n--\n\n"
                                     "Benchmark a skill by running its test cases in a subprocess."};
PyMethodDef kCogOpsPromoteSkill = {"promote_skill", (PyCFunction)(void (*)(void))promote_skill,
                                   METH_FASTCALL | METH_KEYWORDS,
                                   "promote_skill($self, skill_id)\n--\n\n"
                                   "Promote or prune a skill based on fitness score."};

}  // namespace corvane::py
