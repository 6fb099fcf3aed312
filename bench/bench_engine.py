"""CorvaneEngine.ingest of the Python standard library cut into 4 KB
fragments, one call per fragment: fragments per second while the store holds
about 1,000 and about 10,000 fragments, and the peak memory a stored fragment
costs against its content size. The peer indexes the same fragments for
near-duplicates with datasketch (MinHash of the words, 128 permutations, and
MinHashLSH insert), a part of what ingest does."""

import json
import os
import subprocess
import sys
import time

from common import Table, callgrind_instructions, stdlib_pieces, write_pieces

TOTAL = 10_000
WINDOW = 1_000  # fragments timed around each store size
PEER_PIECES = 1_000


def status_bytes(field):
    """A field of /proc/self/status ("VmRSS", "VmHWM") in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure_memory():
    """Run in a fresh child process: the peak growth of its resident memory
    over TOTAL ingests. The pieces are made first and the memory they freed
    is handed back to the system, so the store cannot hide in it; the peak
    is then reset (or, where the system refuses, is the child's own, which
    starts at its exec and not at the parent's peak)."""
    import ctypes
    import gc

    from corvane_core import CorvaneEngine

    pieces = stdlib_pieces(TOTAL)
    content_bytes = sum(len(text.encode("utf-8", "surrogatepass")) for text, _ in pieces)
    engine = CorvaneEngine(max_fragments=TOTAL * 2)
    gc.collect()
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)  # glibc
    if trim is not None:
        trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak restarts from the memory in use now
    except OSError:
        pass
    before = status_bytes("VmRSS")
    for text, path in pieces:
        engine.ingest(text, path, 0, False)
    grown = max(status_bytes("VmHWM"), status_bytes("VmRSS")) - before
    print(json.dumps({"grown": grown, "stored": engine.fragment_count(),
                      "content_per_fragment": content_bytes / len(pieces)}))


def ingest_rates():
    from corvane_core import CorvaneEngine

    pieces = stdlib_pieces(TOTAL + WINDOW // 2)
    engine = CorvaneEngine(max_fragments=TOTAL * 2)
    times = []
    t0 = time.perf_counter()
    for i, (text, path) in enumerate(pieces):
        engine.ingest(text, path, 0, False)
        times.append(time.perf_counter() - t0)

    def rate(around):
        lo, hi = around - WINDOW // 2, around + WINDOW // 2
        return WINDOW / (times[hi - 1] - times[lo - 1])

    return rate(WINDOW), rate(TOTAL), engine.fragment_count(), len(pieces) / times[-1]


def peer_seconds_per_fragment():
    from datasketch import MinHash, MinHashLSH

    pieces = stdlib_pieces(PEER_PIECES)
    lsh = MinHashLSH(threshold=0.9, num_perm=128)
    t0 = time.perf_counter()
    for i, (text, _) in enumerate(pieces):
        m = MinHash(num_perm=128)
        m.update_batch([w.encode("utf-8", "surrogatepass") for w in text.split()])
        lsh.insert(str(i), m)
    return (time.perf_counter() - t0) / len(pieces)


def main():
    if "--memory" in sys.argv:
        measure_memory()
        return
    at_1k, at_10k, stored, overall = ingest_rates()
    peer = peer_seconds_per_fragment()
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory"], capture_output=True, text=True,
                         check=True).stdout
    mem = json.loads(out)
    per_fragment = mem["grown"] / mem["stored"]

    t = Table(f"CorvaneEngine.ingest, standard library in 4 KB fragments, one call each ({stored:,} stored)")
    peer_rate = f"datasketch MinHash+LSH {1 / peer:,.0f}/s"
    t.add("ingest at ~1,000 stored", f"{at_1k:,.0f} fragments/s", peer_rate, f"{at_1k * peer:.1f}x",
          f"{WINDOW:,} calls around 1,000 stored")
    t.add("single ingest at ~10,000 stored", f"{at_10k:,.0f} fragments/s", peer_rate,
          f"{at_10k * peer:.1f}x; goal 10,000/s: {at_10k / 10_000:.2f}x", f"{WINDOW:,} calls around 10,000 stored")
    flat = [x for content, path in stdlib_pieces(TOTAL) for x in (content, path)]
    pieces_path = write_pieces(flat)
    try:
        instructions = callgrind_instructions("bench_engine_road", "ingest", pieces_path, WINDOW)
    finally:
        os.unlink(pieces_path)
    if instructions:
        t.add("single ingest at ~10,000 stored, instructions", f"{instructions / WINDOW:,.0f} per call", "-", "-",
              f"callgrind over the last {WINDOW:,} of {TOTAL:,} calls of the native driver (no Python)")
    t.add("peak memory per stored fragment", f"{per_fragment / 1024:,.1f} KB",
          f"content {mem['content_per_fragment'] / 1024:,.1f} KB", f"{per_fragment / mem['content_per_fragment']:.2f}x content",
          "peak RSS growth over 10,000 ingests / stored, in a fresh child process")
    t.print()
    print(f"goals: >= 10,000 fragments/s; rate at 10,000 >= 80% of the rate at 1,000 "
          f"(here {at_10k / at_1k:.0%}); memory <= 3.00x content. Mean over the run: {overall:,.0f}/s")
    print("load average during the run: %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
