"""Answer verification: py_witness_analyze of answers of about 150 words
against contexts of about 4 KB cut from the standard library's files
(docstrings and code); each answer is made of sentences taken from its
context, some of them altered in their numbers or names. Time per answer on
one core, and the growth of that time with 16 KB and 64 KB contexts, with
answers of 8k to 64k numbers as long as their contexts (one claim per
sentence of 9 numbers, or one claim of them all), and with a 4 MB context
checked for an answer of 200 claims. Checkers built on models need a GPU, so
there is no peer on this machine; the goal is under 1 ms per answer and time
linear in answer plus context length."""

import json
import random
import re
import time

import corvane_core

from common import Table, best_seconds, stdlib_pieces

ANSWERS = 1000
WORDS = 150
SENTENCE = re.compile(r"(?<=[.!?])\s+|\n+")
NAME = re.compile(r"\b[A-Z][a-z]{2,}\b")
NUMBER = re.compile(r"\d+")


def make_answer(context, rng):
    """About WORDS words of the context's sentences; every third sentence has
    its numbers changed, every fifth its first capitalised name."""
    sentences = [s.strip() for s in SENTENCE.split(context) if len(s.split()) >= 4]
    if not sentences:
        sentences = [context[:400]]
    out, words, k = [], 0, rng.randrange(len(sentences))
    while words < WORDS:
        s = sentences[k % len(sentences)]
        if k % 3 == 0:
            s = NUMBER.sub(lambda m: str(int(m.group()) + 7), s)
        if k % 5 == 0:
            s = NAME.sub("Zorblax", s, count=1)
        out.append(s if s.endswith((".", "!", "?")) else s + ".")
        words += len(s.split())
        k += 1
    return " ".join(out)


def inputs(count, size, seed):
    """`count` contexts of about `size` bytes: consecutive 4 KB pieces of the
    library joined, each with its answer."""
    rng = random.Random(seed)
    per = max(1, size // 4096)
    pieces = [text for text, _ in stdlib_pieces(count * per, 4096)]
    contexts = ["".join(pieces[k * per:(k + 1) * per]) for k in range(count)]
    return [(c, make_answer(c, rng)) for c in contexts]


def numbers_sentence(n, seed):
    """One sentence of n numbers below a million."""
    rng = random.Random(seed)
    return "Values " + " ".join(str(rng.randrange(10**6)) for _ in range(n)) + "."


def numbers_sentences(n, seed, per=9):
    """n numbers below a million in sentences of `per` numbers."""
    rng = random.Random(seed)
    numbers = [str(rng.randrange(10**6)) for _ in range(n)]
    return " ".join(" ".join(numbers[i:i + per]) + "." for i in range(0, n, per))


def large_context(size, claims, seed):
    """A context of `size` bytes of sentences of 10 numbers, and an answer of
    `claims` such sentences, every other one taken from the context and the
    others with one number changed."""
    rng = random.Random(seed)
    sentences, used = [], 0
    while used < size:
        s = " ".join(str(rng.randrange(10**6)) for _ in range(10)) + "."
        sentences.append(s)
        used += len(s) + 1
    answer = []
    for k in range(claims):
        words = sentences[rng.randrange(len(sentences))][:-1].split()
        if k % 2:
            words[rng.randrange(10)] = str(rng.randrange(10**6))
        answer.append(" ".join(words) + ".")
    return " ".join(sentences), " ".join(answer)


def best_call(context, answer):
    """Best of 3 times of one audit call."""
    return best_seconds(lambda: corvane_core.py_witness_analyze(context, answer, "audit"), repeats=3)


def per_answer(pairs, mode="audit", repeats=3):
    """Best over `repeats` runs of the mean time of one call."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for context, answer in pairs:
            corvane_core.py_witness_analyze(context, answer, mode)
        best = min(best, (time.perf_counter() - t0) / len(pairs))
    return best


def main():
    base = inputs(ANSWERS, 4096, 1)
    bytes_per_call = sum(len(c.encode()) + len(a.encode()) for c, a in base) / len(base)
    claims = sum(len(json.loads(corvane_core.py_witness_claims(a))) for _, a in base) / len(base)
    audit = per_answer(base)
    strict = per_answer(base, "strict")

    t = Table(f"answer verification, {ANSWERS} answers of ~{WORDS} words against 4 KB contexts "
              f"({bytes_per_call / 1024:.1f} KB per call, {claims:.1f} claims per answer)")
    goal = 1e-3
    t.add("py_witness_analyze (audit)", f"{audit * 1e6:,.0f} us", "none (model checkers need a GPU)",
          f"{audit / goal:.2f}x of the 1 ms goal", "mean per answer, best of 3")
    t.add("py_witness_analyze (strict)", f"{strict * 1e6:,.0f} us", "none",
          f"{strict / goal:.2f}x of the 1 ms goal", "mean per answer, best of 3")

    claim_pairs = []
    for context, answer in base[:200]:
        for s in SENTENCE.split(answer)[:3]:
            claim_pairs.append((s, context))
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for claim, context in claim_pairs:
            corvane_core.py_witness_risk(claim, context, 0.5, "What does it return?")
        best = min(best, (time.perf_counter() - t0) / len(claim_pairs))
    t.add("py_witness_risk (features + risk)", f"{best * 1e6:,.0f} us", "none", "-",
          f"mean per claim over {len(claim_pairs)} claims, with a question")

    per_kb_base = audit / (bytes_per_call / 1024)
    for size, count in ((16384, 250), (65536, 60)):
        pairs = inputs(count, size, size)
        kb = sum(len(c.encode()) + len(a.encode()) for c, a in pairs) / len(pairs) / 1024
        s = per_answer(pairs)
        t.add(f"py_witness_analyze, {size // 1024} KB contexts", f"{s * 1e6:,.0f} us", "none",
              f"{s / kb / per_kb_base:.2f}x the 4 KB cost per KB",
              f"mean per answer over {count}, {kb:.1f} KB per call")
    # Answers as long as their contexts: n numbers in sentences of 9 (a
    # claim per sentence, each against every window), or in one sentence (a
    # claim with n terms), as context and as answer.
    for label, text_of in (("in sentences of 9", numbers_sentences), ("as one sentence", numbers_sentence)):
        per_number_base = None
        for n in (8000, 16000, 32000, 64000):
            text = text_of(n, n)
            best = best_call(text, text)
            per_number_base = per_number_base or best / n
            t.add(f"py_witness_analyze, {n // 1000}k numbers {label}", f"{best * 1e3:,.1f} ms", "none",
                  f"{best / n / per_number_base:.2f}x the 8k cost per number",
                  f"the same text as context and answer, {len(text) / 1024:.0f} KB, best of 3")
    context, answer = large_context(4 << 20, 200, 4)
    best = best_call(context, answer)
    kb = (len(context) + len(answer)) / 1024
    t.add("py_witness_analyze, 4 MB context, 200 claims", f"{best * 1e3:,.1f} ms", "none",
          f"{best / kb / per_kb_base:.2f}x the 4 KB cost per KB",
          f"answer of 200 sentences of 10 numbers ({len(answer) / 1024:.0f} KB), best of 3")
    t.print()
    print("ratio: our time / 1 ms goal; growth rows: cost per KB of input against the 4 KB row, or per number "
          "against the 8k row of the same kind (1.00x = linear)")


if __name__ == "__main__":
    main()
