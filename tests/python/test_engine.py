import inspect
import math
import os
import subprocess
import sys

import pytest

from corvane_core import CorvaneEngine

PARAMETERS = [
    ("w_recency", 0.30), ("w_frequency", 0.25), ("w_semantic", 0.25), ("w_entropy", 0.20),
    ("decay_half_life", 15), ("min_relevance", 0.05), ("hamming_threshold", 3), ("exploration_rate", 0.1),
    ("max_fragments", 10000), ("enable_ios", True), ("enable_ios_diversity", True),
    ("enable_ios_multi_resolution", True), ("ios_skeleton_info_factor", 0.70), ("ios_belief_info_factor", 0.50),
    ("ios_reference_info_factor", 0.15), ("ios_diversity_floor", 0.10),
]

CODE = (
    "import os\n\nclass Parser:\n    def parse(self, text):\n        value = text.strip()\n"
    "        return value.split()\n\n    def close(self):\n        return None\n"
)


def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))


def test_ids_of_the_first_two_engines_of_a_process():
    # A refused argument builds no engine and takes no instance number.
    script = (
        "from corvane_core import CorvaneEngine\n"
        "try:\n    CorvaneEngine(enable_ios=1)\nexcept TypeError:\n    pass\n"
        "a, b = CorvaneEngine(), CorvaneEngine()\n"
        "print(a.ingest('x y z', 'a.py', 0, False)['fragment_id'])\n"
        "print(b.ingest('x y z', 'a.py', 0, False)['fragment_id'])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["f89025cc1_000001", "f1c9756ce_000001"]


def test_signature_and_docstrings():
    sig = inspect.signature(CorvaneEngine)
    assert [(p.name, p.default) for p in sig.parameters.values()] == PARAMETERS
    assert CorvaneEngine.advance_turn.__doc__ == "Advance the turn counter and apply Ebbinghaus decay."
    assert CorvaneEngine.stats.__doc__ == "Get session statistics."
    assert CorvaneEngine.set_belief.__doc__.startswith("Attach a vault belief to an existing fragment by fragment_id.")
    for name, method in vars(CorvaneEngine).items():
        if callable(method) and not name.startswith("_"):
            assert method.__text_signature__.startswith("($self"), name
            assert method.__doc__ or name == "batch_ingest", name  # a text signature alone


def test_arguments_by_position_and_keyword_and_clamps():
    values = [1, 1, 1, 1, 0, 0.5, 2, 1.7, 5, False, False, False, 0.0, 5, 0.5, 3]
    by_position = CorvaneEngine(*values)
    by_keyword = CorvaneEngine(**{name: v for (name, _), v in zip(PARAMETERS, values)})
    for e in (by_position, by_keyword):
        s = e.stats()
        assert s["policy"]["configured_exploration_rate"] == 1.0
        assert e.get_belief_info_factor() == 0.99
        assert [s["prism"][k] for k in ("w_recency", "w_frequency", "w_semantic", "w_entropy")] == [1.0] * 4
    assert CorvaneEngine(exploration_rate=-0.2).stats()["policy"]["configured_exploration_rate"] == 0.0
    e = CorvaneEngine()
    assert e.get_turn() == 0 and e.fragment_count() == 0


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((1,) * 17, {}, TypeError, "at most 16"),
    ((), {"w_recency": "0.3"}, TypeError, "w_recency"),
    ((), {"decay_half_life": -1}, OverflowError, "decay_half_life"),
    ((), {"max_fragments": 2**64}, OverflowError, "max_fragments"),
    ((), {"enable_ios": 1}, TypeError, "enable_ios"),
    ((), {"bogus": 1}, TypeError, "bogus"),
])
def test_constructor_errors(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        CorvaneEngine(*args, **kwargs)


def test_ingest_result_shapes():
    e = CorvaneEngine(max_fragments=2)
    first = e.ingest(CODE, "src/parser.py", 0, False)
    assert list(first) == ["status", "fragment_id", "token_count", "entropy_score", "criticality", "is_pinned",
                           "total_fragments", "has_skeleton", "skeleton_token_count"]
    assert first["status"] == "ingested" and first["has_skeleton"] is True
    assert first["criticality"] == "Normal" and first["total_fragments"] == 1
    assert type(first["entropy_score"]) is float and first["entropy_score"] == round(first["entropy_score"], 4)
    dup = e.ingest(CODE, "src/other.py", 11, True)
    assert dup == {"status": "duplicate", "duplicate_of": first["fragment_id"], "tokens_saved": 11}
    prose = e.ingest("a line of plain prose", "notes.txt", 0, False)
    assert "skeleton_token_count" not in prose and prose["has_skeleton"] is False
    assert prose["fragment_id"].endswith("000003")
    rejected = e.ingest("more", "x.txt", 0, False)
    assert rejected == {"status": "rejected", "reason": "max_fragments cap reached", "max_fragments": 2}
    assert e.fragment_count() == 2
    assert e.stats()["savings"]["total_fragments_ingested"] == 4


@pytest.mark.parametrize("content, tokens", [
    ("", 1), ("a" * 60 + "1" * 40, 25), ("a" * 59 + " " * 41, 20), ("\u00e9" * 8, 4),
])
def test_token_estimate(content, tokens):
    assert CorvaneEngine().ingest(content, "t.txt", 0, False)["token_count"] == tokens


@pytest.mark.parametrize("source, content, caller_pin, criticality, pinned", [
    ("src/api.py", "def route():\n    pass\n", False, "Important", False),
    ("Cargo.toml", "[package]\n", False, "Critical", True),
    ("LICENSE", "MIT License\n", False, "Safety", True),
    ("src/keys.py", 'api_key = "abc123"\n', False, "Normal", False),  # a secret is not pinned
    ("src/keys.py", 'api_key = "abc123"\n', True, "Normal", True),
    # Nor by the criticality of its path; the criticality is still reported.
    (".env", "OPENAI_API_KEY=sk-abc123\n", False, "Critical", False),
    (".env", "DEBUG=1\nPORT=8080\n", False, "Critical", True),
    ("LICENSE", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n", False, "Safety", False),
    (".env", "OPENAI_API_KEY=sk-abc123\n", True, "Critical", True),  # the caller's own pin stands
])
def test_criticality_and_pins(source, content, caller_pin, criticality, pinned):
    r = CorvaneEngine().ingest(content, source, 0, caller_pin)
    assert (r["criticality"], r["is_pinned"]) == (criticality, pinned)
    if criticality != "Normal":
        assert r["entropy_score"] >= 0.5
    # The batch road pins alike (it takes no pin from the caller).
    if not caller_pin:
        e = CorvaneEngine()
        e.batch_ingest([(content, source, 0)])
        assert e.stats()["session"]["pinned"] == int(pinned)


@pytest.mark.parametrize("turns, kept", [(64, True), (65, False)])
def test_eviction_boundary(turns, kept):
    e = CorvaneEngine()
    e.ingest("a fragment that fades away", "a.txt", 0, False)
    e.ingest("a pinned fragment stays", "b.txt", 0, True)
    for _ in range(turns):
        assert e.advance_turn() is None
    assert e.get_turn() == turns
    assert e.fragment_count() == (2 if kept else 1)
    assert e.stats()["dedup"]["indexed_fragments"] == e.fragment_count()


CACHE_KEYS = [
    "entries", "lookups", "exact_hits", "semantic_hits", "misses", "hit_rate", "tokens_saved", "admissions",
    "rejections", "evictions", "invalidations", "admission_rate", "entropy_threshold", "shifts_detected",
    "avg_quality", "adaptive_alpha", "thompson_alpha", "thompson_beta", "freq_admissions", "freq_rejections",
    "p50_cost_saved", "p95_cost_saved", "p99_cost_saved", "hard_invalidations", "soft_invalidations",
    "invalidation_depth_counts", "total_resets", "hit_rate_ema", "predictor_weights",
]


def test_fresh_stats_keys_and_values():
    s = CorvaneEngine().stats()
    assert list(s) == ["session", "savings", "dedup", "policy", "prism", "cache", "last_selected_ids",
                       "query_manifold", "resonance", "consolidation", "causal"]
    assert list(s["session"]) == ["current_turn", "total_fragments", "total_tokens_tracked", "avg_entropy", "pinned"]
    assert list(s["savings"]) == ["total_tokens_saved", "total_duplicates_caught", "total_optimizations",
                                  "total_fragments_ingested", "estimated_cost_saved_usd"]
    assert list(s["policy"]) == ["configured_exploration_rate", "adaptive_exploration_rate", "feedback_observations",
                                 "total_explorations", "total_exploitations", "explore_ratio", "exploit_ratio"]
    assert list(s["prism"]) == ["w_recency", "w_frequency", "w_semantic", "w_entropy", "gradient_temperature",
                                "reward_baseline_ema", "gradient_norm_ema", "condition_number"]
    assert list(s["cache"]) == CACHE_KEYS
    assert s["cache"]["invalidation_depth_counts"] == (0, 0, 0, 0)
    assert type(s["cache"]["predictor_weights"]) is tuple and len(s["cache"]["predictor_weights"]) == 5
    assert list(s["query_manifold"]) == ["population", "total_births", "total_deaths", "total_fusions", "tick",
                                         "total_particles"]
    assert list(s["resonance"]) == ["tracked_pairs", "mean_strength", "w_resonance", "resonance_energy_fraction",
                                    "resonance_eigenvalue", "resonance_alignment", "is_calibrated",
                                    "condition_number_5d", "top_pairs"]
    assert list(s["causal"]) == ["total_traces", "stored_traces", "tracked_fragments", "interventional_fragments",
                                 "temporal_links", "gravity_sources", "mean_causal_mass", "base_rate",
                                 "total_interventional_updates", "total_temporal_updates", "top_fragments",
                                 "top_chains"]
    assert s["session"]["avg_entropy"] == 0.0 and type(s["session"]["avg_entropy"]) is float
    assert s["policy"]["adaptive_exploration_rate"] == 2.0
    assert s["policy"]["explore_ratio"] == 0.0 and s["policy"]["exploit_ratio"] == 0.0
    assert s["prism"]["condition_number"] == 1.0
    assert s["last_selected_ids"] == []
    assert s["consolidation"] == {"total_consolidations": 0, "tokens_saved": 0}


def test_switches_drop_stats_sections_and_manifold_stats_still_report():
    e = CorvaneEngine()
    e.set_query_personas_enabled(False)
    s = e.stats()
    assert "query_manifold" not in s and "resonance" in s and "causal" in s
    m = e.query_manifold_stats()
    assert m == {"enabled": False, "population": 0, "total_births": 0, "total_deaths": 0, "total_fusions": 0,
                 "tick": 0, "total_particles": 0, "archetypes": []}
    e.set_query_personas_enabled(True)
    assert e.query_manifold_stats()["enabled"] is True


def test_cache_accessors():
    e = CorvaneEngine()
    assert e.cache_len() == 0 and e.cache_is_empty() is True
    assert e.cache_hit_rate() == 0.0
    e.ingest("def f():\n    return 1\n", "f.py", 0, False)
    cache = e.stats()["cache"]
    assert cache["hard_invalidations"] == 1 and cache["invalidation_depth_counts"] == (1, 0, 0, 0)
    assert e.cache_clear() is None and e.cache_is_empty() is True
    assert e.stats()["cache"]["hard_invalidations"] == 1  # counters survive a clear
    assert e.set_model("gpt-4o") is None
    assert e.set_cache_cost_per_token(-1.0) is None  # kept unchecked
    assert e.set_cache_cost_per_token(math.inf) is None


def test_small_accessors():
    e = CorvaneEngine()
    e.set_exploration_rate(1.7)
    assert e.stats()["policy"]["configured_exploration_rate"] == 1.0
    e.set_exploration_rate(-2)
    assert e.stats()["policy"]["configured_exploration_rate"] == 0.0
    e.update_belief_utilization(math.nan, 2.0)
    assert e.get_belief_util_ema() == 0.5 and e.get_full_util_ema() == pytest.approx(0.55)
    assert e.get_belief_info_factor() == 0.5
    assert e.set_channel_coding_enabled(False) is None and e.set_query_personas_enabled(True) is None
    assert e.classify_task("document the api") == {"task_type": "Documentation", "budget_multiplier": 0.6}
    assert e.classify_task("") == {"task_type": "Unknown", "budget_multiplier": 1.0}
    assert e.dep_graph_stats() == {"nodes": 0, "edges": 0}
    e.ingest("def helper():\n    return 1\n", "util.py", 0, False)
    e.ingest("from util import helper\nhelper()\n", "main.py", 0, False)
    assert e.dep_graph_stats()["edges"] >= 1


def test_beliefs(tmp_path):
    e = CorvaneEngine()
    a = e.ingest("fn ingest() {}", "src/ingest.rs", 0, False)["fragment_id"]
    e.ingest("fn ingest_test() {}", "src/ingest_test.rs", 0, False)
    (tmp_path / "ingest_0a1b2c3d.md").write_text("---\ntitle: x\n---\n\n  Summary text.  \n")
    (tmp_path / "ingest_test_0a1b2c3.md").write_text("not this key")
    (tmp_path / "arch_overview.md").write_text("skipped")
    assert e.load_vault_beliefs(str(tmp_path)) == 1
    assert e.load_vault_beliefs(str(tmp_path)) == 0
    assert e.load_vault_beliefs(str(tmp_path / "ingest_0a1b2c3d.md")) == 0
    assert e.load_vault_beliefs(str(tmp_path / "missing")) == 0
    assert e.set_belief(a, "replaced", 2) is True
    assert e.set_belief("nope", "x", 1) is False


class Reentrant:
    """An int or float whose conversion calls back into the engine."""

    def __init__(self, engine, value):
        self.engine, self.value = engine, value

    def __index__(self):
        self.engine.ingest(words(10, self.value), "r.txt", 0, False)
        self.engine.advance_turn()
        return self.value

    def __float__(self):
        self.engine.stats()
        return float(self.value)


def test_calls_during_argument_conversion_leave_the_engine_consistent():
    e = CorvaneEngine()
    r = e.ingest("outer call", "o.txt", Reentrant(e, 7), False)
    assert r["status"] == "ingested" and r["token_count"] == 7
    assert e.fragment_count() == 2 and e.get_turn() == 1
    e.set_exploration_rate(Reentrant(e, 0))
    e.update_belief_utilization(Reentrant(e, 1), Reentrant(e, 1))
    assert e.set_belief(r["fragment_id"], "b", Reentrant(e, 3)) is True
    assert e.stats()["session"]["total_fragments"] == e.fragment_count()


def test_many_engines_are_built_and_released():
    engines = [CorvaneEngine() for _ in range(50)]
    for i, e in enumerate(engines):
        e.ingest(words(5, i), "a.py", 0, False)
    assert len({e.ingest("x", "b.py", 0, False)["fragment_id"][:9] for e in engines}) == 50
    del engines
