"""Quickstart: the engine's main job on a real source tree.

    python examples/quickstart.py [PATH] [--query TEXT] [--budget TOKENS]

Ingests the tree's text files (PATH defaults to this repository's own src/),
asks `optimize` for the context of a query under a token budget, prints what
was chosen, reports the outcome back as feedback, and asks again to show
what changed.
"""

import argparse
import pathlib

import corvane_core

SOURCE_SUFFIXES = {
    ".py", ".pyi", ".c", ".h", ".cc", ".cpp", ".hpp", ".rs", ".go", ".java", ".kt", ".cs", ".js", ".jsx",
    ".ts", ".tsx", ".rb", ".php", ".swift", ".sh", ".html", ".vue", ".svelte", ".css", ".scss", ".md",
    ".toml", ".yaml", ".yml", ".json", ".sql", ".txt",
}
MAX_FILE_BYTES = 512 * 1024


def source_files(root):
    """Text files of the tree, in a stable order, skipping hidden and build folders."""
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if any(part.startswith(".") or part in ("build", "__pycache__", "node_modules") for part in rel.parts):
            continue
        if path.is_file() and path.suffix in SOURCE_SUFFIXES and path.stat().st_size <= MAX_FILE_BYTES:
            yield path, str(rel)


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for k, row in enumerate([header, *rows]):
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))


def show_selection(title, result, limit=20):
    print(f"\n== {title}")
    if result["cache_hit"]:
        print(f"answered from the response cache ({result['cache_hit_type']} hit, "
              f"{result['cache_tokens_saved']:,} tokens not selected again)")
    rows = [(s["id"], s["source"], s["variant"], s["token_count"], f"{s['relevance']:.4f}")
            for s in result["selected"]]
    print_table(("id", "source", "resolution", "tokens", "relevance"), rows[:limit])
    if len(rows) > limit:
        rest = rows[limit:]
        print(f"... and {len(rest)} more ({sum(r[3] for r in rest):,} tokens)")
    print(f"total: {result['total_tokens']:,} of {result['effective_budget']:,} tokens "
          f"({result['budget_utilization']:.0%}) in {result['selected_count']} fragments, "
          f"{result['skeleton_count']} in a shorter form; method {result['method']}; "
          f"{result['tokens_saved']:,} tokens of the store left out")
    if "task_type" in result:
        print(f"task: {result['task_type']}, sufficiency {result['sufficiency']:.2f}"
              + (f" ({result['sufficiency_warning']})" if "sufficiency_warning" in result else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", nargs="?", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"))
    parser.add_argument("--query", default="how does the engine select context under a token budget")
    parser.add_argument("--budget", type=int, default=4000)
    args = parser.parse_args()
    root = pathlib.Path(args.path).resolve()
    if not root.is_dir():
        parser.error(f"not a directory: {root}")

    engine = corvane_core.CorvaneEngine(exploration_rate=0.0, max_fragments=100_000)
    counts = {"ingested": 0, "duplicate": 0, "rejected": 0}
    for path, rel in source_files(root):
        text = path.read_bytes().decode("utf-8", errors="replace")
        counts[engine.ingest(text, rel, 0, False)["status"]] += 1
    stored = engine.stats()["session"]
    print(f"tree: {root}")
    print(f"Ingested {counts['ingested']} files ({counts['duplicate']} duplicates, {counts['rejected']} rejected): "
          f"{stored['total_tokens_tracked']:,} tokens in the store")
    print(f"query: {args.query!r}, budget {args.budget:,} tokens")

    first = engine.optimize(args.budget, args.query)
    show_selection("First request", first)

    used = [s["id"] for s in first["selected"] if s["variant"] == "full"]
    engine.record_success(used)
    print(f"\nfeedback: the answer was good; success reported for {len(used)} fragments")
    engine.advance_turn()

    second = engine.optimize(args.budget, args.query)
    show_selection("Second request, same query, one turn later", second)
    before = {s["id"] for s in first["selected"]}
    after = {s["id"] for s in second["selected"]}
    print(f"changed: {len(after - before)} fragments added, {len(before - after)} dropped; "
          f"tokens saved so far: {engine.stats()['savings']['total_tokens_saved']:,}")


if __name__ == "__main__":
    main()
