"""Fingerprints: SimHash throughput over the Python standard library's .py
files against the PyPI `simhash` package on the same texts, and one
near-neighbour query among 100,000 stored items through the LSH index
against datasketch's MinHashLSH on the same pieces of text."""

import os
import random
import struct
import tempfile
from itertools import groupby

import numpy as np
from datasketch import MinHash, MinHashLSH
from simhash import Simhash

from corvane_core import py_simhash
from common import Table, best_seconds, fmt_rate, read_text, run_driver, stdlib_pieces, stdlib_py_files

STORED = 100_000
QUERIES = 1_000
PIECE_BYTES = 512
NUM_PERM = 128
JACCARD_THRESHOLD = 0.8


def peer_simhash(text):
    """The package's own text path: its tokenizer and per-feature weights.
    Weights above 255 go in as numpy integers: the package multiplies a
    uint8 bit array by the weight, which numpy 2 refuses for a larger int."""
    s = Simhash(0)
    features = s._tokenize(text)
    weights = {}
    for k, g in groupby(sorted(features)):
        n = sum(1 for _ in g)
        weights[k] = n if n <= 255 else np.int64(n)
    s.build_by_features(weights)
    return s.value


def bench_simhash(table):
    texts = [read_text(p) for p in stdlib_py_files()]
    nbytes = sum(len(t.encode("utf-8", errors="surrogatepass")) for t in texts)
    ours = best_seconds(lambda: [py_simhash(t) for t in texts], 5)
    peer = best_seconds(lambda: [peer_simhash(t) for t in texts], 2)
    table.add(f"py_simhash, {len(texts):,} files, {nbytes / 1e6:.1f} MB", f"{ours * 1e3:.0f} ms",
              f"simhash.Simhash {peer:.1f} s", f"{peer / ours:.0f}x", fmt_rate(nbytes, ours))


def near_copy(text, rng):
    """The text with one word replaced."""
    words = text.split(" ")
    i = rng.randrange(len(words))
    words[i] = "changed"
    return " ".join(words)


def shingle_set(text):
    w = text.split()
    return [" ".join(w[i:i + 3]).encode() for i in range(max(len(w) - 2, 1))]


def write_u64(values):
    fd, name = tempfile.mkstemp(prefix="corvane-bench-")
    with os.fdopen(fd, "wb") as out:
        out.write(struct.pack(f"<{len(values)}Q", *values))
    return name


def bench_lsh(table):
    rng = random.Random(42)
    texts = [t for t, _ in stdlib_pieces(STORED, PIECE_BYTES)]
    stride = STORED // QUERIES
    queries = [near_copy(texts[q * stride], rng) for q in range(QUERIES)]

    stored_path = write_u64([py_simhash(t) for t in texts])
    query_path = write_u64([py_simhash(t) for t in queries])
    try:
        ours = run_driver("bench_fingerprint", stored_path, query_path, 5)
    finally:
        os.unlink(stored_path)
        os.unlink(query_path)
    ours_query = ours["query_s"] / QUERIES

    stored_mh = MinHash.bulk([shingle_set(t) for t in texts], num_perm=NUM_PERM)
    query_mh = MinHash.bulk([shingle_set(t) for t in queries], num_perm=NUM_PERM)
    lsh = MinHashLSH(threshold=JACCARD_THRESHOLD, num_perm=NUM_PERM)
    with lsh.insertion_session() as session:
        for i, m in enumerate(stored_mh):
            session.insert(i, m)
    results = []
    peer = best_seconds(lambda: results.__setitem__(slice(None), [lsh.query(m) for m in query_mh]), 5) / QUERIES
    peer_found = sum(q * stride in r for q, r in enumerate(results))
    peer_candidates = sum(len(r) for r in results) / QUERIES

    table.add(f"LSH query among {STORED:,} (one-word edits of stored pieces)", f"{ours_query * 1e6:.2f} us",
              f"MinHashLSH {peer * 1e6:.2f} us", f"{peer / ours_query:.1f}x",
              f"candidates {ours['mean_candidates']:.0f} vs {peer_candidates:.1f}; source found "
              f"{ours['source_found']}/{QUERIES} vs {peer_found}/{QUERIES}")
    bare = ours["bare_query_s"] / QUERIES
    table.add("LSH query against its floor", f"{ours_query * 1e6:.2f} us",
              f"bare gather + bitmap {bare * 1e6:.2f} us", f"{ours_query / bare:.2f}x of floor",
              "the same buckets' slots copied into a kept buffer, then one pass over a kept bitmap; "
              "goal: at most 2x of floor")
    table.add(f"LSH build, {STORED:,} inserts", f"{ours['build_s'] * 1e3:.1f} ms", "", "",
              f"12 tables; peer: {NUM_PERM} permutations, threshold {JACCARD_THRESHOLD}, "
              f"{lsh.b} bands of {lsh.r}")


def main():
    table = Table("fingerprints")
    bench_simhash(table)
    bench_lsh(table)
    table.print()
    print("ratio: peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
