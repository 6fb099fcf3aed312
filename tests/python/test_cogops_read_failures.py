"""Reading the vault when the process runs out: every call that reads belief
files, skills or a belief directory answers in full or raises OSError naming
the path, never answers from part of the vault, and an export that fails
leaves its target as it was."""

import errno
import json
import os
import subprocess
import sys

import pytest

from corvane_core import CogOpsEngine

# Runs each call with the descriptor limit leaving 0 to 5 descriptors free
# and prints what each gave: "full", "write_error" (the full counts, the
# target kept), "EMFILE" (naming a path, the target kept) or what went wrong.
_DESCRIPTORS = r"""
import errno, json, os, resource
import corvane_core as cc

vault = cc.CogOpsEngine("vault")
for i in range(6):
    body = "- `class Part%d`\n" % i + "words of the belief %d " % i * 200
    vault.write_belief("mod%d" % i, "Module %d" % i, body, 0.9, "verified", ["src/mod%d.py:1" % i])
vault.create_skill("alpha", ["q1"])
vault.create_skill("beta", ["q2"])

def engine():
    e = cc.CorvaneEngine()
    for i in range(6):
        e.ingest("def f%d():\n    return %d\n" % (i, i), "src/mod%d.py" % i, 0, False)
    return e

OLD = b"an older export\n"
def export():
    with open("out.jsonl", "wb") as f:
        f.write(OLD)
    return lambda: vault.export_training_data("out.jsonl")

calls = {
    "export_training_data": export,
    "vault_status": lambda: vault.vault_status,
    "list_skills": lambda: vault.list_skills,
    "load_vault_beliefs": lambda: (lambda e: lambda: e.load_vault_beliefs("vault/beliefs"))(engine()),
}
full = {name: make()() for name, make in calls.items()}
with open("out.jsonl", "rb") as f:
    full_export = f.read()
assert full["export_training_data"]["beliefs_used"] == 6 and full["vault_status"]["total_beliefs"] == 6
assert len(full["list_skills"]) == 2 and full["load_vault_beliefs"] == 6

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

def limit_leaving(free):
    # Descriptors are taken lowest first: the free+1-th opened now is the
    # first number the limit must shut out.
    fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(free + 1)]
    for fd in fds:
        os.close(fd)
    return fds[-1]

outcomes = {}
for free in range(6):
    for name, make in calls.items():
        call = make()
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
        try:
            answer, error = call(), None
        except OSError as e:
            answer, error = None, e
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        kept = True
        if name == "export_training_data":
            with open("out.jsonl", "rb") as f:
                target = f.read()
            kept = target == OLD
            if answer == full[name] and target == full_export:
                answer = "full"
            elif answer == dict(full[name], status="write_error") and kept:
                answer = "write_error"
        elif answer == full[name]:
            answer = "full"
        if error is not None and error.errno == errno.EMFILE and os.path.exists(error.filename) and kept:
            outcome = "EMFILE"
        elif error is not None:
            outcome = repr(error)
        else:
            outcome = answer if isinstance(answer, str) else "partial: " + repr(answer)[:200]
        outcomes.setdefault(name, []).append(outcome)
print(json.dumps(outcomes))
"""


def test_running_out_of_descriptors_raises_or_answers_in_full(tmp_path):
    done = subprocess.run([sys.executable, "-c", _DESCRIPTORS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout.splitlines()[-1])
    for name, by_free in outcomes.items():
        # Without a descriptor to spare, nothing can be listed.
        assert by_free[0] == "EMFILE", (name, by_free)
        # With a few, the reads on the worker pool may still find none free.
        allowed = {"full", "EMFILE"} | ({"write_error"} if name == "export_training_data" else set())
        assert set(by_free) <= allowed, (name, by_free)


@pytest.fixture
def unreadable_belief(tmp_path, monkeypatch):
    """A vault with one good belief and, in a directory whose name is not
    UTF-8, a belief file whose read fails with EIO (a link to the process's
    own memory, whose address 0 is never mapped)."""
    try:
        with open("/proc/self/mem", "rb") as f:
            f.read(1)
        pytest.skip("/proc/self/mem reads without EIO here")
    except OSError as e:
        if e.errno != errno.EIO:
            pytest.skip(f"/proc/self/mem gives {e!r} here")
    monkeypatch.chdir(tmp_path)
    engine = CogOpsEngine(str(tmp_path / "vault"))
    assert engine.write_belief("good", "Good", "body", 0.9, "verified", [])["status"] == "written"
    sub = os.fsencode(tmp_path) + b"/vault/beliefs/sub\xff"
    os.mkdir(sub)
    os.symlink(b"/proc/self/mem", sub + b"/broken.md")
    return engine, os.fsdecode(sub + b"/broken.md")


@pytest.mark.parametrize("call", [
    lambda e: e.vault_status(),
    lambda e: e.verify_beliefs(),
    lambda e: e.route("how does good work", False, ""),
    lambda e: e.vault_search("good", 5),
    lambda e: e.blast_radius(["good.py"]),
    lambda e: e.coverage_gaps("."),
    lambda e: e.export_training_data("out.jsonl"),
], ids=["vault_status", "verify_beliefs", "route", "vault_search", "blast_radius", "coverage_gaps",
        "export_training_data"])
def test_a_failed_read_raises_os_error_naming_the_path(unreadable_belief, call):
    engine, broken = unreadable_belief
    with open("out.jsonl", "w") as f:
        f.write("the export before\n")
    with pytest.raises(OSError) as raised:
        call(engine)
    assert raised.value.errno == errno.EIO
    assert raised.value.filename == broken
    assert os.fsencode(raised.value.filename).endswith(b"/sub\xff/broken.md")
    assert str(raised.value) == f"[Errno {errno.EIO}] {os.strerror(errno.EIO)}: {broken!r}"
    with open("out.jsonl") as f:
        assert f.read() == "the export before\n"
    os.remove(broken)
    status = engine.vault_status()
    assert status["total_beliefs"] == 1 and status["routing_stats"] == {}  # a failed route counts nothing
