"""CorvaneEngine.recall_bm25 over 10,000 pieces of real source (the standard
library cut into pieces of about 4 KB) against bm25s and rank_bm25 in the
same run: 100 queries of three names each, the ten best kept. Ours is the
whole method call from Python (tokenize, score every fragment with its path
and identifier tiers, order, build the ten result dicts); the peers score
content alone over an index they built beforehand. Beside it: the first call
(every fragment analysed), a query right after one more ingest against the
same query on the unchanged store (the index takes in the new fragment), the
fingerprint recall, and one feedback call naming a
50-fragment selection over stores of 1,000 and 10,000 fragments."""

import os
import statistics
import time

import bm25s
import numpy as np
import rank_bm25

from common import Table, best_seconds, callgrind_instructions, name_queries, peer_tokens, stdlib_pieces, write_pieces

PIECES = 10_000
QUERIES = 100
SELECTED = 50
AFTER_INGEST = 50


def bm25s_query(corpus, queries):
    tokens = bm25s.tokenize(corpus, stopwords=None, show_progress=False, return_ids=False)
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(tokens, show_progress=False)

    def run():
        for q in queries:
            q_tokens = bm25s.tokenize(q, stopwords=None, show_progress=False, return_ids=False)
            retriever.retrieve(q_tokens, k=10, show_progress=False, n_threads=1)

    return best_seconds(run, 3) / len(queries)


def rank_bm25_query(corpus, queries):
    ranker = rank_bm25.BM25Okapi([peer_tokens(c) for c in corpus], k1=1.2, b=0.75)

    def run():
        for q in queries:
            scores = ranker.get_scores(peer_tokens(q))
            top = np.argpartition(-scores, 10)[:10]
            top[np.argsort(-scores[top])]

    return best_seconds(run, 1) / len(queries)


def recall_instructions(pieces, extra, queries):
    """Instructions per recall_bm25 call right after one ingest and on the
    unchanged store, counted by callgrind in the native driver; None unless
    asked for (see common.callgrind_instructions)."""
    flat = [x for content, path in pieces + extra for x in (content, path)]
    pieces_path, queries_path = write_pieces(flat), write_pieces(queries)
    try:
        counts = [callgrind_instructions("bench_engine_road", "recall", pieces_path, queries_path, len(extra), which)
                  for which in ("after", "unchanged")]
    finally:
        os.unlink(pieces_path)
        os.unlink(queries_path)
    if None in counts:
        return None
    return counts[0] / len(extra), counts[1] / len(extra)


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} us"


def engine_with(pieces):
    from corvane_core import CorvaneEngine

    engine = CorvaneEngine(max_fragments=len(pieces) * 2)
    ids = []
    for text, path in pieces:
        r = engine.ingest(text, path, 0, False)
        if r["status"] == "ingested":
            ids.append(r["fragment_id"])
    return engine, ids


def feedback_call(pieces, n):
    """One record_success naming 50 stored fragments, after earlier outcomes
    have filled the learners."""
    engine, ids = engine_with(pieces[:n])
    selections = [ids[(k * 37) % len(ids):][:SELECTED] for k in range(20)]
    selections = [s if len(s) == SELECTED else ids[:SELECTED] for s in selections]
    for s in selections:
        engine.record_success(s)
    calls = iter(range(10**9))

    def one():
        engine.record_success(selections[next(calls) % len(selections)])

    return best_seconds(one, 50), engine.fragment_count()


def main():
    pieces = stdlib_pieces(PIECES)
    queries = name_queries(pieces, QUERIES)
    corpus = [content for content, _ in pieces]

    engine, _ = engine_with(pieces)
    stored = engine.fragment_count()
    first = best_seconds(lambda: engine.recall_bm25(queries[0], 10), 1)

    def run_ours():
        for q in queries:
            engine.recall_bm25(q, 10)

    ours = best_seconds(run_ours, 3) / len(queries)

    # A query right after one more ingest (a 4 KB piece of another file), and
    # the same query on the unchanged store just before: the store's index
    # takes in the new fragment instead of being built again.
    extra = stdlib_pieces(PIECES + AFTER_INGEST)[PIECES:]
    after, unchanged = [], []
    for k, (text, path) in enumerate(extra):
        q = queries[k % len(queries)]
        t0 = time.perf_counter()
        engine.recall_bm25(q, 10)
        unchanged.append(time.perf_counter() - t0)
        engine.ingest(text, path, 0, False)
        t0 = time.perf_counter()
        engine.recall_bm25(q, 10)
        after.append(time.perf_counter() - t0)
    after_med, unchanged_med = statistics.median(after), statistics.median(unchanged)

    def run_fingerprint():
        for q in queries:
            engine.recall(q, 10)

    fingerprint = best_seconds(run_fingerprint, 3) / len(queries)

    peers = {"bm25s": bm25s_query(corpus, queries), "rank_bm25": rank_bm25_query(corpus, queries)}

    t = Table(f"CorvaneEngine recall over {stored:,} fragments, {QUERIES} queries, top 10")
    for name, peer in peers.items():
        t.add("recall_bm25 per query", ms(ours), f"{name} {ms(peer)}", f"{peer / ours:.1f}x",
              "tokenize, score all, order, 10 dicts")
    t.add("recall_bm25, first call", ms(first), "-", "-", "every fragment analysed, index built")
    t.add("recall_bm25 right after one ingest", ms(after_med), f"unchanged store {ms(unchanged_med)}",
          f"{after_med / unchanged_med:.2f}x (goal <= 2x)",
          f"median of {len(after)} queries, each after ingesting one 4 KB piece")
    counts = recall_instructions(pieces, extra, queries)
    if counts:
        after_ir, unchanged_ir = counts
        t.add("recall_bm25 right after one ingest, instructions", f"{after_ir:,.0f}",
              f"unchanged store {unchanged_ir:,.0f}", f"{after_ir / unchanged_ir:.2f}x (goal <= 2x)",
              "callgrind, per query, native driver (no Python)")
    t.add("recall (fingerprint) per query", ms(fingerprint), "-", "-", "LSH candidates scored, 10 dicts")
    for n in (1_000, 10_000):
        seconds, count = feedback_call(pieces, n)
        t.add(f"record_success of {SELECTED} ids", ms(seconds), "-", f"goal 1 ms: {1e-3 / seconds:.1f}x",
              f"{count:,} fragments stored, all learners on")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster), after one ingest: ours / unchanged store; "
          "goal against bm25s: at least 10x per query")
    print("load average during the run: %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
