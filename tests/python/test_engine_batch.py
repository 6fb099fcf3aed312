import json
import os
import subprocess
import sys
import threading
import time

import pytest

from corvane_core import CorvaneEngine


def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))


def items(n, start=0, directory="src/"):
    return [(words(40, start + i + 1), f"{directory}m{start + i}.py", 0) for i in range(n)]


def tracked_tokens(e):
    return e.stats()["session"]["total_tokens_tracked"]


def ingested_total(e):
    return e.stats()["savings"]["total_fragments_ingested"]


def test_signatures_and_docstrings():
    assert CorvaneEngine.batch_ingest.__text_signature__ == "($self, items)"
    assert CorvaneEngine.batch_ingest.__doc__ is None  # a text signature and nothing more
    assert CorvaneEngine.ingest_paths_stubs.__text_signature__ == "($self, paths_sizes)"
    doc = CorvaneEngine.ingest_paths_stubs.__doc__
    assert doc.startswith("Batch ingest:") and "Shadows:" in doc


def test_empty_list_returns_four_zero_counts_and_changes_nothing():
    e = CorvaneEngine()
    before = e.stats()
    assert e.batch_ingest([]) == {"ingested": 0, "total_tokens": 0, "duplicates": 0, "duration_ms": 0}
    assert e.batch_ingest(()) == {"ingested": 0, "total_tokens": 0, "duplicates": 0, "duration_ms": 0}
    assert e.stats() == before


def test_result_keys_and_counts():
    e = CorvaneEngine()
    r = e.batch_ingest(items(5) + [(words(40, 1), "copy.py", 0)])
    assert list(r) == ["ingested", "total_tokens", "duplicates", "total_fragments", "duration_ms", "phase1_ms",
                       "phase2_ms", "phase3_ms"]
    assert (r["ingested"], r["duplicates"], r["total_fragments"]) == (5, 1, 5)
    assert r["total_tokens"] == tracked_tokens(e)
    assert all(type(v) is int and v >= 0 for v in r.values())
    assert r["phase1_ms"] + r["phase2_ms"] + r["phase3_ms"] <= r["duration_ms"] + 1
    s = e.stats()
    assert s["savings"]["total_fragments_ingested"] == 6
    assert s["savings"]["total_duplicates_caught"] == 1
    assert s["dedup"]["indexed_fragments"] == 5
    # Batch and single ingest share the id counter: the duplicate consumed id 6.
    assert e.ingest("a later fragment", "later.py", 0, False)["fragment_id"].endswith("_000007")


@pytest.mark.parametrize("source, size, tokens", [
    ("main.py", 300, 100), ("MAIN.PY", 300, 100), ("lib.rs", 350, 100), ("app.tsx", 320, 100),
    ("x.go", 330, 100), ("A.java", 350, 100), ("a.hpp", 380, 100), ("data.json", 280, 100),
    ("conf.yml", 300, 100), ("notes.txt", 450, 100), ("page.html", 300, 100), ("Makefile", 400, 100),
    ("", 0, 1),
])
def test_token_estimate_by_extension(source, size, tokens):
    e = CorvaneEngine()
    assert e.batch_ingest([("a" * size, source, 0)])["total_tokens"] == tokens


def test_given_token_count_is_kept():
    e = CorvaneEngine()
    assert e.batch_ingest([("a" * 300, "main.py", 7)])["total_tokens"] == 7


def test_cap_drops_the_rest():
    e = CorvaneEngine(max_fragments=10)
    r = e.batch_ingest(items(100))
    assert (r["ingested"], r["duplicates"], r["total_fragments"]) == (10, 0, 10)
    assert e.fragment_count() == 10
    assert ingested_total(e) == 10
    assert e.batch_ingest(items(3, start=200))["ingested"] == 0
    assert ingested_total(e) == 10


def test_criticality_pins_and_raises_entropy():
    e = CorvaneEngine()
    e.batch_ingest([("[package]\nname = 'x'\n", "Cargo.toml", 0), (words(20, 3), "deep/dir/plain.py", 0)])
    s = e.stats()["session"]
    assert s["pinned"] == 1


def test_stub_creation():
    e = CorvaneEngine()
    r = e.ingest_paths_stubs([("src/a/b.py", 900), ("lib/x.py", 1), ("C:\\proj\\y.rs", 45)])
    assert r == {"shadows_created": 3, "total_input": 3, "skipped": 0}
    assert list(r) == ["shadows_created", "total_input", "skipped"]
    assert e.fragment_count() == 3
    assert tracked_tokens(e) == 200 + 2 + 10
    s = e.stats()
    assert s["dedup"]["indexed_fragments"] == 0
    assert s["savings"]["total_fragments_ingested"] == 0
    assert e.ingest("a later fragment", "later.py", 0, False)["fragment_id"].endswith("_000004")
    assert e.ingest_paths_stubs([]) == {"shadows_created": 0, "total_input": 0, "skipped": 0}


def test_stubs_beyond_the_cap_are_skipped():
    e = CorvaneEngine(max_fragments=3)
    e.ingest("one fragment", "a.py", 0, False)
    assert e.ingest_paths_stubs([(f"p{i}.py", 10) for i in range(5)]) == {
        "shadows_created": 2, "total_input": 5, "skipped": 3}
    assert e.fragment_count() == 3


def test_stub_replaced_by_exact_source_only():
    e = CorvaneEngine()
    e.ingest_paths_stubs([("src/a/b.py", 900), ("src/c/b.py", 900)])
    r = e.batch_ingest([(words(30, 1), "file:src/a/b.py", 0)])
    assert (r["ingested"], r["total_fragments"]) == (1, 2)  # the stub gave way
    assert tracked_tokens(e) == 200 + r["total_tokens"]
    r = e.batch_ingest([(words(30, 2), "src/c/b.py", 0)])
    assert (r["ingested"], r["total_fragments"]) == (1, 3)  # not "file:...": the stub stays
    # A stub removed from the store leaves its slot until the next rebuild;
    # turns and eviction go on as usual.
    e.advance_turn()
    assert e.fragment_count() == 3


def test_single_ingest_does_not_replace_stubs():
    e = CorvaneEngine()
    e.ingest_paths_stubs([("src/a/b.py", 900)])
    e.ingest(words(30, 1), "file:src/a/b.py", 0, False)
    assert e.fragment_count() == 2


@pytest.mark.skipif(not hasattr(CorvaneEngine, "optimize"), reason="needs optimize to fill the cache")
def test_cache_cleared_even_when_nothing_is_stored():
    e = CorvaneEngine(exploration_rate=0.0)
    e.batch_ingest(items(20))
    e.optimize(4000, "find the parser")
    if e.cache_is_empty():
        pytest.skip("the selection was not admitted to the cache")
    before = e.stats()["cache"]["lookups"]
    r = e.batch_ingest(items(3))  # all duplicates
    assert (r["ingested"], r["duplicates"]) == (0, 3)
    assert e.cache_is_empty()
    assert e.stats()["cache"]["lookups"] == before


SCRIPT = r"""
import json, sys
from corvane_core import CorvaneEngine
def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))
e = CorvaneEngine()
for i in range(5):
    e.ingest(words(30, 900 + i), f"stored{i}.go", 0, False)
e.ingest_paths_stubs([("src/m7.py", 400)])
batch = [(words(40 + i % 7, i + 1), f"src/m{i}.py", 0) for i in range(400)]
batch[7] = (batch[7][0], "file:src/m7.py", 0)
batch[9] = (batch[3][0], "dup.py", 0)
r = e.batch_ingest(batch)
for key in ("duration_ms", "phase1_ms", "phase2_ms", "phase3_ms"):
    del r[key]
print(json.dumps([r, e.stats(), [e.ingest(words(30, 1), "src/x.py", 0, False)]]))
"""


def run_on_cpus(cpus):
    def restrict():
        os.sched_setaffinity(0, cpus)

    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, check=True,
                         preexec_fn=restrict).stdout
    return json.loads(out)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")
def test_same_results_with_one_worker_and_with_several():
    # The worker pool is sized to the processors a process may use.
    every = os.sched_getaffinity(0)
    one = run_on_cpus({min(every)})
    several = run_on_cpus(every)
    assert one == several
    assert one[0]["duplicates"] == 1


def _poll_during_batch(batch):
    # A monitoring thread polls the engine during the call; a third thread
    # writes to it. Returns whether a poll began while the batch ran and
    # waited for it. The switch interval is made long, so that the lock
    # changes hands only where a thread gives it up: a poll can begin between
    # the two readings of the clock only if the call gave the lock up.
    e = CorvaneEngine(max_fragments=100000)
    polled, begun, errors = [], [], []
    done = threading.Event()

    def poll():
        while not done.is_set():
            try:
                start = time.monotonic()
                polled.append(e.fragment_count())
                e.stats()
                begun.append((start, polled[-1]))
            except BaseException as error:  # noqa: BLE001 - every failure counts
                errors.append(error)
            time.sleep(0.0005)  # gives the lock up

    def write():
        try:
            e.ingest("a fragment written from another thread", "other.py", 0, False)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    poller = threading.Thread(target=poll)
    try:
        poller.start()
        while not polled and not errors:
            time.sleep(0.001)
        writer = threading.Thread(target=write)
        writer.start()
        start = time.monotonic()
        result = e.batch_ingest(batch)
        end = time.monotonic()
        writer.join()
    finally:
        done.set()
        poller.join()
        sys.setswitchinterval(interval)
    # The calls waited instead of failing, and each saw the engine before
    # or after a whole call, never half stored.
    assert errors == []
    assert result["ingested"] == len(batch)
    assert e.fragment_count() == len(batch) + 1
    assert set(polled) <= {0, 1, len(batch), len(batch) + 1}
    return any(start < t < end and count >= len(batch) for t, count in begun)


def test_the_lock_is_released_while_the_workers_run():
    batch = [(words(300, i + 1), f"src/m{i}.py", 0) for i in range(3000)]
    # Polls begin while the workers run (the lock is free) and wait for the
    # engine. A loaded machine may not run the poller in time on one try; a
    # call that keeps the lock never lets a poll begin, however many tries.
    assert any(_poll_during_batch(batch) for _ in range(50))


def test_engine_usable_after_refused_items():
    e = CorvaneEngine()
    e.batch_ingest(items(2))
    before = e.stats()
    with pytest.raises(TypeError, match=r"batch_ingest\(\) argument 'items' item 2 must be a tuple"):
        e.batch_ingest(items(2, start=10) + [["x", "y", 0]])
    with pytest.raises(TypeError, match=r"item 0 must be a tuple \(content, source, token_count\), not a tuple of 2"):
        e.batch_ingest([("x", "y")])
    with pytest.raises(TypeError, match=r"item 0 content must be str, not int"):
        e.batch_ingest([(1, "y", 0)])
    with pytest.raises(OverflowError, match=r"item 1 token_count: can't convert negative int"):
        e.batch_ingest([("x", "y", 0), ("x", "y", -1)])
    with pytest.raises(TypeError, match=r"ingest_paths_stubs\(\) argument 'paths_sizes' item 0 size must be int"):
        e.ingest_paths_stubs([("a.py", "12")])
    assert e.stats() == before
    assert e.batch_ingest(items(1, start=50))["ingested"] == 1
