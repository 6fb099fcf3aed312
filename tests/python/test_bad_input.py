"""Bad input at the module's boundary.

Every argument of every callable gets values of the wrong type, None,
negative and huge integers, lone surrogates, NUL characters and very long
strings; list arguments also get a str, items that are not str and deeply
nested lists. A refused value raises the documented error naming the
argument and leaves the object as it was, usable; an accepted one is stored
as given.

A new function or class adds one row per argument to ARGUMENTS (and a row to
CALLABLES); the tables of values per kind cover it.
"""

from dataclasses import dataclass
from typing import Any, Callable, Optional

import pytest

import corvane_core
from corvane_core import CognitiveBus, CogOpsEngine, ContextFragment, CorvaneEngine, NkbeAllocator, PyDedupIndex

# Argument kinds, as the binding layer converts them.
TEXT = "text"
# A text that must hold a JSON record: refused like any text, accepted when valid.
JSON_TEXT = "json text"
# A text holding an engine state, and a file path: refused like any text.
STATE_TEXT = "state text"
PATH = "path"
OPTIONAL_TEXT = "optional text"
U8 = "u8"
U32 = "u32"
OPTIONAL_U32 = "optional u32"
U64 = "u64"
F64 = "f64"
BOOL = "bool"
STR_LIST = "list of str"
DICT_LIST = "list of dict"
ITEM_LIST = "list of (content, source, token_count)"
PAIR_LIST = "list of (path, size)"
FRAGMENT_LIST = "list of ContextFragment"
FEATURES = '{"entity_precision":1,"number_consistency":1,"idf_lex_overlap":1,"quote_support":1,' \
    '"forward_entail":1,"reverse_entail":1,"negation_polarity":1,"adequacy":1,"qa_alignment":1}'


class IntLike:
    """An object that is an integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IntLike({self.value})"


LONG = "long \u00e9\U0001f600 " * (1 << 20)  # 12 MiB of UTF-8


def nested(depth):
    """A list holding a list ... holding "x", `depth` levels deep."""
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


_BAD_TYPES = [(b"x", TypeError), (["x"], TypeError), (object(), TypeError)]
_BAD_INTS = [
    (None, TypeError), (1.0, TypeError), ("1", TypeError), (b"1", TypeError),
    (-1, OverflowError), (-(2**200), OverflowError), (2**200, OverflowError), (IntLike(-1), OverflowError),
]

# Values each kind refuses, with their error; the message names the argument.
REFUSED = {
    TEXT: [(None, TypeError), (1, TypeError)] + _BAD_TYPES,
    JSON_TEXT: [(None, TypeError), (1, TypeError)] + _BAD_TYPES,
    STATE_TEXT: [(None, TypeError), (1, TypeError)] + _BAD_TYPES,
    PATH: [(None, TypeError), (1, TypeError)] + _BAD_TYPES,
    OPTIONAL_TEXT: [(1, TypeError)] + _BAD_TYPES,
    U8: _BAD_INTS + [(256, OverflowError), (IntLike(256), OverflowError), (2**32, OverflowError)],
    U32: _BAD_INTS + [(2**32, OverflowError), (IntLike(2**32), OverflowError)],
    OPTIONAL_U32: _BAD_INTS[1:] + [(2**32, OverflowError)],
    U64: _BAD_INTS + [(2**64, OverflowError), (IntLike(2**64), OverflowError)],
    F64: [(None, TypeError), ("0.5", TypeError), (b"1", TypeError), (10**400, OverflowError),
          (-(10**400), OverflowError)],
    BOOL: [(None, TypeError), (1, TypeError), (0, TypeError), ("True", TypeError)],
    STR_LIST: [(None, TypeError), (1, TypeError), ("ab", TypeError), (b"ab", TypeError), ({"a": "b"}, TypeError),
               (object(), TypeError), (["ok", 1], TypeError), ([None], TypeError), ([b"x"], TypeError),
               ([["x"]], TypeError), (nested(10000), TypeError)],
    DICT_LIST: [(None, TypeError), (1, TypeError), ("ab", TypeError), (b"ab", TypeError), ({"a": "b"}, TypeError),
                (object(), TypeError), ([{}, 1], TypeError), ([None], TypeError), (["x"], TypeError),
                ([[{}]], TypeError), (nested(10000), TypeError)],
    ITEM_LIST: [(None, TypeError), (1, TypeError), ("ab", TypeError), (b"ab", TypeError), ({"a": "b"}, TypeError),
                (object(), TypeError), ([("a", "b.py", 0), 1], TypeError), ([["a", "b.py", 0]], TypeError),
                ([("a", "b.py")], TypeError), ([("a", "b.py", 0, 0)], TypeError), ([()], TypeError),
                ([(1, "b.py", 0)], TypeError), ([(None, "b.py", 0)], TypeError), ([("a", b"b.py", 0)], TypeError),
                ([("a", "b.py", None)], TypeError), ([("a", "b.py", 1.0)], TypeError),
                ([("a", "b.py", -1)], OverflowError), ([("a", "b.py", 2**32)], OverflowError),
                ([("a", "b.py", IntLike(-1))], OverflowError), (nested(10000), TypeError)],
    PAIR_LIST: [(None, TypeError), (1, TypeError), ("ab", TypeError), ({"a": 1}, TypeError), (object(), TypeError),
                ([("a.py", 1), 1], TypeError), ([["a.py", 1]], TypeError), ([("a.py",)], TypeError),
                ([("a.py", 1, 2)], TypeError), ([(1, 1)], TypeError), ([(None, 1)], TypeError),
                ([("a.py", None)], TypeError), ([("a.py", "1")], TypeError), ([("a.py", -1)], OverflowError),
                ([("a.py", 2**64)], OverflowError), (nested(10000), TypeError)],
    FRAGMENT_LIST: [(None, TypeError), (1, TypeError), ("ab", TypeError), (b"ab", TypeError),
                    ({"a": "b"}, TypeError), (object(), TypeError), (["ok"], TypeError), ([None], TypeError),
                    ([ContextFragment("f", "c"), 1], TypeError), ([[ContextFragment("f", "c")]], TypeError),
                    (ContextFragment("f", "c"), TypeError), (nested(10000), TypeError)],
}

# Values each kind accepts, with the value read back.
ACCEPTED = {
    TEXT: [("a\0b", "a\0b"), ("\0", "\0"), ("", ""), (LONG, LONG)],
    JSON_TEXT: [(FEATURES, FEATURES), ("[0,0,0,0,0,0,0,0,0]" + " " * (1 << 20), None)],
    STATE_TEXT: [(CorvaneEngine().export_state(), None), (CorvaneEngine().export_state() + " " * (1 << 20), None)],
    PATH: [("index.gz", None), ("sub\u00e9 dir.gz", None)],
    OPTIONAL_TEXT: [(None, None), ("a\0b", "a\0b"), (LONG, LONG)],
    U8: [(0, 0), (255, 255), (IntLike(5), 5)],
    U32: [(0, 0), (2**32 - 1, 2**32 - 1), (IntLike(5), 5), (True, 1)],
    OPTIONAL_U32: [(None, None), (2**32 - 1, 2**32 - 1), (IntLike(5), 5)],
    U64: [(0, 0), (2**64 - 1, 2**64 - 1), (IntLike(2**64 - 1), 2**64 - 1)],
    F64: [(10**300, 1e300), (-0.0, -0.0), (1e308, 1e308), (float("inf"), float("inf")), (True, 1.0)],
    BOOL: [(True, True), (False, False)],
    STR_LIST: [([], []), (("a", "b"), ["a", "b"]), (["a\0b", "\0"], ["a\0b", "\0"]), ([LONG], [LONG])],
    DICT_LIST: [([], []), (({},), [{}]), ([{"content": LONG, "role": "\ud800", 1: 2}], None)],
    ITEM_LIST: [([], None), ((("a\0b", "\0", 2**32 - 1),), None), ([(LONG, "x.py", IntLike(5)), ("", "", True)], None)],
    PAIR_LIST: [([], None), ((("a\0b", 2**64 - 1),), None), ([(LONG, IntLike(5)), ("", 0)], None)],
    FRAGMENT_LIST: [([], []), ((ContextFragment("f", "c"),), None), ([ContextFragment("f", LONG)] * 3, None)],
}

# A value each kind takes, to show the object still works after a refusal.
GOOD = {
    TEXT: "ok",
    JSON_TEXT: FEATURES,
    STATE_TEXT: CorvaneEngine().export_state(),
    PATH: "index.gz",
    OPTIONAL_TEXT: "ok",
    U8: 1,
    U32: 7,
    OPTIONAL_U32: 7,
    U64: 7,
    F64: 0.25,
    BOOL: True,
    STR_LIST: ["ok"],
    DICT_LIST: [{"role": "user"}],
    ITEM_LIST: [("ok", "ok.py", 0)],
    PAIR_LIST: [("ok.py", 10)],
    FRAGMENT_LIST: [ContextFragment("f", "c")],
}


@dataclass
class Arg:
    """One argument of one callable."""

    where: str  # the callable with "{}" for the argument, for test ids
    name: str
    kind: str
    make: Callable[[], Any]  # a fresh object the call works on
    call: Callable[[Any, Any], Any]  # calls with `value` for this argument
    state: Callable[[Any], Any]  # what a refused call must leave unchanged
    stored: Optional[Callable[[Any, Any], Any]] = None  # (object, result) -> the value stored


FRAGMENT_ATTRIBUTES = {
    "fragment_id": TEXT, "content": TEXT, "token_count": U32, "source": TEXT,
    "recency_score": F64, "frequency_score": F64, "semantic_score": F64, "entropy_score": F64,
    "turn_created": U32, "turn_last_accessed": U32, "access_count": U32, "is_pinned": BOOL,
    "simhash": U64, "has_simhash": BOOL, "skeleton_content": OPTIONAL_TEXT,
    "skeleton_token_count": OPTIONAL_U32, "belief_content": OPTIONAL_TEXT,
    "belief_token_count": OPTIONAL_U32, "language": TEXT,
}


def fragment():
    return ContextFragment("f", "content", 3, "src/a.py")


def fragment_state(f):
    return {name: getattr(f, name) for name in FRAGMENT_ATTRIBUTES}


def fragment_constructor(name, kind):
    args = {"fragment_id": "f", "content": "c", "token_count": 3, "source": "s"}

    def call(_, value):
        return ContextFragment(**{**args, name: value})

    # A token count of 0 means "estimate it", so only the texts read back as given.
    stored = (lambda _, result: getattr(result, name)) if kind == TEXT else None
    return Arg("ContextFragment({})", name, kind, fragment, call, fragment_state, stored)


def fragment_attribute(name, kind):
    return Arg("ContextFragment.{}", name, kind, fragment, lambda f, value: setattr(f, name, value), fragment_state,
               lambda f, _: getattr(f, name))


def function_argument(function, name, kind, **valid):
    """An argument of a module function; the other arguments get `valid`."""
    f = getattr(corvane_core, function)
    return Arg(function + "({})", name, kind, lambda: None, lambda _, value: f(**{**valid, name: value}),
               lambda _: None)


# The module functions: each argument with its kind and valid values for the others.
FUNCTION_ARGUMENTS = [
    *[(name, "text", TEXT, {}) for name in ("py_shannon_entropy", "py_normalized_entropy", "py_boilerplate_ratio",
                                            "py_renyi_entropy_2", "py_entropy_divergence", "py_simhash")],
    ("py_cross_fragment_redundancy", "text", TEXT, {"others": ["a b"]}),
    ("py_cross_fragment_redundancy", "others", STR_LIST, {"text": "a b"}),
    ("py_information_score", "text", TEXT, {"other_fragments": ["a b"]}),
    ("py_information_score", "other_fragments", STR_LIST, {"text": "a b"}),
    ("py_hamming_distance", "a", U64, {"b": 1}),
    ("py_hamming_distance", "b", U64, {"a": 1}),
    ("py_scan_content", "content", TEXT, {"source": "app.py"}),
    ("py_scan_content", "source", TEXT, {"content": "password = 'x'"}),
    ("py_analyze_query", "query", TEXT, {"fragment_summaries": ["auth token"]}),
    ("py_analyze_query", "fragment_summaries", STR_LIST, {"query": "fix the auth token"}),
    ("py_refine_heuristic", "query", TEXT, {"fragment_summaries": ["auth token"]}),
    ("py_refine_heuristic", "fragment_summaries", STR_LIST, {"query": "fix the auth token"}),
    ("py_knapsack_optimize", "fragments", FRAGMENT_LIST, {"token_budget": 100}),
    ("py_knapsack_optimize", "token_budget", U32, {"fragments": [ContextFragment("f", "c")]}),
    ("py_apply_ebbinghaus_decay", "fragments", FRAGMENT_LIST, {"current_turn": 5, "half_life": 2}),
    ("py_apply_ebbinghaus_decay", "current_turn", U32, {"fragments": [ContextFragment("f", "c")], "half_life": 2}),
    ("py_apply_ebbinghaus_decay", "half_life", U32, {"fragments": [ContextFragment("f", "c")], "current_turn": 5}),
    *[(function, name, kind, {k: v for k, v in valid.items() if k != name})
      for function, valid, kinds in (
          ("py_prune_conversation",
           {"blocks": [{"role": "user"}], "token_budget": 10, "decay_lambda": 0.1, "protect_last": 2},
           (DICT_LIST, U32, F64, U64)),
          ("py_progressive_thresholds", {"blocks": [{"role": "tool"}], "utilization": 0.8, "recency_cutoff": 1},
           (DICT_LIST, F64, U64)),
          ("py_compress_block",
           {"role": "tool", "content": "a\nb", "token_count": 3, "resolution": "digest", "tool_name": None},
           (TEXT, TEXT, U32, TEXT, OPTIONAL_TEXT)),
          ("py_classify_block", {"role": "assistant", "content": "x", "tool_name": None}, (TEXT, TEXT, OPTIONAL_TEXT)))
      for name, kind in zip(valid, kinds)],
    *[("py_witness_analyze", name, TEXT, {"context": "Redis has 5 keys.", "output": "Redis has 5 keys."})
      for name in ("context", "output", "mode", "profile")],
    *[("py_witness_analyze", name, F64, {"context": "Redis has 5 keys.", "output": "Redis has 5 keys."})
      for name in ("support_threshold", "contradiction_threshold", "adequacy_threshold")],
    ("py_witness_claims", "output", TEXT, {}),
    *[(function, name, kind, {"claim": "Redis has 5 keys", "context": "Redis has 5 keys."})
      for function in ("py_witness_features", "py_witness_risk")
      for name, kind in (("claim", TEXT), ("context", TEXT), ("adequacy", F64), ("question", TEXT))],
    ("py_witness_risk_predict", "features_json", JSON_TEXT, {}),
]


def function_call(function, name, kind, valid):
    """Calls a module function with valid arguments and the given keywords."""
    f = getattr(corvane_core, function)
    return lambda **kw: f(**valid, **{name: GOOD[kind]}, **kw)


def dedup_index():
    d = PyDedupIndex(3)
    d.insert("a", "the quick brown fox")
    return d


def dedup_state(d):
    return d.size()


def dedup_method(method, name, kind, **valid):
    return Arg(f"PyDedupIndex.{method}({{}})", name, kind, dedup_index,
               lambda d, value: getattr(d, method)(**{**valid, name: value}), dedup_state)


ENGINE_PARAMETERS = {
    "w_recency": F64, "w_frequency": F64, "w_semantic": F64, "w_entropy": F64, "decay_half_life": U32,
    "min_relevance": F64, "hamming_threshold": U32, "exploration_rate": F64, "max_fragments": U64,
    "enable_ios": BOOL, "enable_ios_diversity": BOOL, "enable_ios_multi_resolution": BOOL,
    "ios_skeleton_info_factor": F64, "ios_belief_info_factor": F64, "ios_reference_info_factor": F64,
    "ios_diversity_floor": F64,
}


def engine():
    e = CorvaneEngine()
    e.ingest("def parse(text):\n    return text.split()\n", "src/parse.py", 0, False)
    return e


def engine_state(e):
    return (e.fragment_count(), e.get_turn(), e.get_belief_util_ema(), e.get_full_util_ema(), e.stats())


def engine_constructor(name, kind):
    return Arg("CorvaneEngine({})", name, kind, engine, lambda _, value: CorvaneEngine(**{name: value}),
               engine_state)


def engine_method(method, name, kind, **valid):
    return Arg(f"CorvaneEngine.{method}({{}})", name, kind, engine,
               lambda e, value: getattr(e, method)(**{**valid, name: value}), engine_state)


# The engine's methods: each argument with its kind and valid values for the others.
ENGINE_METHOD_ARGUMENTS = [
    ("ingest", "content", TEXT, {"source": "a.py", "token_count": 0, "is_pinned": False}),
    ("ingest", "source", TEXT, {"content": "x = 1", "token_count": 0, "is_pinned": False}),
    ("ingest", "token_count", U32, {"content": "x = 1", "source": "a.py", "is_pinned": False}),
    ("ingest", "is_pinned", BOOL, {"content": "x = 1", "source": "a.py", "token_count": 0}),
    ("optimize", "token_budget", U32, {"query": "parse text"}),
    ("optimize", "query", TEXT, {"token_budget": 1000}),
    ("set_exploration_rate", "rate", F64, {}),
    ("set_channel_coding_enabled", "enabled", BOOL, {}),
    ("set_query_personas_enabled", "enabled", BOOL, {}),
    ("update_belief_utilization", "belief_util", F64, {"full_util": 0.5}),
    ("update_belief_utilization", "full_util", F64, {"belief_util": 0.5}),
    ("classify_task", "query", TEXT, {}),
    ("set_belief", "fragment_id", TEXT, {"belief_content": "b", "belief_token_count": 1}),
    ("set_belief", "belief_content", TEXT, {"fragment_id": "f", "belief_token_count": 1}),
    ("set_belief", "belief_token_count", U32, {"fragment_id": "f", "belief_content": "b"}),
    ("load_vault_beliefs", "vault_dir", TEXT, {}),
    ("set_model", "model_name", TEXT, {}),
    ("set_cache_cost_per_token", "cost", F64, {}),
    ("batch_ingest", "items", ITEM_LIST, {}),
    ("ingest_paths_stubs", "paths_sizes", PAIR_LIST, {}),
    ("record_success", "fragment_ids", STR_LIST, {}),
    ("record_failure", "fragment_ids", STR_LIST, {}),
    ("record_reward", "fragment_ids", STR_LIST, {"reward": 0.5}),
    ("record_reward", "reward", F64, {"fragment_ids": ["f"]}),
    *[("set_weights", name, F64, {k: 0.25 for k in ("w_recency", "w_frequency", "w_semantic", "w_entropy")
                                  if k != name})
      for name in ("w_recency", "w_frequency", "w_semantic", "w_entropy")],
    *[(method, name, kind, {k: v for k, v in (("query", "parse text"), ("top_k", 3)) if k != name})
      for method in ("recall", "recall_bm25", "recall_auto") for name, kind in (("query", TEXT), ("top_k", U64))],
    ("score_utilization", "response", TEXT, {}),
    ("hierarchical_compress", "token_budget", U32, {"query": "parse"}),
    ("hierarchical_compress", "query", TEXT, {"token_budget": 100}),
    ("import_state", "json_str", STATE_TEXT, {}),
    ("persist_index", "path", PATH, {}),
]

# Engine methods without arguments.
ENGINE_NO_ARGUMENTS = ["advance_turn", "get_turn", "fragment_count", "stats", "explain_selection",
                       "query_manifold_stats",
                       "dep_graph_stats", "cache_len", "cache_is_empty", "cache_hit_rate", "cache_clear",
                       "get_belief_util_ema", "get_full_util_ema", "get_belief_info_factor", "security_report",
                       "analyze_health", "entropy_anomalies", "semantic_dedup_report", "export_fragments",
                       "compute_pagerank", "export_state"]


def scan_fragment_call(e, value):
    """scan_fragment of an accepted id that is not stored raises KeyError, as it should."""
    try:
        return e.scan_fragment(fragment_id=value)
    except KeyError:
        return None


def engine_call(method, name, kind, valid):
    return lambda **kw: getattr(engine(), method)(**valid, **{name: GOOD[kind]}, **kw)


def bus():
    b = CognitiveBus()
    b.subscribe("a", [])
    b.publish("w", "observation", "the quick brown fox")
    return b


def bus_method(method, name, kind, **valid):
    return Arg(f"CognitiveBus.{method}({{}})", name, kind, bus,
               lambda b, value: getattr(b, method)(**{**valid, name: value}), lambda b: b.stats())


def allocator():
    a = NkbeAllocator(1000)
    a.register_agent("a", 1.0, 10)
    a.add_fragment("a", "f", 0.5, 10)
    return a


def allocator_state(a):
    """The settings and the agents as allocate sees them (allocate itself counts calls)."""
    stats = a.stats()
    del stats["total_allocations"]
    return stats, a.allocate()


def allocator_method(method, argument, kind, **valid):
    return Arg(f"NkbeAllocator.{method}({{}})", argument, kind, allocator,
               lambda a, value: getattr(a, method)(**{**valid, argument: value}), allocator_state)


ALLOCATOR_ARGUMENTS = {"global_budget": U32, "tau": F64, "epsilon": F64, "max_iter": U32, "nash_iterations": U32,
                       "learning_rate": F64}

def cogops_engine():
    """An engine on the vault "vault" of the working directory (a fresh temporary one per test)."""
    return CogOpsEngine("vault")


def cogops_state(e):
    return e.vault_status()


def cogops_constructor(name, kind):
    return Arg("CogOpsEngine({})", name, kind, cogops_engine,
               lambda _, value: CogOpsEngine(**{"vault_path": "vault", name: value}), cogops_state)


def cogops_method(method, name, kind, **valid):
    return Arg(f"CogOpsEngine.{method}({{}})", name, kind, cogops_engine,
               lambda e, value: getattr(e, method)(**{**valid, name: value}), cogops_state)


WRITE_BELIEF = {"entity": "e", "title": "t", "body": "b", "confidence": 0.5, "status": "inferred", "sources": []}
WRITE_BELIEF_KINDS = {"entity": TEXT, "title": TEXT, "body": TEXT, "confidence": F64, "status": TEXT,
                      "sources": STR_LIST}
ROUTE = {"query": "how does the cache work", "is_event": False, "event_type": ""}
ROUTE_KINDS = {"query": TEXT, "is_event": BOOL, "event_type": TEXT}

EXECUTE_FLOW = {"query": "explain the cache", "diff_text": "", "is_event": True, "event_type": ""}
EXECUTE_FLOW_KINDS = {"query": TEXT, "diff_text": TEXT, "is_event": BOOL, "event_type": TEXT}
PROCESS_CHANGE = {"diff_text": "+++ b/a.py\n+x\n", "commit_msg": "fix", "pr_title": ""}


def cogops_skill_state(e):
    return e.vault_status(), e.list_skills()


def cogops_skill_method(method, name, kind, **valid):
    return Arg(f"CogOpsEngine.{method}({{}})", name, kind, cogops_engine,
               lambda e, value: getattr(e, method)(**{**valid, name: value}), cogops_skill_state)


COGOPS_ARGUMENTS = [
    cogops_constructor("vault_path", TEXT),
    cogops_constructor("miss_threshold", U32),
    cogops_constructor("freshness_hours", F64),
    cogops_constructor("min_confidence", F64),
    cogops_method("classify_intent", "query", TEXT),
    *[cogops_method("route", name, kind, **{k: v for k, v in ROUTE.items() if k != name})
      for name, kind in ROUTE_KINDS.items()],
    *[cogops_method("write_belief", name, kind, **{k: v for k, v in WRITE_BELIEF.items() if k != name})
      for name, kind in WRITE_BELIEF_KINDS.items()],
    cogops_method("refresh_beliefs", "changed_files", STR_LIST),
    cogops_method("extract_entities", "content", TEXT, file_path="a.py"),
    cogops_method("extract_entities", "file_path", TEXT, content="def f():\n"),
    cogops_method("compile_beliefs", "directory", TEXT, max_files=10),
    cogops_method("compile_beliefs", "max_files", U64, directory="src"),
    cogops_method("coverage_gaps", "directory", TEXT),
    cogops_method("vault_search", "query", TEXT),
    cogops_method("vault_search", "top_k", U64, query="cache"),
    cogops_method("compile_docs", "directory", TEXT),
    cogops_method("compile_docs", "max_files", U64, directory="docs"),
    cogops_method("export_training_data", "output_path", TEXT),
    cogops_method("export_training_data", "format", TEXT, output_path="out.jsonl"),
    cogops_method("blast_radius", "changed_files", STR_LIST),
    *[cogops_method("process_change", name, TEXT, **{k: v for k, v in PROCESS_CHANGE.items() if k != name})
      for name in PROCESS_CHANGE],
    cogops_skill_method("create_skill", "entity_key", TEXT, failing_queries=["q"]),
    cogops_skill_method("create_skill", "failing_queries", STR_LIST, entity_key="cache"),
    cogops_skill_method("benchmark_skill", "skill_id", TEXT),
    cogops_skill_method("promote_skill", "skill_id", TEXT),
    *[cogops_method("execute_flow", name, kind, **{k: v for k, v in EXECUTE_FLOW.items() if k != name})
      for name, kind in EXECUTE_FLOW_KINDS.items()],
]

def engine_with_index():
    """An engine whose index file "index.gz" lies in the working directory (and
    under the other accepted path)."""
    e = engine()
    for path in ACCEPTED[PATH]:
        e.persist_index(path[0])
    return e


ARGUMENTS = [
    fragment_constructor("fragment_id", TEXT),
    fragment_constructor("content", TEXT),
    fragment_constructor("token_count", U32),
    fragment_constructor("source", TEXT),
] + [fragment_attribute(name, kind) for name, kind in FRAGMENT_ATTRIBUTES.items()] + [
    function_argument(function, name, kind, **valid) for function, name, kind, valid in FUNCTION_ARGUMENTS
] + [
    Arg("PyDedupIndex({})", "hamming_threshold", U32, dedup_index, lambda _, value: PyDedupIndex(value),
        dedup_state),
    dedup_method("insert", "fragment_id", TEXT, text="the quick brown fox"),
    dedup_method("insert", "text", TEXT, fragment_id="b"),
    dedup_method("remove", "fragment_id", TEXT),
    Arg("CognitiveBus({})", "memory_salience_threshold", F64, bus,
        lambda _, value: CognitiveBus(memory_salience_threshold=value), lambda b: b.stats()),
    bus_method("subscribe", "agent_id", TEXT, event_types=[]),
    bus_method("subscribe", "event_types", STR_LIST, agent_id="b"),
    bus_method("unsubscribe", "agent_id", TEXT),
    bus_method("set_task_context", "agent_id", TEXT, task_text="x"),
    bus_method("set_task_context", "task_text", TEXT, agent_id="a"),
    bus_method("set_tick", "tick", F64),
    bus_method("queue_depth", "agent_id", TEXT),
    bus_method("publish", "source_agent", TEXT, event_type="x", content="some new words"),
    bus_method("publish", "event_type", TEXT, source_agent="w", content="some new words"),
    bus_method("publish", "content", TEXT, source_agent="w", event_type="x"),
    bus_method("publish", "emotional_tag", U8, source_agent="w", event_type="x", content="some new words"),
    bus_method("publish", "salience", F64, source_agent="w", event_type="x", content="some new words"),
    bus_method("drain", "agent_id", TEXT),
    bus_method("drain", "limit", U64, agent_id="a"),
] + [
    Arg("NkbeAllocator({})", name, kind, allocator, lambda _, value, name=name: NkbeAllocator(**{name: value}),
        allocator_state) for name, kind in ALLOCATOR_ARGUMENTS.items()
] + [
    allocator_method("register_agent", "name", TEXT, weight=1.0, min_budget=0),
    allocator_method("register_agent", "weight", F64, name="b", min_budget=0),
    allocator_method("register_agent", "min_budget", U32, name="b", weight=1.0),
    allocator_method("add_fragment", "agent_name", TEXT, fragment_id="g", relevance=0.5, token_cost=3),
    allocator_method("add_fragment", "fragment_id", TEXT, agent_name="a", relevance=0.5, token_cost=3),
    allocator_method("add_fragment", "relevance", F64, agent_name="a", fragment_id="g", token_cost=3),
    allocator_method("add_fragment", "token_cost", U32, agent_name="a", fragment_id="g", relevance=0.5),
    allocator_method("reinforce", "outcomes_json", TEXT),
] + COGOPS_ARGUMENTS + [engine_constructor(name, kind) for name, kind in ENGINE_PARAMETERS.items()] + [
    engine_method(method, name, kind, **valid) for method, name, kind, valid in ENGINE_METHOD_ARGUMENTS
] + [Arg("CorvaneEngine.scan_fragment({})", "fragment_id", TEXT, engine, scan_fragment_call, engine_state)] + [
    Arg("CorvaneEngine.load_index({})", "path", PATH, engine_with_index, lambda e, value: e.load_index(path=value),
        engine_state),
]

# Callables taking keyword arguments: called with only the given keywords
# added to valid required arguments.
CALLABLES = {
    "ContextFragment": lambda **kw: ContextFragment("f", "c", **kw),
    "PyDedupIndex": lambda **kw: PyDedupIndex(3, **kw),
    "insert": lambda **kw: dedup_index().insert("b", "x", **kw),
    "remove": lambda **kw: dedup_index().remove("a", **kw),
    "size": lambda **kw: dedup_index().size(**kw),
    # Engine methods come first: a later row of the same name (the bus's
    # "stats") tests the same message.
    "CorvaneEngine": lambda **kw: CorvaneEngine(**kw),
    **{method: engine_call(method, name, kind, valid) for method, name, kind, valid in ENGINE_METHOD_ARGUMENTS},
    **{method: (lambda m: lambda **kw: getattr(engine(), m)(**kw))(method) for method in ENGINE_NO_ARGUMENTS},
    "scan_fragment": lambda **kw: (lambda e: e.scan_fragment(e.export_fragments()[0]["fragment_id"], **kw))(engine()),
    "load_index": lambda **kw: engine_with_index().load_index("index.gz", **kw),
    "CognitiveBus": lambda **kw: CognitiveBus(**kw),
    "subscribe": lambda **kw: bus().subscribe("b", [], **kw),
    "publish": lambda **kw: bus().publish("w", "x", "other words", **kw),
    "drain": lambda **kw: bus().drain("a", **kw),
    "tick": lambda **kw: bus().tick(**kw),
    "stats": lambda **kw: bus().stats(**kw),
    "drain_memory_bridge": lambda **kw: bus().drain_memory_bridge(**kw),
    "NkbeAllocator": lambda **kw: NkbeAllocator(**kw),
    "register_agent": lambda **kw: allocator().register_agent("b", 1.0, 0, **kw),
    "add_fragment": lambda **kw: allocator().add_fragment("a", "g", 0.5, 3, **kw),
    "allocate": lambda **kw: allocator().allocate(**kw),
    "reinforce": lambda **kw: allocator().reinforce("{}", **kw),
    "CogOpsEngine": lambda **kw: CogOpsEngine("vault", **kw),
    "classify_intent": lambda **kw: cogops_engine().classify_intent("q", **kw),
    "route": lambda **kw: cogops_engine().route(**ROUTE, **kw),
    "write_belief": lambda **kw: cogops_engine().write_belief(**WRITE_BELIEF, **kw),
    "vault_status": lambda **kw: cogops_engine().vault_status(**kw),
    "verify_beliefs": lambda **kw: cogops_engine().verify_beliefs(**kw),
    "refresh_beliefs": lambda **kw: cogops_engine().refresh_beliefs(["a.py"], **kw),
    "extract_entities": lambda **kw: cogops_engine().extract_entities("def f():\n", "a.py", **kw),
    "compile_beliefs": lambda **kw: cogops_engine().compile_beliefs("src", 10, **kw),
    "coverage_gaps": lambda **kw: cogops_engine().coverage_gaps("src", **kw),
    "vault_search": lambda **kw: cogops_engine().vault_search("cache", **kw),
    "compile_docs": lambda **kw: cogops_engine().compile_docs("docs", **kw),
    "export_training_data": lambda **kw: cogops_engine().export_training_data("out.jsonl", **kw),
    "blast_radius": lambda **kw: cogops_engine().blast_radius(["a.py"], **kw),
    "process_change": lambda **kw: cogops_engine().process_change(**PROCESS_CHANGE, **kw),
    "create_skill": lambda **kw: cogops_engine().create_skill("cache", [], **kw),
    "list_skills": lambda **kw: cogops_engine().list_skills(**kw),
    "benchmark_skill": lambda **kw: cogops_engine().benchmark_skill("missing", **kw),
    "promote_skill": lambda **kw: cogops_engine().promote_skill("missing", **kw),
    "execute_flow": lambda **kw: cogops_engine().execute_flow(**EXECUTE_FLOW, **kw),
    **{function: function_call(function, name, kind, valid) for function, name, kind, valid in FUNCTION_ARGUMENTS},
}


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    """CogOpsEngine calls create their vaults relative to the working directory."""
    monkeypatch.chdir(tmp_path)


def arg_id(a):
    return a.where.format(a.name)


def nesting(value):
    depth = 0
    while isinstance(value, list) and value:
        value, depth = value[0], depth + 1
    return depth


def value_id(value):
    if nesting(value) > 2:
        return f"list nested {nesting(value)} deep"
    text = repr(value)
    if len(text) <= 24:
        return text
    if isinstance(value, int):
        return f"{'-' if value < 0 else ''}{len(str(abs(value)))}-digit int"
    if isinstance(value, str):
        return f"str of {len(value)}"
    return type(value).__name__


def cases(table):
    return [pytest.param(a, value, result, id=f"{arg_id(a)}={value_id(value)}")
            for a in ARGUMENTS for value, result in table[a.kind]]


def assert_still_usable(arg, obj, before):
    assert arg.state(obj) == before
    arg.call(obj, GOOD[arg.kind])


def test_every_registered_class_and_function_with_arguments_has_rows():
    covered = {a.where.split("(")[0].split(".")[0] for a in ARGUMENTS}
    with_arguments = {name for name in corvane_core.__all__
                      if getattr(corvane_core, name).__text_signature__ != "()"}
    assert with_arguments <= covered


@pytest.mark.parametrize("arg, value, error", cases(REFUSED))
def test_refused_values_name_the_argument_and_change_nothing(arg, value, error):
    obj = arg.make()
    before = arg.state(obj)
    with pytest.raises(error) as info:
        arg.call(obj, value)
    assert f"'{arg.name}'" in str(info.value)
    assert_still_usable(arg, obj, before)


@pytest.mark.parametrize("arg, value, back", cases(ACCEPTED))
def test_accepted_values_are_stored_as_given(arg, value, back):
    obj = arg.make()
    result = arg.call(obj, value)
    if arg.stored is not None:
        got = arg.stored(obj, result)
        assert got == back and type(got) is type(back)
        if isinstance(back, float):
            assert str(got) == str(back)  # keeps the sign of a zero


# How a kind holding texts carries one bad text.
WITH_TEXT = {
    TEXT: lambda v: v, OPTIONAL_TEXT: lambda v: v, JSON_TEXT: lambda v: v, STR_LIST: lambda v: ["ok", v],
    ITEM_LIST: lambda v: [("ok", "ok.py", 0), ("ok", v, 0)], PAIR_LIST: lambda v: [("ok.py", 1), (v, 1)],
    STATE_TEXT: lambda v: v, PATH: lambda v: v,
}


@pytest.mark.parametrize("arg", [a for a in ARGUMENTS if a.kind in WITH_TEXT], ids=arg_id)
@pytest.mark.parametrize("value", ["\ud800", "x\udfffy", "\udc00\ud800"])
def test_lone_surrogates_raise_unicode_encode_error_with_a_note(arg, value):
    obj = arg.make()
    before = arg.state(obj)
    with pytest.raises(UnicodeEncodeError) as info:
        arg.call(obj, WITH_TEXT[arg.kind](value))
    assert any(f"'{arg.name}'" in note for note in info.value.__notes__)
    assert_still_usable(arg, obj, before)


@pytest.mark.parametrize("name", CALLABLES)
@pytest.mark.parametrize("keyword", ["no_such_argument", "source\0", "\ud800", "fragment_id\ud800"])
def test_unknown_keyword_names_raise_type_error(name, keyword):
    with pytest.raises(TypeError) as info:
        CALLABLES[name](**{keyword: 1})
    assert str(info.value) == f"{name}() got an unexpected keyword argument '{keyword}'"
    CALLABLES[name]()
