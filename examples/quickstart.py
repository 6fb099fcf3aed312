"""Quickstart: feed a real source tree to corvane_core and look at what it sees.

    python examples/quickstart.py [PATH]

PATH defaults to this repository's own sources (src/).
"""

import json
import pathlib
import sys

import corvane_core
from corvane_core import ContextFragment, PyDedupIndex, py_hamming_distance, py_simhash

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
            yield path


def load_fragments(root):
    fragments = []
    for i, path in enumerate(source_files(root), start=1):
        text = path.read_bytes().decode("utf-8", errors="replace")
        fragments.append(ContextFragment(f"f{i:06x}", text, source=str(path.relative_to(root))))
    return fragments


def print_table(title, header, rows):
    print(f"\n== {title}")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for k, row in enumerate([header, *rows]):
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))


def show_fragments(fragments, limit=15):
    rows = [(f.fragment_id, f.source, len(f.content.encode()), f.token_count) for f in fragments[:limit]]
    print_table(f"{len(fragments)} fragments (first {min(limit, len(fragments))})",
                ("id", "source", "bytes", "tokens"), rows)
    total = sum(f.token_count for f in fragments)
    print(f"total: {total:,} estimated tokens")


SEVERITY_WEIGHT = {"Info": 0.5, "Low": 1.5, "Medium": 3.0, "High": 6.5, "Critical": 9.5}


def show_security(fragments, limit=10):
    reports = [json.loads(corvane_core.py_scan_content(f.content, f.source)) for f in fragments]
    findings = [(r["source"], f) for r in reports for f in r["findings"]]

    def risk(finding):  # what one finding adds to its file's risk score
        return SEVERITY_WEIGHT[finding["severity"]] * finding["confidence"] * (1.3 if finding["taint_flow"] else 1.0)

    findings.sort(key=lambda sf: (-risk(sf[1]), sf[0], sf[1]["line_number"]))
    rows = [(f"{source}:{f['line_number']}", f["rule_id"], f["severity"], f"{f['confidence']:.2f}",
             f["line_content"][:48]) for source, f in findings[:limit]]
    print_table(f"security scan: {len(findings)} findings (riskiest {len(rows)})",
                ("where", "rule", "severity", "conf", "line"), rows)
    worst = max(reports, key=lambda r: r["risk_score"], default=None)
    if worst and worst["top_fix"]:
        print(f"riskiest file: {worst['source']} (risk {worst['risk_score']}/10)\n  {worst['top_fix'][:150]}")


def show_information(fragments, limit=15, neighbours=50):
    """Information score and boilerplate ratio of each file, and the files whose
    word sequences the other files already hold most. Each file is measured
    against up to `neighbours` files around it in path order."""
    texts = [f.content for f in fragments]
    rows, redundant = [], []
    for i, f in enumerate(fragments):
        lo = max(0, min(i - neighbours // 2, len(texts) - neighbours - 1))
        others = [t for j, t in enumerate(texts[lo:lo + neighbours + 1], start=lo) if j != i]
        score = corvane_core.py_information_score(f.content, others)
        rows.append((f.source, f"{score:.4f}", f"{corvane_core.py_boilerplate_ratio(f.content):.4f}"))
        redundant.append((corvane_core.py_cross_fragment_redundancy(f.content, others), f.source))
    print_table(f"information score and boilerplate ratio (first {min(limit, len(rows))})",
                ("source", "information", "boilerplate"), rows[:limit])
    top = sorted(redundant, key=lambda r: (-r[0], r[1]))[:5]
    print_table("five most redundant files", ("source", "redundancy"), [(s, f"{r:.4f}") for r, s in top])


def lsh_tables():
    """The bit-sampling tables of the engine's LSH index: table t reads bits
    (5t + 21k) mod 64, k = 0..9, as a 10-bit key."""
    return [sorted((5 * t + 21 * k) % 64 for k in range(10)) for t in range(12)]


def lsh_keys(fingerprint, positions):
    key = sum(((fingerprint >> p) & 1) << j for j, p in enumerate(positions))
    return [key, key ^ 1, key ^ 2, key ^ 4]  # the exact key and three one-bit probes


def show_near_duplicates(fragments, near=8, limit=10):
    """Fingerprints every file and lets the LSH tables propose earlier files
    as candidates; prints the closest proposed pairs."""
    tables = lsh_tables()
    buckets = [{} for _ in tables]
    dedup = PyDedupIndex(hamming_threshold=3)
    fingerprints, pairs, repeats = [], [], 0
    for i, f in enumerate(fragments):
        fp = py_simhash(f.content)
        candidates = set()
        for positions, bucket in zip(tables, buckets):
            keys = lsh_keys(fp, positions)
            for key in keys:
                candidates.update(bucket.get(key, ()))
            bucket.setdefault(keys[0], []).append(i)
        pairs += [(py_hamming_distance(fp, fingerprints[j]), fragments[j].source, f.source) for j in candidates]
        fingerprints.append(fp)
        repeats += dedup.insert(f.fragment_id, f.content) is not None
    pairs.sort()
    close = sum(d <= near for d, _, _ in pairs)
    print_table(f"LSH proposals: {len(pairs)} pairs, {close} within {near} bits, {repeats} exact repeats "
                f"(closest {min(limit, len(pairs))})",
                ("distance", "file", "proposed near-duplicate"), [(d, b, a) for d, a, b in pairs[:limit]])


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "src"
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else default
    if not root.is_dir():
        sys.exit(f"not a directory: {root}")
    print(f"corvane_core: {', '.join(corvane_core.__all__)}")
    print(f"tree: {root}")
    fragments = load_fragments(root)
    show_fragments(fragments)
    show_security(fragments)
    show_information(fragments)
    show_near_duplicates(fragments)


if __name__ == "__main__":
    main()
