"""CorvaneEngine's state export and import and its index file, on an engine
holding 10,000 fragments (the Python standard library cut into 4 KB pieces,
ingested after 3 turns). The peer is the same JSON handled by orjson:
export_state against orjson.dumps of the state as Python values decoded to
a str (export_state returns a str),
import_state against orjson.loads of its text; persist_index against
orjson.dumps and gzip at level 6 written through a temporary file, flushed
to disk and renamed as persist_index does; load_index against reading the
file, gzip.decompress and orjson.loads, and for a plain (not gzip) index
file against reading it and orjson.loads. Ours also rebuild the duplicate
index (a fingerprint and a content hash of every text) and the LSH tables on
every import and load; load_index does that work on the worker pool while
the file is decompressed, so its figure depends on the processors free."""

import gzip
import os
import tempfile

import orjson

from common import Table, best_seconds, stdlib_pieces

TOTAL = 10_000


def main():
    from corvane_core import CorvaneEngine

    engine = CorvaneEngine(max_fragments=TOTAL * 2)
    for i, (text, path) in enumerate(stdlib_pieces(TOTAL)):
        engine.ingest(text, path, 0, False)
        if i % 3_000 == 2_999:
            engine.advance_turn()
    text = engine.export_state()
    state = orjson.loads(text)
    size = len(text.encode())

    table = Table(f"engine state and index file ({engine.fragment_count():,} fragments, state {size / 1e6:.1f} MB)")

    def row(operation, ours, peer, measured):
        table.add(operation, f"{ours * 1e3:.1f} ms", f"{peer * 1e3:.1f} ms", f"{peer / ours:.2f}x", measured)

    row("export_state", best_seconds(engine.export_state), best_seconds(lambda: orjson.dumps(state).decode()),
        "the 32-key state as a str / orjson.dumps(state).decode() of the same state")
    target = CorvaneEngine(max_fragments=TOTAL * 2)
    row("import_state", best_seconds(lambda: target.import_state(text)), best_seconds(lambda: orjson.loads(text)),
        "read and restore, indexes rebuilt / orjson.loads of the same text")

    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    ours_path = os.path.join(tmp, "index.gz")
    peer_path = os.path.join(tmp, "peer.gz")
    engine.persist_index(ours_path)
    index = orjson.loads(gzip.decompress(open(ours_path, "rb").read()))

    def peer_persist():
        data = gzip.compress(orjson.dumps(index), compresslevel=6, mtime=0)
        tmp_path = peer_path + ".tmp"
        fd = os.open(tmp_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        try:
            os.write(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp_path, peer_path)

    def peer_load():
        with open(peer_path, "rb") as f:
            return orjson.loads(gzip.decompress(f.read()))

    row("persist_index", best_seconds(lambda: engine.persist_index(ours_path)), best_seconds(peer_persist),
        f"gzip file of {os.path.getsize(ours_path) / 1e6:.1f} MB, written, synced, renamed / the same with "
        "orjson.dumps + gzip level 6")
    row("load_index", best_seconds(lambda: target.load_index(ours_path)), best_seconds(peer_load),
        "read, gunzip, parse and restore, indexes rebuilt / read + gzip.decompress + orjson.loads")
    plain_path = os.path.join(tmp, "index.json")
    with open(plain_path, "wb") as f:
        f.write(gzip.decompress(open(ours_path, "rb").read()))

    def peer_load_plain():
        with open(plain_path, "rb") as f:
            return orjson.loads(f.read())

    row("load_index (plain)", best_seconds(lambda: target.load_index(plain_path)), best_seconds(peer_load_plain),
        f"plain file of {os.path.getsize(plain_path) / 1e6:.1f} MB: read, parse and restore, indexes rebuilt / "
        "read + orjson.loads")
    for name in os.listdir(tmp):
        os.unlink(os.path.join(tmp, name))
    os.rmdir(tmp)
    table.print()


if __name__ == "__main__":
    main()
