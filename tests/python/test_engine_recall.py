import pytest

from corvane_core import CorvaneEngine

FILES = [
    ("def parse_headers(buffer):\n    return decode(buffer)\n", "src/http/parser.py"),
    ("class HeaderParser:\n    def feed(self, data):\n        self.buffer += data\n", "src/http/header_parser.py"),
    ("import parser\nparser.parse_headers(raw)\n", "tests/test_parser.py"),
    ("fn decode(bytes: &[u8]) -> String { String::from_utf8_lossy(bytes).into() }", "src/codec.rs"),
    ("# Notes\nThe parser reads headers first, then the body.", "docs/parser.md"),
    ("unrelated words about weather and rain", "notes.txt"),
]

RECALL_KEYS = ["fragment_id", "source", "relevance", "entropy", "content"]
BM25_KEYS = RECALL_KEYS + ["token_count", "bm25_base", "path_boost", "identifier_boost", "query_coverage"]


@pytest.fixture
def engine():
    e = CorvaneEngine()
    for content, source in FILES:
        e.ingest(content, source, 0, False)
    return e


def test_signatures():
    e = CorvaneEngine()
    for name in ("recall", "recall_bm25", "recall_auto"):
        assert getattr(e, name).__text_signature__ == "($self, query, top_k)"


def test_empty_store_and_zero_top_k(engine):
    empty = CorvaneEngine()
    for name in ("recall", "recall_bm25", "recall_auto"):
        assert getattr(empty, name)("parser", 5) == []
        assert getattr(engine, name)("parser", 0) == []
        assert getattr(engine, name)(query="parser", top_k=0) == []
    assert engine.recall_bm25("", 5) == []
    assert engine.recall_bm25("+ - ! ?", 5) == []


def test_recall_entries(engine):
    hits = engine.recall(FILES[0][0], 3)
    assert 1 <= len(hits) <= 3
    assert list(hits[0]) == RECALL_KEYS
    first = hits[0]
    assert first["source"] == "src/http/parser.py" and first["content"] == FILES[0][0]
    # An exact copy: 0.45 + 0.25 + 0.2 x entropy with fresh recall weights.
    assert first["relevance"] == pytest.approx(0.7 + 0.2 * first["entropy"], abs=1e-4)
    relevances = [h["relevance"] for h in hits]
    assert relevances == sorted(relevances, reverse=True)


def test_bm25_entries_and_order(engine):
    hits = engine.recall_bm25("parse_headers buffer", 10)
    assert len(hits) == len(FILES)  # every fragment is kept, also at 0
    assert [list(h) for h in hits] == [BM25_KEYS] * len(FILES)
    assert hits[0]["source"] == "src/http/parser.py"
    assert hits[0]["query_coverage"] == 1.0
    assert all(isinstance(h["token_count"], int) for h in hits)
    key = [(-h["relevance"], h["fragment_id"]) for h in hits]
    assert key == sorted(key)
    for h in hits:
        for name in ("relevance", "bm25_base", "path_boost", "identifier_boost", "query_coverage", "entropy"):
            assert h[name] == round(h[name], 4)
    zero = [h for h in hits if h["relevance"] == 0.0]
    assert [h["fragment_id"] for h in zero] == sorted(h["fragment_id"] for h in zero)


@pytest.mark.parametrize("query", ["parser", "HeaderParser feed", "decode", "weather", "kangaroo", "parse"])
@pytest.mark.parametrize("top_k", [1, 3, 50])
def test_recall_auto_is_recall_bm25(engine, query, top_k):
    assert engine.recall_auto(query, top_k) == engine.recall_bm25(query, top_k)


def test_recall_changes_nothing(engine):
    before = engine.export_fragments(), engine.stats()
    engine.recall("parser", 5)
    engine.recall_bm25("parser", 5)
    engine.recall_auto("decode", 5)
    assert (engine.export_fragments(), engine.stats()) == before


def test_bm25_follows_new_fragments(engine):
    assert engine.recall_bm25("kangaroo", 1)[0]["relevance"] == 0.0
    fid = engine.ingest("the kangaroo hops far", "zoo/kangaroo.txt", 0, False)["fragment_id"]
    top = engine.recall_bm25("kangaroo", 1)[0]
    assert top["fragment_id"] == fid and top["relevance"] > 0


def test_bm25_kept_through_ingests_and_evictions_matches_a_fresh_store():
    """The store's index, kept current through ingests and evictions between
    queries, ranks exactly as the index of an engine that imported the same
    state and builds its index afresh."""
    import random

    rng = random.Random(4)
    words = ["parse", "headers", "buffer", "decode", "HeaderParser", "feed", "token", "cache", "login", "value"]
    paths = ["src/http/parser.py", "src/codec.rs", "docs/parser.md", "a/mod.rs", "b/mod.rs", "notes.txt"]
    e = CorvaneEngine(decay_half_life=2, min_relevance=0.3, exploration_rate=0.0)
    queries = ["parse headers", "HeaderParser feed", "mod token", "cache value login"]
    for step in range(60):
        text = " ".join(rng.choice(words) for _ in range(rng.randrange(3, 30))) + f" {step}"
        e.ingest(text, rng.choice(paths), 0, False)
        if step % 7 == 6:
            e.advance_turn()  # evicts what decayed
        if step % 5 == 4:
            fresh = CorvaneEngine()
            fresh.import_state(e.export_state())
            for q in queries:
                assert e.recall_bm25(q, 50) == fresh.recall_bm25(q, 50), (step, q)
