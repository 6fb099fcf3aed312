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
