import json

import pytest

import corvane_core
from corvane_core import CorvaneEngine

SECRET = 'password = "hunter2secretvalue"\n'
EVAL = "x = eval(input())\n"

FRAGMENT_KEYS = ["fragment_id", "content", "token_count", "source", "is_pinned", "recency_score", "frequency_score",
                 "semantic_score", "entropy_score", "turn_created", "turn_last_accessed", "access_count", "simhash"]

SIGNATURES = {
    "scan_fragment": "($self, fragment_id)", "security_report": "($self)", "analyze_health": "($self)",
    "entropy_anomalies": "($self)", "score_utilization": "($self, response)", "semantic_dedup_report": "($self)",
    "export_fragments": "($self)", "compute_pagerank": "($self)",
    "hierarchical_compress": "($self, token_budget, query)",
}


def test_signatures_and_docstrings():
    e = CorvaneEngine()
    for name, signature in SIGNATURES.items():
        assert getattr(e, name).__text_signature__ == signature
    assert e.export_fragments.__doc__.endswith("Export fragments for checkpoint (returns list of dicts).")


def test_empty_store_answers():
    e = CorvaneEngine()
    assert json.loads(e.security_report()) == {
        "critical_total": 0, "findings_by_category": {}, "fragments_scanned": 0, "fragments_with_findings": 0,
        "high_total": 0, "max_risk_score": 0.0, "most_vulnerable_fragment": "", "pattern_only_total": 0,
        "taint_flow_total": 0, "vulnerable_fragments": []}
    assert e.semantic_dedup_report() == '{"kept": 0, "removed": 0, "tokens_saved": 0}'
    assert e.hierarchical_compress(1000, "anything") == {
        "status": "empty", "level1_map": "", "level2_cluster": "", "level3_count": 0}
    assert e.export_fragments() == []
    assert e.compute_pagerank() == {}
    assert json.loads(e.analyze_health())
    assert json.loads(e.entropy_anomalies())["fragments_scanned"] == 0
    assert json.loads(e.score_utilization("an answer"))


def test_scan_fragment_and_key_error():
    e = CorvaneEngine()
    fid = e.ingest(SECRET, "config.py", 0, False)["fragment_id"]
    assert e.scan_fragment(fid) == corvane_core.py_scan_content(SECRET, "config.py")
    with pytest.raises(KeyError) as info:
        e.scan_fragment("f_missing")
    assert info.value.args == ("Fragment 'f_missing' not found",)


def test_security_report_over_the_store():
    e = CorvaneEngine()
    secret = e.ingest(SECRET, "config.py", 0, False)["fragment_id"]
    e.ingest(EVAL, "calc.py", 0, False)
    e.ingest("def add(a, b):\n    return a + b\n", "math.py", 0, False)
    text = e.security_report()
    report = json.loads(text)
    assert list(report) == sorted(report)
    assert text == json.dumps(report, separators=(",", ":"), ensure_ascii=False)  # compact
    assert report["fragments_scanned"] == 3 and report["fragments_with_findings"] == 2
    assert report["most_vulnerable_fragment"] == secret and report["max_risk_score"] == 9.82
    assert report["taint_flow_total"] == 1 and report["pattern_only_total"] == 2
    assert report["findings_by_category"] == {"Command Injection": 1, "Hardcoded Secrets": 2}
    first = report["vulnerable_fragments"][0]
    assert list(first) == ["critical_count", "finding_count", "fragment_id", "high_count", "risk_score", "source",
                           "top_fix"]
    assert first["fragment_id"] == secret and first["finding_count"] == 2
    scores = [v["risk_score"] for v in report["vulnerable_fragments"]]
    assert scores == sorted(scores, reverse=True)


def test_semantic_dedup_of_one_fragment():
    e = CorvaneEngine()
    e.ingest("alpha beta gamma delta", "a.txt", 0, False)
    assert e.semantic_dedup_report() == '{"kept":1,"removed":0,"tokens_saved":0,"total_fragments":1}'


def test_health_and_anomalies_through_the_engine():
    e = CorvaneEngine()
    for i in range(6):
        e.ingest(f"def handler_{i}(request):\n    return render(request, {i})\n", f"app/views_{i}.py", 0, False)
    e.ingest("x" * 300 + "\n" + "".join(chr(33 + (i * 37) % 90) for i in range(600)), "app/blob.py", 0, False)
    health = json.loads(e.analyze_health())
    assert health["fragment_count"] == 7 and {"code_health_score", "health_grade"} <= set(health)
    anomalies = json.loads(e.entropy_anomalies())
    assert anomalies["fragments_scanned"] == 7
    utilization = json.loads(e.score_utilization("handler_1 returns render(request)"))
    assert utilization


def test_export_fragments():
    e = CorvaneEngine()
    fid = e.ingest("def f():\n    return 1\n", "a.py", 0, True)["fragment_id"]
    [d] = e.export_fragments()
    assert list(d) == FRAGMENT_KEYS
    assert d["fragment_id"] == fid and d["is_pinned"] is True and d["access_count"] == 1
    assert isinstance(d["simhash"], int) and isinstance(d["recency_score"], float)


def test_compute_pagerank_hub():
    e = CorvaneEngine()
    core = e.ingest("class Database:\n    def query(self):\n        return []\n", "db.py", 0, False)["fragment_id"]
    for i in range(3):
        e.ingest(f"from db import Database\nDatabase().query()  # user {i}\n", f"user{i}.py", 0, False)
    ranks = e.compute_pagerank()
    assert set(ranks) == {d["fragment_id"] for d in e.export_fragments()}
    assert all(v == round(v, 4) for v in ranks.values())
    assert ranks[core] == max(ranks.values())


def test_hierarchical_compress():
    e = CorvaneEngine()
    long_text = "".join(f"def function_{i}(x):\n    return x + {i}\n" for i in range(40))
    e.ingest(long_text, "src/funcs.py", 0, False)
    e.ingest("class Small:\n    pass\n", "src/small.py", 0, False)
    assert e.hierarchical_compress(0, "function")["budget_utilization"] == 0.0
    r = e.hierarchical_compress(token_budget=5000, query=long_text)
    assert list(r) == ["status", "level1_map", "level1_tokens", "level2_cluster", "level2_tokens", "level3_count",
                       "level3_tokens", "coverage", "budget_utilization", "level3_fragments", "cluster_ids"]
    assert r["status"] == "compressed"
    assert list(r["coverage"]) == ["level1_files", "level2_cluster_files", "level3_full_files"]
    assert r["level3_count"] == len(r["level3_fragments"])
    used = r["level1_tokens"] + r["level2_tokens"] + r["level3_tokens"]
    assert r["budget_utilization"] == round(used / 5000, 4)
    for f in r["level3_fragments"]:
        assert list(f) == ["id", "source", "token_count", "content", "preview"]
        if len(f["content"].encode()) > 100:
            assert f["preview"] == f["content"][:100] + "..."
        else:
            assert f["preview"] == f["content"]
    with pytest.raises(OverflowError):
        e.hierarchical_compress(2**32, "q")
