"""CorvaneEngine.batch_ingest of the whole Python standard library cut into
4 KB pieces, in one call, in child processes restricted to 1 processor, 2
processors and all of them (the worker pool is sized to the processors a
process may use): fragments per second including the conversion of the
Python list, and the speed-up of the two parallel phases over 1 processor.
The peers are what a host does without it: one ingest() call per piece, and
packing a repository into one prompt file the way repomix does (about 550
files per second, a quoted figure: repomix is a Node.js tool, not on PyPI)."""

import json
import os
import resource
import subprocess
import sys
import time

from common import Table, read_text, stdlib_py_files

PIECE = 4096
REPEATS = 3
REPOMIX_FILES_PER_SECOND = 550  # quoted rate of repomix-style packing


def one_pass_pieces():
    """Every standard-library file cut once at line ends into pieces of at most 4 KB."""
    pieces, files = [], 0
    for path in stdlib_py_files():
        files += 1
        current, used = [], 0
        for line in read_text(path).splitlines(keepends=True):
            n = len(line.encode("utf-8", errors="surrogatepass"))
            if current and used + n > PIECE:
                pieces.append(("".join(current), str(path), 0))
                current, used = [], 0
            current.append(line)
            used += n
        if current:
            pieces.append(("".join(current), str(path), 0))
    return pieces, files


def measure_batch():
    """In a child: the best of REPEATS batch_ingest calls on a fresh engine each."""
    from corvane_core import CorvaneEngine

    items, files = one_pass_pieces()
    best = None
    for _ in range(REPEATS):
        engine = CorvaneEngine(max_fragments=len(items) * 2)
        ru0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        r = engine.batch_ingest(items)
        wall = time.perf_counter() - t0
        ru1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
        if best is None or wall < best["wall"]:
            best = {"wall": wall, "cpu": cpu, **r}
    best.update(items=len(items), files=files, cpus=len(os.sched_getaffinity(0)))
    print(json.dumps(best))


def run_child(cpus):
    def restrict():
        os.sched_setaffinity(0, cpus)

    out = subprocess.run([sys.executable, __file__, "--child"], capture_output=True, text=True, check=True,
                         preexec_fn=restrict).stdout
    return json.loads(out)


def single_ingest_rate(items):
    from corvane_core import CorvaneEngine

    engine = CorvaneEngine(max_fragments=len(items) * 2)
    t0 = time.perf_counter()
    for content, source, tokens in items:
        engine.ingest(content, source, tokens, False)
    return len(items) / (time.perf_counter() - t0)


def main():
    if "--child" in sys.argv:
        measure_batch()
        return
    every = sorted(os.sched_getaffinity(0))
    runs = [run_child(set(every[:k])) for k in sorted({1, min(2, len(every)), len(every)})]
    items, files = one_pass_pieces()
    peer_rate = single_ingest_rate(items)

    base = runs[0]
    base_parallel = base["phase1_ms"] + base["phase2_ms"]
    t = Table(f"CorvaneEngine.batch_ingest, standard library in 4 KB pieces ({base['items']:,} pieces "
              f"of {base['files']:,} files, one call)")
    for r in runs:
        rate = r["items"] / r["wall"]
        t.add(f"batch_ingest on {r['cpus']} processor{'s' if r['cpus'] > 1 else ''}", f"{rate:,.0f} fragments/s",
              f"ingest() loop {peer_rate:,.0f}/s", f"{rate / peer_rate:.1f}x",
              f"wall of the call; phases {r['phase1_ms']}/{r['phase2_ms']}/{r['phase3_ms']} ms; "
              f"CPU time / wall {r['cpu'] / r['wall']:.1f}; {r['ingested']:,} stored, {r['duplicates']:,} duplicates")
    for r in runs[1:]:
        parallel = r["phase1_ms"] + r["phase2_ms"]
        speedup = base_parallel / max(parallel, 1)
        goal = 0.7 * r["cpus"]
        t.add(f"parallel phases on {r['cpus']} processors", f"{speedup:.2f}x speed-up", f"goal {goal:.2f}x",
              f"{speedup / goal:.2f} of goal", f"phase 1 + 2: {base_parallel} ms on 1, {parallel} ms on {r['cpus']}")
    top = runs[-1]
    files_rate = top["files"] / top["wall"]
    t.add(f"files on {top['cpus']} processors", f"{files_rate:,.0f} files/s",
          f"repomix-style packing ~{REPOMIX_FILES_PER_SECOND}/s (quoted)",
          f"{files_rate / REPOMIX_FILES_PER_SECOND:.1f}x", "the library's files over the wall of the call")
    t.print()
    top_rate = top["items"] / top["wall"]
    print(f"goals: >= 50,000 fragments/s on all processors (here {top_rate:,.0f}/s on {top['cpus']}); "
          f"parallel phases >= 0.7 x processors over 1. Load average now: "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} processors")


if __name__ == "__main__":
    main()
