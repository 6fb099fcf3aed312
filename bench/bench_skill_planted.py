"""New skills among planted folders: create_skill and the self-improvement
flow (an engine with miss_threshold=0 creates a skill on each call) in a vault
whose "evolution/skills" holds folders another user planted there: random-ish
names, every staging name ".new-UID-K" of this user, of uid 65534 and of uid
1000, and a few ".new-UID-r<hex>" names; owned by uid 65534 when we run as
root. A creation looks only at its own user's eight staging names (all taken
here, so it stages at a random name past them), so the planted folders should
cost nothing. Peer: the same call in a clean vault, the calls of the two
vaults alternated."""

import os
import shutil
import statistics
import tempfile
import time

from corvane_core import CogOpsEngine

from common import Table

SIZES = (1_000, 30_000, 100_000)
CALLS = 200  # creations timed in each vault, per call kind
WARMUP = 5
NOBODY = 65534


def plant(skills, count):
    uid = os.geteuid()
    staging = [f".new-{u}-{k}" for u in (uid, NOBODY, 1000) for k in range(8)]
    staging += [f".new-{uid}-r{k:016x}" for k in range(8)]
    names = [f"{i:012x}" for i in range(count - len(staging))] + staging
    for name in names:
        os.mkdir(os.path.join(skills, name), 0o755)
        if uid == 0:
            os.chown(os.path.join(skills, name), NOBODY, NOBODY)
    return set(names)


def create_skill(engine):
    answer = engine.create_skill("planted", ["q"])
    assert answer["status"] == "created", answer


def self_improvement(engine):
    answer = engine.execute_flow("explain parser", "", False, "")
    assert [s["step"] for s in answer["steps_completed"]][-1] == "create_skill", answer


def per_call(call, planted, clean):
    """Median seconds of one call in each vault, the two alternated call by call."""
    for engine in (planted, clean):
        for _ in range(WARMUP):
            call(engine)
    times = {id(planted): [], id(clean): []}
    for i in range(CALLS):
        for engine in ((planted, clean) if i % 2 else (clean, planted)):
            t0 = time.perf_counter()
            call(engine)
            times[id(engine)].append(time.perf_counter() - t0)
    return statistics.median(times[id(planted)]), statistics.median(times[id(clean)])


def main():
    t = Table(f"skill creation among planted folders in evolution/skills, median per call of {CALLS} "
              f"in each vault")
    for size in SIZES:
        work = tempfile.mkdtemp(prefix="corvane-planted-")
        try:
            planted = CogOpsEngine(os.path.join(work, "planted"), miss_threshold=0)
            clean = CogOpsEngine(os.path.join(work, "clean"), miss_threshold=0)
            skills = os.path.join(work, "planted", "evolution", "skills")
            names = plant(skills, size)
            # Written back before timing: otherwise each creation's sync waits on a share of the planting.
            os.sync()
            for label, call in (("create_skill", create_skill), ("self-improvement flow", self_improvement)):
                ours, peer = per_call(call, planted, clean)
                t.add(f"{label}, {size:,} planted folders", f"{ours * 1e3:.3f} ms", f"clean vault {peer * 1e3:.3f} ms",
                      f"{ours / peer:.2f}x", f"{CALLS} calls in each vault, alternated")
            # Every planted folder is still there, and each creation added its skill and nothing else.
            after = set(os.listdir(skills))
            assert names <= after and len(after) == size + 2 * (WARMUP + CALLS), (size, len(after))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    t.print()
    print("ratio: planted vault's time / clean vault's time (about 1: the planted folders cost nothing)")


if __name__ == "__main__":
    main()
