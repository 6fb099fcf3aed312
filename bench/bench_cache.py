"""The response cache on an engine-sized store: a full cache of 1,024
selections stored under the set of all 10,000 fragment ids, then 100,000
lookups (cached queries, near variants of them and absent queries in equal
parts) and 10,000 stores of new selections after their miss, as optimize
makes them. The peer, GPTCache in its exact-match configuration with its
in-memory map store (max size 1,024), puts and gets the same query texts in
the same run; it keys on the prompt alone, so it neither hashes an id set
nor finds the near variants. Memory per entry is the heap growth per cached
selection, for id stores of 1,000, 10,000 and 100,000 ids."""

import atexit
import os
import random
import shutil
import tempfile
import time
import tracemalloc

from common import Table, run_driver, write_pieces

IDS = 10_000
ENTRIES = 1_024
LOOKUPS = 100_000
STORES = 10_000
COLD = min(STORES, 500)

WORDS = """parse config file error login user cache query render page token budget select fragment import
module class method return value list map index search score weight update delete insert table server client
request response header body stream buffer thread lock queue event handler callback promise future task worker
pool timer path route auth session cookie password hash digest encode decode json yaml schema field record
struct enum trait interface type test assert mock fixture suite bench profile memory leak crash fix bug refactor
explain document review rename move split merge""".split()


def make_query(rng):
    return " ".join(rng.choice(WORDS) for _ in range(7))


def variant(q):
    """The words capitalised with a question mark: another key, the same fingerprint."""
    return " ".join(w[:1].upper() + w[1:] for w in q.split(" ")) + "?"


def selection(k):
    ids = ",".join(f'{{"id":"f3a9c01d_{100000 + (k * 31 + i) % 9000}","variant":"full"}}' for i in range(20))
    return f'{{"budget_utilization":0.93,"method":"exact_dp","selected_ids":[{ids}],"total_tokens":3712}}'


def workload(rng):
    seen = set()

    def fresh_queries(n):
        out = []
        while len(out) < n:
            q = make_query(rng)
            if q not in seen:
                seen.add(q)
                out.append(q)
        return out

    cached, absent = fresh_queries(ENTRIES), fresh_queries(ENTRIES)
    stores, cold = fresh_queries(STORES), fresh_queries(COLD)
    mix = []
    for q, a in zip(cached, absent):
        mix += [q, variant(q), a]
    picks = [rng.randrange(len(mix)) for _ in range(LOOKUPS)]
    return cached, absent, stores, cold, mix, picks


def run_peer(cached, stores, cold, mix, picks):
    from gptcache import Cache
    from gptcache.adapter.api import get, put
    from gptcache.manager.factory import get_data_manager
    from gptcache.processor.pre import get_prompt

    # GPTCache writes its map to the data path when the interpreter exits, so
    # the folder goes after that (exit handlers run last registered first).
    folder = tempfile.mkdtemp(prefix="corvane-bench-gptcache-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    cache = Cache()
    cache.init(pre_embedding_func=get_prompt,
               data_manager=get_data_manager(data_path=os.path.join(folder, "map.txt"), max_size=ENTRIES))
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for i, q in enumerate(cached):
        put(q, selection(i), cache_obj=cache)
    per_entry = (tracemalloc.get_traced_memory()[0] - before) / ENTRIES
    tracemalloc.stop()

    t0 = time.perf_counter()
    for q in mix:
        get(q, cache_obj=cache)
    cold_lookup = (time.perf_counter() - t0) / len(mix)

    t0 = time.perf_counter()
    hits = 0
    for p in picks:
        hits += get(mix[p], cache_obj=cache) is not None
    lookup = (time.perf_counter() - t0) / len(picks)

    total = 0.0
    for i, q in enumerate(stores):
        get(q, cache_obj=cache)
        response = selection(i)
        t0 = time.perf_counter()
        put(q, response, cache_obj=cache)
        total += time.perf_counter() - t0
    store = total / len(stores)

    t0 = time.perf_counter()
    for i, q in enumerate(cold):
        put(q, selection(i), cache_obj=cache)
    cold_store = (time.perf_counter() - t0) / len(cold)
    return dict(lookup=lookup, hit_share=hits / len(picks), cold_lookup=cold_lookup, store=store,
                cold_store=cold_store, per_entry=per_entry)


def main():
    rng = random.Random(17)
    cached, absent, stores, cold, mix, picks = workload(rng)
    path = write_pieces(cached + absent + stores + cold + [" ".join(map(str, picks))])
    try:
        ours = run_driver("bench_cache", path, IDS, ENTRIES, LOOKUPS, STORES)
    finally:
        os.unlink(path)
    peer = run_peer(cached, stores, cold, mix, picks)

    def us(x):
        return f"{x:.2f} µs"

    def ratio(p, o):
        return f"{p / o:.1f}x"

    t = Table(f"response cache: {ENTRIES:,} entries over a store of {IDS:,} ids; {LOOKUPS:,} lookups, "
              f"{STORES:,} stores (peer: GPTCache exact match, map store)")
    t.add("lookup (mixed)", us(ours["lookup_us"]), us(peer["lookup"] * 1e6), ratio(peer["lookup"] * 1e6, ours["lookup_us"]),
          f"hits: ours {ours['lookup_hit_share']:.0%} (exact + near), peer {peer['hit_share']:.0%} (exact only)")
    t.add("  exact hit", us(ours["exact_us"]), "", "", "")
    t.add("  near hit", us(ours["semantic_us"]), "", "", "fingerprint, LSH candidates, id-set similarity")
    t.add("  miss", us(ours["miss_us"]), "", "", "")
    t.add("store after a miss", us(ours["store_us"]), us(peer["store"] * 1e6), ratio(peer["store"] * 1e6, ours["store_us"]),
          f"full cache; ours admitted {ours['store_admitted']:,}, refused {ours['store_refused']:,} by frequency")
    t.add("  admitted (evicts)", us(ours["store_admitted_us"]), "", "", "victim search over 1,024 entries")
    t.add("  refused", us(ours["store_refused_us"]), "", "", "")
    t.add("first lookup of a query", us(ours["cold_lookup_us"]), us(peer["cold_lookup"] * 1e6),
          ratio(peer["cold_lookup"] * 1e6, ours["cold_lookup_us"]),
          f"its key hashes the bytes of all {IDS:,} ids once")
    t.add("store of an unseen key", us(ours["cold_store_us"]), us(peer["cold_store"] * 1e6),
          ratio(peer["cold_store"] * 1e6, ours["cold_store_us"]), "the same hashing, then the store")
    t.add("memory per entry", f"{ours['per_entry_mid']:,.0f} B", f"{peer['per_entry']:,.0f} B", "",
          f"{ours['response_bytes']} B selection included; 1k ids {ours['per_entry_1k']:,.0f} B, "
          f"100k ids {ours['per_entry_100k']:,.0f} B")
    t.add("shared id set", f"{ours['set_per_id']:.0f} B/id", "", "",
          f"once per distinct set ({ours['set_build_us'] / 1e3:.1f} ms to build); first entry "
          f"{ours['reverse_map_per_id'] * IDS / 1e3:,.0f} KB (LSH tables, reverse map)")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster)")
    print(f"goals: lookup < 5 µs: {ours['lookup_us']:.2f} µs; store < 50 µs: {ours['store_us']:.2f} µs "
          f"(admitted {ours['store_admitted_us']:.2f} µs); memory per entry independent of the store size: "
          f"{ours['per_entry_1k']:,.0f} / {ours['per_entry_mid']:,.0f} / {ours['per_entry_100k']:,.0f} B")


if __name__ == "__main__":
    main()
