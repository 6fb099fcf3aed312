"""Diff review: a 5,000-line unified diff between two versions of a standard
library module (made with difflib) through CogOpsEngine.process_change,
against unidiff parsing the same diff with the same eight review rules
applied to its added lines in Python."""

import difflib
import glob
import os
import pathlib
import sysconfig
import tempfile

import corvane_core

from common import Table, best_seconds

TARGET_LINES = 5000
MODULES = ["typing.py", "argparse.py", "inspect.py", "dataclasses.py", "enum.py", "pathlib.py", "ast.py",
           "functools.py", "subprocess.py", "logging/__init__.py"]
RULES = [("password", "error", "safety", "Possible hardcoded secret"),
         ("api_key", "error", "safety", "Possible hardcoded API key"),
         ("todo", "warning", "maintenance", "Contains TODO marker"),
         ("fixme", "warning", "maintenance", "Contains FIXME marker"),
         ("hack", "warning", "maintenance", "Contains HACK marker"),
         (".unwrap()", "warning", "safety", "Rust .unwrap() may panic"),
         ("except exception", "warning", "safety", "Broad exception catch"),
         ("except:", "warning", "safety", "Bare except \u2014 swallows all errors")]


def stdlib_dirs():
    """Standard library directories of every Python on this machine, this one first."""
    dirs = [sysconfig.get_paths()["stdlib"]]
    patterns = ["/usr/lib/python3.*", "/usr/local/lib/python3.*",
                os.path.expanduser("~/.pyenv/versions/*/lib/python3.*")]
    for pattern in patterns:
        dirs += sorted(glob.glob(pattern))
    seen, out = set(), []
    for d in dirs:
        real = os.path.realpath(d)
        if real not in seen and os.path.isfile(os.path.join(d, "os.py")):
            seen.add(real)
            out.append(d)
    # Oldest first, so that a diff goes from an older version to a newer one.
    return sorted(out, key=lambda d: [int(p) for p in os.path.basename(d)[len("python"):].split(".") if p.isdigit()])


def version_diff():
    """The diff of the module whose two versions differ the most, cut before
    the first hunk that would take it past TARGET_LINES lines; with one Python
    only, a module against a copy with every seventh line edited."""
    dirs = stdlib_dirs()
    best = None
    for module in MODULES:
        versions = [pathlib.Path(d, module) for d in dirs if pathlib.Path(d, module).is_file()]
        for i in range(len(versions)):
            for j in range(i + 1, len(versions)):
                a = versions[i].read_text(encoding="utf-8", errors="replace").splitlines(keepends=True)
                b = versions[j].read_text(encoding="utf-8", errors="replace").splitlines(keepends=True)
                lines = list(difflib.unified_diff(a, b, f"a/Lib/{module}", f"b/Lib/{module}"))
                if best is None or len(lines) > len(best[0]):
                    best = (lines, f"{module}: {versions[i].parent.name} -> {versions[j].parent.name}")
    if best is None or len(best[0]) < TARGET_LINES:
        module = pathlib.Path(dirs[0], "typing.py")
        a = module.read_text(encoding="utf-8").splitlines(keepends=True)
        b = [line.replace("(", "( ") if n % 7 == 0 else line for n, line in enumerate(a)]
        best = (list(difflib.unified_diff(a, b, "a/Lib/typing.py", "b/Lib/typing.py")), "typing.py: edited copy")
    lines, source = best
    cut = len(lines)
    if cut > TARGET_LINES:
        cut = max(n for n in range(TARGET_LINES + 1) if lines[n].startswith("@@"))
    lines = [line if line.endswith("\n") else line + "\n" for line in lines[:cut]]
    return "".join(lines), source, len(lines)


def peer_review(diff):
    """unidiff's parse, the same counts, and the same rules over the added lines."""
    from unidiff import PatchSet

    patch = PatchSet(diff)
    findings = []
    added = removed = 0
    for patched in patch:
        added += patched.added
        removed += patched.removed
        for hunk in patched:
            for line in hunk:
                if line.is_added:
                    lower = line.value.lower()
                    for pattern, severity, category, message in RULES:
                        if pattern in lower:
                            findings.append({"severity": severity, "category": category, "file": patched.path,
                                             "line": line.target_line_no, "message": message})
    return added, removed, findings


def main():
    diff, source, nlines = version_diff()
    with tempfile.TemporaryDirectory() as tmp:
        engine = corvane_core.CogOpsEngine(os.path.join(tmp, "vault"))
        result = engine.process_change(diff, "Update module", "")
        ours_s = best_seconds(lambda: engine.process_change(diff, "Update module", ""), 50)
    added, removed, findings = peer_review(diff)
    assert (added, removed) == (result["lines_added"], result["lines_removed"]), (added, removed)
    assert len(findings) == result["findings_count"], (len(findings), result["findings_count"])
    peer_s = best_seconds(lambda: peer_review(diff), 5)

    t = Table(f"diff review, {nlines:,}-line unified diff ({source}), {len(diff.encode()) / 1e3:,.0f} KB")
    t.add("process_change (summary, review, blast radius)", f"{ours_s * 1e3:.2f} ms",
          f"unidiff + rules {peer_s * 1e3:.1f} ms", f"{peer_s / ours_s:,.0f}x",
          f"+{added}/-{removed} lines, {len(findings)} findings; goal under 10 ms per review")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
