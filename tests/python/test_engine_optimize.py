"""CorvaneEngine.optimize and explain_selection: the result dicts, budgets,
weights, selection forms, exploration, the response cache and the ordering
passes."""

import math
import pathlib
import subprocess
import sys

import pytest

from corvane_core import CorvaneEngine

ROOT = pathlib.Path(__file__).resolve().parents[2]

FRESH_KEYS = ["method", "total_tokens", "context_efficiency", "total_relevance", "selected_count", "skeleton_count",
              "skeleton_tokens", "tokens_saved", "effective_budget", "user_budget", "recommended_budget", "task_type",
              "budget_utilization", "sufficiency"]
TAIL_KEYS = ["selected", "cache_hit", "cache_eligible", "optimization_policy"]
COVERAGE_KEYS = ["coverage", "coverage_confidence", "coverage_gap", "coverage_risk"]
RESONANCE_KEYS = ["resonance_pairs", "resonance_strength", "w_resonance"]
ENTRY_KEYS = ["id", "source", "token_count", "variant", "relevance", "entropy_score", "preview", "content"]
HIT_ENTRY_KEYS = ["id", "source", "variant", "entropy_score", "relevance", "token_count", "preview", "content"]
CACHED_KEYS = ["budget_utilization", "context_efficiency", "effective_budget", "method", "selected_count",
               "skeleton_count", "skeleton_tokens", "sufficiency", "tokens_saved", "total_relevance", "total_tokens"]


def handlers(engine, count=6):
    ids = []
    for i in range(count):
        r = engine.ingest(f"def handler_{i}(request):\n    return respond(request, code={i})\n" * (i + 1),
                          f"src/h{i}.py", 0, False)
        ids.append(r["fragment_id"])
    return ids


def weights(engine):
    p = engine.stats()["prism"]
    return [p["w_recency"], p["w_frequency"], p["w_semantic"], p["w_entropy"]]


def test_empty_store_reports_an_empty_selection():
    e = CorvaneEngine(exploration_rate=0.0)
    r = e.optimize(1000, "")
    assert list(r) == FRESH_KEYS + ["ios_diversity_score", "ios_enabled"] + COVERAGE_KEYS + RESONANCE_KEYS + \
        TAIL_KEYS
    assert r["selected"] == [] and r["total_tokens"] == 0 and r["tokens_saved"] == 0
    assert r["sufficiency"] == 1.0 and "sufficiency_warning" not in r
    assert r["task_type"] == "Unknown" and r["recommended_budget"] == r["effective_budget"] == 1000
    assert r["cache_eligible"] is False and r["optimization_policy"] == "exploit"
    assert isinstance(r["coverage_gap"], float) and isinstance(r["total_relevance"], float)
    assert e.cache_len() == 0  # an empty query is never cached


def test_an_empty_selection_sums_to_positive_zero():
    e = CorvaneEngine(exploration_rate=0.0)
    results = [e.optimize(1000, ""), e.optimize(1000, "anything"), e.optimize(1000, "anything")]
    assert results[2]["cache_hit"] is True  # the cached selection keeps the sign
    handlers(e)
    results.append(e.optimize(0, "fix it"))
    for r in results:
        assert r["selected"] == [] and r["total_relevance"] == 0.0
        assert math.copysign(1.0, r["total_relevance"]) == 1.0


@pytest.mark.parametrize("query, task, recommended, effective", [
    ("fix the crash", "BugTracing", 1500, 1000),
    ("update the readme doc", "Documentation", 600, 600),
    ("implement a parser", "CodeGeneration", 700, 700),
    ("how does it work", "Exploration", 1300, 1000),
    ("test the parser", "Testing", 800, 800),
    ("parser", "Unknown", 1000, 1000),
])
def test_budget_follows_the_task_type(query, task, recommended, effective):
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    r = e.optimize(1000, query)
    assert (r["task_type"], r["recommended_budget"], r["effective_budget"], r["user_budget"]) == \
        (task, recommended, effective, 1000)
    assert r["total_tokens"] <= effective


def test_budget_zero_and_rounding():
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    r = e.optimize(0, "fix it")
    assert r["effective_budget"] == 0 and r["budget_utilization"] == 0.0
    assert e.optimize(3, "update the doc")["recommended_budget"] == 2  # 1.8 rounds half away from zero


def test_live_weights_are_unchanged_by_a_call_also_during_the_cold_start():
    e = CorvaneEngine(w_recency=0.4, w_frequency=0.3, w_semantic=0.2, w_entropy=0.1, exploration_rate=0.0)
    handlers(e)
    before = weights(e)
    for q in ("how does the handler respond", "", "fix handler_3"):
        e.optimize(500, q)
        assert weights(e) == before


def test_legacy_knapsack_and_its_explanation():
    e = CorvaneEngine(enable_ios=False, exploration_rate=0.0)
    assert e.explain_selection() == {"error": "No optimization has been run yet"}
    ids = handlers(e)
    r = e.optimize(120, "respond to the request")
    assert r["method"] == "legacy_knapsack"
    assert "ios_enabled" not in r and "ios_diversity_score" not in r
    for s in r["selected"]:
        assert list(s) == ENTRY_KEYS
        assert s["variant"] in ("full", "skeleton")
    x = e.explain_selection()
    assert list(x)[:3] == ["sufficiency", "included", "excluded"] and "explored" not in x
    assert len(x["included"]) + len(x["excluded"]) == len(ids)
    included = {d["id"] for d in x["included"]}
    assert {s["id"] for s in r["selected"]} <= included
    for d in x["included"] + x["excluded"]:
        assert list(d) == ["id", "source", "decision", "scores", "reason"]
        assert list(d["scores"]) == ["recency", "frequency", "semantic", "entropy", "feedback_mult", "dep_boost",
                                     "criticality", "composite"]
        assert d["decision"] == ("included" if d in x["included"] else "excluded")
    assert {d["reason"] for d in x["included"]} <= {"knapsack-optimal", "pinned/critical"} | \
        {d["reason"] for d in x["included"] if d["reason"].startswith("dep-boosted (boost=")}
    assert {d["reason"] for d in x["excluded"]} <= {"budget exceeded", "below min relevance"}


def test_references_and_skeletons_in_the_result():
    e = CorvaneEngine(exploration_rate=0.0)
    e.ingest("def alpha(x):\n" + "    x = x + 1\n" * 300 + "    return x\n", "src/alpha.py", 0, False)
    e.ingest("notes about beta " * 400, "docs/a/b.txt", 0, False)
    r = e.optimize(20, "alpha beta")
    variants = {s["source"]: s for s in r["selected"]}
    assert variants["src/alpha.py"]["variant"] == "skeleton"
    ref = variants["docs/a/b.txt"]
    assert ref["variant"] == "reference" and ref["content"] == ref["preview"] == "[ref] docs/a/b.txt"
    assert ref["token_count"] == 3  # 12 bytes / 4
    assert r["skeleton_count"] == 2 and r["selected_count"] == 2


def test_preview_cuts_at_a_character_boundary():
    e = CorvaneEngine(exploration_rate=0.0)
    e.ingest("a" * 99 + "\u00e9" + "tail", "x.txt", 0, False)
    e.ingest("b" * 100, "y.txt", 0, False)
    r = e.optimize(10000, "")
    previews = {s["source"]: s["preview"] for s in r["selected"]}
    assert previews["x.txt"] == "a" * 99 + "\u00e9..."
    assert previews["y.txt"] == "b" * 100


# The allowance is added in 64 bits: near the top of the 32-bit range it
# does not wrap to a few tokens.
@pytest.mark.parametrize("weak, extra, budget, swapped", [
    (10, 100, 50, True), (10, 101, 50, False), (2**32 - 51, 50, 2**32 - 51, True)])
def test_exploration_swap_allows_at_most_100_more_tokens(weak, extra, budget, swapped):
    e = CorvaneEngine(exploration_rate=1.0, enable_ios=False)
    a = e.ingest("alpha notes " * 20, "a.txt", weak, False)["fragment_id"]
    b = e.ingest("beta remarks " * 20, "b.txt", weak + extra, False)["fragment_id"]
    r = e.optimize(budget, "notes")
    if swapped:
        assert r["explored"] == [b] and [s["id"] for s in r["selected"]] == [b]
        assert r["optimization_policy"] == "explore" and r["cache_eligible"] is False
    else:
        assert "explored" not in r and [s["id"] for s in r["selected"]] == [a]
        assert r["optimization_policy"] == "exploit" and r["cache_eligible"] is True


def test_exploration_swap_with_a_seeded_engine():
    e = CorvaneEngine(exploration_rate=1.0, enable_ios=False)
    handlers(e, 5)
    r = e.optimize(60, "")
    assert r["optimization_policy"] == "explore" and r["cache_eligible"] is False
    assert len(r["explored"]) == 1
    x = e.explain_selection()
    assert x["explored"] == r["explored"]
    explored = [d for d in x["included"] if d["id"] == r["explored"][0]]
    assert explored and explored[0]["reason"] == "\u03b5-exploration"
    assert e.stats()["policy"]["total_explorations"] == 1
    # The same store and settings give the same swap (ids differ only in the engine's tag).
    e2 = CorvaneEngine(exploration_rate=1.0, enable_ios=False)
    handlers(e2, 5)
    suffix = [i.split("_")[1] for i in e2.optimize(60, "")["explored"]]
    assert suffix == [i.split("_")[1] for i in r["explored"]]


def test_ios_exploration_draws_from_the_engine_stream():
    e = CorvaneEngine(exploration_rate=1.0, enable_ios_multi_resolution=False)
    handlers(e, 5)
    r = e.optimize(60, "")
    assert r["optimization_policy"] == "explore" and r["method"] == "ios"


# Strong path matches are pinned while they fit in 40 % of the effective
# budget, walked by score (the first has the query in its content too).
# The share and the running total are computed in 64 bits: for the largest
# budget 40 % is 1717986918 tokens, not the 42949672 of a wrapped product.
@pytest.mark.parametrize("budget, first, second, pinned", [
    (1000, 300, 100, (True, True)),
    (1000, 300, 101, (True, False)),
    (2**32 - 1, 1_000_000_000, 717_986_918, (True, True)),
    (2**32 - 1, 1_000_000_000, 717_986_919, (True, False)),
    (2**32 - 1, 1_500_000_000, 4_000_000_000, (True, False)),
])
def test_path_matches_pinned_within_40_percent_of_the_budget(budget, first, second, pinned):
    e = CorvaneEngine(exploration_rate=0.0, enable_ios=False)
    a = e.ingest("def parse(text): return parser_state(text) parser parser", "src/parser.py", first, False)
    b = e.ingest("unrelated words entirely here", "lib/parser.rs", second, False)
    for i in range(4):
        e.ingest(f"filler text number {i} about weather", f"docs/n{i}.txt", 10, False)
    assert e.optimize(budget, "parser")["effective_budget"] == budget
    x = e.explain_selection()
    reasons = {d["id"]: d["reason"] for d in x["included"] + x["excluded"]}
    assert tuple(reasons[r["fragment_id"]] == "pinned/critical" for r in (a, b)) == pinned


def test_exact_cache_hit():
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    q = "how does the request handler respond"
    first = e.optimize(2000, q)
    assert first["cache_eligible"] is True and e.cache_len() == 1
    hit = e.optimize(2000, q)
    assert list(hit) == CACHED_KEYS + ["selected", "cache_hit", "cache_hit_type", "cache_tokens_saved",
                                       "cache_eligible", "optimization_policy"]
    assert hit["cache_hit"] is True and hit["cache_hit_type"] == "exact"
    assert hit["cache_tokens_saved"] == first["total_tokens"]
    for k in CACHED_KEYS:
        assert hit[k] == first[k] and type(hit[k]) is type(first[k]), k
    assert [(s["id"], s["variant"]) for s in hit["selected"]] == [(s["id"], s["variant"]) for s in first["selected"]]
    for s in hit["selected"]:
        assert list(s) == HIT_ENTRY_KEYS
    assert hit["optimization_policy"] == "exploit" and hit["cache_eligible"] is True


def test_semantic_cache_hit_and_model_price():
    e = CorvaneEngine(exploration_rate=0.0)
    e.set_model("claude-3-opus")
    handlers(e)
    e.optimize(2000, "how does the request handler respond now")
    e.optimize(2000, "how does the request handler respond")
    hit = e.optimize(2000, "how does the request handler respond here")
    assert hit["cache_hit"] is True and hit["cache_hit_type"] == "semantic"
    assert isinstance(hit["cache_hamming_distance"], int)
    assert isinstance(hit["cache_jaccard_similarity"], float) and hit["cache_jaccard_similarity"] == 1.0
    keys = list(hit)
    assert keys.index("cache_tokens_saved") + 1 == keys.index("cache_hamming_distance")
    assert keys.index("cache_jaccard_similarity") + 1 == keys.index("cache_eligible")
    cache = e.stats()["cache"]
    assert cache["p50_cost_saved"] == round(0.000075 * hit["cache_tokens_saved"], 4)


def test_a_hit_is_counted_in_the_saved_tokens():
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    q = "how does the request handler respond"
    first = e.optimize(2000, q)
    saved = e.stats()["savings"]["total_tokens_saved"]
    assert saved == first["tokens_saved"]
    e.optimize(2000, q)
    assert e.stats()["savings"]["total_tokens_saved"] == saved + first["total_tokens"]


def test_coverage_keys():
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    r = e.optimize(300, "respond to request")
    keys = list(r)
    at = keys.index("coverage")
    assert keys[at:at + 4] == COVERAGE_KEYS
    assert isinstance(r["coverage"], float) and isinstance(r["coverage_confidence"], float)
    assert r["coverage_gap"] == round(r["coverage_gap"]) and isinstance(r["coverage_gap"], float)
    assert r["coverage_risk"] in ("unknown", "low", "medium", "high")


def test_contradictions_evicted():
    def run(channel):
        e = CorvaneEngine(exploration_rate=0.0)
        e.set_channel_coding_enabled(channel)
        e.ingest("def load_config():\n    return {'mode': 'fast', 'level': 3, 'retries': 5}\n", "src/app/config.py",
                 0, False)
        e.ingest("class Settings:\n    timeout = 30\n    verbose = True\n    name = 'prod server alpha'\n",
                 "src/app/config.py", 0, False)
        r = e.optimize(5000, "load config settings")
        return r, e.explain_selection()

    r, x = run(True)
    assert r["contradictions_evicted"] == 1 and len(r["selected"]) == 1
    assert len(x["included"]) == 2  # the evicted one still counts as selected
    r, _ = run(False)
    assert "contradictions_evicted" not in r and len(r["selected"]) == 2


@pytest.mark.parametrize("belief, bonus", [
    ("Runner calls the [[Parser]] first.", 0.15),
    ("Runner calls the [[Parser]], the [[parser]] and the [[PARSER.txt]].", 0.45),
    ("Runner calls [[parser]] [[Parser]] [[ parser ]] [[src/parser]] [[PARSER]] twice.", 0.45),
    ("Runner calls nothing.", 0.0),
])
def test_wiki_link_bonus(belief, bonus):
    e = CorvaneEngine(exploration_rate=0.0)
    runner = e.ingest("runner notes: " + "the runner computes values from tokens. " * 300, "docs/runner.txt", 0,
                      False)
    e.set_belief(runner["fragment_id"], belief, 8)
    e.ingest("parser notes: " + "a parser reads tokens into trees quickly. " * 300, "src/parser.txt", 0, False)
    r = e.optimize(8, "runner")
    assert [(s["source"], s["variant"]) for s in r["selected"]] == [("docs/runner.txt", "belief")]
    assert r["selected"][0]["content"] == belief
    x = e.explain_selection()
    parser = [d for d in x["excluded"] if d["source"] == "src/parser.txt"][0]
    assert parser["scores"]["semantic"] == pytest.approx(0.535 + bonus)


def test_sufficiency_warning():
    e = CorvaneEngine(exploration_rate=0.0)
    e.ingest("def compute_total(items):\n    return sum(items)\n" + "# filler line\n" * 200, "src/total.py", 0,
             False)
    e.ingest("def report():\n    return compute_total([1, 2])\n", "src/report.py", 0, False)
    r = e.optimize(30, "report")
    if r["sufficiency"] < 0.7:
        pct = round(r["sufficiency"] * 100)
        assert r["sufficiency_warning"] == f"Only {pct}% of referenced symbols have definitions in context"
    else:
        assert "sufficiency_warning" not in r


def test_access_marks_and_snapshot_survive_a_hit():
    e = CorvaneEngine(exploration_rate=0.0)
    handlers(e)
    q = "how does the request handler respond"
    e.optimize(2000, q)
    x1 = e.explain_selection()
    e.optimize(2000, q)
    assert e.explain_selection() == x1
    assert e.stats()["savings"]["total_optimizations"] == 2


def test_quickstart_runs_the_main_job_on_a_small_tree(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "parser.py").write_text("def parse(text):\n    return text.split()\n" * 5)
    (tmp_path / "pkg" / "cache.py").write_text(
        "class Cache:\n    def store(self, key, value):\n        self.data[key] = value\n" * 5)
    (tmp_path / "README.md").write_text("# Demo\n\nParses text and caches the results.\n")
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), str(tmp_path),
                          "--query", "how does the cache store a value", "--budget", "400"],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    assert "Ingested 3 files" in out
    assert "pkg/cache.py" in out
    assert "First request" in out and "Second request" in out
