import inspect
import math

import pytest

from corvane_core import ContextFragment

SCORES = ["recency_score", "frequency_score", "semantic_score", "entropy_score"]
U32 = ["token_count", "turn_created", "turn_last_accessed", "access_count"]
TEXTS = ["fragment_id", "content", "source", "language"]
OPTIONAL_TEXTS = ["skeleton_content", "belief_content"]
OPTIONAL_U32 = ["skeleton_token_count", "belief_token_count"]
BOOLS = ["is_pinned", "has_simhash"]
ALL_ATTRIBUTES = TEXTS + OPTIONAL_TEXTS + U32 + OPTIONAL_U32 + ["simhash"] + SCORES + BOOLS


def test_defaults_of_a_minimal_fragment():
    f = ContextFragment("id", "")
    assert f.fragment_id == "id"
    assert f.content == ""
    assert f.token_count == 1
    assert f.source == "" and f.language == ""
    assert f.recency_score == 1.0 and f.entropy_score == 0.5
    assert f.frequency_score == 0.0 and f.semantic_score == 0.0
    assert f.turn_created == 0 and f.turn_last_accessed == 0 and f.access_count == 0
    assert f.simhash == 0 and f.has_simhash is False and f.is_pinned is False
    for name in OPTIONAL_TEXTS + OPTIONAL_U32:
        assert getattr(f, name) is None


@pytest.mark.parametrize(
    "content, expected",
    [("1234567", 1), ("12345678", 2), ("éééé", 2), ("x" * 400, 100)],
)
def test_token_estimate_counts_utf8_bytes(content, expected):
    assert ContextFragment("f", content).token_count == expected
    assert ContextFragment("f", content, token_count=0).token_count == expected


def test_arguments_by_position_and_keyword():
    f = ContextFragment("a", "b", 5, "src/x.py")
    g = ContextFragment(source="src/x.py", token_count=5, content="b", fragment_id="a")
    for name in ALL_ATTRIBUTES:
        assert getattr(f, name) == getattr(g, name)
    f.token_count = 0
    assert f.token_count == 0


@pytest.mark.parametrize(
    "args, kwargs, error, words",
    [
        (("a",), {}, TypeError, "content"),
        ((), {"content": "x"}, TypeError, "fragment_id"),
        (("a", "b", 1, "s", 9), {}, TypeError, "at most 4"),
        (("a", "b"), {"tokens": 1}, TypeError, "tokens"),
        (("a", "b"), {"fragment_id": "c"}, TypeError, "fragment_id"),
        ((None, "b"), {}, TypeError, "fragment_id"),
        (("a", b"b"), {}, TypeError, "content"),
        (("a", "b", 1.5), {}, TypeError, "token_count"),
        (("a", "b", -1), {}, OverflowError, "token_count"),
        (("a", "b", 4294967296), {}, OverflowError, "token_count"),
        (("a", "b", 0, None), {}, TypeError, "source"),
    ],
)
def test_constructor_errors_name_the_argument(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        ContextFragment(*args, **kwargs)


def test_class_docstring_and_text_signature():
    assert ContextFragment.__doc__ == "A single piece of context (code snippet, file content, tool result, etc.)"
    assert ContextFragment.__text_signature__ == "(fragment_id, content, token_count=0, source=...)"
    assert str(inspect.signature(ContextFragment)) == "(fragment_id, content, token_count=0, source=Ellipsis)"
    assert ContextFragment.__module__ == "corvane_core"
    assert ContextFragment.has_simhash.__doc__ == "\n".join(
        [
            "True iff simhash was computed from actual file content.",
            "False for shadow stubs \u2014 they are excluded from all similarity ops.",
            'Explicit flag avoids fragile "simhash==0 means no fingerprint" idiom:',
            "  - Future hash algo changes won't accidentally treat 0 as valid",
            "  - Hydration path can set this to true after content is loaded",
        ]
    )
    documented = [n for n in ALL_ATTRIBUTES if getattr(ContextFragment, n).__doc__]
    assert documented == ["has_simhash"]


# (attribute, accepted value, value read back) for every write rule.
WRITES = (
    [(n, "é text", "é text") for n in TEXTS]
    + [(n, "s", "s") for n in OPTIONAL_TEXTS]
    + [(n, None, None) for n in OPTIONAL_TEXTS + OPTIONAL_U32]
    + [(n, 4294967295, 4294967295) for n in U32 + OPTIONAL_U32]
    + [(n, True, 1) for n in U32]
    + [("simhash", 2**64 - 1, 2**64 - 1)]
    + [(n, 3, 3.0) for n in SCORES]
    + [(n, -2.5, -2.5) for n in SCORES]
    + [(n, True, True) for n in BOOLS]
)


@pytest.mark.parametrize("name, value, back", WRITES)
def test_accepted_writes(name, value, back):
    f = ContextFragment("a", "b")
    setattr(f, name, value)
    assert getattr(f, name) == back
    assert type(getattr(f, name)) is type(back)


REFUSED = (
    [(n, None, TypeError) for n in TEXTS + U32 + SCORES + BOOLS + ["simhash"]]
    + [(n, 1, TypeError) for n in TEXTS + OPTIONAL_TEXTS]
    + [(n, 1.0, TypeError) for n in U32 + OPTIONAL_U32 + ["simhash"]]
    + [(n, -1, OverflowError) for n in U32 + OPTIONAL_U32 + ["simhash"]]
    + [(n, 2**32, OverflowError) for n in U32 + OPTIONAL_U32]
    + [("simhash", 2**64, OverflowError)]
    + [(n, 1, TypeError) for n in BOOLS]
    + [(n, "0.5", TypeError) for n in SCORES]
)


@pytest.mark.parametrize("name, value, error", REFUSED)
def test_refused_writes_name_the_attribute_and_keep_the_value(name, value, error):
    f = ContextFragment("a", "b")
    before = getattr(f, name)
    with pytest.raises(error, match=name):
        setattr(f, name, value)
    assert getattr(f, name) == before


def test_writes_derive_nothing():
    f = ContextFragment("a", "some content here", 3)
    f.content = "a much longer content than before, with more bytes"
    assert f.token_count == 3 and f.simhash == 0 and f.has_simhash is False
    f.simhash = 12345
    assert f.has_simhash is False


def test_scores_are_stored_unchanged():
    f = ContextFragment("a", "b")
    f.recency_score = float("nan")
    f.entropy_score = float("inf")
    f.semantic_score = -7.0
    assert math.isnan(f.recency_score) and f.entropy_score == math.inf and f.semantic_score == -7.0


@pytest.mark.parametrize("name", ALL_ATTRIBUTES)
def test_deleting_an_attribute_fails_and_keeps_it(name):
    f = ContextFragment("a", "b", 0, "src")
    before = getattr(f, name)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(f, name)
    assert getattr(f, name) == before


def test_eligibility_trace_is_not_visible():
    f = ContextFragment("a", "b")
    with pytest.raises(AttributeError):
        f.eligibility_trace
    with pytest.raises(AttributeError):
        f.eligibility_trace = 1.0


def test_lone_surrogate_is_refused_naming_the_argument():
    with pytest.raises(UnicodeEncodeError) as info:
        ContextFragment("a", "x\ud800y")
    assert any("content" in note for note in info.value.__notes__)
    f = ContextFragment("a", "b")
    with pytest.raises(UnicodeEncodeError):
        f.source = "\udc00"
    assert f.source == ""


def test_reads_return_fresh_copies():
    f = ContextFragment("a", "content")
    c = f.content
    f.content = "other"
    assert c == "content"
