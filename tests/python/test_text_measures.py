import math
import re
import subprocess
import sys
import textwrap

import pytest

BYTE_MEASURES = ["py_shannon_entropy", "py_normalized_entropy", "py_renyi_entropy_2", "py_entropy_divergence"]


def shannon(counts):
    n = sum(counts)
    s = 0.0
    for c in counts:
        s += (c / n) * math.log2(c / n)
    return -s


def renyi2(counts):
    n = sum(counts)
    s = 0.0
    for c in counts:
        s += (c / n) * (c / n)
    return -math.log2(s)


H_AAB, H2_AAB = shannon([2, 1]), renyi2([2, 1])
PRINTABLE_64 = "".join(chr(32 + i) for i in range(64))


@pytest.mark.parametrize(
    "text, h1, normalized, h2, divergence",
    [
        ("", 0.0, 0.0, 0.0, 0.0),
        ("aaaa", 0.0, 0.0, 0.0, 0.0),
        ("ab", 1.0, 1 / 6, 1.0, 0.0),
        ("é", 1.0, 1 / 6, 1.0, 0.0),  # the two bytes of é
        ("ééé", 1.0, 1 / 6, 1.0, 0.0),
        ("aab", H_AAB, H_AAB / 6, H2_AAB, H_AAB - H2_AAB),
        (PRINTABLE_64 * 3, 6.0, 1.0, 6.0, 0.0),
        ("".join(chr(32 + i) for i in range(95)), shannon([1] * 95), 1.0, renyi2([1] * 95), 0.0),
    ],
)
def test_byte_measures_exact(cc, text, h1, normalized, h2, divergence):
    assert cc.py_shannon_entropy(text) == h1
    assert cc.py_normalized_entropy(text) == normalized
    assert cc.py_renyi_entropy_2(text) == h2
    assert cc.py_entropy_divergence(text) == max(divergence, 0.0)
    assert cc.py_entropy_divergence(text) >= 0.0


def test_aab_values(cc):
    assert cc.py_shannon_entropy("aab") == pytest.approx(0.9182958, abs=1e-7)
    assert cc.py_renyi_entropy_2("aab") == pytest.approx(0.8479969, abs=1e-7)
    assert cc.py_entropy_divergence("aab") == pytest.approx(0.0702989, abs=1e-7)


@pytest.mark.parametrize(
    "text, ratio",
    [
        ("", 1.0),
        ("  \n\t\r\n\u3000", 1.0),
        ("}", 1.0),
        ("x = 1\n}\n\n", 0.5),
        ("    return None", 1.0),
        ("return None;", 0.0),
        ("return none", 0.0),
        ("return nil, err", 1.0),
        ("return nil, err2", 0.0),
        ("import os\nfrom x import y\nimports\n", 2 / 3),
        ("#include <stdio.h>\n#include<stdio.h>", 0.5),
        ("package main\npackage main {", 0.5),
        ("def __init__(self):\ndef __init(self):", 0.5),
        ("name: web\nkind: Service\ntype:\ntype: ClusterIP", 0.75),
    ],
)
def test_boilerplate_ratio(cc, text, ratio):
    assert cc.py_boilerplate_ratio(text) == ratio


# Unicode White_Space; Python's str.split() also splits at U+001C..U+001F.
WHITE_SPACE = re.compile("[\t\n\v\f\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def redundancy_oracle(text, others):
    """The redundancy measure written out plainly with Python sets."""
    words = [w for w in WHITE_SPACE.split(text) if w]
    if not text or not others or len(words) < 2:
        return 0.0

    def grams(ws, n):
        return {tuple(ws[i:i + n]) for i in range(len(ws) - n + 1)}

    def r(n):
        mine = grams(words, n)
        theirs = set()
        for o in others:
            theirs |= grams([w for w in WHITE_SPACE.split(o) if w], n)
        return len(mine & theirs) / len(mine)

    r2 = r(2)
    r3 = r(3) if len(words) >= 3 else r2
    r4 = r(4) if len(words) >= 4 else r3
    w = (0.55, 0.35, 0.10) if len(words) < 20 else (0.25, 0.50, 0.25) if len(words) < 100 else (0.15, 0.35, 0.50)
    return min(max(w[0] * r2 + w[1] * r3 + w[2] * r4, 0.0), 1.0)


def test_redundancy_examples(cc):
    assert cc.py_cross_fragment_redundancy("some text", []) == 0.0
    assert cc.py_cross_fragment_redundancy("", ["a b"]) == 0.0
    assert cc.py_cross_fragment_redundancy("word", ["word word"]) == 0.0
    assert cc.py_cross_fragment_redundancy("a b", ["x a b y"]) == 1.0
    long_text = " ".join(f"t{i % 17}" for i in range(130))
    assert cc.py_cross_fragment_redundancy(long_text, ["x", "head " + long_text + " tail"]) == 1.0
    assert cc.py_cross_fragment_redundancy("a b c d", ["a b", "c d"]) == 0.55 * (2 / 3)


def corpus(count, words, seed, vocabulary=80):
    state = seed
    texts = []
    for _ in range(count):
        out = []
        for _ in range(words):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
            out.append(f"v{(state >> 33) % vocabulary}" + ("\u00a0" if (state >> 20) % 13 == 0 else " "))
        texts.append("".join(out))
    return texts


@pytest.mark.parametrize("count", [1, 10, 11, 30])
def test_redundancy_matches_oracle_serial_and_pooled(cc, count):
    # 30 texts of about 9 KB take the worker pool; 10 or fewer never do.
    others = corpus(count, 2000, seed=count)
    text = corpus(1, 600, seed=1000 + count, vocabulary=90)[0]
    expected = redundancy_oracle(text, others)
    assert 0.0 < expected < 1.0
    assert cc.py_cross_fragment_redundancy(text, others) == expected
    assert cc.py_cross_fragment_redundancy(text=text, others=tuple(others)) == expected


def test_information_score(cc):
    assert cc.py_information_score("", []) == 0.0
    assert cc.py_information_score(" \n\t\u3000", ["x y"]) == 0.0
    text = "import os\n\ndef parse(text):\n    return text.split()\n}\n"
    others = ["def parse(text):\n    return text.split()", "unrelated words"]
    base = 0.4 * cc.py_normalized_entropy(text) + 0.3 * (1 - cc.py_boilerplate_ratio(text))
    assert cc.py_entropy_divergence(text) <= 1.5  # no noise penalty
    assert cc.py_information_score(text, []) == min(max(base + 0.3, 0.0), 1.0)
    novelty = 0.3 * (1 - cc.py_cross_fragment_redundancy(text, others))
    assert cc.py_information_score(text, others) == min(max(base + novelty, 0.0), 1.0)
    assert cc.py_information_score(text=text, other_fragments=others) < cc.py_information_score(text, [])


FORK_SCRIPT = """
    import os, sys
    import corvane_core as cc
    others = {others!r}
    text = {text!r}
    expected = cc.py_cross_fragment_redundancy(text, others)  # starts the pool
    pid = os.fork()
    if pid == 0:
        ok = cc.py_cross_fragment_redundancy(text, others) == expected == {expected!r}
        ok = ok and cc.py_information_score(text, others) == cc.py_information_score(text, others)
        ok = ok and len(os.listdir("/proc/self/task")) > 1  # the child's own workers
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
"""


def test_pooled_measure_works_in_a_forked_child(cc):
    others = corpus(20, 2000, seed=5)
    text = corpus(1, 400, seed=6)[0]
    expected = redundancy_oracle(text, others)
    script = textwrap.dedent(FORK_SCRIPT).format(others=others, text=text, expected=expected)
    r = subprocess.run([sys.executable, "-W", "ignore", "-"], input=script, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"


@pytest.mark.parametrize("name", BYTE_MEASURES + ["py_boilerplate_ratio"])
def test_text_argument_rules(cc, name):
    f = getattr(cc, name)
    assert f(text="ab") == f("ab")
    assert f.__text_signature__ == "(text)"
    for bad in (None, b"ab", 3):
        with pytest.raises(TypeError, match="'text'"):
            f(bad)
    for args, kwargs in [((), {}), (("a", "b"), {}), (("a",), {"text": "b"}), ((), {"txt": "a"})]:
        with pytest.raises(TypeError):
            f(*args, **kwargs)


@pytest.mark.parametrize("name, others", [("py_cross_fragment_redundancy", "others"),
                                          ("py_information_score", "other_fragments")])
def test_list_argument_rules(cc, name, others):
    f = getattr(cc, name)
    assert f.__text_signature__ == f"(text, {others})"
    assert f("a b", ("a b",)) == f(text="a b", **{others: ["a b"]})
    with pytest.raises(TypeError, match=f"'{others}'"):
        f("x", "abc")
    with pytest.raises(TypeError, match=f"'{others}'"):
        f("x", ["ok", 3])
    with pytest.raises(TypeError, match=f"'{others}'"):
        f("x", None)
    with pytest.raises(TypeError, match="'text'"):
        f(None, [])
    with pytest.raises(TypeError):
        f("x")


def test_docstrings(cc):
    assert cc.py_shannon_entropy.__doc__ == "Compute Shannon entropy of a text string (bits per character)."
    assert cc.py_normalized_entropy.__doc__ == "Compute normalized Shannon entropy [0, 1]."
    assert cc.py_boilerplate_ratio.__doc__ == "Compute boilerplate ratio [0, 1]."
    assert cc.py_renyi_entropy_2.__doc__ == (
        "Compute Rényi entropy of order 2 (collision entropy).\n"
        "More sensitive to concentrated probability mass than Shannon entropy.")
    assert cc.py_entropy_divergence.__doc__ == (
        "Shannon–Rényi divergence: H₁(X) - H₂(X).\n"
        "High divergence indicates noise or encoded data, not useful context.")
    assert cc.py_cross_fragment_redundancy.__doc__ == (
        "Cross-fragment redundancy: how much of `text` is already covered by `others` [0,1].")
    assert cc.py_information_score.__doc__ == "Compute information density score [0, 1]."
