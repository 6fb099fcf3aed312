"""Codebase reports over 1,000 and 10,000 pieces of the standard library:
entropy anomalies, health (clone pairs over all fragment pairs, dead symbols
of a graph linked over the pieces, ...) and semantic redundancy. The goal is
that ten times the fragments cost at most fifteen times the time. The fast
passes are set against their plain versions (every pair compared, the whole
word set built, the redundancy walk comparing with every kept fragment)."""

import os
import sysconfig

from common import Table, fmt_rate, run_driver, stdlib_pieces, write_pieces

SIZES = (1_000, 10_000)
REPEATS = 5
PLAIN_DEDUP_N = 200  # the plain redundancy walk is quadratic in full texts
GOAL = 15.0


def relative_pieces(count):
    """Pieces with their paths relative to the library root, as a project
    would name its files."""
    root = sysconfig.get_paths()["stdlib"].rstrip("/") + "/"
    return [(text, path[len(root):] if path.startswith(root) else path) for text, path in stdlib_pieces(count)]


def ms(seconds):
    return f"{seconds * 1e3:,.1f} ms"


def main():
    strings = []
    for text, path in relative_pieces(max(SIZES)):
        strings += [text, path]
    path = write_pieces(strings)
    try:
        out = run_driver("bench_reports", path, REPEATS, PLAIN_DEDUP_N, *SIZES)
    finally:
        os.unlink(path)
    sizes = out["sizes"]

    t = Table("codebase reports over stdlib pieces (fragments with fingerprints, entropy scores and a linked graph)")
    for n in SIZES:
        r = sizes[str(n)]
        label = f"{n:,}"
        t.add(f"anomaly scan + JSON, {label}", ms(r["anomaly_s"] + r["anomaly_json_s"]), "", "",
              f"{r['anomalies']} anomalies in {r['groups']} groups, {fmt_rate(r['bytes'], r['anomaly_s'])}")
        t.add(f"health report + JSON, {label}", ms(r["health_s"] + r["health_json_s"]), "", "",
              f"{r['clone_pairs']:,} clone pairs, {r['symbols']:,} symbols, score {r['score']}")
        t.add(f"  clone pairs ({n * (n - 1) // 2:,} pairs), {label}", ms(r["clones_s"]),
              f"every pair {ms(r['plain_clones_s'])}", f"{r['plain_clones_s'] / r['clones_s']:.1f}x",
              f"{n * (n - 1) / 2 / r['clones_s'] / 1e9:.2f} G pairs/s")
        t.add(f"  dead symbols, {label}", ms(r["dead_s"]), f"word set {ms(r['plain_dead_s'])}",
              f"{r['plain_dead_s'] / r['dead_s']:.1f}x", fmt_rate(r["bytes"], r["dead_s"]))
        t.add(f"redundancy report, {label}", ms(r["dedup_s"]), "", "",
              f"{r['removed']:,} of {n:,} removed, {fmt_rate(r['bytes'], r['dedup_s'])}")
    p = out["plain_dedup"]
    t.add(f"redundancy, {p['n']} (vs plain walk)", ms(p["dedup_s"]), f"plain walk {ms(p['plain_s'])}",
          f"{p['plain_s'] / p['dedup_s']:.0f}x", f"{p['removed']} removed")
    t.print()
    print("ratio: plain version's time / ours (above 1: ours is faster); the results are checked equal")

    small, large = sizes[str(SIZES[0])], sizes[str(SIZES[1])]
    growth = {
        "anomaly scan": (large["anomaly_s"] + large["anomaly_json_s"]) / (small["anomaly_s"] + small["anomaly_json_s"]),
        "health report": (large["health_s"] + large["health_json_s"]) / (small["health_s"] + small["health_json_s"]),
        "redundancy report": large["dedup_s"] / small["dedup_s"],
    }
    data = large["bytes"] / small["bytes"]
    print(f"growth from {SIZES[0]:,} to {SIZES[1]:,} fragments ({data:.1f}x the bytes), goal <= {GOAL:.0f}x:")
    for name, g in growth.items():
        print(f"  {name}: {g:.1f}x {'met' if g <= GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
