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


if __name__ == "__main__":
    main()
