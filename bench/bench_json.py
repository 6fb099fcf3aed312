"""Fragment map JSON: write and read 10,000 records of real source text,
against orjson dumping and loading the equivalent Python dicts."""

import os

import orjson

from common import Table, best_seconds, fmt_rate, run_driver, stdlib_pieces, write_pieces

RECORDS = 10_000


def python_records(pieces):
    records = {}
    fingerprint = 0x9E3779B97F4A7C15
    for i, (content, source) in enumerate(pieces):
        fid = f"f0000002a_{i + 1:06x}"
        fingerprint = (fingerprint * 6364136223846793005 + 1442695040888963407) % 2**64
        records[fid] = {
            "fragment_id": fid, "content": content, "token_count": max(1, len(content.encode()) // 4),
            "source": source, "recency_score": 1.0, "frequency_score": 0.0, "semantic_score": 0.0,
            "entropy_score": 0.61803398875, "turn_created": 0, "turn_last_accessed": 0, "access_count": 0,
            "is_pinned": False, "simhash": fingerprint, "has_simhash": True, "skeleton_content": None,
            "skeleton_token_count": None, "belief_content": None, "belief_token_count": None,
            "language": "python", "eligibility_trace": 0.0,
        }
    return records


def main():
    pieces = stdlib_pieces(RECORDS)
    path = write_pieces([s for piece in pieces for s in piece])
    try:
        ours = run_driver("bench_json", path, 7)
    finally:
        os.unlink(path)
    records = python_records(pieces)
    data = orjson.dumps(records)
    peer_write = best_seconds(lambda: orjson.dumps(records), 7)
    peer_read = best_seconds(lambda: orjson.loads(data), 7)

    t = Table(f"fragment map JSON, {ours['records']:,} records, {ours['bytes'] / 1e6:.1f} MB")
    t.add("write", f"{ours['write_s'] * 1e3:.1f} ms", f"orjson.dumps {peer_write * 1e3:.1f} ms",
          f"{peer_write / ours['write_s']:.2f}x", fmt_rate(ours["bytes"], ours["write_s"]))
    t.add("read", f"{ours['read_s'] * 1e3:.1f} ms", f"orjson.loads {peer_read * 1e3:.1f} ms",
          f"{peer_read / ours['read_s']:.2f}x", fmt_rate(ours["bytes"], ours["read_s"]))
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
