"""Calls from several threads: a call that finds its object borrowed by
another thread waits for it (the interpreter lock given up meanwhile; see
test_engine_batch.py for a thread polling an engine during batch_ingest),
while a re-entrant call from the same thread, or one that would wait for a
thread lost in a fork, is refused at once. The interpreter may exit while
the worker pool still runs a daemon thread's tasks."""

import _thread
import gc
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from corvane_core import CorvaneEngine


def _engine(n=20):
    e = CorvaneEngine(max_fragments=10_000)
    for i in range(n):
        e.ingest("def handler_%d(request):\n    return route(request, %d)\n" % (i, i), "app/h%d.py" % i, 0, False)
    return e


def _collecting_soon():
    # Dicts and lists kept alive empty the interpreter's free lists, so that
    # the next ones are new objects, and with a threshold of 1 the second of
    # them starts a collection.
    gc.set_threshold(1)
    return [({}, []) for _ in range(200)]


def _export(e):
    # A read that builds a dict per fragment, so a collection starts inside it.
    return e.export_fragments()


@pytest.mark.parametrize("outer, inner, message", [
    # (call that holds the engine, call made from Python code it runs, refusal)
    (lambda e: e.optimize(800, "handler route"), lambda e: e.fragment_count(), "Already mutably borrowed"),
    (lambda e: e.optimize(800, "handler route"), lambda e: e.advance_turn(), "Already borrowed"),
    (_export, lambda e: e.advance_turn(), "Already borrowed"),
    (_export, lambda e: e.fragment_count(), None),  # two reads share the engine
])
def test_a_reentrant_call_from_the_same_thread_is_refused_at_once(outer, inner, message):
    e = _engine()
    outcomes = []
    armed = False

    def callback(phase, info):
        # A collection started while the outer call builds its result runs
        # this while the outer call holds the engine; one started just before
        # the call (binding the method, packing its arguments) runs it with
        # the engine free, where the inner call succeeds.
        if armed and phase == "start":
            try:
                inner(e)
                outcomes.append(None)
            except RuntimeError as err:
                outcomes.append(str(err))

    was_enabled, threshold = gc.isenabled(), gc.get_threshold()
    gc.callbacks.append(callback)
    gc.enable()
    try:
        # Whether a collection falls inside the call depends on the
        # interpreter's free lists (and so on what else was imported): try a
        # few times until one does.
        for _ in range(20):
            kept = _collecting_soon()
            armed = True
            outer(e)
            armed = False
            del kept
            if message is not None and message in outcomes:
                break
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)
        if not was_enabled:
            gc.disable()
    # Inside the call the inner call is refused with `message` (or shares the
    # engine when `message` is None); outside it, it succeeds.
    assert outcomes and set(outcomes) <= {message, None}
    assert message is None or message in outcomes


def test_a_waiting_main_thread_still_takes_an_interrupt(sigint_raises):
    e = _engine()
    holding, released, optimized = threading.Event(), threading.Event(), threading.Event()
    armed = False

    def callback(phase, info):
        nonlocal armed
        if armed and threading.current_thread() is holder:
            armed = False
            holding.set()
            released.wait(60)  # inside optimize, which holds the engine

    def hold():
        nonlocal armed
        kept = _collecting_soon()
        armed = True
        e.optimize(800, "handler route")
        optimized.set()
        del kept

    was_enabled, threshold = gc.isenabled(), gc.get_threshold()
    gc.callbacks.append(callback)
    gc.enable()
    holder = threading.Thread(target=hold)
    try:
        holder.start()
        assert holding.wait(60)
        threading.Timer(0.2, _thread.interrupt_main).start()
        with pytest.raises(KeyboardInterrupt):
            e.fragment_count()
        assert not optimized.is_set()  # the interrupt ended the wait, not the end of optimize
    finally:
        released.set()
        holder.join()
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)
        if not was_enabled:
            gc.disable()
    assert e.fragment_count() == 20


_FORK_WHILE_BORROWED = textwrap.dedent("""
    import gc, os, threading
    from corvane_core import CorvaneEngine

    e = CorvaneEngine()
    e.ingest("def f(): return 1", "f.py", 0, False)
    holding, forked = threading.Event(), threading.Event()
    armed = False

    def callback(phase, info):
        global armed
        if armed and threading.current_thread() is not threading.main_thread():
            armed = False
            holding.set()
            forked.wait(60)

    def hold():
        global armed
        gc.set_threshold(1)
        kept = [({}, []) for _ in range(200)]  # empties the free lists
        armed = True
        e.optimize(500, "f")

    gc.callbacks.append(callback)
    threading.Thread(target=hold).start()
    holding.wait()
    pid = os.fork()
    if pid == 0:
        # The thread that holds the engine does not exist here.
        try:
            e.fragment_count()
            os._exit(1)
        except RuntimeError as err:
            os._exit(0 if str(err) == "Already mutably borrowed" else 2)
    forked.set()
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


def test_a_borrow_left_by_a_thread_lost_in_a_fork_is_refused_at_once():
    r = subprocess.run([sys.executable, "-W", "ignore", "-c", _FORK_WHILE_BORROWED], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0\n"


# A daemon thread's call has its tasks on the worker pool when the main thread
# exits: the C library's exit handlers run while the workers still read the
# tables of static storage they use (word sets, automata), which must then
# still be there. The release build may not show a table destroyed under
# them; the sanitizer run of scripts/test.sh, which runs this file with a
# module built with AddressSanitizer, shows it as a use of freed memory.
_EXIT_WHILE_THE_POOL_WORKS = textwrap.dedent("""
    import resource, sys, threading, time
    import corvane_core as cc

    folder = sys.argv[2]
    working = threading.Event()  # the call's tasks are under way

    def cpu_seconds():
        used = resource.getrusage(resource.RUSAGE_SELF)
        return used.ru_utime + used.ru_stime

    class Working:
        # Converted last, just before the call gives up the interpreter lock
        # for its tasks.
        def __index__(self):
            working.set()
            return 0

    def batch_ingest():
        items = [("def f_%d(x):\\n    return x + %d\\n" % (i, i), "pkg_%d/mod_%d.py" % (i % 50, i), 0)
                 for i in range(200000)]
        items.append(("last", "last.py", Working()))
        cc.CorvaneEngine().batch_ingest(items)

    def load_index():
        # The fragments of an index file are read on the pool, each with its
        # criticality.
        e = cc.CorvaneEngine(max_fragments=100000)
        e.batch_ingest([(" ".join("w%d_%d" % (i, k) for k in range(8)), "pkg/mod_%d.py" % i, 0)
                        for i in range(100000)])
        e.persist_index(folder + "/index.gz")
        # Few objects left for the exit to go through, so that it is over
        # before the load next takes the lock back (which it does between
        # pieces, and which an exiting interpreter ends it in).
        del e
        returned = threading.Event()

        def under_way(end=cpu_seconds() + 0.5):
            # Past its first pieces once the process has worked half a
            # second more (or the load is over).
            while cpu_seconds() < end and not returned.is_set():
                time.sleep(0.01)
            working.set()

        threading.Thread(target=under_way, daemon=True).start()
        cc.CorvaneEngine(max_fragments=100000).load_index(folder + "/index.gz")
        returned.set()

    threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
    working.wait()
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("call", ["batch_ingest", "load_index"])
def test_the_interpreter_exits_cleanly_while_the_pool_runs_a_daemon_threads_tasks(call, tmp_path):
    # Three processes: whether the exit falls inside a batch of the load's
    # tasks, rather than at a break of it, is up to timing.
    folders = [tmp_path / str(k) for k in range(3)]
    for folder in folders:
        folder.mkdir()
    runs = [subprocess.Popen([sys.executable, "-c", _EXIT_WHILE_THE_POOL_WORKS, call, str(folder)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for folder in folders]
    for run, folder in zip(runs, folders):
        out, err = run.communicate(timeout=300)
        shutil.rmtree(folder)
        # A sanitizer's report may be cut short by the exit, status and all.
        assert "ERROR: AddressSanitizer" not in err and "runtime error" not in err, err
        assert run.returncode == 0, err
        assert out == "exiting\n", err
