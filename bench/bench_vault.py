"""The belief vault over the Python standard library: compile_beliefs turns a
copy of the library's .py files into beliefs (files per second), then
vault_search answers 100 queries against that vault, reading and scoring
every belief file each time (time per search). Peers, on the same files:
Python's own ast module listing the classes and functions of each file and
writing one markdown file per file; and rank_bm25 ranking the belief files,
read from disk and indexed afresh for each query as the vault search does."""

import ast
import os
import pathlib
import re
import shutil
import sysconfig
import tempfile
import time

from rank_bm25 import BM25Okapi

from corvane_core import CogOpsEngine

from common import Table, stdlib_py_files

QUERIES = 100
WORDS = ["parse", "thread", "socket", "decode", "path", "error", "cache", "format", "lock", "test"]


def copy_library(dest):
    """The library's .py files under dest, in their folders; returns the count."""
    base = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = stdlib_py_files()
    for f in files:
        target = dest / f.relative_to(base)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, target)
    return len(files)


def compile_ours(tree, vault):
    engine = CogOpsEngine(str(vault))
    t0 = time.perf_counter()
    result = engine.compile_beliefs(str(tree), 1_000_000)
    return time.perf_counter() - t0, result, engine


def compile_ast(tree, out):
    """One markdown file per parsed .py file with its classes and functions."""
    out.mkdir(parents=True)
    t0 = time.perf_counter()
    files = 0
    for path in sorted(tree.rglob("*.py")):
        try:
            source = path.read_text(encoding="utf-8")
            module = ast.parse(source)
        except (UnicodeDecodeError, SyntaxError, ValueError):
            continue
        files += 1
        lines = [f"# Module: {path.stem}"]
        for node in ast.walk(module):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node) or ""
                lines.append(f"- `{node.name}` {doc[:200]}")
        (out / f"{path.stem}_{files}.md").write_text("\n".join(lines), encoding="utf-8")
    return time.perf_counter() - t0, files


def queries(entities):
    names = sorted(set(e for e in entities if len(e) > 3))
    step = max(1, len(names) // QUERIES)
    return [f"{names[(i * step) % len(names)]} {WORDS[i % len(WORDS)]}" for i in range(QUERIES)]


TOKEN = re.compile(r"[a-z0-9]{2,}")


def search_bm25(beliefs_dir, query):
    docs = []
    for name in os.listdir(beliefs_dir):
        with open(os.path.join(beliefs_dir, name), encoding="utf-8") as f:
            docs.append(TOKEN.findall(f.read().lower()))
    scores = BM25Okapi(docs).get_scores(TOKEN.findall(query.lower()))
    return sorted(range(len(docs)), key=lambda i: -scores[i])[:5]


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-vault-"))
    try:
        tree = work / "lib"
        copied = copy_library(tree)
        runs = [compile_ours(tree, work / f"vault{i}") for i in range(3)]
        seconds, result, engine = min(runs, key=lambda r: r[0])
        peer_seconds, peer_files = min(compile_ast(tree, work / f"ast{i}") for i in range(3))
        files = result["files_processed"]

        vault = work / "vault0"
        engine = CogOpsEngine(str(vault))
        qs = queries(engine.vault_status()["entities"])
        beliefs = len(os.listdir(vault / "beliefs"))
        size = sum(p.stat().st_size for p in (vault / "beliefs").iterdir())
        for q in qs[:3]:
            engine.vault_search(q)  # warm the page cache
        t0 = time.perf_counter()
        hits = sum(len(engine.vault_search(q)) for q in qs)
        per_search = (time.perf_counter() - t0) / len(qs)
        per_search_best = float("inf")
        for q in qs:
            t0 = time.perf_counter()
            engine.vault_search(q)
            per_search_best = min(per_search_best, time.perf_counter() - t0)
        t0 = time.perf_counter()
        for q in qs[:10]:
            search_bm25(vault / "beliefs", q)
        peer_search = (time.perf_counter() - t0) / 10

        t = Table(f"belief vault over the Python standard library ({copied:,} .py files copied, {files:,} compiled, "
                  f"{result['beliefs_written']:,} beliefs, {result['entities_extracted']:,} declarations)")
        t.add("compile_beliefs", f"{files / seconds:,.0f} files/s", f"ast {peer_files / peer_seconds:,.0f} files/s",
              f"{peer_seconds / peer_files / (seconds / files):.1f}x",
              f"{seconds * 1e3:,.0f} ms for {files:,} files (read, extract, write), best of 3")
        t.add("vault_search", f"{per_search * 1e3:.2f} ms/search", f"rank_bm25 {peer_search * 1e3:,.0f} ms/search",
              f"{peer_search / per_search:.0f}x",
              f"{len(qs)} queries over {beliefs:,} belief files ({size / 1e6:.1f} MB), read from disk each time; "
              f"{hits} hits; fastest single search {per_search_best * 1e3:.2f} ms")
        t.print()
        print("ratio: peer time / our time (goal: at least 1,000 files/s compiled, a search under 10 ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
