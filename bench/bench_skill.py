"""The skill benchmark: benchmark_skill runs each test case of a skill (one
made by create_skill, six queries) in a Python process of its own, started
through the module's watcher program. Measured in a small host and in hosts
holding more memory (a bytearray written through; 3 GB unless
CORVANE_BENCH_SKILL_GB lists other sizes, e.g. "2,8"), since starting a
process from a large host must not cost more. Peer: subprocess.run of the
same harness script once per case, in the same host."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from corvane_core import CogOpsEngine

from common import Table, best_seconds

CASES = 6
REPEATS = 5


def host_sizes():
    text = os.environ.get("CORVANE_BENCH_SKILL_GB", "3")
    return [float(s) for s in text.split(",") if s.strip()]


def measure(engine, skill, harness):
    def ours():
        result = engine.benchmark_skill(skill["skill_id"])
        assert result["passed"] == CASES, result

    def peer():
        for i in range(CASES):
            subprocess.run(["python", str(harness), f"query {i}"], check=True, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=30)

    return best_seconds(ours, REPEATS), best_seconds(peer, REPEATS)


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-skill-"))
    old_path = os.environ.get("PATH", "")
    try:
        bin_dir = work / "bin"
        bin_dir.mkdir()
        (bin_dir / "python").symlink_to(sys.executable)
        os.environ["PATH"] = f"{bin_dir}{os.pathsep}{old_path}"
        engine = CogOpsEngine(str(work / "vault"))
        skill = engine.create_skill("cache", [f"query {i}" for i in range(CASES)])
        harness = work / "harness.py"
        tool = pathlib.Path(skill["path"], "tool.py").read_text(encoding="utf-8")
        harness.write_text(tool + "\n\nif __name__ == '__main__':\n    import json, sys\n"
                           "    print(json.dumps(execute(sys.argv[1], {})))\n", encoding="utf-8")
        engine.benchmark_skill(skill["skill_id"])  # warm the page cache

        t = Table(f"skill benchmark, {CASES} cases of one skill, each in a Python process of its own, best of "
                  f"{REPEATS}")
        # The small host is measured before and after the large ones, the
        # best taken, so that a busy spell of the machine does not pass for
        # a difference of host size.
        small, small_peer = measure(engine, skill, harness)
        large = []
        for gb in host_sizes():
            ballast = bytearray(int(gb * (1 << 30)))
            for at in range(0, len(ballast), 4096):
                ballast[at] = 1  # every page written: the host really holds it
            large.append((gb, *measure(engine, skill, harness)))
            del ballast
        again, again_peer = measure(engine, skill, harness)
        small, small_peer = min(small, again), min(small_peer, again_peer)
        t.add(f"benchmark_skill, {CASES} cases, small host", f"{small * 1e3:,.0f} ms",
              f"subprocess.run {small_peer * 1e3:,.0f} ms", f"{small_peer / small:.2f}x",
              f"{small / CASES * 1e3:.1f} ms per case (start, run, report)")
        for gb, ours, peer in large:
            t.add(f"benchmark_skill, {CASES} cases, host +{gb:g} GB", f"{ours * 1e3:,.0f} ms",
                  f"subprocess.run {peer * 1e3:,.0f} ms", f"{peer / ours:.2f}x",
                  f"{ours / CASES * 1e3:.1f} ms per case, {ours / small:.2f} times the small host's time "
                  f"(goal under 1.5)")
        t.print()
        print("ratio: peer time / our time (above 1: ours is faster)")
    finally:
        os.environ["PATH"] = old_path
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
