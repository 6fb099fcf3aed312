import hashlib
import inspect
import random

import pytest

from corvane_core import PyDedupIndex, py_hamming_distance, py_simhash


def token_hash(text):
    """The first 8 bytes of the MD5 digest, little-endian."""
    return int.from_bytes(hashlib.md5(text.encode("utf-8")).digest()[:8], "little")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", 0),
        (" \t\n\u0085\u00a0\u2003\u3000", 0),
        ("--- *** ...", 0),
        ("ABC!", 0xB04FD23C98500190),
        ("Hello   World", token_hash("hello") & token_hash("world")),
        ("hello, world", token_hash("hello") & token_hash("world")),
        ("a\u0085b", token_hash("a") & token_hash("b")),
        ("a\u00a0b", token_hash("a") & token_hash("b")),
        ("a\u001cb", token_hash("a\u001cb")),
        ("_a_", token_hash("_a_")),
        ("x x x x", token_hash("x x x")),
        ("One two THREE", token_hash("one two three")),
        ("Größe,", token_hash("größe")),
        ("İstanbul", token_hash("i\u0307stanbul")),
        ("ΟΔΟΣ", token_hash("οδος")),
    ],
)
def test_simhash_exact_values(text, expected):
    assert py_simhash(text) == expected
    assert py_simhash(text=text) == expected


def test_token_hash_matches_hashlib_on_random_words():
    # A one-word text fingerprints to the token hash of the word: random
    # lowercase words of 1 to 300 UTF-8 bytes check the digest across block
    # boundaries against hashlib.
    rng = random.Random(1321)
    inner = "abcxyz019_.-+/'\"é中ж😀\u0301"
    for length in list(range(1, 140)) + [rng.randrange(140, 300) for _ in range(200)]:
        word = "a" + "".join(rng.choice(inner) for _ in range(length)) + "z"
        assert py_simhash(word) == token_hash(word), word


def test_hamming_distance():
    assert py_hamming_distance(0, 2**64 - 1) == 64
    assert py_hamming_distance(5, 5) == 0
    assert py_hamming_distance(a=5, b=6) == 2
    assert py_hamming_distance(True, 0) == 1  # an int subclass is an int


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: py_simhash(None), TypeError, "text"),
        (lambda: py_simhash(b"abc"), TypeError, "text"),
        (lambda: py_simhash(), TypeError, "text"),
        (lambda: py_simhash("a", "b"), TypeError, "at most 1"),
        (lambda: py_simhash(txt="a"), TypeError, "txt"),
        (lambda: py_hamming_distance(-1, 0), OverflowError, "'a'"),
        (lambda: py_hamming_distance(0, 2**64), OverflowError, "'b'"),
        (lambda: py_hamming_distance(1.0, 0), TypeError, "'a'"),
        (lambda: py_hamming_distance("1", 0), TypeError, "'a'"),
        (lambda: py_hamming_distance(1), TypeError, "'b'"),
        (lambda: py_hamming_distance(1, a=2), TypeError, "'a'"),
    ],
)
def test_argument_errors_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()


def test_function_signatures_and_docstrings():
    assert py_simhash.__text_signature__ == "(text)"
    assert py_simhash.__doc__ == "Compute 64-bit SimHash fingerprint."
    assert py_hamming_distance.__text_signature__ == "(a, b)"
    assert py_hamming_distance.__doc__ == "Compute Hamming distance between two fingerprints."


# ---- PyDedupIndex ------------------------------------------------------------------


def test_dedup_index_duplicate_sequence():
    d = PyDedupIndex(3)
    text = "def load(path):\n    return open(path).read()\n"
    assert d.insert("a", text) is None
    assert d.insert("b", text) == "a"
    assert d.size() == 1
    assert d.insert("c", "  def load(path): return\topen(path).read()") == "a"
    assert d.insert("d", text.upper()) is None  # same fingerprint, another content hash
    assert d.insert("e", text.replace("read", "reed")) is None
    assert d.size() == 3


def test_dedup_index_threshold_zero_and_wordless_texts():
    d = PyDedupIndex(hamming_threshold=0)
    assert d.insert("a", "exact repeat") is None
    assert d.insert("b", "exact\n repeat ") == "a"
    assert d.insert("e1", "") is None
    assert d.insert("e2", " \u00a0\n") == "e1"
    assert d.insert("p1", "---") is None
    assert d.size() == 3


def test_dedup_index_remove():
    d = PyDedupIndex(3)
    d.remove("missing")
    assert d.insert("a", "one two three") is None
    assert d.remove(fragment_id="a") is None
    d.remove("a")
    assert d.size() == 0
    assert d.insert("b", "one two three") is None


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: PyDedupIndex(), TypeError, "hamming_threshold"),
        (lambda: PyDedupIndex(-1), OverflowError, "hamming_threshold"),
        (lambda: PyDedupIndex(2**32), OverflowError, "hamming_threshold"),
        (lambda: PyDedupIndex(3.0), TypeError, "hamming_threshold"),
        (lambda: PyDedupIndex(None), TypeError, "hamming_threshold"),
        (lambda: PyDedupIndex(3).insert("a"), TypeError, "text"),
        (lambda: PyDedupIndex(3).insert(None, "t"), TypeError, "fragment_id"),
        (lambda: PyDedupIndex(3).insert("a", 5), TypeError, "text"),
        (lambda: PyDedupIndex(3).remove(1), TypeError, "fragment_id"),
        (lambda: PyDedupIndex(3).size(1), TypeError, "no arguments"),
    ],
)
def test_dedup_index_argument_errors(call, error, name):
    with pytest.raises(error, match=name):
        call()


def test_dedup_index_docstrings_and_no_attributes():
    assert PyDedupIndex.__text_signature__ == "(hamming_threshold)"
    assert "DedupIndex" in PyDedupIndex.__doc__ and "Python-friendly" in PyDedupIndex.__doc__
    assert str(inspect.signature(PyDedupIndex.insert)) == "(self, /, fragment_id, text)"
    assert PyDedupIndex.insert.__doc__ == (
        "Insert a fragment. Returns the ID of the duplicate if one was found, else None."
    )
    assert PyDedupIndex.remove.__doc__ == "Remove a fragment by ID."
    assert PyDedupIndex.size.__doc__ == "Current number of indexed fragments."
    assert str(inspect.signature(PyDedupIndex.size)) == "(self, /)"
    public = {name for name in dir(PyDedupIndex) if not name.startswith("_")}
    assert public == {"insert", "remove", "size"}
