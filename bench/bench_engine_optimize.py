"""optimize over 10,000 stored fragments (the standard library cut into
pieces of about 4 KB) for 100 real queries (function names and phrases from
docstrings), beside a bm25s query over the same fragments in the same run.
Goals: a whole optimize (scoring of every fragment, selection, ordering,
snapshot, result dict) at 10 ms median, and less time than the bm25s query
alone. The
response cache is emptied before each optimize, so every call runs the whole
selection. Beside it: one optimize for a query of 20,000 distinct words."""

import os
import re
import statistics
import time

import bm25s

import corvane_core
from common import Table, callgrind_instructions, stdlib_pieces, write_pieces

PIECES = 10_000
QUERIES = 100
BUDGET = 8000
CALLGRIND_CALLS = 50
LONG_QUERY_WORDS = 20_000
DEF = re.compile(r"^\s*def ([A-Za-z_][A-Za-z0-9_]{3,})\(", re.M)
DOC = re.compile(r'"""([A-Z][a-z]+(?: [a-z]+){2,5})')


def make_queries(pieces):
    """Half function names, half the first words of docstrings, taken from
    pieces spread over the corpus."""
    names, phrases = [], []
    for i in range(len(pieces)):
        content, _ = pieces[(i * 97) % len(pieces)]
        if len(names) < QUERIES // 2:
            m = DEF.search(content)
            if m and m.group(1) not in names:
                names.append(m.group(1))
        if len(phrases) < QUERIES - QUERIES // 2:
            m = DOC.search(content)
            if m and m.group(1) not in phrases:
                phrases.append(m.group(1))
        if len(names) + len(phrases) >= QUERIES:
            break
    return names + phrases


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def main():
    pieces = stdlib_pieces(PIECES)
    queries = make_queries(pieces)

    engine = corvane_core.CorvaneEngine(exploration_rate=0.0, max_fragments=PIECES + 10)
    t0 = time.perf_counter()
    for content, source in pieces:
        engine.ingest(content, source, 0, False)
    ingest_s = time.perf_counter() - t0
    stored = engine.fragment_count()

    # The first call builds the lexical index of the store once.
    t0 = time.perf_counter()
    engine.optimize(BUDGET, "warm up the store")
    first_s = time.perf_counter() - t0

    ours, hits = [], 0
    for round_ in range(1, 4):
        for q in queries:
            t0 = time.perf_counter()
            r = engine.optimize(BUDGET + round_, q)
            elapsed = time.perf_counter() - t0
            if r["cache_hit"]:
                hits += 1
            else:
                ours.append(elapsed)

    corpus = [c for c, _ in pieces]
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(bm25s.tokenize(corpus, stopwords=None, show_progress=False, return_ids=False),
                    show_progress=False)
    peer = []
    for _ in range(3):
        for q in queries:
            t0 = time.perf_counter()
            q_tokens = bm25s.tokenize(q, stopwords=None, show_progress=False, return_ids=False)
            retriever.retrieve(q_tokens, k=10, show_progress=False, n_threads=1)
            peer.append(time.perf_counter() - t0)

    our_med, peer_med = statistics.median(ours), statistics.median(peer)
    our_mean, peer_mean = statistics.fmean(ours), statistics.fmean(peer)
    t = Table(f"engine optimize ({stored} stored fragments, {len(queries)} queries, budget {BUDGET})")
    t.add("optimize (budget 8,000), median per query", ms(our_med), f"bm25s {ms(peer_med)}",
          f"{peer_med / our_med:.2f}x; goal 10 ms: {10e-3 / our_med:.2f}x",
          "whole optimize vs bm25s tokenize + retrieve top 10")
    t.add("optimize, mean per query", ms(our_mean), ms(peer_mean), f"{peer_mean / our_mean:.2f}x",
          f"the same, mean over 3 rounds ({len(ours)} calls; {hits} cache hits left out)")
    flat = [x for content, path in pieces for x in (content, path)]
    pieces_path, queries_path = write_pieces(flat), write_pieces(queries)
    try:
        instructions = callgrind_instructions("bench_engine_road", "optimize", pieces_path, queries_path, BUDGET,
                                              CALLGRIND_CALLS)
    finally:
        os.unlink(pieces_path)
        os.unlink(queries_path)
    if instructions:
        t.add("optimize, instructions per call", f"{instructions / CALLGRIND_CALLS:,.0f}", "-", "-",
              f"callgrind over {CALLGRIND_CALLS} calls of the native driver (no Python)")
    # A long query: time follows its length (distinct words found through a
    # table, not a search over the query per word).
    long_query = " ".join(f"word{i}x{i * 7919 % 100003}" for i in range(LONG_QUERY_WORDS))
    long_s = []
    for round_ in range(2):
        t0 = time.perf_counter()
        engine.optimize(BUDGET + 10 + round_, long_query)
        long_s.append(time.perf_counter() - t0)
    t.add(f"optimize, query of {LONG_QUERY_WORDS:,} distinct words", ms(min(long_s)), "-", "-",
          "best of 2, cache missed")
    t.add("first optimize", ms(first_s), "-", "-", "includes building the store's lexical index")
    t.add("ingest, per fragment", ms(ingest_s / len(pieces)), "-", "-", "one ingest call each")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); load average during the run: "
          "%.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
