"""py_knapsack_optimize and py_apply_ebbinghaus_decay on plain fragment lists."""

import math

import pytest

import corvane_core as cc
from corvane_core import ContextFragment
from test_bad_input import FRAGMENT_ATTRIBUTES

# The default weights 0.30, 0.25, 0.25, 0.20 with the other scores at 0:
# a fragment's relevance is 0.85 tanh(0.25 s / 0.85) for semantic score s.
WEIGHT_TOTAL = 1.0


def fragment(fid, tokens, semantic=0.0, pinned=False, source=""):
    f = ContextFragment(fid, "content of " + fid, tokens, source or fid + ".py")
    f.recency_score = 0.0
    f.entropy_score = 0.0
    f.semantic_score = semantic
    f.is_pinned = pinned
    return f


def relevance(f):
    s = 0.30 * f.recency_score + 0.25 * f.frequency_score + 0.25 * f.semantic_score + 0.20 * f.entropy_score
    return 0.85 * math.tanh(s / WEIGHT_TOTAL / 0.85)


def ids(result):
    return [f.fragment_id for f in result[0]]


def test_empty_list():
    assert cc.py_knapsack_optimize([], 1000) == ([], {"total_tokens": 0.0, "total_relevance": 0.0})


def test_exact_selection_beats_greedy_in_its_pick_order():
    # "a" is densest but leaves room for nothing; "b" and "c" together are worth more.
    fs = [fragment("a", 6, 2.4), fragment("b", 5, 1.8), fragment("c", 5, 1.8), fragment("p", 3, 0.8, pinned=True)]
    selected, stats = cc.py_knapsack_optimize(fs, 13)
    assert [f.fragment_id for f in selected] == ["c", "b", "p"]  # the pinned come last
    assert stats == {"total_tokens": 13.0, "total_relevance": pytest.approx(2 * relevance(fs[1]) + relevance(fs[3]))}
    assert type(stats["total_tokens"]) is float and type(stats["total_relevance"]) is float


def test_pinned_fragments_over_budget_are_all_selected():
    fs = [fragment("a", 5, 1.0), fragment("p1", 60, 0.5, pinned=True), fragment("p2", 70, 0.1, pinned=True)]
    selected, stats = cc.py_knapsack_optimize(fs, 100)
    assert [f.fragment_id for f in selected] == ["p1", "p2"]
    assert stats["total_tokens"] == 130.0


def test_many_candidates_take_the_greedy_path():
    fs = [fragment(f"f{i}", 10, 0.5 + i / 10000) for i in range(2001)]
    selected, stats = cc.py_knapsack_optimize(fs, 100)
    assert ids((selected, stats)) == [f"f{i}" for i in range(2000, 1990, -1)]  # densest first
    assert stats["total_tokens"] == 100.0


def test_returned_fragments_are_equal_copies():
    f = fragment("a", 5, 1.0)
    f.skeleton_content = "def a(): ..."
    f.belief_token_count = 4
    f.simhash = 2**64 - 1
    selected, _ = cc.py_knapsack_optimize([f, f], 100)
    assert len(selected) == 2  # the same input twice is two candidates
    for g in selected:
        assert g is not f
        assert {n: getattr(g, n) for n in FRAGMENT_ATTRIBUTES} == {n: getattr(f, n) for n in FRAGMENT_ATTRIBUTES}
    selected[0].content = "changed"
    assert f.content == "content of a"
    assert selected[1].content == "content of a"


def test_scores_that_are_not_numbers_give_a_sound_result():
    nan = fragment("nan", 5, math.nan)
    inf = fragment("inf", 5, math.inf)
    minus = fragment("minus", 5, -math.inf)
    ok = fragment("ok", 5, 1.0)
    selected, stats = cc.py_knapsack_optimize([nan, inf, minus, ok], 100)
    assert sorted(f.fragment_id for f in selected) == ["inf", "ok"]
    assert stats["total_tokens"] == 10.0
    assert stats["total_relevance"] == pytest.approx(0.85 + relevance(ok))
    # A pinned fragment with no number for a score is still selected; its
    # relevance is no number either.
    pinned = fragment("p", 5, math.nan, pinned=True)
    selected, stats = cc.py_knapsack_optimize([pinned, ok], 100)
    assert ids((selected, stats)) == ["ok", "p"]
    assert math.isnan(stats["total_relevance"])


def test_token_sums_do_not_wrap():
    big = [fragment(f"p{i}", 2**31 + 1, 1.0, pinned=True) for i in range(2)]
    selected, stats = cc.py_knapsack_optimize(big + [fragment("a", 1, 1.0)], 2**32 - 1)
    assert ids((selected, stats)) == ["p0", "p1"]
    assert stats["total_tokens"] == float(2**32 - 1)


def test_arguments_by_keyword_and_errors():
    f = fragment("a", 5, 1.0)
    assert ids(cc.py_knapsack_optimize(token_budget=10, fragments=[f])) == ["a"]
    with pytest.raises(TypeError, match="'fragments'"):
        cc.py_knapsack_optimize([f, "not a fragment"], 10)
    with pytest.raises(OverflowError, match="'token_budget'"):
        cc.py_knapsack_optimize([f], 2**32)
    with pytest.raises(TypeError, match="'fragments'"):  # converted before the budget
        cc.py_knapsack_optimize(None, -1)


def test_text_signatures_and_docstrings():
    assert cc.py_knapsack_optimize.__text_signature__ == "(fragments, token_budget)"
    assert cc.py_knapsack_optimize.__doc__ == (
        "Convenience knapsack optimizer for standalone use (default weights, empty feedback).\n"
        "Returns (selected_fragments, stats_dict).")
    assert cc.py_apply_ebbinghaus_decay.__text_signature__ == "(fragments, current_turn, half_life)"
    assert cc.py_apply_ebbinghaus_decay.__doc__ == (
        "Apply Ebbinghaus decay in-place to a list of ContextFragments.\n"
        "Mutates recency_score based on turns elapsed since turn_last_accessed.")


@pytest.mark.parametrize("last, turn, half_life, score", [
    (9, 10, 0, 0.5),       # a half-life of 0 counts as 1
    (9, 10, 1, 0.5),
    (0, 15, 15, 0.5),
    (0, 30, 15, 0.25),
    (12, 10, 15, 1.0),     # accessed after the current turn: no time elapsed
    (7, 7, 5, 1.0),
    (0, 2**32 - 1, 1, 0.0),
])
def test_decay(last, turn, half_life, score):
    f = fragment("a", 5, 1.0, pinned=True)  # pinned fragments decay too
    f.turn_last_accessed = last
    f.recency_score = 0.75
    (g,) = cc.py_apply_ebbinghaus_decay([f], turn, half_life)
    assert g.recency_score == pytest.approx(score, abs=1e-15)
    assert f.recency_score == 0.75  # the caller's object is unchanged
    assert g is not f
    assert {n: getattr(g, n) for n in FRAGMENT_ATTRIBUTES if n != "recency_score"} == \
        {n: getattr(f, n) for n in FRAGMENT_ATTRIBUTES if n != "recency_score"}


def test_decay_keeps_order_and_takes_any_sequence():
    fs = [fragment(f"f{i}", 5) for i in range(4)]
    for i, f in enumerate(fs):
        f.turn_last_accessed = i
    out = cc.py_apply_ebbinghaus_decay(tuple(fs), 3, 1)
    assert [f.fragment_id for f in out] == ["f0", "f1", "f2", "f3"]
    assert [f.recency_score for f in out] == pytest.approx([0.125, 0.25, 0.5, 1.0], abs=1e-15)
    assert cc.py_apply_ebbinghaus_decay([], 5, 5) == []


@pytest.mark.parametrize("change", ["score of the other", "content of the selected"])
def test_budget_conversion_that_changes_a_fragment(change):
    # The fragments are copied as the first argument is converted: what the
    # budget's __index__ then changes reaches neither the selection nor the
    # returned copies.
    low, high = fragment("low", 10, 0.1), fragment("high", 10, 2.0)
    before = relevance(high)

    class Budget:
        def __index__(self):
            if change == "score of the other":
                low.semantic_score = 3.0
            else:
                high.content = "changed"
                high.semantic_score = 0.0
            return 10

    selected, stats = cc.py_knapsack_optimize([low, high], Budget())
    assert [(f.fragment_id, f.content, f.semantic_score) for f in selected] == [("high", "content of high", 2.0)]
    assert stats["total_relevance"] == before
