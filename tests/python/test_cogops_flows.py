"""CogOpsEngine.execute_flow: the five flows with their steps and answers."""

import os

import pytest

from corvane_core import CogOpsEngine

ARROW = "\u2192"
REGISTRY = "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n"
SOURCE = "def area(r):\n    return r * r\n\n\nclass Circle:\n    pass\n"
DIFF = (
    "--- a/src/config.py\n"
    "+++ b/src/config.py\n"
    "@@ -8,3 +10,4 @@ def load_config(path):\n"
    " keep = 1\n"
    "+password = 'hunter2'\n"
    "+# TODO remove\n"
    "-old = 2\n"
)


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("CORVANE_SOURCE", raising=False)


@pytest.fixture
def empty_source(tmp_path, monkeypatch):
    (tmp_path / "empty-src").mkdir()
    monkeypatch.setenv("CORVANE_SOURCE", str(tmp_path / "empty-src"))


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def beliefs_on_disk():
    return sorted(os.listdir("vault/beliefs"))


def test_signature_and_help_text():
    assert CogOpsEngine.execute_flow.__text_signature__ == "($self, query, diff_text, is_event, event_type)"
    assert CogOpsEngine.execute_flow.__doc__ == "Execute a full canonical epistemic flow end-to-end."


def test_event_without_a_diff():
    engine = CogOpsEngine("vault")
    result = engine.execute_flow("cache outage", "", True, "")
    assert result == {
        "flow": "change_driven",
        "intent": "incident",
        "risk": "low",
        "steps_completed": [{"step": "route", "flow": "change_driven",
                             "reasoning": f"Event trigger {ARROW} Change-Driven pipeline"}],
        "answer": "No diff provided for change-driven pipeline",
        "engine": result["engine"],
    }
    assert result["engine"] and result["engine"] == engine.execute_flow("x", "", False, "push")["engine"]
    # No miss was counted for the entity.
    assert engine.route("cache outage", False, "")["miss_count"] == 0
    assert engine.vault_status()["routing_stats"]["change_driven"] == 2


def test_change_pipeline_with_a_diff():
    engine = CogOpsEngine("vault")
    engine.write_belief("config", "Config", "Loads settings.", 0.9, "verified", ["src/config.py:3"])
    result = engine.execute_flow("fix the config loader", DIFF, False, "push")
    assert result["flow"] == "change_driven"
    assert result["steps_completed"][1:] == [
        {"step": "change_pipeline", "findings": 2, "blast_radius": "low", "affected_beliefs": 1}]
    assert result["answer"] == "bugfix: +2/-1, 2 findings, 1 beliefs affected (low)"
    assert list(result["steps_completed"][1]) == ["step", "findings", "blast_radius", "affected_beliefs"]


def test_compile_on_demand_from_the_working_directory():
    with open("shapes.py", "w") as f:
        f.write(SOURCE)
    engine = CogOpsEngine("vault")
    result = engine.execute_flow("explain shapes", "", False, "")
    assert result["flow"] == "compile_on_demand"
    assert result["intent"] == "onboarding"
    assert result["steps_completed"] == [
        {"step": "route", "flow": "compile_on_demand", "reasoning": f"No beliefs exist {ARROW} Compile On Demand"},
        {"step": "compile_and_verify", "beliefs_written": 1, "total_beliefs": 1, "contradictions": 0},
    ]
    assert result["answer"] == "Compiled 1 beliefs, verified 1 total, 0 contradictions"
    [name] = beliefs_on_disk()
    assert name.startswith("shapes_")
    entities = engine.extract_entities(SOURCE, "shapes.py")
    assert [e["kind"] for e in entities] == ["function", "class"]
    text = read(f"vault/beliefs/{name}")
    assert "\nentity: shapes\nstatus: inferred\nconfidence: 0.75\nsources:\n" in text
    assert "".join(f"  - shapes.py:{e['line']}\n" for e in entities) in text
    assert "derived_from:\n  - cogops_compiler\n---\n\n# Module: shapes\n\n**LOC:** 6\n\n## Entities\n" in text
    assert text.endswith("".join(f"- `{e['signature']}` ({e['kind']})\n" for e in entities))
    # The miss is counted; the next query about it finds the belief.
    assert engine.route("explain shapes", False, "")["belief_exists"]


def test_compile_on_demand_without_declarations_and_with_an_empty_root(monkeypatch):
    with open("notes.py", "w") as f:
        f.write("# only a comment\nx = 1\n")
    engine = CogOpsEngine("vault")
    assert engine.execute_flow("explain notes", "", False, "")["answer"] == (
        "Compiled 0 beliefs, verified 0 total, 0 contradictions")
    assert beliefs_on_disk() == []
    # An empty root is used as it is, and finds no files.
    with open("shapes.py", "w") as f:
        f.write(SOURCE)
    monkeypatch.setenv("CORVANE_SOURCE", "")
    assert engine.execute_flow("explain shapes", "", False, "")["answer"] == (
        "Compiled 0 beliefs, verified 0 total, 0 contradictions")


def test_compile_on_demand_walks_the_source_root(tmp_path, monkeypatch):
    src = tmp_path / "project"
    (src / "pkg").mkdir(parents=True)
    (src / "node_modules").mkdir()
    (src / "pkg" / "shapes.py").write_text(SOURCE)
    (src / "node_modules" / "dep.js").write_text("function hidden() {}\n")
    monkeypatch.setenv("CORVANE_SOURCE", str(src))
    engine = CogOpsEngine("vault")
    assert engine.execute_flow("explain shapes", "", False, "")["answer"] == (
        "Compiled 1 beliefs, verified 1 total, 0 contradictions")
    [name] = beliefs_on_disk()
    assert "  - pkg/shapes.py:1\n" in read(f"vault/beliefs/{name}")


def test_fast_answer_cuts_bodies_and_rounds_confidences(empty_source):
    engine = CogOpsEngine("vault")
    body = "x" * 300 + "\u00e9" * 300
    engine.write_belief("cache_manager", "Cache", body, 0.876, "verified", [])
    result = engine.execute_flow("How does the cache work?", "", False, "")
    assert result["flow"] == "fast_answer"
    assert result["steps_completed"][1:] == [{"step": "belief_lookup", "beliefs_found": 1}]
    read_back = "# Cache\n\n" + body
    assert result["answer"] == "### cache_manager (confidence: 0.88)\n" + read_back[:500]
    engine.write_belief("cache_store", "Store", "short", 1.0, "verified", [])
    answer = engine.execute_flow("How does the cache work?", "", False, "")["answer"]
    sections = {"cache_manager": "### cache_manager (confidence: 0.88)\n" + read_back[:500],
                "cache_store": "### cache_store (confidence: 1.00)\n# Store\n\nshort"}
    # Sections in the vault's reading order, joined by an empty line.
    assert answer == "\n\n".join(sections[e] for e in engine.vault_status()["entities"])


def test_verify_before_answer_checks_the_whole_vault(empty_source):
    engine = CogOpsEngine("vault")
    engine.write_belief("cache", "Cache", "old facts", 0.9, "stale", [])
    engine.write_belief("other", "Other", "x", 0.2, "verified", [])
    engine.write_belief("other", "Other", "y", 0.9, "stale", [])
    result = engine.execute_flow("How does the cache work?", "", False, "")
    assert result["flow"] == "verify_before_answer"
    assert result["steps_completed"] == [
        {"step": "route", "flow": "verify_before_answer",
         "reasoning": f"Beliefs exist but stale {ARROW} Verify Before Answer"},
        {"step": "verify", "checked": 3, "verified": 1, "stale": 2, "contradictions": 2},
    ]
    assert result["answer"] == "### cache (confidence: 0.90, status: stale)\n# Cache\n\nold facts"


def test_self_improvement_after_repeated_misses(empty_source):
    engine = CogOpsEngine("vault")
    flows = [engine.execute_flow("explain parser", "", False, "")["flow"] for _ in range(3)]
    assert flows == ["compile_on_demand"] * 3
    result = engine.execute_flow("explain parser", "", False, "")
    assert result["flow"] == "self_improvement"
    route, evolution, created = result["steps_completed"]
    assert route == {"step": "route", "flow": "self_improvement",
                     "reasoning": f"Repeated miss (3/3) {ARROW} Self-Improvement"}
    assert evolution == {"step": "evolution", "miss_count": 4, "entity": "parser"}
    skill_id = created["skill_id"]
    assert list(created) == ["step", "skill_id"] and len(skill_id) == 16
    assert result["answer"] == (
        f"Miss recorded for 'parser' (count: 4). Skill gap threshold: 3\nSkill created: {skill_id}")
    path = f"vault/evolution/skills/{skill_id}"
    assert sorted(os.listdir(path)) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert os.listdir(f"{path}/tests") == []
    assert read(f"{path}/metrics.json") == '{"fitness_score":0.0,"runs":0}'
    assert read(f"{path}/tool.py") == ("def matches(q): return 'parser' in q.lower()\n"
                                       "def execute(q, ctx): return {'skill': 'parser'}\n")
    assert read(f"{path}/SKILL.md").endswith("---\n\n# parser\nAuto-created from repeated failures.\n")
    assert read("vault/evolution/registry.md") == REGISTRY
    assert engine.list_skills()[0]["status"] == "draft"


def test_self_improvement_with_threshold_zero_creates_a_skill_at_once(empty_source):
    engine = CogOpsEngine("vault", miss_threshold=0)
    result = engine.execute_flow("explain parser", "", False, "")
    assert [s["step"] for s in result["steps_completed"]] == ["route", "evolution", "create_skill"]
    assert result["steps_completed"][1]["miss_count"] == 1
