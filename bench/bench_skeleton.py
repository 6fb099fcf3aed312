"""Code skeletons: every .py file of the standard library, against Python's
ast.parse of the same files (what a Python user reaches for to find the
signatures of a file), and the system's C and C++ headers (rate only)."""

import ast
import os
import time

from common import Table, best_seconds, fmt_rate, read_text, run_driver, stdlib_py_files, system_header_files, write_pieces

REPEATS = 5
PEER_REPEATS = 2
HEADER_ENDINGS = (".h", ".hpp", ".hxx", ".c", ".cc", ".cpp")


def parsable_sources():
    """(text, path) of the standard library files that ast.parse accepts, and
    the time ast.parse took on them in this first pass."""
    out, seconds = [], 0.0
    for path in stdlib_py_files():
        text = read_text(path)
        t0 = time.perf_counter()
        try:
            ast.parse(text)
        except (SyntaxError, ValueError):
            continue
        seconds += time.perf_counter() - t0
        out.append((text, str(path)))
    return out, seconds


def header_sources():
    """(text, path) of the system headers; headers without a known ending
    (C++ library headers such as <vector>, ".hh") are handed in as ".h"."""
    out = []
    for path in system_header_files():
        name = str(path)
        if not name.lower().endswith(HEADER_ENDINGS):
            name += ".h"
        out.append((read_text(path), name))
    return out


def run_ours(sources):
    path = write_pieces([s for pair in sources for s in pair])
    try:
        return run_driver("bench_skeleton", path, REPEATS)
    finally:
        os.unlink(path)


def describe(result):
    share = result["skeleton_bytes"] / max(result["bytes"], 1)
    return (f"{result['files']:,} files, {result['bytes'] / 1e6:.1f} MB, {result['accepted']:,} skeletons "
            f"({share:.0%} of the bytes)")


def main():
    py, first_pass = parsable_sources()
    ours_py = run_ours(py)
    texts = [text for text, _ in py]
    # ast.parse is slow: its first pass counts as one of its runs.
    peer_py = min(first_pass, best_seconds(lambda: [ast.parse(t) for t in texts], PEER_REPEATS - 1))
    ours_h = run_ours(header_sources())

    t = Table("code skeletons")
    t.add("stdlib .py", f"{ours_py['seconds'] * 1e3:.0f} ms, {fmt_rate(ours_py['bytes'], ours_py['seconds'])}",
          f"ast.parse {peer_py * 1e3:.0f} ms, {fmt_rate(ours_py['bytes'], peer_py)}",
          f"{peer_py / ours_py['seconds']:.1f}x", describe(ours_py))
    t.add("system C/C++ headers", f"{ours_h['seconds'] * 1e3:.0f} ms, {fmt_rate(ours_h['bytes'], ours_h['seconds'])}",
          "-", "-", describe(ours_h))
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); goal for .py: at least 20x")


if __name__ == "__main__":
    main()
