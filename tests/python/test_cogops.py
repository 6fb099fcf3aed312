"""CogOpsEngine: the vault tree, belief files and operations, intents and routing."""

import os
import re

import pytest

from corvane_core import CogOpsEngine

ARROW = "\u2192"
REGISTRY = "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n"
TREE = ["actions", "beliefs", "evolution", "evolution/registry.md", "evolution/skills", "media", "verification"]


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def tree(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def beliefs_dir(engine_root="vault"):
    return os.path.join(engine_root, "beliefs")


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


# ---- class surface ----------------------------------------------------------------

METHODS = {
    "classify_intent": ("($self, query)", "Classify intent from a query string."),
    "route": ("($self, query, is_event, event_type)", "Route a query through the epistemic routing matrix."),
    "verify_beliefs": ("($self)", "Run full verification pass on all beliefs."),
    "write_belief": ("($self, entity, title, body, confidence, status, sources)",
                     "Write a belief artifact to the vault."),
    "vault_status": ("($self)", "Get vault status and coverage index."),
    "refresh_beliefs": ("($self, changed_files)", "Mark beliefs as stale after file changes."),
    "extract_entities": ("($self, content, file_path)", "Extract entities from source code."),
    "compile_beliefs": ("($self, directory, max_files)", "Compile a directory of source files into belief artifacts."),
    "coverage_gaps": ("($self, directory)", "Find source files with no corresponding belief in the vault."),
    "vault_search": ("($self, query, top_k=5)",
                     "Full-text search across all belief artifacts.\n"
                     "Returns top_k results ranked by TF-IDF with entity-name boosting (3x)."),
    "compile_docs": ("($self, directory, max_files=50)",
                     "Compile markdown documentation files into belief artifacts.\n"
                     "Ingests README.md, ARCHITECTURE.md, docs/, CONTRIBUTING.md etc.\n"
                     "Doc beliefs get confidence 0.80 (human-authored > machine-inferred)."),
    "export_training_data": ("($self, output_path, format=\"jsonl\")",
                             "Export vault beliefs as JSONL training data for finetuning.\n"
                             "Generates instruction-following pairs: question about entity \u2192 belief body.\n"
                             "Leverages PRISM scoring dimensions for quality-weighted sampling."),
}

# The class's definition order (the methods still to come left out).
METHOD_ORDER = ["classify_intent", "route", "extract_entities", "compile_beliefs", "verify_beliefs", "write_belief",
                "vault_status", "coverage_gaps", "refresh_beliefs", "vault_search", "compile_docs",
                "export_training_data"]


def test_signatures_and_help_texts():
    assert CogOpsEngine.__text_signature__ == "(vault_path, miss_threshold=3, freshness_hours=24.0, min_confidence=0.5)"
    assert not CogOpsEngine.__doc__
    for name, (signature, doc) in METHODS.items():
        method = getattr(CogOpsEngine, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc


def test_method_order():
    assert [name for name in CogOpsEngine.__dict__ if not name.startswith("__")] == METHOD_ORDER


def test_class_is_immutable():
    with pytest.raises(TypeError):
        CogOpsEngine.route = None


# ---- construction -------------------------------------------------------------------

def test_construction_creates_the_vault_tree_in_the_working_directory(tmp_path):
    CogOpsEngine("vault")
    assert tree("vault") == TREE
    assert read("vault/evolution/registry.md") == REGISTRY
    assert os.path.getsize("vault/evolution/registry.md") == 76


def test_construction_keeps_an_edited_registry():
    CogOpsEngine("vault")
    with open("vault/evolution/registry.md", "w") as f:
        f.write("edited")
    CogOpsEngine("vault")
    assert read("vault/evolution/registry.md") == "edited"


@pytest.mark.parametrize("kwargs, error", [
    ({"miss_threshold": -1}, OverflowError),
    ({"miss_threshold": 2**32}, OverflowError),
    ({"freshness_hours": "1"}, TypeError),
    ({"min_confidence": None}, TypeError),
])
def test_refused_arguments_create_nothing(tmp_path, kwargs, error):
    with pytest.raises(error):
        CogOpsEngine("vault", **kwargs)
    assert os.listdir(tmp_path) == []


def test_defaults_and_any_freshness():
    for engine in (CogOpsEngine("a"), CogOpsEngine("b", freshness_hours=-5.0), CogOpsEngine("c", 3, float("nan"))):
        assert engine.vault_status()["routing_stats"] == {}
        # The default threshold 3: three compile misses, then self-improvement.
        flows = [engine.route("explain parser", False, "")["flow"] for _ in range(4)]
        assert flows == ["compile_on_demand"] * 3 + ["self_improvement"]


def test_vault_under_a_regular_file_still_gives_a_working_object():
    with open("file", "w") as f:
        f.write("x")
    engine = CogOpsEngine("file/vault")
    assert engine.vault_status()["total_beliefs"] == 0
    result = engine.write_belief("e", "t", "b", 0.5, "inferred", [])
    assert result == {"status": "error", "error": "Not a directory"}
    assert engine.route("cache", False, "")["flow"] == "compile_on_demand"


# ---- belief files ---------------------------------------------------------------------

BELIEF_FILE = re.compile(
    r"---\n"
    r"claim_id: (?P<claim_id>[0-9a-f]{24})\n"
    r"entity: x::y/z\n"
    r"status: verified\n"
    r"confidence: 0\.90\n"
    r"sources:\n"
    r"  - src/a\.py:3\n"
    r"  - src/b\.py:9\n"
    r"last_checked: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n"
    r"derived_from:\n"
    r"  - manual\n"
    r"---\n"
    r"\n"
    r"# The title\n"
    r"\n"
    r"Body line\.\nSecond line\.\Z")


def test_write_belief_writes_the_exact_file():
    engine = CogOpsEngine("vault")
    result = engine.write_belief("x::y/z", "The title", "Body line.\nSecond line.", 0.9, "verified",
                                 ["src/a.py:3", "src/b.py:9"])
    assert list(result) == ["status", "path", "claim_id"]
    assert result["status"] == "written"
    claim_id = result["claim_id"]
    assert result["path"] == f"vault/beliefs/x_y_z_{claim_id[-8:]}.md"
    match = BELIEF_FILE.match(read(result["path"]))
    assert match and match["claim_id"] == claim_id


def test_write_belief_writes_values_unchanged():
    engine = CogOpsEngine("vault")
    result = engine.write_belief("e", "t", "", 7.5, "stale", ())
    text = read(result["path"])
    assert "\nstatus: stale\nconfidence: 7.50\nsources:\n\nlast_checked: " in text
    assert text.endswith("---\n\n# t\n\n")
    assert engine.write_belief("e", "t", "", 0.125, "s", [])["path"] != result["path"]
    assert "confidence: 0.12\n" in read(engine.write_belief("n", "t", "", 0.125, "s", [])["path"])


def test_beliefs_of_one_entity_written_in_a_row_all_stay():
    engine = CogOpsEngine("vault")
    ids = [engine.write_belief("cache", f"t{i}", "b", 0.5, "inferred", [])["claim_id"] for i in range(20)]
    assert len(set(ids)) == 20
    assert ids == sorted(ids)
    assert engine.vault_status()["total_beliefs"] == 20
    assert len(os.listdir(beliefs_dir())) == 20


@pytest.mark.parametrize("entity", ["..", "../../outside", "/etc/passwd", "/", "a/../../b", "..\\..\\x"])
def test_entity_names_stay_inside_the_vault(tmp_path, entity):
    engine = CogOpsEngine("vault")
    result = engine.write_belief(entity, "t", "b", 0.5, "inferred", [])
    assert result["status"] == "written"
    path = os.path.realpath(result["path"])
    assert os.path.dirname(path) == os.path.realpath(beliefs_dir())
    assert sorted(os.listdir(tmp_path)) == ["vault"]
    assert engine.vault_status()["entities"] == [entity]


def test_an_entity_with_a_nul_is_refused_as_an_error():
    engine = CogOpsEngine("vault")
    assert engine.write_belief("a\0/../../b", "t", "b", 0.5, "inferred", []) == {
        "status": "error", "error": "file name contains a NUL character"}
    assert os.listdir(beliefs_dir()) == []


def test_a_vault_path_with_a_nul_touches_nothing(tmp_path):
    engine = CogOpsEngine("v\0x")
    assert engine.write_belief("e", "t", "b", 0.5, "inferred", [])["status"] == "error"
    assert engine.vault_status()["total_beliefs"] == 0
    assert os.listdir(tmp_path) == []


def test_a_failed_write_is_an_error_dict():
    engine = CogOpsEngine("vault")
    assert engine.write_belief("e" * 300, "t", "b", 0.5, "inferred", []) == {
        "status": "error", "error": "File name too long"}


# ---- vault_status and verify_beliefs ----------------------------------------------------

def test_empty_or_missing_vault():
    engine = CogOpsEngine("vault")
    expected_status = {"total_beliefs": 0, "verified": 0, "inferred": 0, "stale": 0, "mean_confidence": 0.0,
                       "entities": [], "routing_stats": {}}
    expected_verify = {"total_beliefs_checked": 0, "verified_count": 0, "stale_count": 0,
                       "low_confidence_count": 0, "mean_confidence": 0.0, "contradictions": 0,
                       "contradiction_details": []}
    assert engine.vault_status() == expected_status
    assert engine.verify_beliefs() == expected_verify
    os.rename("vault", "gone")
    assert engine.vault_status() == expected_status
    assert engine.verify_beliefs() == expected_verify
    assert list(engine.vault_status()) == list(expected_status)
    assert list(engine.verify_beliefs()) == list(expected_verify)


def test_status_counts_and_contradictions():
    engine = CogOpsEngine("vault", min_confidence=0.5)
    engine.write_belief("mod", "a", "b", 0.9, "stale", [])
    engine.write_belief("mod", "b", "b", 0.3, "verified", [])
    engine.write_belief("other", "c", "b", 0.5, "inferred", [])
    engine.write_belief("third", "d", "b", 0.6, "Verified", [])
    engine.route("mod", False, "")
    status = engine.vault_status()
    assert {k: status[k] for k in ("total_beliefs", "verified", "inferred", "stale")} == {
        "total_beliefs": 4, "verified": 1, "inferred": 1, "stale": 1}
    assert status["mean_confidence"] == 0.575
    assert sorted(status["entities"]) == ["mod", "mod", "other", "third"]
    assert status["routing_stats"] == {"fast_answer": 1}
    report = engine.verify_beliefs()
    assert report["low_confidence_count"] == 1  # 0.5 equals the bound
    assert report["contradictions"] == 2
    # The two beliefs come in directory order, so the pair may be either way round.
    first, second = report["contradiction_details"]
    assert first == {"entity": "mod", "type": "stale_vs_fresh",
                     "description": "Same entity has both verified and stale beliefs", "severity": "medium"}
    assert second["description"] in ("Confidence diverges: 0.90 vs 0.30", "Confidence diverges: 0.30 vs 0.90")
    assert (second["entity"], second["type"], second["severity"]) == ("mod", "confidence_divergence", "low")
    assert list(report["contradiction_details"][0]) == ["entity", "type", "description", "severity"]


def test_hand_written_files_are_read_by_the_same_rules():
    CogOpsEngine("vault")
    os.makedirs("vault/beliefs/sub")
    with open("vault/beliefs/sub/x.md", "w") as f:
        f.write("---\nclaim_id: abc\nentity: sub\nconfidence: high\n---\n# Sub\n")
    for name in ("y.MD", "z.markdown"):
        with open(f"vault/beliefs/{name}", "w") as f:
            f.write("---\nclaim_id: abc\nentity: no\n---\n")
    with open("vault/beliefs/no_id.md", "w") as f:
        f.write("---\nentity: no\n---\n")
    status = CogOpsEngine("vault").vault_status()
    assert status["entities"] == ["sub"]
    assert status["inferred"] == 1
    assert status["mean_confidence"] == 0.5


# ---- refresh_beliefs -----------------------------------------------------------------------

def test_refresh_marks_matching_beliefs_once():
    engine = CogOpsEngine("vault")
    lib = engine.write_belief("lib", "t", "status: verified in the body", 0.9, "verified", [])
    calib = engine.write_belief("CaLib::x", "t", "b", 0.9, "inferred", [])
    engine.write_belief("libstale", "t", "b", 0.9, "stale", [])
    engine.write_belief("other", "t", "b", 0.9, "verified", [])
    result = engine.refresh_beliefs(["src/LIB.rs"])
    assert list(result) == ["status", "stale_marked", "total"]
    assert result["status"] == "refreshed"
    expected = {os.path.basename(lib["path"])[:-3], os.path.basename(calib["path"])[:-3].lower()}
    assert set(result["stale_marked"]) == expected
    assert result["total"] == 2
    text = read(lib["path"])
    assert "\nstatus: stale\n" in text and text.endswith("status: verified in the body")
    assert engine.vault_status()["stale"] == 3
    assert engine.refresh_beliefs(("src/LIB.rs",)) == {"status": "refreshed", "stale_marked": [], "total": 0}


def test_refresh_ignores_empty_stems_and_sub_directories():
    engine = CogOpsEngine("vault")
    os.makedirs("vault/beliefs/sub")
    with open("vault/beliefs/sub/lib_1.md", "w") as f:
        f.write("---\nclaim_id: c\nstatus: verified\n---\n")
    assert engine.refresh_beliefs(["", "/", "..", "lib.py"])["total"] == 0
    assert "verified" in read("vault/beliefs/sub/lib_1.md")


# ---- intents and routing -------------------------------------------------------------------

@pytest.mark.parametrize("query, intent", [
    ("", "general"),
    ("How does the cache work?", "architecture"),
    ("Explain how auth works", "onboarding"),
    ("What is the PR status?", "pr_brief"),
    ("Explain the approach", "pr_brief"),
    ("Fix the database schema", "repair"),
    ("fix the cve", "audit"),
    ("deploy the migration", "release"),
    ("\u00c9CHEC du d\u00e9ploiement", "general"),
    ("the latest numbers", "test_gap"),
    ("Server CRASH", "incident"),
    ("write code for it", "code_generation"),
    ("draw a chart", "report"),
    ("benchmark these", "research"),
    ("reuse helpers", "reuse"),
])
def test_classify_intent(query, intent):
    assert CogOpsEngine("vault").classify_intent(query) == intent


def route_fields(result, *keys):
    return tuple(result[k] for k in keys)


def test_route_on_an_empty_vault_counts_misses():
    engine = CogOpsEngine("vault")
    first = engine.route("How does the cache work?", False, "")
    assert first == {
        "flow": "compile_on_demand", "intent": "architecture", "risk": "low",
        "reasoning": f"No beliefs exist {ARROW} Compile On Demand", "entity_key": "cache",
        "belief_exists": False, "belief_fresh": False, "belief_verified": False, "confidence": 0.0,
        "miss_count": 0,
    }
    assert list(first) == ["flow", "intent", "risk", "reasoning", "entity_key", "belief_exists", "belief_fresh",
                           "belief_verified", "confidence", "miss_count"]
    assert engine.route("How does the cache work?", False, "")["miss_count"] == 1
    assert engine.route("cache", False, "")["miss_count"] == 2
    # Compiled beliefs do not stop the count that reached the threshold.
    engine.write_belief("cache_manager", "t", "b", 0.9, "verified", [])
    fourth = engine.route("cache", False, "")
    assert route_fields(fourth, "flow", "reasoning", "miss_count", "belief_verified") == (
        "self_improvement", f"Repeated miss (3/3) {ARROW} Self-Improvement", 3, True)
    assert engine.vault_status()["routing_stats"] == {"compile_on_demand": 3, "self_improvement": 1}


def test_route_events():
    engine = CogOpsEngine("vault")
    for is_event, event_type in ((True, ""), (False, "push"), (True, "push")):
        result = engine.route("the cache", is_event, event_type)
        assert route_fields(result, "flow", "reasoning", "miss_count") == (
            "change_driven", f"Event trigger {ARROW} Change-Driven pipeline", 0)
    assert engine.route("the cache", False, "")["miss_count"] == 0


def test_route_threshold_zero():
    result = CogOpsEngine("vault", miss_threshold=0).route("anything", False, "")
    assert route_fields(result, "flow", "reasoning") == (
        "self_improvement", f"Repeated miss (0/0) {ARROW} Self-Improvement")


@pytest.mark.parametrize("beliefs, query, flow, reasoning, facts", [
    ([("cache_manager", "verified", 0.9)], "How does the cache work?", "fast_answer",
     "Fresh + verified + low-risk", (True, True, True, 0.9)),
    ([("cache_manager", "stale", 0.9)], "How does the cache work?", "verify_before_answer",
     "Beliefs exist but stale", (True, False, False, 0.9)),
    ([("cache", "stale", 0.2), ("semantic_cache", "inferred", 0.4)], "cache", "verify_before_answer",
     "Beliefs exist but unverified", (True, True, False, 0.4)),
    ([("CacheStore", "verified", -0.5)], "cache database layout", "fast_answer",
     "Fresh + verified + low-risk", (True, True, True, 0.0)),
    ([("auth", "verified", 0.8)], "auth tokens", "verify_before_answer", "High-risk domain", (True, True, True, 0.8)),
    ([("cache", "verified", 0.8)], "cache generate", "verify_before_answer", "Code generation",
     (True, True, True, 0.8)),
    ([("cache", "Stale", 0.8), ("cache", "stale", 0.1)], "cache", "verify_before_answer",
     "Beliefs exist but unverified", (True, True, False, 0.8)),
])
def test_route_by_beliefs(beliefs, query, flow, reasoning, facts):
    engine = CogOpsEngine("vault")
    for entity, status, confidence in beliefs:
        engine.write_belief(entity, "t", "b", confidence, status, [])
    result = engine.route(query, False, "")
    assert result["flow"] == flow
    assert result["reasoning"].startswith(reasoning + f" {ARROW} ")
    assert route_fields(result, "belief_exists", "belief_fresh", "belief_verified", "confidence") == facts
    assert engine.vault_status()["routing_stats"] == {flow: 1}


def test_route_entity_keys_and_risk():
    engine = CogOpsEngine("vault")
    assert route_fields(engine.route("Show me the author list", False, ""), "risk", "entity_key") == ("high", "author")
    assert route_fields(engine.route("What is the PR status?", False, ""), "entity_key") == ("status?",)
    assert route_fields(engine.route("how is it", False, ""), "entity_key") == ("unknown",)
    assert route_fields(engine.route("\u00c9CHEC du d\u00e9ploiement", False, ""), "entity_key") == ("\u00e9chec",)
    assert route_fields(engine.route("Fix the database schema", False, ""), "risk") == ("medium",)


def test_two_engines_share_files_not_counters():
    a, b = CogOpsEngine("vault"), CogOpsEngine("vault")
    a.route("cache", False, "")
    a.write_belief("cache", "t", "b", 0.9, "verified", [])
    assert b.route("cache", False, "")["flow"] == "fast_answer"
    assert a.vault_status()["routing_stats"] == {"compile_on_demand": 1}
    assert b.vault_status()["routing_stats"] == {"fast_answer": 1}


def test_is_event_takes_only_a_bool():
    engine = CogOpsEngine("vault")
    with pytest.raises(TypeError, match="'is_event'"):
        engine.route("q", 1, "")
    with pytest.raises(TypeError):
        engine.route("q", False)
