"""Hostile Python against the binding layer: callbacks that outlive the
interpreter, callbacks that drop the arguments of the call, class attributes
replaced from Python, and sub-interpreters."""

import gc
import subprocess
import sys
import textwrap

import pytest

import corvane_core
from corvane_core import ContextFragment, PyDedupIndex

# A daemon thread sits in a module call whose argument conversion runs
# Python code that sleeps; the main thread exits meanwhile, and the
# interpreter ends the daemon thread by a forced unwind through the call.
_EXIT_DURING_CALL = textwrap.dedent("""
    import gc, threading, time
    import corvane_core
    from corvane_core import ContextFragment

    inside = threading.Event()

    def slow():
        inside.set()
        time.sleep(0.5)

    class SlowSequence:
        def __len__(self):
            return 2
        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            slow()
            return "text"

    class SlowIndex:
        def __index__(self):
            slow()
            return 1

    class SlowFloat:
        def __float__(self):
            slow()
            return 1.0

    def sequence():
        corvane_core.py_cross_fragment_redundancy("text", SlowSequence())

    def index():
        ContextFragment("id", "content", SlowIndex())

    def float_attribute():
        ContextFragment("id", "content").recency_score = SlowFloat()

    class SlowFinaliser:
        # Collected in a cycle during the interpreter's finalisation, where
        # it keeps the interpreter while the daemon thread wakes up and asks
        # for the lock again.
        def __del__(self, sleep=time.sleep):
            sleep(1.0)

    gc.disable()
    threading.Thread(target={kind}, daemon=True).start()
    inside.wait()
    cycle = SlowFinaliser()
    cycle.me = cycle
    del cycle
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("kind", ["sequence", "index", "float_attribute"])
def test_interpreter_exit_during_a_callback_ends_cleanly(kind):
    r = subprocess.run([sys.executable, "-c", _EXIT_DURING_CALL.format(kind=kind)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "exiting\n"
    assert "FATAL" not in r.stderr


# The same exit, on the roads where C++ frames of the call own Python objects
# when the thread is ended: its private copies of the arguments, the items it
# made, the results it was building, a borrow it held or waited for. Each
# road runs its call in a daemon thread; the main thread exits while the call
# sleeps in Python code it runs, and allocates during finalisation, so that
# any reference released without the interpreter lock on the way out shows.
_EXIT_ROADS = textwrap.dedent("""
    import gc, gzip, json, os, sys, tempfile, threading, time, types
    import corvane_core as cc

    inside = threading.Event()

    def pause():
        inside.set()
        time.sleep(0.5)

    class SlowIndex:
        def __index__(self):
            pause()
            return 1

    class Signal:
        def __index__(self):
            inside.set()
            return 0

    class SlowRelease(str):
        # The thread is ended while this runs, inside a release.
        def __del__(self):
            pause()

    class Watched(str):
        # Released only on the way out of a call that the interpreter ends.
        def __del__(self):
            print("released without the lock", flush=True)

    class Fresh:
        # Makes each item anew, so that the call's private list holds the
        # only reference to it.
        def __init__(self, n, make):
            self.n, self.make = n, make
        def __len__(self):
            return self.n
        def __getitem__(self, i):
            if i >= self.n:
                raise IndexError(i)
            return self.make(i)

    def last_slow(n, item, slow):
        return Fresh(n, lambda i: slow() if i == n - 1 else item(i))

    def batch_ingest():
        cc.CorvaneEngine().batch_ingest(last_slow(
            2000, lambda i: ("content %d" % i, "src/%d.py" % i, 5), lambda: ("last", "last.py", SlowIndex())))

    def batch_ingest_watched():
        cc.CorvaneEngine().batch_ingest(last_slow(
            2000, lambda i: (Watched("content %d" % i), "src/%d.py" % i, 5), lambda: ("last", "x.py", SlowIndex())))

    def batch_ingest_release():
        cc.CorvaneEngine().batch_ingest(Fresh(3, lambda i: (SlowRelease("content %d" % i), "a.py", 1)))

    def batch_ingest_release_after_error():
        cc.CorvaneEngine().batch_ingest(Fresh(3, lambda i: (SlowRelease("c"), "a.py", 1) if i < 2 else "no"))

    def batch_ingest_workers():
        # Ended when it asks for the lock back after the worker pool's phases.
        items = [(os.urandom(32 * 1024).hex(), "src/%d.py" % i, 0) for i in range(600)]
        items.append(("last", "last.py", Signal()))
        cc.CorvaneEngine(max_fragments=1000).batch_ingest(items)

    def ingest_paths_stubs():
        cc.CorvaneEngine().ingest_paths_stubs(last_slow(
            2000, lambda i: ("src/%d.py" % i, 100), lambda: ("last.py", SlowIndex())))

    def blocks():
        return last_slow(2000, lambda i: {"role": "user", "content": "block %d" % i, "token_count": 5},
                         lambda: {"role": "user", "content": "last", "token_count": SlowIndex()})

    def py_prune_conversation():
        cc.py_prune_conversation(blocks(), 1000, 0.1, 2)

    def py_progressive_thresholds():
        cc.py_progressive_thresholds(blocks(), 0.5, 3)

    def subscribe():
        cc.CognitiveBus().subscribe("agent", Fresh(3, lambda i: SlowRelease("type%d" % i)))

    def create_skill():
        vault = cc.CogOpsEngine(tempfile.mkdtemp(dir=".") + "/vault")
        vault.create_skill("key", Fresh(3, lambda i: SlowRelease("query %d" % i)))

    def load_index():
        # Ended when it asks for the lock back between two pieces of the load.
        folder = tempfile.mkdtemp(dir=".")
        small = cc.CorvaneEngine()
        small.ingest("def f(): return 0", "m.py", 0, False)
        small.persist_index(folder + "/small.gz")
        index = json.loads(gzip.decompress(open(folder + "/small.gz", "rb").read()))
        record = next(iter(index["fragments"].values()))
        index["fragments"] = {"f%06d" % i: dict(record, fragment_id="f%06d" % i, content="def f%d(): pass" % i)
                              for i in range(100000)}
        with open(folder + "/index.json", "w") as f:
            json.dump(index, f, separators=(",", ":"))
        inside.set()
        cc.CorvaneEngine(max_fragments=200000).load_index(folder + "/index.json")

    def optimize_held_and_awaited():
        # The call holds the engine while a collection's callback sleeps in
        # it; another thread waits for the engine.
        e = cc.CorvaneEngine()
        for i in range(20):
            e.ingest("def f%d(): return %d" % (i, i), "m%d.py" % i, 0, False)
        holder = threading.current_thread()
        armed = False
        def callback(phase, info):
            nonlocal armed
            if armed and threading.current_thread() is holder:
                armed = False
                gc.disable()
                threading.Thread(target=e.fragment_count, daemon=True).start()
                pause()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        kept = [({}, []) for _ in range(200)]  # empties the free lists
        gc.enable()
        armed = True
        e.optimize(500, "f3")

    class Allocating:
        # Released during the interpreter's finalisation, with the module
        # that holds it; allocates there.
        def __del__(self, sleep=time.sleep, range=range, str=str):
            for _ in range(100):
                junk = [[str(i)] * 20 for i in range(300)]
                sleep(0.01)

    gc.disable()
    threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
    inside.wait()
    time.sleep(0.1)
    holder = types.ModuleType("holder")
    holder.allocating = Allocating()
    sys.modules["holder"] = holder
    del holder
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("road", [
    "batch_ingest", "batch_ingest_watched", "batch_ingest_release", "batch_ingest_release_after_error",
    "batch_ingest_workers", "ingest_paths_stubs", "py_prune_conversation", "py_progressive_thresholds",
    "subscribe", "create_skill", "load_index", "optimize_held_and_awaited",
])
def test_interpreter_exit_with_objects_owned_by_the_call(road, tmp_path):
    # What a road writes goes below the test's own folder.
    runs = [subprocess.Popen([sys.executable, "-c", _EXIT_ROADS, road], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path) for _ in range(3)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert out == "exiting\n", err
        assert "FATAL" not in err and "terminate" not in err


def test_keyword_arguments_stay_alive_while_later_ones_convert():
    kwargs = {}

    class DropsTheOthers:
        def __index__(self):
            # Empties the caller's dict and the dict the call was given, so
            # that nothing but the call itself holds the other arguments.
            kwargs.clear()
            for d in gc.get_referrers(self):
                if isinstance(d, dict) and "fragment_id" in d:
                    d.clear()
            return 7

    for _ in range(20):
        kwargs.update(fragment_id="i" * 300_000 + "d", content="c" * 300_000 + "\u00e9",
                      token_count=DropsTheOthers())
        f = ContextFragment(**kwargs)
        assert f.content == "c" * 300_000 + "\u00e9"
        assert f.fragment_id == "i" * 300_000 + "d"
        assert f.token_count == 7


@pytest.mark.parametrize("cls, attribute, value", [
    (PyDedupIndex, "__new__", object.__new__),
    (PyDedupIndex, "insert", lambda self, a, b: None),
    (ContextFragment, "token_count", 99),
    (ContextFragment, "__new__", object.__new__),
    (ContextFragment, "new_attribute", 1),
])
def test_classes_are_immutable(cls, attribute, value):
    before = cls.__dict__.get(attribute)
    with pytest.raises(TypeError, match="immutable"):
        setattr(cls, attribute, value)
    assert cls.__dict__.get(attribute) is before


def test_classes_stay_usable_after_refused_changes():
    with pytest.raises(TypeError):
        PyDedupIndex.__new__ = object.__new__
    index = PyDedupIndex(3)
    assert index.insert("a", "some text to fingerprint") is None
    assert index.size() == 1
    with pytest.raises(TypeError):
        ContextFragment.token_count = 99
    f = ContextFragment("id", "content", 5)
    assert f.token_count == 5
    f.token_count = 6
    assert f.token_count == 6
    with pytest.raises(TypeError):
        object.__new__(PyDedupIndex)


def test_module_types_are_created_immutable():
    for name in corvane_core.__all__:
        obj = getattr(corvane_core, name)
        if isinstance(obj, type):
            assert obj.__flags__ & (1 << 8), name  # Py_TPFLAGS_IMMUTABLETYPE


def test_a_destroyed_sub_interpreter_does_not_lock_the_module_out():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        interpreters.run_string(sub, "import corvane_core; corvane_core.py_simhash('x')")
        interpreters.destroy(sub)
        import corvane_core
        f = corvane_core.ContextFragment("id", "content", 3)
        assert f.token_count == 3
        assert corvane_core.PyDedupIndex(2).size() == 0
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n"


def test_a_live_sub_interpreter_still_refuses_a_second_owner():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import corvane_core
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import corvane_core")
        except interpreters.RunFailedError as e:
            assert "sub-interpreters" in str(e), e
            print("refused")
        interpreters.destroy(sub)
        assert corvane_core.py_simhash("x") == corvane_core.py_simhash("x")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "refused\n"
