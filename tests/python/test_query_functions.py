import pytest

from corvane_core import py_analyze_query, py_refine_heuristic

VAGUE = (
    "Query is vague: 1 of 1 tokens are generic verbs (100%%). "
    "Add specific symbol names, error messages, or CWE ids."
)


@pytest.mark.parametrize(
    "query, summaries, expected",
    [
        ("fix it", [], (0.71, ["fix"], True, VAGUE)),
        ("", [], (1.0, [], True, "Empty query")),
        ("What is this?", ("anything",), (1.0, [], True, "Empty query")),
        (
            "SQL injection in login endpoint",
            [],
            (0.0, ["injection", "login", "endpoint", "sql"], False,
             "Query is specific (3 technical signal(s) detected). No refinement needed."),
        ),
        (
            "fix the bug",
            ["bug tracker"],
            (0.46, ["fix", "bug"], True,
             "Query is partially specific. Consider adding: file names, function names, or specific error "
             "messages. Specificity signals found: 0."),
        ),
    ],
)
def test_analyze_query(query, summaries, expected):
    result = py_analyze_query(query, summaries)
    assert result == expected
    assert type(result) is tuple
    assert [type(x) for x in result] == [float, list, bool, str]


def test_analyze_query_words_found_in_summaries_rank_last():
    _, terms, _, _ = py_analyze_query("cache eviction", ["cache layer"])
    assert terms == ["eviction", "cache"]


@pytest.mark.parametrize(
    "query, summaries, expected",
    [
        (
            "fix the cache bug",
            ["cache layer: redis_cache wrapper, eviction policy", "logging setup"],
            "fix the cache bug [context: layer, redis_cache, wrapper, eviction, policy]",
        ),
        ("fix the cache bug", [], "fix the cache bug"),
        ("fix the cache bug", ("logging setup",), "fix the cache bug"),
    ],
)
def test_refine_heuristic(query, summaries, expected):
    assert py_refine_heuristic(query, summaries) == expected


@pytest.mark.parametrize("fn", [py_analyze_query, py_refine_heuristic])
def test_signature_and_keywords(fn):
    assert fn.__text_signature__ == "(query, fragment_summaries)"
    assert fn(query="fix it", fragment_summaries=[]) == fn("fix it", [])


@pytest.mark.parametrize("fn", [py_analyze_query, py_refine_heuristic])
@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        ((None, []), {}, "query"),
        ((b"fix", []), {}, "query"),
        (("fix", "a summary"), {}, "fragment_summaries"),
        (("fix", ["ok", 3]), {}, "fragment_summaries"),
        (("fix", None), {}, "fragment_summaries"),
        (("fix",), {}, "fragment_summaries"),
        (("fix", [], 1), {}, "at most 2"),
        (("fix", []), {"query": "x"}, "query"),
        (("fix", []), {"summaries": []}, "summaries"),
    ],
)
def test_argument_errors(fn, args, kwargs, words):
    with pytest.raises(TypeError, match=words):
        fn(*args, **kwargs)
