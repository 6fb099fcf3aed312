"""Budgeted selection over 10,000 candidates made from the standard library's
source (token counts 50 to 4,000, log-uniform) under a 100,000-token budget:
the knapsack, multi-resolution selection (IOS) against its plain passes, the
exact table against a plainly written table in the same run, the channel
passes, and a whole selection as the engine runs it (goal: under 5 ms on one
core). Also py_knapsack_optimize from Python, conversions included."""

import os
import random

from corvane_core import ContextFragment, py_knapsack_optimize
from common import Table, best_seconds, run_driver, stdlib_pieces, write_pieces

CANDIDATES = 10_000
BUDGET = 100_000
GOAL_MS = 5.0


def ms(seconds):
    return f"{seconds * 1e3:.3f} ms"


def python_fragments(pieces):
    rng = random.Random(14)
    out = []
    for i, (content, path) in enumerate(pieces):
        tokens = int(50 * (4000 / 50) ** rng.random())
        f = ContextFragment(f"f{i:06x}", content[:4 * tokens], tokens, path)
        f.recency_score, f.semantic_score = rng.random(), rng.random()
        f.frequency_score, f.entropy_score = 0.5 * rng.random(), 0.3 + 0.6 * rng.random()
        out.append(f)
    return out


def main():
    pieces = stdlib_pieces(CANDIDATES, 16000)
    path = write_pieces([s for content, source in pieces for s in (source, content)])
    try:
        r = run_driver("bench_selection", path, CANDIDATES, BUDGET)
    finally:
        os.unlink(path)
    fragments = python_fragments(pieces)
    py = best_seconds(lambda: py_knapsack_optimize(fragments, BUDGET), 5)

    n = f"{CANDIDATES:,}"
    t = Table(f"budgeted selection, {n} candidates, budget {BUDGET:,} tokens")
    t.add(f"knapsack hard ({r['hard_method']}), from records", ms(r["hard_s"]), "", "",
          f"{int(r['hard_selected'])} picked; multipliers looked up by id")
    t.add("knapsack hard, from items", ms(r["hard_items_s"]), "", "", "multipliers already on the items")
    t.add("knapsack soft (soft_bisection), T = 0.1", ms(r["soft_s"]), "", "",
          f"{int(r['soft_selected'])} picked; about 92 passes over the candidates")
    t.add("IOS multi-resolution", ms(r["ios_s"]), f"plain passes {ms(r['ios_plain_s'])}",
          f"{r['ios_plain_s'] / r['ios_s']:.0f}x",
          f"{int(r['ios_selected'])} picked; same result: {bool(r['ios_same'])}")
    for b in (1999, 100000):
        t.add(f"exact table, 2,000 candidates, budget {b:,}", ms(r[f"exact_{b}_s"]),
              f"plain table {ms(r[f'exact_plain_{b}_s'])}", f"{r[f'exact_plain_{b}_s'] / r[f'exact_{b}_s']:.1f}x",
              f"{int(r[f'exact_picks_{b}'])} picked; same picks: {bool(r[f'exact_same_{b}'])}")
    t.add("channel trailing pass, 2,000 tokens left", ms(r["trailing_s"]), "", "",
          f"{int(r['trailing_added'])} added; the selection's bytes read once")
    t.add("guard + interleave + bookend", ms(r["ordering_s"]), "", "", f"{int(r['ordered'])} selected fragments")
    t.add("whole selection (knapsack, IOS, trailing, ordering)", ms(r["whole_s"]), f"goal {GOAL_MS:.0f} ms",
          f"{GOAL_MS / 1e3 / r['whole_s']:.1f}x", "one core")
    t.add("py_knapsack_optimize from Python", ms(py), "", "", f"{n} fragments read, the selected ones copied out")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); the peers are the plain versions kept as test "
          "oracles (no PyPI package implements these selections)")


if __name__ == "__main__":
    main()
