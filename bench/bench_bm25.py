"""BM25 retrieval over 10,000 pieces of real source (the standard library cut
into pieces of about 4 KB): index build and 100 queries, against bm25s and
rank_bm25 in the same run. Ours scores every fragment with its path and
identifier tiers as well; the peers score content alone."""

import os

import bm25s
import numpy as np
import rank_bm25

from common import (Table, best_seconds, fmt_rate, name_queries, peer_tokens, run_driver, stdlib_pieces,
                    write_pieces)

PIECES = 10_000
QUERIES = 100


def top10(scores):
    top = np.argpartition(-scores, 10)[:10]
    return top[np.argsort(-scores[top])]


def measure_bm25s(corpus, queries):
    def tokenize():
        return bm25s.tokenize(corpus, stopwords=None, show_progress=False, return_ids=False)

    tokens = tokenize()

    def index(tokens):
        retriever = bm25s.BM25(k1=1.2, b=0.75)
        retriever.index(tokens, show_progress=False)
        return retriever

    build = best_seconds(lambda: index(tokenize()), 3)
    index_only = best_seconds(lambda: index(tokens), 3)
    retriever = index(tokens)

    def run_queries():
        for q in queries:
            q_tokens = bm25s.tokenize(q, stopwords=None, show_progress=False, return_ids=False)
            retriever.retrieve(q_tokens, k=10, show_progress=False, n_threads=1)

    query = best_seconds(run_queries, 3) / len(queries)
    return build, index_only, query


def measure_rank_bm25(corpus, queries):
    tokens = [peer_tokens(c) for c in corpus]
    build = best_seconds(lambda: rank_bm25.BM25Okapi([peer_tokens(c) for c in corpus], k1=1.2, b=0.75), 1)
    index_only = best_seconds(lambda: rank_bm25.BM25Okapi(tokens, k1=1.2, b=0.75), 1)
    ranker = rank_bm25.BM25Okapi(tokens, k1=1.2, b=0.75)

    def run_queries():
        for q in queries:
            top10(ranker.get_scores(peer_tokens(q)))

    query = best_seconds(run_queries, 1) / len(queries)
    return build, index_only, query


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} us"


def main():
    pieces = stdlib_pieces(PIECES)
    queries = name_queries(pieces, QUERIES)
    pieces_path = write_pieces([s for piece in pieces for s in piece])
    queries_path = write_pieces(queries)
    try:
        ours = run_driver("bench_bm25", pieces_path, queries_path, 5)
    finally:
        os.unlink(pieces_path)
        os.unlink(queries_path)
    corpus = [content for content, _ in pieces]
    peers = {"bm25s": measure_bm25s(corpus, queries), "rank_bm25": measure_rank_bm25(corpus, queries)}

    mb = ours["bytes"] / 1e6
    t = Table(f"BM25, {ours['fragments']:,} fragments ({mb:.1f} MB), {ours['queries']} queries")
    for name, (build, index_only, query) in peers.items():
        t.add("build (tokenize + index)", ms(ours["build_s"]), f"{name} {ms(build)}",
              f"{build / ours['build_s']:.1f}x", fmt_rate(ours["bytes"], ours["build_s"]))
    for name, (build, index_only, query) in peers.items():
        t.add("index from tokenized fragments", ms(ours["index_s"]), f"{name} {ms(index_only)}",
              f"{index_only / ours['index_s']:.1f}x", f"{ours['fragments'] / ours['index_s'] / 1e6:.2f} M fragments/s")
    for name, (build, index_only, query) in peers.items():
        t.add("query (tokenize, score all, top 10)", ms(ours["query_s"]), f"{name} {ms(query)}",
              f"{query / ours['query_s']:.1f}x", f"{ours['mean_hits']:,.0f} fragments scored above 0 per query")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster)")
    print("goals against bm25s: query at least 10x, build at least 5x")


if __name__ == "__main__":
    main()
