"""The vault's writes, per call: create_skill (a new skill folder and a row of
the registry), promote_skill (SKILL.md and the registry rewritten),
write_belief (one new belief file) and compile_beliefs over 500 files of the
Python standard library (into a fresh vault each call). Each is the median of
many calls after a warm-up, in a fresh temporary folder (under
CORVANE_BENCH_DIR when set, e.g. /dev/shm). Peers: plain Python doing the
same file work the same safe way, each file written to a temporary file in
its folder, fsynced and renamed into place."""

import os
import pathlib
import re
import shutil
import statistics
import sysconfig
import tempfile
import time

from corvane_core import CogOpsEngine

from common import Table, stdlib_py_files

CALLS = 300
WARMUP = 20
SKILLS = 100  # the skills a vault holds when a round of create_skill starts
ROUND = 50  # create_skill calls per round; the vault is laid anew between rounds
SOURCES = 500
COMPILE_CALLS = 60

STATUS = re.compile(r"^status: .*$", re.M)
BELIEF = ("cache_notes", "Cache", "Kept in memory.", 0.9, "verified", ["src/cache.py:1"])


def bench_dir():
    return pathlib.Path(tempfile.mkdtemp(prefix="corvane-writes-", dir=os.environ.get("CORVANE_BENCH_DIR")))


def median_call(fn, calls=CALLS, warmup=WARMUP):
    """The median of `calls` timed calls of fn(i), after `warmup` untimed ones."""
    for i in range(warmup):
        fn(-1 - i)
    times = []
    for i in range(calls):
        t0 = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def safe_write(path, text):
    """Writes text whole: a temporary file in the same folder, fsync, rename."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def peer_create_skill(vault, entity, queries):
    skill_id = os.urandom(8).hex()
    folder = vault / "evolution" / "skills" / skill_id
    (folder / "tests").mkdir(parents=True)
    safe_write(folder / "SKILL.md", f"---\nskill_id: {skill_id}\nname: {entity}\nentity: {entity}\n"
               f"status: draft\ncreated_at: {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())}\n---\n\n"
               f"# {entity}\n\nSkill for handling {entity} queries.\n")
    safe_write(folder / "tool.py", f"TRIGGER = {entity!r}\ndef execute(q, ctx): return {{'status': 'executed'}}\n")
    safe_write(folder / "metrics.json", '{"fitness_score":0.0,"runs":0}')
    safe_write(folder / "tests" / "test_cases.json",
               "[\n" + ",\n".join(f'  {{"expected": "should_not_fail", "input": "{q}"}}' for q in queries) + "\n]\n")
    registry = vault / "evolution" / "registry.md"
    row = f"| {skill_id} | draft | {time.strftime('%Y-%m-%d')} | {entity} |\n"
    safe_write(registry, registry.read_text(encoding="utf-8") + row)
    return skill_id


def peer_promote_skill(vault, skill_id):
    folder = vault / "evolution" / "skills" / skill_id
    (folder / "metrics.json").read_text(encoding="utf-8")
    md = (folder / "SKILL.md").read_text(encoding="utf-8")
    safe_write(folder / "SKILL.md", STATUS.sub("status: pruned", md, count=1))
    registry = vault / "evolution" / "registry.md"
    lines = registry.read_text(encoding="utf-8").splitlines(keepends=True)
    lines = [f"| {skill_id} | pruned | {time.strftime('%Y-%m-%d')} | {skill_id} |\n"
             if line.startswith(f"| {skill_id} ") else line for line in lines]
    safe_write(registry, "".join(lines))


def peer_write_belief(beliefs, entity, title, body, confidence, status, sources):
    claim_id = os.urandom(12).hex()
    text = (f"---\nclaim_id: {claim_id}\nentity: {entity}\nstatus: {status}\nconfidence: {confidence:.2f}\n"
            "sources:\n" + "".join(f"  - {s}\n" for s in sources)
            + f"last_checked: {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())}\n---\n\n# {title}\n\n{body}\n")
    safe_write(beliefs / f"{entity}_{claim_id[-8:]}.md", text)


def peer_compile(tree, beliefs):
    """Reads each source and writes one markdown file for it."""
    beliefs.mkdir(parents=True)
    for i, path in enumerate(sorted(tree.rglob("*.py"))):
        source = path.read_bytes().decode("utf-8", errors="replace")
        safe_write(beliefs / f"{path.stem}_{i:04d}.md",
                   f"# Module: {path.stem}\n\n**Language:** py\n**Lines of code:** {source.count(chr(10))}\n")


def skill_vault(folder):
    """A vault holding SKILLS skills, made by the engine; returns their ids."""
    engine = CogOpsEngine(str(folder))
    return [engine.create_skill(f"entity{i}", ["q1", "q2"])["skill_id"] for i in range(SKILLS)]


def create_skill_rounds(work, template, create):
    """create(vault, engine) timed per call, ROUND calls on each copy of the template."""
    times = []
    for r in range(1 + CALLS // ROUND):
        vault = work / f"round{r}"
        shutil.copytree(template, vault)
        engine = CogOpsEngine(str(vault))
        for _ in range(ROUND):
            t0 = time.perf_counter()
            create(vault, engine)
            times.append(time.perf_counter() - t0)
        shutil.rmtree(vault)
    return statistics.median(times[ROUND:])  # the first round warms up


def copy_sources(tree):
    """SOURCES .py files spread over the standard library, under tree in their folders."""
    base = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = stdlib_py_files()
    picked = [files[i * len(files) // SOURCES] for i in range(SOURCES)]
    for f in picked:
        target = tree / f.relative_to(base)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, target)
    return sum(f.stat().st_size for f in picked)


def main():
    work = bench_dir()
    try:
        t = Table(f"vault writes, per call, median of {CALLS} after {WARMUP} warm-up calls, in {work.parent}")

        template = work / "template"
        ids = skill_vault(template)
        ours = create_skill_rounds(work, template, lambda v, e: e.create_skill("cache", ["q1", "q2"]))
        peer = create_skill_rounds(work, template, lambda v, e: peer_create_skill(v, "cache", ["q1", "q2"]))
        t.add("create_skill", f"{ours * 1e6:,.1f} us", f"python {peer * 1e6:,.1f} us", f"{peer / ours:.2f}x",
              f"skill folder of 4 files and a registry row; registry of {SKILLS}-{SKILLS + ROUND} rows, "
              f"vault laid anew every {ROUND} calls")

        engine = CogOpsEngine(str(template))
        ours = median_call(lambda i: engine.promote_skill(ids[i % SKILLS]))
        peer = median_call(lambda i: peer_promote_skill(template, ids[i % SKILLS]))
        t.add("promote_skill", f"{ours * 1e6:,.1f} us", f"python {peer * 1e6:,.1f} us", f"{peer / ours:.2f}x",
              f"SKILL.md and the registry ({SKILLS} rows) rewritten")

        engine = CogOpsEngine(str(work / "beliefs"))
        peer_beliefs = work / "peer_beliefs"
        peer_beliefs.mkdir()
        ours = median_call(lambda i: engine.write_belief(*BELIEF))
        peer = median_call(lambda i: peer_write_belief(peer_beliefs, *BELIEF))
        t.add("write_belief", f"{ours * 1e6:,.1f} us", f"python {peer * 1e6:,.1f} us", f"{peer / ours:.2f}x",
              f"one new belief file per call ({CALLS + WARMUP} in the folder at the end)")

        tree = work / "lib"
        size = copy_sources(tree)

        def compile_ours(i):
            vault = work / "compiled"
            engine = CogOpsEngine(str(vault))
            t0 = time.perf_counter()
            result = engine.compile_beliefs(str(tree), 1000)
            spent = time.perf_counter() - t0
            shutil.rmtree(vault)
            return spent, result

        def compile_peer(i):
            out = work / "compiled_peer"
            t0 = time.perf_counter()
            peer_compile(tree, out)
            spent = time.perf_counter() - t0
            shutil.rmtree(out)
            return spent

        for i in range(3):
            compile_ours(i), compile_peer(i)
        ours_runs, peer_runs = [], []
        for i in range(COMPILE_CALLS):  # interleaved, so that a busy spell weighs on both
            spent, result = compile_ours(i)
            ours_runs.append(spent)
            peer_runs.append(compile_peer(i))
        ours, peer = statistics.median(ours_runs), statistics.median(peer_runs)
        t.add("compile_beliefs", f"{ours * 1e3:,.2f} ms", f"python {peer * 1e3:,.2f} ms", f"{peer / ours:.2f}x",
              f"{SOURCES} files ({size / 1e6:.1f} MB), {result['files_processed']} compiled, "
              f"{result['beliefs_written']} beliefs; fresh vault each call, median of {COMPILE_CALLS}")
        t.print()
        print("ratio: peer time / our time (above 1: ours is faster)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
