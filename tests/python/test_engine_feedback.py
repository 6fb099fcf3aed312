import json
import math
import subprocess
import sys

import pytest

from corvane_core import CorvaneEngine


def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))


def filled(n=4):
    e = CorvaneEngine()
    ids = [e.ingest(words(40, i + 1), f"src/m{i}.py", 0, False)["fragment_id"] for i in range(n)]
    return e, ids


def prism(e):
    return e.stats()["prism"]


def weights(e):
    p = prism(e)
    return [p[k] for k in ("w_recency", "w_frequency", "w_semantic", "w_entropy")]


def test_signatures():
    e = CorvaneEngine()
    for name, signature in [("record_success", "($self, fragment_ids)"), ("record_failure", "($self, fragment_ids)"),
                            ("record_reward", "($self, fragment_ids, reward)"),
                            ("set_weights", "($self, w_recency, w_frequency, w_semantic, w_entropy)")]:
        method = getattr(e, name)
        assert method.__text_signature__ == signature
        assert len(method.__doc__) > 40


def test_first_success_without_optimize():
    """Channel coding on and no selection yet: R = 0.85 = A, the baseline 0.085."""
    e, ids = filled()
    assert e.record_success(ids[:2]) is None
    assert prism(e)["reward_baseline_ema"] == 0.085
    stats = e.stats()
    assert stats["policy"]["feedback_observations"] == 1
    assert stats["resonance"]["tracked_pairs"] == 1
    assert stats["resonance"]["top_pairs"][0]["strength"] == 0.085  # eta 0.1 x A
    assert sum(weights(e)) == pytest.approx(1.0, abs=2e-4)


@pytest.mark.parametrize("call, channel, baseline", [
    (lambda e, ids: e.record_failure(ids), True, -0.08),
    (lambda e, ids: e.record_failure(ids), False, -0.1),
    (lambda e, ids: e.record_success(ids), False, 0.1),
    (lambda e, ids: e.record_reward(ids, -2.5), True, -0.25),
    (lambda e, ids: e.record_reward(ids, math.nan), True, 0.0),
    (lambda e, ids: e.record_reward(ids, math.inf), False, 0.0),
])
def test_reward_of_each_outcome(call, channel, baseline):
    e, ids = filled()
    e.set_channel_coding_enabled(channel)
    call(e, ids)
    assert prism(e)["reward_baseline_ema"] == baseline


def test_rewards_do_not_count_and_keep_set_weights_live():
    e, ids = filled()
    e.record_reward(ids, 1.0)
    e.record_reward(ids, -1.0)
    e.set_weights(1, 1, 1, 1)
    assert weights(e) == [0.25, 0.25, 0.25, 0.25]
    e.record_success(ids)
    learned = weights(e)
    e.set_weights(w_recency=0.8, w_frequency=0.05, w_semantic=0.05, w_entropy=0.05)
    assert weights(e) == learned


def test_set_weights_normalises_and_moves_recall():
    e = CorvaneEngine()
    e.set_weights(0, 0, 0, 1)
    assert weights(e) == [round(0.05 / 0.95, 4)] * 3 + [round(0.8 / 0.95, 4)]
    # The recall weights follow: an exact copy of the query scores
    # similarity weight + recency weight with a fresh fragment.
    text = "the quick brown fox jumps over the lazy dog"
    fid = e.ingest(text, "fox.txt", 0, False)["fragment_id"]
    hit = e.recall(text, 1)[0]
    assert hit["fragment_id"] == fid
    assert hit["relevance"] == pytest.approx(0.1 / 0.95 + 0.8 / 0.95 * hit["entropy"], abs=1e-4)


def test_learning_moves_weights_and_fragments_feedback():
    e, ids = filled(6)
    before = weights(e)
    for _ in range(5):
        e.record_success(ids[:2])
    e.record_failure(ids[4:])
    assert weights(e) != before
    assert all(0.0 < w < 1.0 for w in weights(e))
    stats = e.stats()
    assert stats["policy"]["feedback_observations"] == 6
    assert 0.1 <= prism(e)["gradient_temperature"] <= 2.0
    # Learned feedback raises the recall of the successful fragments.
    top = e.recall(words(40, 1), 1)[0]
    assert top["fragment_id"] == ids[0]


def test_unknown_and_repeated_ids_are_fine():
    e, ids = filled()
    e.record_success(["not-stored", ids[0], ids[0]])
    e.record_failure([])
    e.record_reward(["x"] * 3, 0.3)
    assert e.fragment_count() == 4
    assert all(math.isfinite(w) for w in weights(e))


def test_empty_engine_changes_only_counters_and_baseline():
    e = CorvaneEngine()
    e.record_success(["a", "b"])
    e.record_failure(["a"])
    e.record_reward([], 1e308)
    p = prism(e)
    assert weights(e) == [0.3, 0.25, 0.25, 0.2]
    assert p["gradient_temperature"] == 2.0 and p["gradient_norm_ema"] == 0.0
    assert e.stats()["policy"]["feedback_observations"] == 3
    assert p["reward_baseline_ema"] != 0.0


def test_huge_and_non_finite_rewards_leave_everything_finite():
    e, ids = filled()
    for r in (math.nan, math.inf, -math.inf, 1.7e308, -1.7e308, 1e308):
        e.record_reward(ids, r)
    e.record_success(ids)
    p = prism(e)
    assert all(math.isfinite(v) for v in p.values())
    assert all(math.isfinite(h["relevance"]) for h in e.recall(words(40, 2), 4))


def optimized(n=6, **kw):
    e = CorvaneEngine(exploration_rate=0.0, **kw)
    ids = [e.ingest(words(40, i + 1), f"src/m{i}.py", 0, False)["fragment_id"] for i in range(n)]
    e.optimize(100000, "w7919 w15838")
    return e, ids


def extreme_state(e, ids):
    """Learned values read back from a state at the edge of the finite range."""
    e.record_success(ids[:3])
    e.optimize(100000, "w7919")
    e.record_success(ids[1:4])
    state = json.loads(e.export_state())
    state["resonance_matrix"].update(eta=1e308, decay_rate=1e300)
    graph = state["causal_graph"]
    graph["base_rate"] = -1.7e308
    for estimate in graph["interventions"].values():
        estimate.update(obs_outcome_sum=1.7e308, int_outcome_sum=1.7e308, total_outcome_sum=1.7e308)
    state["feedback"]["welford_means"] = {i: 1e200 for i in ids}
    state["feedback"]["welford_m2s"] = {i: 1.7e308 for i in ids}
    e.import_state(json.dumps(state))


@pytest.mark.parametrize("make, feed", [
    # The engine's own example: three huge rewards after one optimize.
    (optimized, lambda e, ids: [e.record_reward([ids[0]], 1.7e308) for _ in range(3)]),
    (optimized, lambda e, ids: [e.record_reward(ids, r) for r in (1.7e308, -1.7e308) * 3]),
    (optimized, lambda e, ids: [(e.record_reward(ids[:k], 1e308), e.advance_turn()) for k in range(2, 6)]),
    (lambda: optimized(w_recency=1e308, w_frequency=1e308, w_semantic=1e308, w_entropy=1e308),
     lambda e, ids: [e.record_success(ids), e.record_reward(ids, 1.7e308), e.record_failure(ids)]),
    (optimized, lambda e, ids: [e.set_weights(1e308, 1e308, -1e308, 1e308), e.record_reward(ids, 1.7e308)]),
    (optimized, lambda e, ids: [extreme_state(e, ids), e.record_reward(ids, 1e308), e.record_success(ids),
                                e.advance_turn(), e.optimize(100000, "w7919"), e.record_failure(ids)]),
], ids=["three-huge-rewards", "alternating", "with-turns", "huge-weights", "huge-priors", "extreme-state"])
def test_huge_finite_inputs_keep_the_state_writable(make, feed, capfd):
    e, ids = make()
    feed(e, ids)
    text = e.export_state()
    again = CorvaneEngine()
    again.import_state(text)
    assert "[corvane] Warm-start: restored" in capfd.readouterr().err
    assert json.loads(again.export_state()).keys() == json.loads(text).keys()
    assert all(math.isfinite(v) for v in prism(e).values())


@pytest.mark.parametrize("counter", [2**64 - 1, 10**12])
def test_a_link_counter_read_from_a_state_sizes_nothing(counter):
    e, ids = optimized()
    for k in range(3):
        e.record_success(ids[k:k + 3])
    state = json.loads(e.export_state())
    links = sum(len(inner) for inner in state["causal_graph"]["temporal_links"].values())
    assert 0 < links < 100  # a handful, under a counter far above them
    state["causal_graph"]["total_temporal_links"] = counter
    e.import_state(json.dumps(state))
    for call in (lambda: e.record_success(ids[:2]), lambda: e.record_failure(ids[2:4]),
                 lambda: e.record_reward(ids[1:3], 0.5)):
        call()
    # Pruning walked the links there were and counted them afresh.
    graph = json.loads(e.export_state())["causal_graph"]
    assert graph["total_temporal_links"] == sum(len(inner) for inner in graph["temporal_links"].values())
    assert e.stats()["policy"]["feedback_observations"] == 6


_OUT_OF_MEMORY_SWEEP = """
import resource
from corvane_core import CorvaneEngine

def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
failed = changed = 0
for extra in range(0, 3 << 20, 64 << 10):
    e = CorvaneEngine()
    ids = [e.ingest(words(40, i + 1), f"src/m{i}.py", 0, False)["fragment_id"] for i in range(150)]
    for k in range(6):
        e.record_success(ids[k * 20:k * 20 + 30] + [f"gone-{k}-{j}" for j in range(7)])
    e.optimize(4000, "w4726 w12645")
    call = ids + [f"unknown-{j}" for j in range(150)]
    before = e.export_state()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
    try:
        e.record_success(call)
        ok = True
    except MemoryError:
        ok = False
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if not ok:
        failed += 1
        changed += e.export_state() != before
print(failed, changed)
"""


def test_a_call_out_of_memory_leaves_the_state_byte_for_byte():
    """A call of 300 ids, 150 unknown (45,000 pairs, maps growing many times),
    under address-space limits from what the process holds up to 3 MiB more:
    each call that runs out of memory leaves export_state as it was, byte for
    byte, every map in its order."""
    r = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY_SWEEP], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    failed, changed = map(int, r.stdout.split())
    assert failed >= 5
    assert changed == 0
