"""Shared helpers of the benchmark scripts: real inputs, timing, the table."""

import keyword
import os
import pathlib
import re
import struct
import subprocess
import sysconfig
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "py"


def stdlib_py_files():
    """The Python standard library's .py files, in a stable order."""
    base = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = []
    for path in sorted(base.rglob("*.py")):
        if "site-packages" in path.parts or "__pycache__" in path.parts:
            continue
        files.append(path)
    return files


def system_header_files():
    """The system's C and C++ headers."""
    files = []
    for base in ("/usr/include",):
        for path in sorted(pathlib.Path(base).rglob("*")):
            if path.is_file() and (path.suffix in (".h", ".hpp", ".hh") or path.suffix == ""):
                if path.suffix or "c++" in path.parts:
                    files.append(path)
    return files


def read_text(path):
    return path.read_bytes().decode("utf-8", errors="replace")


def stdlib_pieces(count, size=4096):
    """`count` pieces of at most `size` UTF-8 bytes, cut at line ends from the
    standard library's files, with their paths. When one pass over the library
    gives too few, further passes cut each file at shifted places."""
    pieces = []
    files = [(str(p), read_text(p).splitlines(keepends=True)) for p in stdlib_py_files()]
    shift = 0
    while len(pieces) < count:
        for path, lines in files:
            current, used = [], 0
            budget = size - shift  # the first piece of a shifted pass is shorter
            for line in lines:
                n = len(line.encode("utf-8", errors="surrogatepass"))
                if current and used + n > budget:
                    pieces.append(("".join(current), path))
                    current, used, budget = [], 0, size
                current.append(line)
                used += n
            if current:
                pieces.append(("".join(current), path))
            if len(pieces) >= count:
                return pieces[:count]
        shift = (shift + size // 3) % size
    return pieces[:count]


def write_pieces(strings):
    """Writes strings for a C++ driver: a 64-bit length and the UTF-8 bytes each."""
    fd, name = tempfile.mkstemp(prefix="corvane-bench-")
    with os.fdopen(fd, "wb") as out:
        for s in strings:
            b = s.encode("utf-8", errors="surrogatepass")
            out.write(struct.pack("<Q", len(b)))
            out.write(b)
    return name


def run_driver(name, *args):
    """Runs a C++ driver of bench/cpp and returns the JSON line it prints."""
    import json

    exe = BUILD / "bench" / "cpp" / name
    out = subprocess.run([str(exe), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def callgrind_instructions(name, *args):
    """Instructions of the timed parts of a C++ driver of bench/cpp, counted by
    valgrind's callgrind (the drivers switch collection on around what they
    time): a figure that other work on the machine does not move. None unless
    CORVANE_BENCH_CALLGRIND is set and valgrind is installed."""
    import shutil

    if not os.environ.get("CORVANE_BENCH_CALLGRIND") or shutil.which("valgrind") is None:
        return None
    exe = BUILD / "bench" / "cpp" / name
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}",
                        str(exe), *map(str, args)], check=True, capture_output=True)
        for line in out.read_text().splitlines():
            if line.startswith("summary:"):
                return int(line.split()[1])
    return None


def best_seconds(fn, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


class Table:
    """Prints rows of operation, ours, peer, ratio, measured."""

    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, operation, ours, peer, ratio, measured):
        self.rows.append((operation, ours, peer, ratio, measured))

    def print(self):
        header = ("operation", "ours", "peer", "ratio", "measured")
        rows = [header] + [tuple(str(c) for c in r) for r in self.rows]
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        print(f"\n== {self.title}")
        for i, r in enumerate(rows):
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
            if i == 0:
                print("  ".join("-" * w for w in widths))


def fmt_rate(nbytes, seconds):
    return f"{nbytes / seconds / 1e6:,.0f} MB/s"


NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{3,}")
PEER_TOKEN = re.compile(r"(?u)\b\w\w+\b")  # the token pattern the BM25 peers are given


def name_queries(pieces, count=100):
    """Three names from each of `count` pieces spread over the corpus, as a
    developer would type them: 'parse_headers buffer decode'."""
    queries = []
    for i in range(count):
        content, _ = pieces[(i * 97) % len(pieces)]
        words = list(dict.fromkeys(w for w in NAME.findall(content) if not keyword.iskeyword(w) and w != "self"))
        if len(words) < 3:
            words += ["import", "path", "error"]
        queries.append(" ".join(words[k] for k in (1, len(words) // 2, -2)))
    return queries


def peer_tokens(text):
    """Lowercased word tokens as the BM25 peers take them."""
    return PEER_TOKEN.findall(text.lower())
