"""Dependency linking: every .py file of the standard library linked into one
graph, one file at a time as ingest does, against Python's own ast.parse of
the same files. The per-file time over all files against the first 10% shows
whether linking slows down as the graph grows. PageRank over the linked graph
is set against its plain version."""

import ast
import os
import time

from common import Table, fmt_rate, read_text, run_driver, stdlib_py_files, write_pieces

LINK_REPEATS = 5  # each file's time is its best over these runs
PARSE_REPEATS = 3


def parseable_sources():
    """The library's files that ast.parse accepts, in path order."""
    sources = []
    for path in stdlib_py_files():
        text = read_text(path)
        try:
            ast.parse(text)
        except (SyntaxError, ValueError):
            continue
        sources.append(text)
    return sources


def parse_all_seconds(sources):
    best = float("inf")
    for _ in range(PARSE_REPEATS):
        t0 = time.perf_counter()
        for text in sources:
            ast.parse(text)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    sources = parseable_sources()
    path = write_pieces(sources)
    try:
        ours = run_driver("bench_depgraph", path, LINK_REPEATS)
    finally:
        os.unlink(path)
    peer = parse_all_seconds(sources)

    files, nbytes = ours["files"], ours["bytes"]
    t = Table(f"dependency linking, {files:,} stdlib files one at a time, {nbytes / 1e6:.1f} MB "
              f"({ours['edges']:,} edges, {ours['nodes']:,} nodes, {ours['symbols']:,} symbols)")
    t.add("link all files", f"{ours['total_s']:.2f} s", f"ast.parse {peer:.2f} s",
          f"{peer / ours['total_s']:.2f}x", fmt_rate(nbytes, ours["total_s"]))
    first, last, every = ours["first10_per_file_s"], ours["last10_per_file_s"], ours["all_per_file_s"]
    t.add("per file, first 10%", f"{first * 1e3:.3f} ms", "", "", f"{ours['first10_per_mb_s'] * 1e3:.1f} ms/MB")
    t.add("per file, last 10%", f"{last * 1e3:.3f} ms", "", "", f"{ours['last10_per_mb_s'] * 1e3:.1f} ms/MB")
    t.add("per file, all", f"{every * 1e3:.3f} ms", "", "", f"{ours['all_per_mb_s'] * 1e3:.1f} ms/MB")
    edges = max(ours["edges"], 1)
    t.add("edge memory", f"{ours['edge_bytes'] / edges:.1f} B/edge", "", "",
          f"lists and tables, capacity included ({ours['edge_bytes'] / 1e6:.0f} MB; goal <= 32 B/edge)")
    t.add("resident memory", f"{ours['rss_growth_kb'] * 1024 / edges:.1f} B/edge", "", "",
          f"growth with the whole graph built (ids, symbols, edges): {ours['rss_growth_kb'] / 1024:.0f} MB")
    for group, label in (("files", "files"), ("docs", "files + as many ids without dependencies")):
        n, dangling = ours[f"pagerank_{group}_ids"], ours[f"pagerank_{group}_dangling"]
        for rounds in (15, 20):
            fast, plain = ours[f"pagerank_{group}_{rounds}_s"], ours[f"pagerank_{group}_plain_{rounds}_s"]
            t.add(f"PageRank, {rounds} rounds, {label}", f"{fast * 1e3:.2f} ms", f"plain {plain * 1e3:.2f} ms",
                  f"{plain / fast:.1f}x", f"{n:,} ids, {dangling:,} without dependencies; same to the last bit: "
                  f"{bool(ours[f'pagerank_{group}_same_{rounds}'])}")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster)")
    print(f"growth: per-file time all / first 10% = {every / first:.2f} (goal <= 1.5); "
          f"per MB = {ours['all_per_mb_s'] / ours['first10_per_mb_s']:.2f}")


if __name__ == "__main__":
    main()
