"""CorvaneEngine.recall_bm25 over 10,000 pieces of real source (the standard
library cut into pieces of about 4 KB) against bm25s and rank_bm25 in the
same run: 100 queries of three names each, the ten best kept. Ours is the
whole method call from Python (tokenize, score every fragment with its path
and identifier tiers, order, build the ten result dicts); the peers score
content alone over an index they built beforehand. Beside it: the first call
(every fragment analysed), a call after one more ingest (index rebuilt from
the kept analyses), the fingerprint recall, and one feedback call naming a
50-fragment selection over stores of 1,000 and 10,000 fragments."""

import bm25s
import numpy as np
import rank_bm25

from common import Table, best_seconds, name_queries, peer_tokens, stdlib_pieces

PIECES = 10_000
QUERIES = 100
SELECTED = 50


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

    extra = iter(range(10**9))

    def after_ingest():
        engine.ingest(f"def added_{next(extra)}(value):\n    return value\n", "src/added.py", 0, False)
        engine.recall_bm25(queries[1], 10)

    rebuilt = best_seconds(after_ingest, 3)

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
    t.add("recall_bm25 after one ingest", ms(rebuilt), f"bm25s {ms(peers['bm25s'])}",
          f"{peers['bm25s'] / rebuilt:.2f}x", "ingest + index rebuilt from kept analyses + query")
    t.add("recall (fingerprint) per query", ms(fingerprint), "-", "-", "LSH candidates scored, 10 dicts")
    for n in (1_000, 10_000):
        seconds, count = feedback_call(pieces, n)
        t.add(f"record_success of {SELECTED} ids", ms(seconds), "-", f"goal 1 ms: {1e-3 / seconds:.1f}x",
              f"{count:,} fragments stored, all learners on")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); goal against bm25s: at least 10x per query")


if __name__ == "__main__":
    main()
