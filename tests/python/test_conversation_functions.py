"""The conversation functions: pruning, progressive thresholds, rendering and
classifying blocks given as dicts."""

import json
import math

import pytest

import corvane_core as cc


def prune(blocks, token_budget=100, decay_lambda=0.1, protect_last=0):
    return json.loads(cc.py_prune_conversation(blocks, token_budget, decay_lambda, protect_last))


def levels(result):
    return [level for _, level in result["assignments"]]


def thresholds(blocks, utilization, recency_cutoff):
    return json.loads(cc.py_progressive_thresholds(blocks, utilization, recency_cutoff))


def test_signatures_and_docstrings():
    assert cc.py_prune_conversation.__text_signature__ == "(blocks, token_budget, decay_lambda, protect_last)"
    assert cc.py_prune_conversation.__doc__ == (
        "Prune a conversation to fit within a token budget.\n\n"
        "Uses multi-choice knapsack via KKT dual bisection with causal DAG\n"
        "coherence enforcement.  Returns JSON-encoded PruneResult.\n\n"
        "`blocks` is a list of dicts: {index, role, content, token_count, tool_name?, timestamp}")
    assert cc.py_progressive_thresholds.__text_signature__ == "(blocks, utilization, recency_cutoff)"
    assert cc.py_progressive_thresholds.__doc__ == (
        "Progressive compression: assign resolutions based on context utilization.\n"
        "Returns JSON: [{index, resolution}]")
    assert cc.py_compress_block.__text_signature__ == "(role, content, token_count, resolution, tool_name=None)"
    assert cc.py_compress_block.__doc__ == (
        "Compress a single block at a given resolution level.\nReturns the compressed text.")
    assert cc.py_classify_block.__text_signature__ == "(role, content, tool_name=None)"
    assert cc.py_classify_block.__doc__ == (
        "Classify a conversation block by role and content.\n"
        'Returns: "user", "assistant", "tool_call", "tool_result", "thinking", "system"')


@pytest.mark.parametrize("role, content, tool_name, kind", [
    ("user", "hi", None, "user"),
    ("system", "rules", "x", "system"),
    ("tool", "out", None, "tool_result"),
    ("tool", "out", "grep", "tool_result"),
    ("function", "out", None, "tool_result"),
    ("assistant", "answer", None, "assistant"),
    ("assistant", "answer", "grep", "tool_call"),
    ("assistant", "   <thinking> plan it", "grep", "thinking"),
    ("assistant", "<reasoning>", None, "thinking"),
    ("Assistant", "answer", "grep", "assistant"),
    ("tool_call", "x", "grep", "assistant"),
    ("tool_result", "x", None, "assistant"),
])
def test_classify_block(role, content, tool_name, kind):
    assert cc.py_classify_block(role, content, tool_name) == kind
    if tool_name is None:
        assert cc.py_classify_block(role, content) == kind
        assert cc.py_classify_block(role=role, content=content) == kind


@pytest.mark.parametrize("args, expected", [
    (("user", "hi", 1, "Skeleton"), "hi"),
    (("user", "hi", 1, "unknown"), "hi"),
    (("user", "hi", 1, "verbatim"), "hi"),
    (("tool", "", 0, "digest"), "[empty tool_result]"),
    (("tool", "", 0, "verbatim"), ""),
    (("tool", "1\n2\n3\n4", 4, "skeleton"), "1\n2\n  ... [1 lines omitted]\n4"),
    (("tool", "a b\nc", 4, "digest", "grep"), "[grep result: 2 lines, 3 words]"),
    (("assistant", "go", 1, "skeleton", "bash"), "[Tool call: bash]"),
    (("assistant", "go", 1, "digest", "bash"), "[Called bash]"),
    (("assistant", "<thinking>\nmiddle\nend", 9, "skeleton"), "<thinking>\n  [... 1 lines of reasoning]\nend"),
    (("assistant", "<thinking> one two three", 9, "digest"), "[Reasoning: 4 words]"),
    (("assistant", "Alpha one. Beta two. Gamma three. Delta four", 9, "skeleton"),
     "Alpha one. Beta two. [...] Delta four"),
    (("assistant", "Ok. Yes. Fine. Done.", 9, "skeleton"), "Ok. Yes. Fine. Done."),
    (("user", "\u00e9" * 100 + "\nmore", 9, "digest"), "[user: " + "\u00e9" * 60 + "...]"),
    (("user", " \n\t", 1, "fingerprint"), "[user:0000000000000000]"),
])
def test_compress_block(args, expected):
    assert cc.py_compress_block(*args) == expected


def test_compress_block_fingerprint_is_the_simhash():
    text = "the quick brown fox jumps over the lazy dog"
    assert cc.py_compress_block("tool", text, 9, "fingerprint", "grep") == f"[tool_result:{cc.py_simhash(text):016x}]"


def test_progressive_thresholds():
    assert cc.py_progressive_thresholds([], 0.5, 3) == "[]"
    blocks = [{"role": "tool", "index": 7}, {"role": "assistant", "tool_name": "t"}, {"role": "user"},
              {"role": "assistant", "content": "<thinking>"}, {"role": "tool"}]
    result = thresholds(blocks, 0.9, 2)
    assert result == [{"index": "7", "resolution": "fingerprint"}, {"index": "1", "resolution": "digest"},
                      {"index": "2", "resolution": "verbatim"}, {"index": "3", "resolution": "digest"},
                      {"index": "4", "resolution": "skeleton"}]
    assert all(isinstance(entry["index"], str) and len(entry) == 2 for entry in result)
    assert [e["resolution"] for e in thresholds(blocks, 0.69, 5)] == ["verbatim"] * 5
    # A cutoff of 0 makes no block old.
    assert [e["resolution"] for e in thresholds(blocks, 1.0, 0)] == [
        "skeleton", "skeleton", "verbatim", "digest", "skeleton"]


def test_prune_empty_and_fitting():
    assert cc.py_prune_conversation([], 10, 0.1, 2) == (
        '{"assignments":[],"total_tokens_after":0,"total_tokens_before":0,"blocks_compressed":0,'
        '"info_loss":0.0,"method":"empty"}')
    blocks = [{"role": "user", "token_count": 40}, {"role": "assistant", "token_count": 60, "index": 9}]
    assert cc.py_prune_conversation(blocks, 100, 0.1, 2) == (
        '{"assignments":[[0,"Verbatim"],[9,"Verbatim"]],"total_tokens_after":100,"total_tokens_before":100,'
        '"blocks_compressed":0,"info_loss":0.0,"method":"fits"}')


def test_prune_infeasible_budget_and_recent_blocks():
    blocks = [{"role": "user", "content": "fix it", "token_count": 100}] + [
        {"role": "assistant", "content": f"step {i}", "token_count": 400} for i in range(4)]
    result = prune(blocks, token_budget=10, protect_last=2)
    assert result["method"] == "kkt_multichoice_dag"
    assert levels(result) == ["Verbatim", "Fingerprint", "Fingerprint", "Skeleton", "Skeleton"]
    assert result["total_tokens_before"] == 1700
    assert result["total_tokens_after"] == 100 + 4 + 4 + 120 + 120
    assert result["blocks_compressed"] == 4
    assert result["info_loss"] > 0


def test_prune_meets_a_feasible_budget():
    blocks = [{"role": "user", "content": "question", "token_count": 50}] + [
        {"role": "tool", "content": f"line {i}\n" * 20, "token_count": 300, "tool_name": "grep"} for i in range(5)]
    result = prune(blocks, token_budget=800)
    assert result["total_tokens_after"] <= 800
    assert levels(result)[0] == "Verbatim"


def test_block_dicts_take_defaults():
    # One empty dict: index 0, no role, no content, 0 tokens, timestamp 0.0.
    assert json.loads(cc.py_prune_conversation([{}], 0, 0.1, 0))["assignments"] == [[0, "Verbatim"]]
    # Indices by position; timestamps follow the indices.
    implicit = [{"content": "a", "role": "tool", "token_count": 500}, {"content": "b", "role": "tool", "token_count": 500}]
    explicit = [dict(b, index=i, timestamp=float(i)) for i, b in enumerate(implicit)]
    assert cc.py_prune_conversation(implicit, 100, 0.5, 0) == cc.py_prune_conversation(explicit, 100, 0.5, 0)
    assert [a[0] for a in prune(implicit, 100)["assignments"]] == [0, 1]
    # A given index sets the default timestamp too.
    late = [dict(implicit[0], index=0), dict(implicit[1], index=10)]
    assert cc.py_prune_conversation(late, 100, 0.5, 0) == cc.py_prune_conversation(
        [dict(late[0], timestamp=0.0), dict(late[1], timestamp=10.0)], 100, 0.5, 0)


class IntLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("value, tokens", [
    (-1, 0), (3.5, 0), ("5", 0), (2**32, 0), (2**200, 0), (None, 0), ([5], 0), (RaisingIndex(), 0),
    (True, 1), (IntLike(7), 7), (2**32 - 1, 2**32 - 1),
])
def test_wrong_token_counts_read_as_defaults(value, tokens):
    result = prune([{"role": "user", "token_count": value}], token_budget=2**32 - 1)
    assert result["total_tokens_before"] == tokens


@pytest.mark.parametrize("block, index", [
    ({"index": "3"}, 0), ({"index": -1}, 0), ({"index": 2**64}, 0), ({"index": 1.0}, 0),
    ({"index": 2**64 - 1}, 2**64 - 1), ({"index": IntLike(4)}, 4), ({"index": None}, 0),
])
def test_wrong_indices_read_as_positions(block, index):
    assert json.loads(cc.py_progressive_thresholds([block], 0.5, 0))[0]["index"] == str(index)


def test_wrong_texts_read_as_defaults():
    # A role that is not a str is empty (an assistant turn); a tool name that
    # is not a str is absent; content with a lone surrogate has no UTF-8 form
    # and is empty, so it does not make a reasoning block.
    blocks = [{"role": 1, "tool_name": 5}, {"role": "assistant", "tool_name": b"grep"},
              {"role": "assistant", "content": "<thinking>\ud800"}, {"role": "assistant", "content": "<thinking>"}]
    assert [e["resolution"] for e in thresholds(blocks, 0.8, 0)] == ["verbatim", "verbatim", "verbatim", "digest"]


def test_wrong_timestamps_read_as_defaults():
    base = [{"role": "tool", "token_count": 300, "content": "alpha beta"},
            {"role": "tool", "token_count": 300, "content": "gamma delta", "timestamp": 5.0}]
    reference = cc.py_prune_conversation(base, 100, 0.3, 0)
    assert cc.py_prune_conversation([dict(base[0], timestamp=3.0), base[1]], 100, 0.3, 0) != reference
    for bad in ("1.0", None, [1.0], object()):
        changed = [dict(base[0], timestamp=bad), base[1]]
        assert cc.py_prune_conversation(changed, 100, 0.3, 0) == reference
    # An int is a float here; not-a-number is no age.
    assert cc.py_prune_conversation([dict(base[0], timestamp=0), base[1]], 100, 0.3, 0) == reference
    json.loads(cc.py_prune_conversation([dict(base[0], timestamp=float("nan")), base[1]], 100, 0.3, 0))


@pytest.mark.parametrize("decay_lambda, timestamps", [
    (math.nan, [0.0, 1.0, 2.0]),
    (math.inf, [0.0, 1.0, 2.0]),
    (0.0, [-math.inf, 1.0, math.inf]),  # -0 * infinity
    (0.3, [math.inf, math.inf, 2.0]),
])
def test_prune_with_rates_and_times_that_are_not_finite(decay_lambda, timestamps):
    # Recency is 1 for a rate of 0 or one that is not finite, and an age that
    # is not finite counts as 0: scores stay numbers, blocks are compressed
    # and the information lost is written as a number.
    blocks = [{"role": "user", "content": "fix it", "token_count": 50},
              {"role": "tool", "content": "a b c", "token_count": 500},
              {"role": "assistant", "content": "done", "token_count": 300}]
    for b, t in zip(blocks, timestamps):
        b["timestamp"] = t
    result = prune(blocks, token_budget=200, decay_lambda=decay_lambda)
    assert result["blocks_compressed"] > 0
    assert result["total_tokens_after"] < result["total_tokens_before"]
    assert isinstance(result["info_loss"], float) and math.isfinite(result["info_loss"])


def test_hostile_values_cannot_break_the_read():
    blocks = [{"role": "tool", "token_count": 500}, {"role": "tool", "token_count": 500}]

    class Mutating:
        def __index__(self):
            blocks[0].clear()
            blocks.clear()
            return 400

    blocks[0]["index"] = Mutating()
    result = prune(list(blocks), token_budget=100)
    # The first dict was emptied while its index converted: its later keys
    # are missing; the second dict is still read.
    assert [a[0] for a in result["assignments"]] == [400, 1]
    assert result["total_tokens_before"] == 500

    class Key(str):
        def __eq__(self, other):
            raise RuntimeError("no")

        __hash__ = str.__hash__

    result = prune([{Key("index"): 5, "token_count": 5}], token_budget=0)
    assert result["assignments"][0][0] == 0
    assert result["total_tokens_before"] == 5


def test_interrupts_during_a_conversion_are_not_swallowed():
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

        def __float__(self):
            raise KeyboardInterrupt

    for key in ("index", "token_count", "timestamp"):
        with pytest.raises(KeyboardInterrupt):
            cc.py_prune_conversation([{key: Interrupting()}], 10, 0.1, 0)


def test_blocks_must_be_a_sequence_of_dicts():
    with pytest.raises(TypeError, match="'blocks' item 1 must be dict, not str"):
        cc.py_prune_conversation([{}, "x"], 1, 0.1, 0)
    with pytest.raises(TypeError, match="'blocks'"):
        cc.py_progressive_thresholds("abc", 0.5, 0)
    # Any sequence of dicts, dict subclasses included.
    class Block(dict):
        pass

    assert thresholds(({"role": "tool"}, Block(role="tool")), 0.8, 0) == [
        {"index": "0", "resolution": "skeleton"}, {"index": "1", "resolution": "skeleton"}]
