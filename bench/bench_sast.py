"""Security scan: every .py file of the Python standard library, through
py_scan_content, against bandit scanning the same files in the same run."""

import logging
import time

import corvane_core

from common import Table, best_seconds, fmt_rate, read_text, stdlib_py_files


def bandit_seconds(paths):
    """One bandit run over the files (bandit reads them itself)."""
    from bandit.core import config as b_config
    from bandit.core import manager as b_manager

    logging.getLogger("bandit").setLevel(logging.CRITICAL)
    manager = b_manager.BanditManager(b_config.BanditConfig(), "file", quiet=True)
    manager.discover_files([str(p) for p in paths], recursive=False)
    t0 = time.perf_counter()
    manager.run_tests()
    return time.perf_counter() - t0, len(manager.get_issue_list())


_PEAK_PROBE = """
import os, sys
import corvane_core
kind, size = sys.argv[1], int(sys.argv[2])
if kind == "newlines":
    text = "\\n" * size
elif kind == "assignments":
    text = "x = 1\\n" * (size // 6)
else:
    parts = open(kind, encoding="utf-8", errors="replace").read()
    text = parts * max(1, size // len(parts))
    del parts
# The resident size now against the process's high-water mark after the
# scan, reset here so that the temporaries of building the input (freed
# above) do not count.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
report = corvane_core.py_scan_content(text, "a.py")
# The high-water mark of this process's own memory (ru_maxrss would also
# hold the parent's size at the fork).
after = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024
print(max(0, after - before), len(text), len(report))
"""


def scan_peak(kind, size):
    """Peak memory of one scan above the process's resident size with its
    input built, in a fresh interpreter: (peak bytes, input bytes, report
    bytes)."""
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", _PEAK_PROBE, kind, str(size)], capture_output=True, text=True,
                         check=True).stdout.split()
    return tuple(int(x) for x in out)


def main():
    paths = stdlib_py_files()
    files = [(read_text(p), str(p)) for p in paths]
    nbytes = sum(len(text.encode("utf-8", errors="surrogatepass")) for text, _ in files)
    scan = corvane_core.py_scan_content

    def ours():
        return [scan(text, source) for text, source in files]

    ours_s = best_seconds(ours, 5)
    findings = sum(r.count('"rule_id"') for r in ours())
    peer_s, peer_issues = bandit_seconds(paths)

    t = Table(f"security scan, {len(files):,} stdlib .py files, {nbytes / 1e6:.1f} MB")
    t.add("scan + report JSON", f"{ours_s * 1e3:,.0f} ms ({findings:,} findings)",
          f"bandit {peer_s:,.1f} s ({peer_issues:,} issues)", f"{peer_s / ours_s:,.0f}x",
          f"{fmt_rate(nbytes, ours_s)} vs {nbytes / peer_s / 1e6:.2f} MB/s")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); goal: at least 100x")

    # Peak memory of one scan: the goal is at most twice the input plus the
    # report. The stdlib text is its files joined and repeated to the size.
    joined = "/tmp/corvane_bench_sast_stdlib.txt"
    with open(joined, "w", encoding="utf-8", errors="surrogatepass") as f:
        for text, _ in files:
            f.write(text)
    m = Table("security scan memory, 50 MB inputs")
    for kind, label in [("newlines", "50 MB of newlines"), ("assignments", "50 MB of 'x = 1' lines"),
                        (joined, "50 MB of stdlib code")]:
        peak, size, report = scan_peak(kind, 50_000_000)
        goal = 2 * size + report
        m.add(f"scan peak, {label}", f"{peak / 1e6:,.1f} MB", f"goal {goal / 1e6:,.1f} MB",
              f"{peak / goal:.2f}x of goal", f"input {size / 1e6:.0f} MB, report {report / 1e6:,.1f} MB")
    m.print()
    print("memory: the scan's peak above the resident size with the input built; goal: at most 1.00x of goal")


if __name__ == "__main__":
    main()
