"""Calls that run out of memory for good raise MemoryError (or another
Python exception) and never end the process: no per-thread state of the
module needs the C library to allocate when a thread first touches it or
when an error unwinds a call.

Each case runs in a process of its own under an allocator that, once armed,
lets N more allocations through and fails every one after; N is swept from
0 up to the first call that succeeds. Every call runs on a fresh thread, so
that each per-thread object is made inside the sweep. A call that changes
the engine is also checked after each failed trial, with memory back: the
engine's exported state is as before the call, byte for byte, and the call
tried again does what it does on an engine that never failed.

The case watcher of the skill benchmark is also run with every allocation
failing from its start: it needs none.

Two calls are also swept with one allocation failing at a time: an export
that could leave out part of the state when one allocation fails, and the
making of the worker pool, whose new threads must not need the C library to
allocate for them once they run. So are the vault's calls, the event bus's
publish and the allocator's allocate (a failed one changes nothing), and
what a process makes once: each class's first object, the witness's
patterns and the scan's rules, each trial in a process of its own; and the
import of the module, each trial in an interpreter of its own."""

import collections
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import REGISTRATION_TABLE, build_preload, preloading

# Wraps the allocator's entry points; armed through oom_arm(n), called with
# ctypes, it fails every allocation after the next n until oom_disarm();
# armed through oom_arm_once(n), only the one after the next n. oom_fired()
# tells whether an allocation failed since it was armed, oom_fired_at() the
# address the first failed one was asked from. An allocation let
# through goes to the next definition in the search order: the C library's,
# or, first in LD_PRELOAD before AddressSanitizer's runtime, the sanitizer's,
# which then sees every allocation and free while the refusals come before
# it. Looking those definitions up (dlsym) may allocate: what it asks for
# while the lookup runs comes from a static block and is never freed.
_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void* (*next_memalign)(size_t, size_t);
static int (*next_posix_memalign)(void**, size_t, size_t);
static void (*next_free)(void*);

static _Alignas(64) char early[1 << 14];
static size_t early_used;
static atomic_int resolved;
static int resolving;

static void* early_alloc(size_t a, size_t n) {
    if (a < 16) a = 16;
    size_t at = (early_used + a - 1) & ~(a - 1);
    if (a > 64 || at > sizeof early || n > sizeof early - at) return NULL;
    early_used = at + n;
    return early + at;  /* static storage, zeroed and never used twice */
}
static int is_early(void* p) { return (char*)p >= early && (char*)p < early + sizeof early; }

static void resolve(void) {
    resolving = 1;
    next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    next_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    next_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    resolving = 0;
    atomic_store(&resolved, 1);
}
/* Before any thread of the process is made; an allocation made earlier, in
   another library's constructor, looks them up itself. */
__attribute__((constructor)) static void resolve_at_load(void) {
    if (!atomic_load(&resolved)) resolve();
}
/* Nonzero while the lookup runs: the caller then takes early memory. */
static int looking_up(void) {
    if (atomic_load(&resolved)) return 0;
    if (!resolving) resolve();
    return resolving;
}

static atomic_int armed, once, fired;
static atomic_long left;
static void* _Atomic fired_at;

static void arm(long n, int just_one) {
    atomic_store(&left, n);
    atomic_store(&once, just_one);
    atomic_store(&fired, 0);
    atomic_store(&fired_at, NULL);
    atomic_store(&armed, 1);
}
void oom_arm(long n) { arm(n, 0); }
void oom_arm_once(long n) { arm(n, 1); }
void oom_disarm(void) { atomic_store(&armed, 0); }
int oom_fired(void) { return atomic_load(&fired); }
void* oom_fired_at(void) { return atomic_load(&fired_at); }

/* `caller` is the return address of the entry point the program called. */
static int fails(void* caller) {
    if (!atomic_load(&armed) || atomic_fetch_sub(&left, 1) > 0) return 0;
    if (atomic_exchange(&fired, 1)) {
        if (atomic_load(&once)) return 0;
    } else {
        atomic_store(&fired_at, caller);
    }
    errno = ENOMEM;
    return 1;
}
#define CALLER __builtin_return_address(0)

/* In the case watcher program only (it gets the host's environment, so the
   library too), OOM_WATCHER_ARM=n arms the allocator from its start. */
extern char* program_invocation_short_name;
char* getenv(const char*);
int strcmp(const char*, const char*);
long atol(const char*);
__attribute__((constructor)) static void arm_in_the_watcher(void) {
    const char* n = getenv("OOM_WATCHER_ARM");
    if (n != NULL && strcmp(program_invocation_short_name, "corvane_core_watcher") == 0) arm(atol(n), 0);
}

void* malloc(size_t n) {
    if (looking_up()) return early_alloc(16, n);
    return fails(CALLER) ? NULL : next_malloc(n);
}
void* calloc(size_t k, size_t n) {
    if (looking_up()) return n != 0 && k > (size_t)-1 / n ? NULL : early_alloc(16, k * n);
    return fails(CALLER) ? NULL : next_calloc(k, n);
}
void* realloc(void* p, size_t n) {
    if (looking_up()) {
        void* q = early_alloc(16, n);
        if (q != NULL && p != NULL) memmove(q, p, n);  /* p is early memory too, q lies after it */
        return q;
    }
    if (is_early(p)) {
        /* Its size is not kept: copy what the early block holds from p on. */
        size_t kept = (size_t)(early + early_used - (char*)p);
        void* q = fails(CALLER) ? NULL : next_malloc(n);
        if (q != NULL) memcpy(q, p, n < kept ? n : kept);
        return q;
    }
    return fails(CALLER) ? NULL : next_realloc(p, n);
}
void free(void* p) {
    /* While the lookup runs, only early memory can be freed. */
    if (p == NULL || is_early(p) || looking_up()) return;
    next_free(p);
}
static void* aligned(size_t a, size_t n, void* caller) {
    if (looking_up()) return early_alloc(a, n);
    return fails(caller) ? NULL : next_memalign(a, n);
}
void* memalign(size_t a, size_t n) { return aligned(a, n, CALLER); }
void* aligned_alloc(size_t a, size_t n) { return aligned(a, n, CALLER); }
void* valloc(size_t n) { return aligned(4096, n, CALLER); }
void* pvalloc(size_t n) { return aligned(4096, (n + 4095) & ~(size_t)4095, CALLER); }
int posix_memalign(void** out, size_t a, size_t n) {
    if (looking_up()) {
        void* p = early_alloc(a, n);
        if (p == NULL) return ENOMEM;
        *out = p;
        return 0;
    }
    return fails(CALLER) ? ENOMEM : next_posix_memalign(out, a, n);
}
"""

_SWEEP = r"""
import ctypes, os, sys, threading
import corvane_core as cc

shim = ctypes.CDLL(None)
arm, disarm = shim.oom_arm, shim.oom_disarm
arm.argtypes, arm.restype, disarm.restype = [ctypes.c_long], None, None

def filled():
    e = cc.CorvaneEngine()
    ids = [e.ingest("def step_%d(x):\n    return x * %d + %d  # fragment %d of the set\n" % (i, i, i, i),
                    "src/step_%d.py" % i, 0, False)["fragment_id"] for i in range(42)]
    return e, ids

engine, ids = filled()
# Another engine makes the worker pool with memory to spare, so that its
# threads take part in the trials (made in a trial, it would get none).
filled()[0].optimize(200, "step")

def fresh_ingest():
    # An engine of its own: the text must reach the measures, not the
    # duplicate check, in every trial.
    e, _ = filled()
    text = "def other(y):\n    return y - 1  # one more fragment of the set\n"
    before = e.export_state()

    def unchanged():
        if e.export_state() != before:
            return False
        # Not a duplicate of itself: stored under the id the failed call had.
        r = e.ingest(text, "src/other.py", 0, False)
        return r["status"] == "ingested" and r["fragment_id"].endswith("_00002b") and r["total_fragments"] == 43

    return lambda: e.ingest(text, "src/other.py", 0, False), unchanged

def stubbed():
    e, _ = filled()
    e.ingest_paths_stubs([("src/extra.py", 300), ("lib/more.rs", 90)])
    return e

# New texts, a duplicate of a stored one and a text that replaces a stub.
batch = [("def fresh_%d(z):\n    return z * %d  # a new piece\n" % (i, i), "src/fresh_%d.py" % i, 0) for i in range(3)]
batch += [("def step_1(x):\n    return x * 1 + 1  # fragment 1 of the set\n", "src/dup.py", 0),
          ("def extra():\n    pass  # the file behind a stub\n", "file:src/extra.py", 0)]
paths = [("src/a/one.py", 900), ("two.rs", 3), ("lib/three.go", 10000)]
counted = ("ingested", "total_tokens", "duplicates", "total_fragments", "shadows_created", "total_input", "skipped")

def with_check(make_engine, call):
    # The call on an engine that never failed, then the trial's engine.
    expected = call(make_engine())
    e = make_engine()
    before = e.export_state()

    def unchanged():
        if e.export_state() != before:
            return False
        again = call(e)
        return all(again.get(k) == expected.get(k) for k in counted)

    return lambda: call(e), unchanged

def no_check(call):
    return lambda: (call, None)

# Under the working directory, the trial's own.
index_path = os.path.abspath("index.gz")
engine.persist_index(index_path)

def index_load():
    e = filled()[0]
    e.ingest("def other(y):\n    return y - 1  # one more fragment of the set\n", "src/other.py", 0, False)
    before = e.export_state()

    def unchanged():
        return e.export_state() == before and e.load_index(index_path) == 42 and e.fragment_count() == 42

    return lambda: e.load_index(index_path), unchanged

skills = 0

def benchmark():
    # A skill of one case in a vault of its own (under the working
    # directory): its metrics change only when the call succeeds.
    global skills
    skills += 1
    ops = cc.CogOpsEngine("vault%d" % skills)
    skill = ops.create_skill("cache", ["q"])
    metrics = os.path.join(skill["path"], "metrics.json")
    with open(metrics, "rb") as f:
        before = f.read()

    def unchanged():
        with open(metrics, "rb") as f:
            return f.read() == before and sorted(os.listdir(skill["path"])) == [
                "SKILL.md", "metrics.json", "tests", "tool.py"]

    return lambda: ops.benchmark_skill(skill["skill_id"]), unchanged

# Each case makes the call of one trial, with memory to spare, and what checks
# the engine after a failed trial (None: nothing to check).
cases = {
    "record_success": no_check(lambda: engine.record_success(ids)),
    # The redundancy measure's word lists.
    "ingest": fresh_ingest,
    # The measures on the worker pool, a stub given up, a duplicate found, the cache emptied.
    "batch_ingest": lambda: with_check(stubbed, lambda e: e.batch_ingest(batch)),
    "ingest_paths_stubs": lambda: with_check(lambda: filled()[0], lambda e: e.ingest_paths_stubs(paths)),
    # The pool's workers, the lexical sums, the compressor, a non-ASCII query's case map.
    "optimize": no_check(lambda: engine.optimize(200, "fragment step \u00c9tape")),
    # The compressor and the decompressor too.
    "persist_index": no_check(lambda: engine.persist_index(index_path)),
    "load_index": index_load,
    # The pattern set's match data and the character class cache (non-ASCII text).
    "py_witness_analyze": no_check(lambda: cc.py_witness_analyze(
        "Revenue was 120 million in 2023. Caf\u00e9 stores \u00e9t\u00e9 data.",
        "Caf\u00e9 stores \u00e9t\u00e9 data. Revenue was 12 million.", mode="strict")),
    # The case's watcher started and waited for, its output read, the metrics written.
    "benchmark_skill": benchmark,
}
make_call = cases[sys.argv[1]]
# Unless asked otherwise, each trial's thread makes its first call into the
# module with memory to spare.
first_call_spared = "first-call-in-trial" not in sys.argv[2:]

def trial(n):
    call, unchanged = make_call()
    outcome = []
    def run():
        if first_call_spared:
            cc.py_hamming_distance(0, 1)  # the thread's first call, with memory to spare
        error = None
        arm(n)
        try:
            call()
        except BaseException as e:  # any Python exception will do
            error = e
        finally:
            disarm()
        outcome.append(error)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    error = outcome[0]
    return error, error is not None and unchanged is not None and not unchanged()

failed = memory_errors = changed = 0
for n in range(200_000):
    error, changed_by_failure = trial(n)
    if error is None:
        break
    failed += 1
    memory_errors += isinstance(error, MemoryError)
    changed += changed_by_failure
print(failed, memory_errors, changed)
"""


_PRELUDE = r"""
import ctypes, json, os, sys, threading
import corvane_core as cc

shim = ctypes.CDLL(None)
arm, arm_once, disarm, fired = shim.oom_arm, shim.oom_arm_once, shim.oom_disarm, shim.oom_fired
arm.argtypes = arm_once.argtypes = [ctypes.c_long]
arm.restype = arm_once.restype = disarm.restype = None
"""

# trial(n) runs outcome_of(n), which gives the trial's outcome as a text and
# whether the failed allocation came, in a child forked for the trial, so
# that a trial that ends its process is counted: as ("ended", True). The
# child has a folder of its own, trial_dir, made with mkdtemp in the working
# directory and removed with all it holds once the child is reaped.
#
# The sweep's own process only forks: it runs on its one thread and makes no
# call into the module, which could start threads (forked(work, what) runs in
# a child what must be made before the trials). A child forked from a
# process with other threads inherits every lock that one of them held at
# that moment, the sanitizer's or the C library's, and can hang on it; each
# fork checks that there is no other thread. A child that has not ended and
# closed its output TRIAL_LIMIT seconds after its fork is killed with its
# process group and reaped, and the sweep ends at once, naming the trial and
# the call.
_FORKED_TRIAL = r"""
import ctypes, os, select, shutil, signal, sys, tempfile, time, traceback

TRIAL_LIMIT = 120  # seconds; a trial takes well under one, under the sanitizers too

def forked(work, what):
    # The text that work() gives in a child forked for it, and the child's
    # wait status.
    global trial_dir
    assert len(os.listdir("/proc/self/task")) == 1, "the sweep's own process started a thread"
    trial_dir = tempfile.mkdtemp(dir=os.getcwd())
    sweep = os.getpid()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setpgid(0, 0)
            # Killed with the sweep, should the test's own bound end it first.
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
            if os.getppid() == sweep:
                told = work().encode()
                while told:
                    told = told[os.write(w, told):]
                os._exit(0)
        except BaseException:
            traceback.print_exc()
        os._exit(1)
    os.close(w)
    try:
        os.setpgid(pid, pid)  # as the child does: whichever comes first
    except OSError:
        pass
    # The child is reaped only once it has ended, or its group has been
    # killed: until then its number names the group and nothing else.
    ended = os.pidfd_open(pid)
    waiting, told = [r, ended], []
    deadline = time.monotonic() + TRIAL_LIMIT
    while waiting:
        ready = select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))[0]
        if not ready:
            os.killpg(pid, signal.SIGKILL)
            break
        if r in ready:
            told.append(os.read(r, 1 << 16))
            if not told[-1]:
                waiting.remove(r)
        if ended in ready:
            waiting.remove(ended)
    _, status = os.waitpid(pid, 0)
    os.close(r)
    os.close(ended)
    shutil.rmtree(trial_dir, ignore_errors=bool(waiting))
    if waiting:
        sys.exit("%s of %s did not end within %d s; its process group was killed" % (
            what, " ".join(sys.argv[1:]), TRIAL_LIMIT))
    return b"".join(told).decode(), status

def trial(n):
    def work():
        try:
            told, hit = outcome_of(n)
        except BaseException as e:
            told, hit = "other: the check raised " + repr(e), True
        return "%d %s" % (hit, told)
    told, status = forked(work, "trial %s" % n)
    if status != 0 or not told:
        print("trial", n, "ended its process with status", status, file=sys.stderr)
        return "ended", True
    hit, told = told.split(" ", 1)
    return told, hit == "1"
"""

# One allocation of export_state fails at a time, each in turn: the call
# raises MemoryError or writes the whole state, the response cache included.
_EXPORT_SWEEP = _PRELUDE + r"""
e = cc.CorvaneEngine()
for i in range(12):
    e.ingest("def step_%d(x):\n    return x * %d  # fragment %d\n" % (i, i, i), "src/s%d.py" % i, 0, False)
e.optimize(200, "step fragment")
e.optimize(300, "fragment of the set")
full = e.export_state()
assert json.loads(full)["cache_snapshot"] is not None

failed = dropped = wrong = 0
for n in range(200_000):
    arm_once(n)
    try:
        text = e.export_state()
    except MemoryError:
        text = None
    finally:
        disarm()
    if not fired():
        break  # every allocation of the call had its turn
    if text is None:
        failed += 1
    elif json.loads(text)["cache_snapshot"] is None:
        dropped += 1
    elif text != full:
        wrong += 1
print(failed, dropped, wrong)
"""

# The first batch_ingest of a process makes the worker pool. Each trial is a
# child forked from a process that never made one; in it, a thread whose
# first call had memory to spare makes the call with allocation n failing
# (alone, or with every later one), and tells the parent how it went.
_FIRST_POOL_SWEEP = _PRELUDE + r"""
persistent = sys.argv[1] == "persistent"
batch = [("def fresh_%d(z):\n    return z * %d  # a new piece\n" % (i, i), "src/fresh_%d.py" % i, 0) for i in range(6)]
counted = ("ingested", "total_tokens", "duplicates", "total_fragments")

def outcome_of(n):
    e = cc.CorvaneEngine()
    out = []
    def run():
        cc.py_hamming_distance(0, 1)  # the thread's first call, with memory to spare
        if n is not None:
            (arm if persistent else arm_once)(n)
        try:
            answer = e.batch_ingest(batch)
            out.append(repr([answer[k] for k in counted]))
        except MemoryError:
            out.append("MemoryError")
        except BaseException as error:
            out.append("other: " + repr(error))
        finally:
            disarm()
        out.append(bool(fired()))
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out

""" + _FORKED_TRIAL + r"""
full, hit = trial(None)
assert not hit and full != "ended", full
failed = ended = wrong = 0
for n in range(200_000):
    told, hit = trial(n)
    if told == "ended":
        ended += 1
        continue
    if not hit:
        break  # every allocation of the call had its turn
    if told == "MemoryError":
        failed += 1
    elif told != full:
        wrong += 1
print(failed, ended, wrong)
"""


@pytest.fixture(scope="module")
def failing_allocator(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("oom"), _SHIM)


# What a sweep must fail more trials than (20 where the call is not listed),
# so that a sweep that failed next to nothing cannot pass. The sanitizer
# build, made by another compiler, fails ingest_paths_stubs in 18 trials,
# the other build in 23.
FEWEST_FAILED = {"persist_index": 5, "ingest_paths_stubs": 12}


@pytest.mark.parametrize("call", ["record_success", "ingest", "batch_ingest", "ingest_paths_stubs", "optimize",
                                  "persist_index", "load_index", "py_witness_analyze", "benchmark_skill",
                                  # A thread whose very first call into the module runs out.
                                  "ingest first-call-in-trial"])
def test_memory_running_out_for_good_raises_and_never_aborts(failing_allocator, call, tmp_path):
    r = subprocess.run([sys.executable, "-c", _SWEEP, *call.split()], capture_output=True, text=True, timeout=300,
                       env=preloading(failing_allocator), cwd=tmp_path)
    assert r.returncode != -signal.SIGABRT, r.stderr[-2000:]
    assert "Fatal glibc error" not in r.stderr and "cannot allocate memory" not in r.stderr, r.stderr[-2000:]
    assert r.returncode == 0, r.stderr[-2000:]
    failed, memory_errors, changed = map(int, r.stdout.split())
    # The sweep failed the call at every allocation it makes, mostly as
    # MemoryError, and no failed call left the engine changed.
    assert failed > FEWEST_FAILED.get(call, 20) and memory_errors > failed // 2
    assert changed == 0, f"{changed} of {failed} failed calls changed the engine"


# The case watcher makes no allocation of its own: with every allocation
# failing in it from its start, the cases run as ever (a watcher ended by
# std::bad_alloc left each case failed "with an unknown status").
_WATCHER_WITHOUT_MEMORY = r"""
import json, os, sys
import corvane_core as cc
os.mkdir("bin")
os.symlink(sys.executable, "bin/python")
os.environ["PATH"] = os.path.abspath("bin") + os.pathsep + os.environ["PATH"]
os.environ["OOM_WATCHER_ARM"] = "0"
ops = cc.CogOpsEngine("vault")
skill = ops.create_skill("cache", ["a", "b"])
r = ops.benchmark_skill(skill["skill_id"])
print(json.dumps([r["passed"], r["failed"], r["errors"]]))
"""


def test_the_case_watcher_needs_no_memory_from_the_allocator(failing_allocator, tmp_path):
    r = subprocess.run([sys.executable, "-c", _WATCHER_WITHOUT_MEMORY], capture_output=True, text=True, timeout=120,
                       env=preloading(failing_allocator), cwd=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout) == [2, 0, []]


def _run_sweep(allocator, script, *args, cwd):
    r = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=600,
                       env=preloading(allocator), cwd=cwd)
    assert r.returncode == 0, r.stderr[-2000:]
    return map(int, r.stdout.split())


def test_export_state_never_leaves_out_the_cache_for_want_of_memory(failing_allocator, tmp_path):
    """A cache that holds entries is in every export; an allocation that
    fails, the cache's own included, fails the whole export."""
    failed, dropped, wrong = _run_sweep(failing_allocator, _EXPORT_SWEEP, cwd=tmp_path)
    assert dropped == 0, f"{dropped} exports wrote \"cache_snapshot\": null"
    assert wrong == 0
    assert failed > 20


@pytest.mark.parametrize("failing", ["single", "persistent"])
def test_the_first_batch_of_a_process_makes_its_pool_or_raises_and_never_aborts(failing_allocator, failing,
                                                                                  tmp_path):
    """A pool whose workers cannot all be made keeps fewer; a failure in a
    worker's own start never ends the process."""
    failed, ended, wrong = _run_sweep(failing_allocator, _FIRST_POOL_SWEEP, failing, cwd=tmp_path)
    assert ended == 0, f"{ended} trials ended the process"
    assert wrong == 0
    assert failed > 10


# What a process makes on first use, under one failure at a time: each
# allocation of the call fails once, in turn, in a child forked for the trial
# from a process that has made no object and scanned or verified no text,
# so that every trial is a first one (an object's first construction, the
# witness's pattern set, the scan's rule tables). A trial answers as an
# untroubled one or raises MemoryError; after a failed one, the call made
# again with memory to spare answers as an untroubled one: a half-made
# object is not destroyed twice, a failed engine takes no instance number
# from the next one (its fragment ids tell), a vault not made leaves nothing
# on disk.
_FIRST_USE_SWEEP = _PRELUDE + r"""
def vault_path():
    return os.path.join(trial_dir, "new", "vault")

def vault_made(ops):
    path = vault_path()
    return sorted(os.path.relpath(os.path.join(at, name), path) for at, dirs, files in os.walk(path)
                  for name in dirs + files)

# The lower-case copy of this context keeps a record of many changes of
# length (the dotted capital I); the comparative question reads it.
context = ("\u0130zmir \u0130stanbul " * 80 + "Acme was founded in 1990. Beta was founded in 2001.\n"
           "Question: Which was founded first, Acme or Beta?")
answer = "Beta was founded first, in 2001. Caf\u00e9 \u00c9t\u00e9 \"Acme Corp\" said so."

def without_latency(answer):
    answer = json.loads(answer)
    del answer["witness"]["latency_ms"]
    return answer

# Each case: what makes the object or answer (the call swept), and what tells
# the made object's state, with memory to spare.
cases = {
    "ContextFragment": (lambda: cc.ContextFragment("fragment_of_the_sweep_0001", "def a():\n    return 1  # a text\n",
                                                   9, "src/module/the_fragment.py"),
                        lambda f: (f.fragment_id, f.content, f.token_count, f.source)),
    "CorvaneEngine": (cc.CorvaneEngine,
                      lambda e: e.ingest("def first():\n    return 1\n", "src/first.py", 0, False)["fragment_id"]),
    "PyDedupIndex": (lambda: cc.PyDedupIndex(3),
                     lambda d: (d.insert("a", "one two three four five"), d.insert("b", "one two three four five"),
                                d.size())),
    "NkbeAllocator": (cc.NkbeAllocator, lambda a: (a.register_agent("planner", 1.0, 10), a.stats())),
    "CognitiveBus": (cc.CognitiveBus, lambda b: (b.subscribe("planner", ["note"]), b.queue_depth("planner"))),
    "CogOpsEngine": (lambda: cc.CogOpsEngine(vault_path()), vault_made),
    "py_witness_analyze": (lambda: cc.py_witness_analyze(context, answer, mode="strict"), without_latency),
    "py_scan_content": (lambda: cc.py_scan_content("import os\nos.system(cmd)\npassword = 'hunter22'\n", "run.py"),
                        lambda r: r),
}
make, state = cases[sys.argv[1]]

def outcome_of(n):
    # "full STATE", "memory STATE" (the state of the call made again), or
    # what else came; then whether the failed allocation came.
    out = []
    def run():
        cc.py_hamming_distance(0, 1)  # the thread's first call, with memory to spare
        if n is not None:
            arm_once(n)
        try:
            made = make()
            error = None
        except BaseException as e:  # any Python exception will do
            error = e
        finally:
            disarm()
        hit = fired()
        if error is None:
            out.append("full " + repr(state(made)))
        elif isinstance(error, MemoryError):
            left = os.listdir(trial_dir)
            out.append("changed: left " + repr(left) if left else "memory " + repr(state(make())))
        else:
            out.append("other: " + repr(error))
        out.append(hit)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out

""" + _FORKED_TRIAL + r"""
expected, _ = trial(None)
assert expected.startswith("full "), expected
expected = expected[5:]
counts = dict.fromkeys(["trials", "full", "memory", "ended", "other", "partial", "changed"], 0)
for n in range(200_000):
    told, hit = trial(n)
    if not hit:
        assert told == "full " + expected, (n, told)
        break
    counts["trials"] += 1
    kind, _, rest = told.partition(" ")
    if told == "full " + expected:
        counts["full"] += 1
        continue
    kind = {"full": "partial", "memory": "changed" if rest != expected else "memory"}.get(kind, kind.rstrip(":"))
    counts[kind] += 1
    if kind != "memory":
        print("trial", n, told[:300], file=sys.stderr)
print(" ".join("%s=%d" % c for c in counts.items()))
"""


# The least number of allocations each first use makes (NkbeAllocator's
# making allocates nothing), so that a sweep that failed nothing cannot pass.
FIRST_USE_ALLOCATIONS = {"ContextFragment": 1, "CorvaneEngine": 5, "PyDedupIndex": 1, "NkbeAllocator": 0,
                         "CognitiveBus": 1, "CogOpsEngine": 20, "py_witness_analyze": 100, "py_scan_content": 100}


@pytest.mark.parametrize("call", FIRST_USE_ALLOCATIONS)
def test_first_use_answers_in_full_or_raises_memory_error(failing_allocator, call, tmp_path):
    r = subprocess.run([sys.executable, "-c", _FIRST_USE_SWEEP, call], capture_output=True, text=True, timeout=600,
                       env=preloading(failing_allocator), cwd=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    counts = {k: int(v) for k, v in (c.split("=") for c in r.stdout.split())}
    assert counts["trials"] >= FIRST_USE_ALLOCATIONS[call]
    # Trials that went on past their failed allocation answered in full.
    assert counts["ended"] == 0, f"{counts['ended']} trials ended the process: " + r.stderr[-2000:]
    assert counts["other"] == 0, f"{counts['other']} trials raised something else than MemoryError: " + r.stderr[-2000:]
    assert counts["partial"] == 0, f"{counts['partial']} trials answered otherwise: " + r.stderr[-2000:]
    assert counts["changed"] == 0, f"{counts['changed']} failed trials left a trace: " + r.stderr[-2000:]


# One trial of the import sweep, in a fresh interpreter: allocation n of
# `import corvane_core` fails (alone, or with every later one); then, with
# memory back, the module is imported again and used. Prints two lines, each
# as soon as it is known, since a signal may end the trial in between:
# - whether the failed allocation came, who asked for it ("loader": the C
#   library's dynamic loader, while it loads the module's file and the
#   libraries it needs; "elsewhere": the interpreter, the module's init or
#   another library's own code), and how the import ended;
# - what the import tried again gave ("whole": every registered name, in
#   order, and calls that answer, raise through the module's error boundary
#   and build what the process builds once, on the main thread and on a new
#   one), and whether the loader left the module's file in the process but
#   unknown to its address lookup, which only a load it gave up half way
#   through leaves.
# With "loaded", the module's file and the libraries it needs are loaded
# first, with memory to spare: the sweep is then over the interpreter's
# import and the module's init alone. The interpreter's own lock of the
# import, made first, fails as the interpreter decides: RuntimeError("can't
# allocate lock"). The loader fails as it decides: an ImportError naming its
# step (MemoryError where the interpreter cannot make that message), or its
# fatal "out of memory" (exit status 127) while it records the unique
# symbols of the C++ runtime that a library of the module brings.
_IMPORT_TRIAL = r"""
import ctypes, importlib.util, json, os, sys, threading
libc = ctypes.CDLL(None)
arm = libc.oom_arm_once if sys.argv[2] == "once" else libc.oom_arm
arm.argtypes, arm.restype, libc.oom_disarm.restype = [ctypes.c_long], None, None
libc.oom_fired_at.restype = ctypes.c_void_p
origin = importlib.util.find_spec("corvane_core").origin

class DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p), ("sname", ctypes.c_char_p),
                ("saddr", ctypes.c_void_p)]

def file_of(address):
    # Where the loaded file that holds `address` begins.
    info = DlInfo()
    return info.fbase if address and libc.dladdr(ctypes.c_void_p(address), ctypes.byref(info)) else None

# The dynamic loader is the file that defines _r_debug (the sanitizer's
# runtime wraps some of its functions).
loader = file_of(ctypes.addressof(ctypes.c_char.in_dll(libc, "_r_debug")))
if sys.argv[3] == "loaded":
    ctypes.CDLL(origin)
error = None  # bound before arming: binding it again takes no memory
arm(int(sys.argv[1]))
try:
    import corvane_core
except BaseException as e:
    error = e
libc.oom_disarm()
hit = libc.oom_fired()
by = "loader" if hit and file_of(libc.oom_fired_at()) == loader else "elsewhere"
if error is None:
    first = "full"
elif isinstance(error, MemoryError):
    first = "memory"
elif isinstance(error, RuntimeError) and str(error) == "can't allocate lock":
    first = "import lock"
elif isinstance(error, ImportError):
    first = "ImportError: " + str(error)
else:
    first = "other: " + repr(error)
print(json.dumps([hit, by, first]), flush=True)

def works(cc):
    try:
        cc.py_hamming_distance(-1, 2)
        return False
    except OverflowError:
        pass
    claims = json.loads(cc.py_witness_claims("The answer is 42."))
    return (cc.py_hamming_distance(1, 2) == 2 and [c["kind"] for c in claims] == ["quantity"]
            and cc.CorvaneEngine().ingest("def f(x):\n    return x\n", "f.py", 0, False)["status"] == "ingested")

def outcome(cc):
    try:
        return "whole" if works(cc) else "wrong answers"
    except SystemError as e:
        return "SystemError: " + str(e)
    except Exception as e:
        return "other: " + repr(e)

def retry():
    try:
        import corvane_core as cc
    except ImportError as e:
        return "ImportError: " + str(e)
    if cc.__all__ != json.loads(sys.argv[4]) or not all(hasattr(cc, name) for name in cc.__all__):
        return "incomplete"
    outcomes = [outcome(cc)]
    thread = threading.Thread(target=lambda: outcomes.append(outcome(cc)))
    thread.start()
    thread.join()
    return next((o for o in outcomes if o != "whole"), "whole")

def half_loaded():
    find = getattr(libc, "_dl_find_object", None)  # glibc 2.35 on
    try:
        handle = ctypes.CDLL(origin, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    except OSError:
        return False  # not in the process
    if find is None:
        return False
    find.argtypes, found = [ctypes.c_void_p, ctypes.c_void_p], ctypes.create_string_buffer(256)
    return find(ctypes.cast(handle.PyInit_corvane_core, ctypes.c_void_p), found) != 0

print(json.dumps([retry(), half_loaded()]), flush=True)
"""

# What the module's init says when the loader left its file half loaded.
HALF_LOADED = "restart the process"


def _import_sweep(allocator, failing, loaded):
    """The trials of the import sweep, one fresh interpreter per trial, up to
    the first import that no failure reached: for each, who asked for the
    failed allocation, how the import ended, what the import tried again
    gave and whether the loader left the file half loaded. A trial that
    printed nothing was ended during the import (by the loader, "out of
    memory"); one that printed only its first line, during the retry."""
    trials = []
    for n in range(100_000):
        r = subprocess.run([sys.executable, "-c", _IMPORT_TRIAL, str(n), failing, loaded,
                            json.dumps(REGISTRATION_TABLE)], capture_output=True, text=True, timeout=120,
                           env=preloading(allocator))
        lines = r.stdout.splitlines()
        ended = f"signal {-r.returncode}" if r.returncode < 0 else f"exit status {r.returncode}: {r.stderr[-300:]}"
        if not lines:
            loader_exit = r.returncode == 127 and "out of memory" in r.stderr
            trials.append(("loader" if loader_exit else "unknown", "loader exit" if loader_exit else ended, None, False))
        else:
            hit, by, first = json.loads(lines[0])
            retry, half = json.loads(lines[1]) if len(lines) > 1 else (ended, False)
            if not hit:
                assert (first, retry) == ("full", "whole"), (n, first, retry)
                print(failing, loaded, dict(_import_counts(trials)))
                return trials
            trials.append((by, first, retry, half))
        if trials[-1][1:3] not in (("memory", "whole"), ("full", "whole")):
            print("trial", n, trials[-1])
    raise AssertionError("the import never ran without a failure")


def _import_counts(trials):
    """The trials by who asked for the failed allocation, how the import
    ended and what the import tried again gave."""
    def kind(outcome):
        if outcome is None:
            return "-"
        return "ImportError (half loaded)" if HALF_LOADED in outcome else outcome.split(":")[0]

    return collections.Counter((by, kind(first), kind(retry)) for by, first, retry, _ in trials)


def _check_import_trials(trials):
    """What an import that runs out of memory, and the import tried again with
    memory back, may give.
    - No trial is ended by a signal, nor by anything but the loader's own exit.
    - A failure outside the loader fails the import with MemoryError (or the
      interpreter's RuntimeError for its lock), or the import goes on; the
      import tried again gives the whole module.
    - A failure inside the loader fails the import as the loader decides, and
      the import tried again gives the whole module or an ImportError; never
      a module whose calls fail or end the process. The loader undoes a load
      it gives up before it binds the file, so that the next one starts
      afresh; one it gives up later leaves the file half loaded (unknown to
      its address lookup, without its thread-local storage), and the
      next import of that file fails in the loader or in the module's init.
    - The module's own ImportError comes exactly where the file was left
      half loaded."""
    for trial in trials:
        by, first, retry, half = trial
        assert not first.startswith(("signal", "exit status", "other")), trial
        if by != "loader":
            assert first in ("full", "memory", "import lock") and retry == "whole", trial
        elif retry is not None:
            assert retry == "whole" or retry.startswith("ImportError: "), trial
        if retry is not None and HALF_LOADED in retry:
            assert half, trial  # the module refuses no other file
        if half:
            assert retry.startswith("ImportError: "), trial


@pytest.mark.parametrize("failing", ["once", "for good"])
def test_an_import_out_of_memory_raises_memory_error_and_a_later_import_works(failing_allocator, failing):
    """No C++ exception leaves the module's init: a failed allocation there
    fails the import with MemoryError, and the import tried again with
    memory back gives the whole module."""
    trials = _import_sweep(failing_allocator, failing.replace(" ", "_"), "loaded")
    _check_import_trials(trials)
    assert sum(first == "memory" for _, first, _, _ in trials) >= 20, _import_counts(trials)


@pytest.mark.parametrize("failing", ["once", "for good"])
def test_loading_the_module_out_of_memory_never_ends_the_process(failing_allocator, failing):
    """Nothing the module does while it is loaded (its objects of static
    storage) or initialised aborts when an allocation fails; the dynamic
    loader's own failures end as it decides, and where it leaves the
    module's file half loaded, the import tried again says so instead of
    giving a module whose calls fail (see _check_import_trials)."""
    trials = _import_sweep(failing_allocator, failing.replace(" ", "_"), "by_import")
    _check_import_trials(trials)
    counts = _import_counts(trials)
    assert sum(n for (by, first, _), n in counts.items() if by == "elsewhere" and first == "memory") >= 20, counts
    assert sum(n for (by, _, _), n in counts.items() if by == "loader") >= 10, counts


def test_the_module_registers_no_thread_exit_destructor(cc):
    """A thread_local object with a destructor, anywhere in the module, has
    the C++ runtime register that destructor with the C library on a
    thread's first touch; the registration allocates and ends the process
    when it cannot. The module makes no such registration."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm to list the module's symbols")
    undefined = subprocess.run([nm, "-D", "--undefined-only", cc.__file__], capture_output=True, text=True,
                               check=True).stdout
    assert "__cxa_thread_atexit" not in undefined


# The vault's calls, and the agents' calls that change their object, under
# one failure at a time: each allocation of a call fails once, in turn, in a
# process forked for the trial, so that a trial that ends its process is
# counted. A trial answers in full or raises MemoryError; a failed one leaves
# the vault, the export target and the engine, bus or allocator as they
# were.
_VAULT_SWEEP = r"""
import ctypes, json, os, shutil, sys, threading
import corvane_core as cc

shim = ctypes.CDLL(None)
arm, disarm, fired = shim.oom_arm_once, shim.oom_disarm, shim.oom_fired
arm.argtypes, arm.restype, disarm.restype = [ctypes.c_long], None, None

# Relative paths where the call takes one: the vault's below the working
# directory (the test's own).
root = os.getcwd()
vault_dir = "vault"
skills_dir = os.path.join(vault_dir, "evolution", "skills")
registry = os.path.join(vault_dir, "evolution", "registry.md")
OLD = b"an older export\n"

def prepare():
    # The vault, an untroubled export of it, and the answer of an untroubled
    # call, made in a child (this process only forks).
    global vault
    vault = cc.CogOpsEngine(vault_dir)
    for i in range(6):
        vault.write_belief("mod%d" % i, "Module %d" % i, "- `class Part%d`\nbody of module %d" % (i, i), 0.9,
                           "verified", ["src/mod%d.py:1" % i])
    vault.create_skill("alpha", ["q1"])
    vault.create_skill("beta", ["q2"])
    vault.export_training_data(os.path.join(root, "first.jsonl"))
    call, _, _ = make()
    return repr(call())

def read(path):
    with open(path, "rb") as f:
        return f.read()

def tree(top):
    # Every path below top, with the content of each file.
    found = {}
    for at, dirs, files in os.walk(top):
        found[at] = None
        for name in files:
            found[os.path.join(at, name)] = read(os.path.join(at, name))
    return found

# A target at the end of a chain of two symbolic links, the second one
# relative.
os.mkdir(os.path.join(root, "real"))
links = [os.path.join(root, "linked.jsonl"), os.path.join(root, "hop.jsonl")]
os.symlink(links[1], links[0])
os.symlink("real/out.jsonl", links[1])

# Each case makes, with memory to spare, the call of one trial, what tells
# its full answer (None: the answer of an untroubled call) and what checks
# the vault, target or engine after a failed trial (None: nothing to check).
def exporting(target, links=()):
    def make():
        with open(os.path.realpath(target), "wb") as f:
            f.write(OLD)
        def holds(content):
            return read(target) == content and all(map(os.path.islink, links))
        return (lambda: vault.export_training_data(target),
                lambda answer: repr(answer) == expected and holds(exported), lambda: holds(OLD))
    return make

def loading():
    e = cc.CorvaneEngine()
    for i in range(6):
        e.ingest("def f%d():\n    return %d\n" % (i, i), "src/mod%d.py" % i, 0, False)
    before = e.export_state()
    return lambda: e.load_vault_beliefs(os.path.join(vault_dir, "beliefs")), None, lambda: e.export_state() == before

def refreshing():
    # A vault of its own; its writes are not checked (a failed write of the
    # second belief leaves the first one written).
    copy = os.path.join(trial_dir, "vault")
    shutil.copytree(vault_dir, copy)
    e = cc.CogOpsEngine(copy)
    return lambda: e.refresh_beliefs(["src/mod1.py", "lib/mod2.rs"]), None, None

def opening():
    # A vault two levels below a directory that exists.
    path = os.path.join(os.path.relpath(trial_dir), "new", "vault")
    def full(engine):
        return (isinstance(engine, cc.CogOpsEngine) and read(os.path.join(path, "evolution", "registry.md")) ==
                b"# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n" and
                all(os.path.isdir(os.path.join(path, d))
                    for d in ("beliefs", "verification", "actions", "evolution/skills", "media")))
    return lambda: cc.CogOpsEngine(path), full, lambda: os.listdir(os.path.dirname(os.path.dirname(path))) == []

def creating(where=lambda: (vault, skills_dir, registry)):
    vault, skills_dir, registry = where()
    before = tree(skills_dir), read(registry)
    def full(answer):
        made = answer["path"]
        return (answer["status"] == "created" and os.path.dirname(made) == skills_dir and
                sorted(os.listdir(made)) == ["SKILL.md", "metrics.json", "tests", "tool.py"] and
                os.listdir(os.path.join(made, "tests")) == ["test_cases.json"] and
                read(registry).endswith(b"| " + answer["skill_id"].encode() + b" | created | " +
                                        read(os.path.join(made, "SKILL.md")).split(b"created_at: ")[1][:10] +
                                        b" | gamma |\n"))
    return lambda: vault.create_skill("gamma", ["q3", "q4"]), full, lambda: (tree(skills_dir), read(registry)) == before

def benchmarking():
    skill = vault.list_skills()[0]["skill_id"]
    before = tree(os.path.join(skills_dir, skill))
    return (lambda: vault.benchmark_skill(skill), None,
            lambda: tree(os.path.join(skills_dir, skill)) == before)

def own_vault():
    # A copy of the vault for a call that writes: what a trial writes, a
    # retry included, stays in the trial's copy. Its path is long enough
    # that the answer's path text is an object of the allocator's own, not
    # of the interpreter's small-object arenas: building the answer can fail
    # in the sweep too.
    copy = os.path.join(trial_dir, "deep" * 60, "vault" * 48, "vault")
    shutil.copytree(vault_dir, copy)
    return copy, cc.CogOpsEngine(copy)

def writing_belief():
    # A failed write leaves no file, and the write tried again puts the
    # belief in the vault once.
    copy, e = own_vault()
    beliefs = os.path.join(copy, "beliefs")
    before = tree(beliefs)
    write = lambda: e.write_belief("gamma::core/io", "Gamma", "- `class Gamma`\nthe body", 0.8, "inferred",
                                   ["src/gamma.py:3"])
    def full(answer):
        written = os.path.join(beliefs, os.path.basename(answer["path"]))
        return (answer["status"] == "written" and os.path.samefile(os.path.dirname(answer["path"]), beliefs) and
                set(tree(beliefs)) == set(before) | {written} and
                b"claim_id: " + answer["claim_id"].encode() + b"\n" in read(written))
    def unchanged():
        if tree(beliefs) != before:
            return False
        return write()["status"] == "written" and e.vault_status()["entities"].count("gamma::core/io") == 1
    return write, full, unchanged

def promoting():
    copy, e = own_vault()
    skill = e.list_skills()[0]["skill_id"]
    skill_dir = os.path.join(copy, "evolution", "skills", skill)
    with open(os.path.join(skill_dir, "metrics.json"), "w") as f:
        f.write('{"fitness_score": 0.5, "runs": 1}')
    registry_file = os.path.join(copy, "evolution", "registry.md")
    before = tree(skill_dir), read(registry_file)
    def full(answer):
        row = "| %s | kept | " % skill
        return (answer == {"status": "kept", "skill_id": skill, "fitness": 0.5, "new_status": "testing"} and
                b"status: testing\n" in read(os.path.join(skill_dir, "SKILL.md")) and
                read(registry_file).decode().count(row) == 1)
    return lambda: e.promote_skill(skill), full, lambda: (tree(skill_dir), read(registry_file)) == before

def improving():
    # The self-improvement flow (every query a miss), which makes a skill.
    copy, _ = own_vault()
    e = cc.CogOpsEngine(copy, miss_threshold=0)
    skills = os.path.join(copy, "evolution", "skills")
    before = tree(skills)
    def full(answer):
        made = [step["skill_id"] for step in answer["steps_completed"] if step["step"] == "create_skill"]
        return (answer["flow"] == "self_improvement" and len(made) == 1 and
                sorted(os.listdir(os.path.join(skills, made[0]))) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
                and e.vault_status()["routing_stats"] == {"self_improvement": 1})
    return (lambda: e.execute_flow("explain parser", "", False, ""), full,
            lambda: tree(skills) == before and e.vault_status()["routing_stats"] == {})

def walking():
    # The beliefs spread over 40 folders, more than one batch of the walk
    # holds: the next batch is walked on the pool while one is read.
    copy, e = own_vault()
    beliefs = os.path.join(copy, "beliefs")
    for i in range(40):
        e.write_belief("walked%d" % i, "Walked %d" % i, "- `class Walked%d`" % i, 0.9, "verified", [])
    for i, name in enumerate(sorted(n for n in os.listdir(beliefs) if n.endswith(".md"))):
        os.makedirs(os.path.join(beliefs, "d%d" % i, "e"))
        os.rename(os.path.join(beliefs, name), os.path.join(beliefs, "d%d" % i, "e", name))
    whole = e.vault_status()
    assert whole["total_beliefs"] == 46
    return e.vault_status, lambda answer: answer == whole, None

def in_own_vault():
    copy, e = own_vault()
    return e, os.path.join(copy, "evolution", "skills"), os.path.join(copy, "evolution", "registry.md")

def benchmarking_failures():
    # A case that fails with a long input: the answer's error text is an
    # object of the allocator's own.
    copy, e = own_vault()
    query = "a long query " * 50
    skill = e.create_skill("delta", [query])
    with open(os.path.join(skill["path"], "tool.py"), "w") as f:
        f.write("def execute(q, ctx):\n    raise ValueError('no answer')\n")
    before = tree(skill["path"])
    def full(answer):
        with open(os.path.join(skill["path"], "metrics.json")) as f:
            metrics = json.load(f)
        return (answer["status"] == "benchmarked" and (answer["passed"], answer["failed"]) == (0, 1) and
                answer["errors"][0].startswith(query + ": ") and (metrics["runs"], metrics["failures"]) == (1, 1))
    return lambda: e.benchmark_skill(skill["skill_id"]), full, lambda: tree(skill["path"]) == before

# The agents' calls that change their object. Each has a twin, made the same
# way, that never fails: after a failed trial the object's statistics and
# queues are the twin's, and the call tried again answers as the twin's does
# and leaves the two alike (the event delivered and bridged once, the
# allocation counted once).
bus_agents = ["agent %d of the team" % i for i in range(12)]
# A type no subscriber has seen, with a name too long to be kept inline, a
# salient event (the bridge grows) and a critical tag.
event = (bus_agents[0], "a_custom_kind_of_event", "the deploy of the service finished with warnings " * 3, 3, 75.0)

def bus():
    b = cc.CognitiveBus(40.0)
    for i, agent in enumerate(bus_agents):
        b.subscribe(agent, [] if i % 2 else ["observation", "a_custom_kind_of_event"])
    b.set_task_context(bus_agents[1], "review the deploy of the service")
    for i in range(5):
        b.tick()
        b.publish(bus_agents[0], "observation", "an earlier note number %d on the build" % i, i % 4, 60.0 * (i % 2))
    return b

def bus_state(b):
    return b.stats(), [b.queue_depth(a) for a in bus_agents]

def alike(b, twin):
    # Compared whole, then emptied alike.
    return (bus_state(b) == bus_state(twin) and all(b.drain(a, 300) == twin.drain(a, 300) for a in bus_agents) and
            b.drain_memory_bridge() == twin.drain_memory_bridge())

def publishing():
    b, twin = bus(), bus()
    reached = len(bus_agents) - 1
    def full(answer):
        return answer == twin.publish(*event) == reached and alike(b, twin)
    def unchanged():
        return (bus_state(b) == bus_state(twin) and b.publish(*event) == twin.publish(*event) == reached and
                alike(b, twin))
    return lambda: b.publish(*event), full, unchanged

def draining(drain):
    # A drain that fails loses no event: the queues and the bridge stay whole.
    # Salient events whose contents are long enough that each text of the
    # answer is an allocation of its own.
    b, twin = bus(), bus()
    for i in range(24):
        for x in (b, twin):
            x.publish(bus_agents[0], "observation", " ".join("w%d_%d" % (i, j) for j in range(100)), 0, 75.0)
    def full(answer):
        return answer == drain(twin) and alike(b, twin)
    def unchanged():
        return bus_state(b) == bus_state(twin) and drain(b) == drain(twin) and alike(b, twin)
    return lambda: drain(b), full, unchanged

def allocator():
    a = cc.NkbeAllocator(100000)
    names = ["agent %d of the team" % i for i in range(20)]
    for i, name in enumerate(names):
        a.register_agent(name, 1.0 + i % 3, 100 * (i % 4))
        for j in range(3):
            a.add_fragment(name, "%s, fragment %d" % (name, j), 0.2 * j + 0.1, 100 * (j + 1))
    a.allocate()
    # The next allocation finds another price.
    a.register_agent("one more agent of the team", 0.5, 50)
    return a

def allocating():
    a, twin = allocator(), allocator()
    def full(answer):
        return answer == twin.allocate() and a.stats() == twin.stats()
    def unchanged():
        return a.stats() == twin.stats() and a.allocate() == twin.allocate() and a.stats() == twin.stats()
    return a.allocate, full, unchanged

cases = {
    "export_training_data": exporting(os.path.join(root, "out.jsonl")),
    "export_training_data through links": exporting(links[0], links),
    "vault_status": lambda: (vault.vault_status, None, None),
    "vault_status over batches": walking,
    "list_skills": lambda: (vault.list_skills, None, None),
    "refresh_beliefs": refreshing,
    "load_vault_beliefs": loading,
    "CogOpsEngine": opening,
    "create_skill": creating,
    "benchmark_skill": benchmarking,
    "write_belief": writing_belief,
    "promote_skill": promoting,
    "create_skill in a deep folder": lambda: creating(in_own_vault),
    "the self-improvement flow": improving,
    "benchmark_skill of a failing case": benchmarking_failures,
    "CognitiveBus.publish": publishing,
    "NkbeAllocator.allocate": allocating,
    "CognitiveBus.drain": lambda: draining(lambda b: b.drain(bus_agents[2], 25)),
    "CognitiveBus.drain_memory_bridge": lambda: draining(lambda b: b.drain_memory_bridge()),
}
make = cases[sys.argv[1]]

def outcome_of(n):
    # The trial's outcome in a forked process: full, MemoryError, or what
    # else it gave; whether the failed allocation came, and whether a
    # failed trial changed what it must not.
    global vault
    vault = cc.CogOpsEngine(vault_dir)  # the trial's engine, made with memory to spare
    call, full, unchanged = make()
    answer, error, hit = None, None, False
    def run():
        nonlocal answer, error, hit
        cc.py_hamming_distance(0, 1)  # the thread's first call, with memory to spare
        arm(n)
        try:
            answer = call()
        except BaseException as e:
            error = e
        finally:
            disarm()
        hit = bool(fired())
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if error is not None:
        kind = "memory" if isinstance(error, MemoryError) else "other: " + repr(error)
        if unchanged is not None and not unchanged():
            kind = "changed"
    elif full(answer) if full is not None else repr(answer) == expected:
        kind = "full"
    else:
        kind = "partial: " + repr(answer)[:300]
    return kind, hit

""" + _FORKED_TRIAL + r"""
expected, status = forked(prepare, "the vault's making")
assert status == 0, status
exported = read(os.path.join(root, "first.jsonl"))  # what an untroubled export writes
counts = dict.fromkeys(["failed", "memory", "ended", "other", "partial", "changed"], 0)
for n in range(200_000):
    kind, hit = trial(n)
    if not hit:
        assert kind == "full", (n, kind)
        break
    counts["failed"] += 1
    if kind != "full":
        counts[kind.split(":")[0]] += 1
        if kind != "memory":
            print("trial", n, kind, file=sys.stderr)
print(" ".join("%s=%d" % c for c in counts.items()))
"""


@pytest.mark.parametrize("call", ["export_training_data", "export_training_data through links", "vault_status",
                                  "vault_status over batches",
                                  "list_skills", "refresh_beliefs", "load_vault_beliefs", "CogOpsEngine",
                                  "create_skill", "benchmark_skill", "write_belief", "promote_skill",
                                  "create_skill in a deep folder", "the self-improvement flow",
                                  "benchmark_skill of a failing case", "CognitiveBus.publish", "CognitiveBus.drain", "CognitiveBus.drain_memory_bridge",
                                  "NkbeAllocator.allocate"])
def test_vault_calls_fail_whole_when_one_allocation_fails(failing_allocator, call, tmp_path):
    r = subprocess.run([sys.executable, "-c", _VAULT_SWEEP, call], capture_output=True, text=True, timeout=600,
                       env=preloading(failing_allocator), cwd=tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    counts = dict(c.split("=") for c in r.stdout.split())
    failed, memory, ended, other, partial, changed = (int(counts[k]) for k in (
        "failed", "memory", "ended", "other", "partial", "changed"))
    # Every other trial went on past its failed allocation and answered in full.
    assert ended == 0, f"{ended} of {failed} trials ended the process: " + r.stderr[-2000:]
    assert other == 0, f"{other} of {failed} trials raised something else than MemoryError: " + r.stderr[-2000:]
    assert partial == 0, f"{partial} of {failed} trials answered in part: " + r.stderr[-2000:]
    assert changed == 0, f"{changed} of {failed} failed trials changed the vault, the target or the engine"
    assert failed > 20 and memory > failed // 2


# open() or openat() of a path that holds "no-kernel-memory" fails with
# ENOMEM, as it does when the kernel has no memory for the open file.
_KERNEL_ENOMEM_SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int open_at(int dir, const char* path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(ap, mode_t);
    if (strstr(path, "no-kernel-memory") != NULL) {
        errno = ENOMEM;
        return -1;
    }
    return (int)syscall(SYS_openat, dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(dir, path, flags, ap);
    va_end(ap);
    return fd;
}
"""

_INDEX_FILE_CALLS = r"""
import sys
import corvane_core as cc
e = cc.CorvaneEngine()
e.ingest("def step(x):\n    return x + 1\n", "src/step.py", 0, False)
before = e.export_state()
for call in (e.load_index, e.persist_index):
    try:
        call(sys.argv[1])
        print("returned")
    except BaseException as error:
        print(type(error).__name__, e.export_state() == before)
"""


def test_the_kernel_out_of_memory_on_an_index_file_is_memory_error(tmp_path):
    """An open of the index file, or of the temporary file beside it, that
    the system refuses for want of memory raises MemoryError, not OSError;
    the engine and the file are left as they were."""
    shim = build_preload(tmp_path, _KERNEL_ENOMEM_SHIM)
    target = tmp_path / "no-kernel-memory.gz"
    target.write_bytes(b"an older index\n")
    r = subprocess.run([sys.executable, "-c", _INDEX_FILE_CALLS, str(target)], capture_output=True, text=True,
                       timeout=120, env=preloading(shim))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split("\n")[:2] == ["MemoryError True", "MemoryError True"]
    assert target.read_bytes() == b"an older index\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["no-kernel-memory.gz", "shim.c", "shim.so"]
