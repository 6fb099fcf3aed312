"""Information score and cross-fragment redundancy of 4 KB texts against 50
other 4 KB texts of real source code, per call, against the floor of a
compression-based measure: compressing the same input (the text and the 50
others, about 200 KB) once with zlib at level 1 as a raw DEFLATE stream."""

import time
import zlib

import corvane_core

from common import Table, stdlib_pieces

OTHERS = 50
CALLS = 40  # distinct (text, others) inputs, each timed


def per_call_seconds(fn, inputs, repeats=5):
    """Best over `repeats` runs of the mean time of one call over all inputs."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for args in inputs:
            fn(*args)
        best = min(best, (time.perf_counter() - t0) / len(inputs))
    return best


def deflate_level1(data):
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    return len(c.compress(data)) + len(c.flush())


def main():
    pieces = [text for text, _ in stdlib_pieces(CALLS * (OTHERS + 1))]
    inputs = []
    for k in range(CALLS):
        group = pieces[k * (OTHERS + 1):(k + 1) * (OTHERS + 1)]
        inputs.append((group[0], group[1:]))
    joined = [(b"".join(s.encode("utf-8", "surrogatepass") for s in [text, *others]),) for text, others in inputs]
    alone = [(text.encode("utf-8", "surrogatepass"),) for text, _ in inputs]
    input_kb = sum(len(j[0]) for j in joined) / len(joined) / 1024

    floor = per_call_seconds(deflate_level1, joined)
    floor_text = per_call_seconds(deflate_level1, alone)
    score = per_call_seconds(corvane_core.py_information_score, inputs)
    redundancy = per_call_seconds(corvane_core.py_cross_fragment_redundancy, inputs)

    t = Table(f"text measures, 4 KB text against {OTHERS} other 4 KB texts ({input_kb:.0f} KB per call), "
              f"{CALLS} inputs")
    floor_label = f"zlib level 1 of the same input {floor * 1e6:,.0f} us"
    t.add("py_information_score", f"{score * 1e6:,.0f} us", floor_label, f"{score / floor:.2f}x floor",
          "mean per call, best of 5")
    t.add("py_cross_fragment_redundancy", f"{redundancy * 1e6:,.0f} us", floor_label,
          f"{redundancy / floor:.2f}x floor", "mean per call, best of 5")
    t.print()
    print(f"ratio: our time / floor time (goal: the information score within 3.00x); "
          f"zlib level 1 of the 4 KB text alone: {floor_text * 1e6:,.1f} us")


if __name__ == "__main__":
    main()
