"""The belief readers over trees of folders: vault_status and vault_search
read every belief file below "beliefs", so their cost per belief should not
depend on how the files are laid out. The beliefs are compiled from pieces of
the Python standard library, then laid out flat (2,000 in one folder), wide
(500 folders of 4) and deep (a chain of 40, and of 200, levels with 5 beliefs
each), and read with 2 and with 4 workers, each measurement in a child
process pinned to that many processors before the module's worker pool
starts. Peer: a plain Python reader of the same files (os.walk, read, the
front matter split and its fields taken as the vault takes them). Also
compile_beliefs over 500 of the library's files, against Python's ast module
listing their declarations and writing one markdown file each. Everything
lives on tmpfs where there is one, so that the figures are the code's."""

import ast
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import Table, best_seconds, stdlib_pieces, stdlib_py_files  # noqa: E402

BELIEFS = 2000
PER_LEVEL = 5
TREES = {
    "flat": ("2,000 in one folder", None),
    "wide": ("500 folders of 4", 4),
    "deep 40": ("40 levels of 5", 40),
    "deep 200": ("200 levels of 5", 200),
}
WORKERS = (2, 4)
REPEATS = 20
SOURCES = 500
QUERIES = ["parse header", "thread lock", "socket error", "decode path", "cache format"]


def scratch():
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return pathlib.Path(tempfile.mkdtemp(prefix="corvane-readers-", dir=shm))
    return pathlib.Path(tempfile.mkdtemp(prefix="corvane-readers-"))


def belief_files(work):
    """At least BELIEFS belief files compiled from pieces of the library."""
    from corvane_core import CogOpsEngine

    src = work / "pieces"
    src.mkdir()
    for i, (content, path) in enumerate(stdlib_pieces(BELIEFS * 3 // 2)):
        (src / f"p{i:05d}_{pathlib.Path(path).stem}.py").write_text(content, encoding="utf-8",
                                                                     errors="surrogatepass")
    vault = work / "compiled"
    CogOpsEngine(str(vault)).compile_beliefs(str(src), 1_000_000)
    files = sorted((vault / "beliefs").iterdir())
    if len(files) < BELIEFS:
        sys.exit(f"only {len(files)} beliefs compiled; {BELIEFS} needed")
    return files[:BELIEFS]


def lay_out(files, vault, shape):
    """The files below vault/beliefs as the tree's shape says; their count."""
    beliefs = vault / "beliefs"
    beliefs.mkdir(parents=True)
    if shape is None:
        folders = [beliefs] * len(files)
    elif shape == 4:
        folders = [beliefs / f"f{i // 4:03d}" for i in range(len(files))]
    else:
        # A chain of folders "d", each level holding its beliefs and the next.
        levels, folder = [], beliefs
        for _ in range(shape):
            levels.append(folder)
            folder = folder / "d"
        folders = [levels[i // PER_LEVEL] for i in range(shape * PER_LEVEL)]
    for f, folder in zip(files, folders):
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, folder / f.name)
    return len(folders)


def peer_status(beliefs):
    """vault_status in plain Python: every .md file below beliefs read, its
    front matter split off and its fields taken."""
    total = verified = 0
    confidence = 0.0
    entities = set()
    for folder, _, names in os.walk(beliefs):
        for name in names:
            if not name.endswith(".md"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            pieces = text.split("---", 3)  # before, front matter, the rest
            if len(pieces) < 3:
                continue
            fields = {}
            for line in pieces[1].splitlines():
                key, sep, value = line.strip().partition(":")
                if sep:
                    fields[key] = value.strip()
            if not fields.get("claim_id"):
                continue
            total += 1
            verified += fields.get("status") == "verified"
            confidence += float(fields.get("confidence") or 0.5)
            entities.add(fields.get("entity", ""))
    return total, verified, confidence, len(entities)


def pin(workers):
    """Pins this process to `workers` of the processors it may use; False
    where it may use fewer."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < workers:
        return False
    os.sched_setaffinity(0, cpus[:workers])
    return True


def measure_readers(vault):
    from corvane_core import CogOpsEngine

    engine = CogOpsEngine(vault)
    engine.vault_status()  # the pool started, the page cache warm
    status = best_seconds(engine.vault_status, REPEATS)
    search = best_seconds(lambda: [engine.vault_search(q) for q in QUERIES], REPEATS) / len(QUERIES)
    peer = best_seconds(lambda: peer_status(os.path.join(vault, "beliefs")), 5)
    return {"status": status, "search": search, "peer": peer, "count": engine.vault_status()["total_beliefs"]}


def peer_compile(sources, out):
    out.mkdir()
    for i, path in enumerate(sorted(sources.iterdir())):
        try:
            module = ast.parse(path.read_text(encoding="utf-8"))
        except (UnicodeDecodeError, SyntaxError, ValueError):
            continue
        lines = [f"# Module: {path.stem}"]
        for node in ast.walk(module):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                lines.append(f"- `{node.name}` {(ast.get_docstring(node) or '')[:200]}")
        (out / f"{path.stem}_{i}.md").write_text("\n".join(lines), encoding="utf-8")


def measure_compile(sources, work):
    from corvane_core import CogOpsEngine

    work = pathlib.Path(work)
    runs = iter(range(10**6))

    def ours():
        CogOpsEngine(str(work / f"vault{next(runs)}")).compile_beliefs(sources, 1_000_000)

    ours()  # the pool started
    seconds = best_seconds(ours, REPEATS)
    peer = best_seconds(lambda: peer_compile(pathlib.Path(sources), work / f"ast{next(runs)}"), 1)
    return {"compile": seconds, "peer": peer}


def child(kind, workers, *args):
    """Runs one measurement in a child process pinned to `workers` processors."""
    out = subprocess.run([sys.executable, __file__, "--measure", kind, str(workers), *args], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def us(seconds, count):
    return f"{seconds / count * 1e6:,.2f} us/belief"


def main():
    work = scratch()
    try:
        files = belief_files(work)
        counts, vaults = {}, {}
        for name, (_, shape) in TREES.items():
            vaults[name] = work / name.replace(" ", "_")
            counts[name] = lay_out(files, vaults[name], shape)
        sources = work / "sources"
        sources.mkdir()
        for i, f in enumerate(stdlib_py_files()[:SOURCES]):
            shutil.copyfile(f, sources / f"{i:03d}_{f.name}")

        t = Table(f"belief readers per belief, by the layout of the beliefs ({work.parent} as the disk)")
        for workers in WORKERS:
            if len(os.sched_getaffinity(0)) < workers:
                print(f"(skipped {workers} workers: this process may use fewer processors)")
                continue
            flat = None
            for name, (what, _) in TREES.items():
                r = child("readers", workers, str(vaults[name]))
                n = counts[name]
                assert r["count"] == n, (name, r["count"], n)
                flat = flat or r
                against = f"; flat's x{r['status'] / n / (flat['status'] / BELIEFS):.2f}" if name != "flat" else ""
                t.add(f"vault_status {name}, {workers} workers", us(r["status"], n), f"python {us(r['peer'], n)}",
                      f"{r['peer'] / r['status']:.1f}x", f"{what} ({n:,} beliefs), best of {REPEATS}{against}")
                t.add(f"vault_search {name}, {workers} workers", us(r["search"], n), "", "",
                      f"a query over {n:,} beliefs, best of {REPEATS}")
            run = work / f"compile{workers}"
            run.mkdir()
            c = child("compile", workers, str(sources), str(run))
            t.add(f"compile_beliefs, {workers} workers", f"{c['compile'] * 1e3:,.1f} ms", f"ast {c['peer'] * 1e3:,.0f} ms",
                  f"{c['peer'] / c['compile']:.1f}x", f"{SOURCES} library files into a new vault, best of {REPEATS}")
            shutil.rmtree(run, ignore_errors=True)
        t.print()
        print("ratio: peer time / our time; a tree's cost per belief should stay that of the flat folder")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        kind, workers, *rest = sys.argv[2:]
        if not pin(int(workers)):
            sys.exit(f"fewer than {workers} processors")
        print(json.dumps(measure_readers(*rest) if kind == "readers" else measure_compile(*rest)))
    else:
        main()
