"""CogOpsEngine: diff review, blast radius and change processing; skills, their benchmark and promotion."""

import ctypes
import errno
import json
import os
import runpy
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import PRELOAD_MACROS, SOON, UNDER_ASAN, build_preload, preloading, run_waiting_call
from corvane_core import CogOpsEngine

METHODS = {
    "blast_radius": ("($self, changed_files)", "Compute blast radius for changed files."),
    "process_change": ("($self, diff_text, commit_msg, pr_title)", "Parse and analyze a diff."),
    "create_skill": ("($self, entity_key, failing_queries)", "Create a new skill from a gap report."),
    "list_skills": ("($self)", "List all skills."),
    "benchmark_skill": ("($self, skill_id)", "Benchmark a skill by running its test cases in a subprocess."),
    "promote_skill": ("($self, skill_id)", "Promote or prune a skill based on fitness score."),
}

REGISTRY = "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n"


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def python_on_path(tmp_path, monkeypatch):
    """A directory first on the search path holding "python", this interpreter."""
    bin_dir = tmp_path / "python-bin"
    bin_dir.mkdir()
    (bin_dir / "python").symlink_to(sys.executable)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    return bin_dir


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def today():
    import datetime
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")


def test_signatures_and_help_texts():
    for name, (signature, doc) in METHODS.items():
        method = getattr(CogOpsEngine, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc


# ---- diffs ---------------------------------------------------------------------------

DIFF = (
    "diff --git a/src/app.py b/src/app.py\n"
    "--- a/src/app.py\n"
    "+++ b/src/app.py\n"
    "@@ -8,3 +10,4 @@ def load_config(path):\n"
    " keep = 1\n"
    "+password = 'hunter2'\n"
    " context\n"
    "+# TODO remove\n"
    "-old = 2\n"
)


def test_process_change_reports_summary_findings_and_blast_radius():
    engine = CogOpsEngine("vault")
    engine.write_belief("app", "App module", "Loads the config.", 0.9, "verified", ["src/app.py:3"])
    engine.write_belief("db", "Database", "Unrelated.", 0.9, "verified", ["src/db.py:1"])
    result = engine.process_change(DIFF, "Fix config loading", "")
    affected = result.pop("affected_beliefs")
    assert result == {
        "title": "bugfix: src/app.py",
        "intent": "bugfix",
        "files_added": [],
        "files_modified": ["src/app.py"],
        "files_deleted": [],
        "lines_added": 2,
        "lines_removed": 1,
        "functions_changed": ["load_config"],
        "risk_level": "low",
        "affected_entities": ["app"],
        "findings_count": 2,
        "findings": [
            {"severity": "error", "category": "safety", "file": "src/app.py", "line": 11,
             "message": "Possible hardcoded secret"},
            {"severity": "warning", "category": "maintenance", "file": "src/app.py", "line": 12,
             "message": "Contains TODO marker"},
        ],
    }
    assert len(affected) == 1
    assert list(engine.process_change(DIFF, "", "My title").items())[0] == ("title", "My title")


@pytest.mark.parametrize("diff, message, title, intent, added, modified, deleted", [
    ("", "", "feature: changes", "feature", [], [], []),
    ("--- a/old.txt\n+++ /dev/null\n-x\n", "", "feature: changes", "feature", [], [], ["old.txt"]),
    ("--- /dev/null\n+++ b/new.txt\n+x\n", "add docs", "docs: new.txt", "docs", ["new.txt"], ["new.txt"], []),
])
def test_process_change_titles_and_file_lists(diff, message, title, intent, added, modified, deleted):
    result = CogOpsEngine("vault").process_change(diff, message, "")
    assert (result["title"], result["intent"]) == (title, intent)
    assert (result["files_added"], result["files_modified"], result["files_deleted"]) == (added, modified, deleted)
    assert result["affected_beliefs"] == [] and result["risk_level"] == "low"


def test_blast_radius_grades_the_affected_beliefs():
    engine = CogOpsEngine("vault")
    assert engine.blast_radius([]) == {"affected_beliefs": [], "affected_entities": [], "risk_level": "low",
                                       "description": "0 beliefs affected"}
    engine.write_belief("storage", "Storage", "x", 0.5, "inferred", ["src/cache.rs:12"])
    one = engine.blast_radius(("src/cache.rs",))
    assert one["affected_entities"] == ["storage"] and one["description"] == "1 beliefs affected"
    engine.write_belief("CacheManager", "M", "x", 0.5, "inferred", [])
    engine.write_belief("notes", "N", "All caches are warm", 0.5, "inferred", [])
    engine.write_belief("other", "O", "nothing", 0.5, "inferred", [])
    three = engine.blast_radius(["src/cache.rs"])
    assert sorted(three["affected_entities"]) == ["CacheManager", "notes", "storage"]
    assert three["risk_level"] == "medium" and three["description"] == "3 beliefs affected"
    # A path without a stem touches every belief.
    assert len(engine.blast_radius(["/"])["affected_beliefs"]) == 4


# ---- skills --------------------------------------------------------------------------------

def skill_dir(result):
    return result["path"]


def test_create_skill_writes_its_files_and_registry_row():
    engine = CogOpsEngine("vault")
    result = engine.create_skill("cache", ["why is the cache slow", 'cache "miss"'])
    assert list(result) == ["status", "skill_id", "path"]
    assert result["status"] == "created"
    skill_id = result["skill_id"]
    assert len(skill_id) == 16 and int(skill_id, 16) > 0
    assert result["path"] == f"vault/evolution/skills/{skill_id}"
    path = skill_dir(result)
    assert sorted(os.listdir(path)) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert read(f"{path}/metrics.json") == '{"fitness_score":0.0,"runs":0}'
    assert read(f"{path}/tests/test_cases.json") == (
        '[\n  {\n    "expected": "should_not_fail",\n    "input": "why is the cache slow"\n  },\n'
        '  {\n    "expected": "should_not_fail",\n    "input": "cache \\"miss\\""\n  }\n]')
    skill_md = read(f"{path}/SKILL.md")
    assert skill_md.startswith(f"---\nskill_id: {skill_id}\nname: cache\nentity: cache\nstatus: draft\ncreated_at: ")
    assert skill_md.endswith("---\n\n# cache\n\nSkill for handling cache queries.\n\n## Trigger\n"
                             "Activates on queries relating to `cache`.\n\n## Steps\n"
                             "1. Check source files for `cache`\n2. Extract structural information\n"
                             "3. Build belief artifact\n4. Cross-reference with existing beliefs\n5. Generate answer\n")
    assert read("vault/evolution/registry.md") == REGISTRY + f"| {skill_id} | created | {today()} | cache |\n"
    empty = engine.create_skill("x", [])
    assert read(f"{empty['path']}/tests/test_cases.json") == "[]"


@pytest.mark.parametrize("key, cell", [
    ('a"b', 'a"b'), ("back\\slash", "back\\slash"), ("line\nbreak", "line break"), ("it's", "it's"), ("a.b", "a.b"),
    ("x---y\r\u2028z", "x---y  z"), ("\"\"\"", "\"\"\""), ('"abc', '"abc'), ("a|b\r\nc", "a\\|b c"), (" pad ", " pad "),
])
def test_any_key_gives_a_working_tool_and_one_front_matter(key, cell):
    engine = CogOpsEngine("vault")
    created = engine.create_skill(key, ["q"])
    path = skill_dir(created)
    tool = runpy.run_path(f"{path}/tool.py")
    assert tool["execute"]("q", {}) == {"status": "executed", "skill": key}
    if key[0].isalnum() and key[-1].isalnum():  # the pattern is the key between word boundaries
        assert tool["matches"](f"about {key.upper()} here")
    if key == "a.b":
        assert not tool["matches"]("about axb here")
    [skill] = engine.list_skills()
    assert skill["status"] == "draft"
    assert skill["name"] == key  # listed as given
    # The key's text cannot close the front matter or add a field to it.
    front_matter = read(f"{path}/SKILL.md").split("---\n")[1]
    assert front_matter.count("\n") == 5
    # The registry row holds the key as given, but for "|" and line breaks.
    row = f"| {created['skill_id']} | created | {today()} | {cell} |\n"
    assert read("vault/evolution/registry.md") == REGISTRY + row


def test_create_skill_reports_a_failure_when_nothing_could_be_written():
    engine = CogOpsEngine("vault")
    os.rmdir("vault/evolution/skills")
    write("vault/evolution/skills", "a file")
    result = engine.create_skill("cache", ["q"])
    assert result["status"] == "error"
    assert result["error"] == "evolution/skills: Not a directory"
    assert read("vault/evolution/registry.md") == REGISTRY


# A preloaded library (build_preload) that refuses openat2 with EACCES, as a
# sandbox's filter may.
NO_OPENAT2 = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
""" + PRELOAD_MACROS + r"""
WRAP_SYSCALL(if (n == SYS_openat2) { errno = EACCES; return -1; })
"""

LIST_SKILLS = "import json; from corvane_core import CogOpsEngine; print(json.dumps(CogOpsEngine('vault').list_skills()))"


# Each way of listing: in this process, and in one where the system refuses
# openat2 (EACCES): the skill's files are read through its folder then.
LISTINGS = {
    "openat2 as the system gives it": lambda tmp_path: CogOpsEngine("vault").list_skills(),
    "openat2 refused with EACCES": lambda tmp_path: json.loads(subprocess.run(
        [sys.executable, "-c", LIST_SKILLS], env=preloading(build_preload(tmp_path, NO_OPENAT2)),
        capture_output=True, text=True, check=True, timeout=60).stdout),
}


@pytest.mark.parametrize("listing", LISTINGS)
def test_list_skills_reads_status_name_and_metrics(tmp_path, listing):
    engine = CogOpsEngine("vault")
    assert engine.list_skills() == []
    ids = [engine.create_skill(f"k{i}", [])["skill_id"] for i in range(6)]
    metrics = ["{}", '{"runs": -1, "fitness_score": 1}', '{"runs": 3, "fitness_score": 0.25}', "[1]", None,
               '{"runs": 2, "fitness_score": 0.5}']
    for skill_id, text in zip(ids, metrics):
        if text is None:
            os.remove(f"vault/evolution/skills/{skill_id}/metrics.json")
        else:
            write(f"vault/evolution/skills/{skill_id}/metrics.json", text)
    os.remove(f"vault/evolution/skills/{ids[0]}/SKILL.md")
    # Links at a skill's files' own names are read through.
    os.mkdir("elsewhere")
    for name in ("SKILL.md", "metrics.json"):
        os.rename(f"vault/evolution/skills/{ids[5]}/{name}", f"elsewhere/{name}")
        os.symlink(os.path.abspath(f"elsewhere/{name}"), f"vault/evolution/skills/{ids[5]}/{name}")
    listed = {s["skill_id"]: s for s in LISTINGS[listing](tmp_path)}
    base = {i: {"skill_id": i, "path": f"vault/evolution/skills/{i}"} for i in ids}
    assert listed == {
        ids[0]: {**base[ids[0]], "fitness": 0.0, "runs": 0},
        ids[1]: {**base[ids[1]], "status": "draft", "name": "k1", "fitness": 1.0, "runs": 0},
        ids[2]: {**base[ids[2]], "status": "draft", "name": "k2", "fitness": 0.25, "runs": 3},
        ids[3]: {**base[ids[3]], "status": "draft", "name": "k3", "fitness": 0.0, "runs": 0},
        ids[4]: {**base[ids[4]], "status": "draft", "name": "k4"},
        ids[5]: {**base[ids[5]], "status": "draft", "name": "k5", "fitness": 0.5, "runs": 2},
    }
    assert list(listed[ids[2]]) == ["skill_id", "path", "status", "name", "fitness", "runs"]
    assert isinstance(listed[ids[1]]["fitness"], float)


def test_list_skills_passes_over_the_folders_new_skills_are_made_in():
    # New skills are made in folders named ".new-" and more (and, in vaults of
    # earlier releases, in ".new") before they are put in place; what is there
    # is no skill yet.
    engine = CogOpsEngine("vault")
    skill_id = engine.create_skill("cache", [])["skill_id"]
    for staging in (".new", ".new-0-0", ".new-1000-r0123456789abcdef", ".new-"):
        shutil.copytree(f"vault/evolution/skills/{skill_id}", f"vault/evolution/skills/{staging}")
    os.mkdir("vault/evolution/skills/.new2")
    assert sorted(s["skill_id"] for s in engine.list_skills()) == [".new2", skill_id]


@pytest.mark.parametrize("fitness, word, status", [
    (0.7, "promoted", "promoted"), (0.5, "kept", "testing"), (0.3, "pruned", "pruned"), (0.0, "pruned", "pruned"),
])
def test_promote_skill_by_fitness(fitness, word, status):
    engine = CogOpsEngine("vault")
    first = engine.create_skill("first", [])["skill_id"]
    skill_id = engine.create_skill("cache", [])["skill_id"]
    write(f"vault/evolution/skills/{skill_id}/metrics.json", json.dumps({"fitness_score": fitness}))
    assert engine.promote_skill(skill_id) == {"status": word, "skill_id": skill_id, "fitness": fitness,
                                              "new_status": status}
    assert engine.list_skills()[0]["status"] in ("draft", status)
    assert f"\nstatus: {status}\n" in read(f"vault/evolution/skills/{skill_id}/SKILL.md")
    # The skill's row is rewritten in its place.
    assert read("vault/evolution/registry.md") == REGISTRY + (
        f"| {first} | created | {today()} | first |\n| {skill_id} | {word} | {today()} | {skill_id} |\n")


def test_promote_twice_rows_for_skills_without_one_and_bad_ids():
    engine = CogOpsEngine("vault")
    skill_id = engine.create_skill("cache", [])["skill_id"]
    # A row that merely mentions the id is not the skill's row.
    registry = read("vault/evolution/registry.md")
    write("vault/evolution/registry.md", registry.replace(REGISTRY, REGISTRY + f"| 1 | note | x | see {skill_id} |\n"))
    write(f"vault/evolution/skills/{skill_id}/metrics.json", '{"fitness_score": 0.9}')
    assert engine.promote_skill(skill_id)["status"] == "promoted"
    write(f"vault/evolution/skills/{skill_id}/metrics.json", '{"fitness_score": 0.1}')
    assert engine.promote_skill(skill_id)["new_status"] == "pruned"
    assert read(f"vault/evolution/skills/{skill_id}/SKILL.md").count("status: pruned") == 1
    rows = read("vault/evolution/registry.md").splitlines()
    assert rows[-2:] == [f"| 1 | note | x | see {skill_id} |", f"| {skill_id} | pruned | {today()} | {skill_id} |"]

    # A skill without a row gets one as the last line, and a later row starts on its own line.
    os.mkdir("vault/evolution/skills/handmade")
    assert engine.promote_skill("handmade")["status"] == "pruned"
    later = engine.create_skill("later", [])["skill_id"]
    assert read("vault/evolution/registry.md").endswith(
        f"| handmade | pruned | {today()} | handmade |\n| {later} | created | {today()} | later |\n")

    before = {p: read(os.path.join(d, p)) for d, _, files in os.walk("vault") for p in files}
    os.mkdir("vault/evolution/skills/.new")
    os.mkdir("vault/evolution/skills/.new-0-0")
    for bad in ["", ".", "..", "../x", "missing", "a/b", ".new", ".new-0-0"]:
        assert engine.promote_skill(bad) == {"status": "not_found"}
        assert engine.benchmark_skill(bad) == {"status": "not_found", "skill_id": bad}
    assert {p: read(os.path.join(d, p)) for d, _, files in os.walk("vault") for p in files} == before


def test_deleted_registry_stays_deleted():
    engine = CogOpsEngine("vault")
    os.remove("vault/evolution/registry.md")
    skill_id = engine.create_skill("cache", [])["skill_id"]
    engine.promote_skill(skill_id)
    assert not os.path.exists("vault/evolution/registry.md")


def test_skill_directories_that_are_links_are_refused(python_on_path, tmp_path):
    engine = CogOpsEngine("vault")
    created = engine.create_skill("cache", ["q"])
    outside = tmp_path / "outside"
    os.rename(created["path"], outside)
    os.symlink(outside, "vault/evolution/skills/linked")
    before = {name: read(outside / name) for name in ("SKILL.md", "metrics.json", "tool.py")}
    error = "evolution/skills/linked is a symbolic link; skill directories must be real directories inside the vault"
    assert engine.benchmark_skill("linked") == {"status": "error", "skill_id": "linked", "error": error}
    assert engine.promote_skill("linked") == {"status": "error", "skill_id": "linked", "error": error}
    assert engine.list_skills() == []
    # Nothing ran, and nothing was written outside the vault.
    assert sorted(os.listdir(outside)) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert {name: read(outside / name) for name in before} == before

    # A skills directory that leads out of the vault takes no new skill either.
    os.remove("vault/evolution/skills/linked")
    os.rmdir("vault/evolution/skills")
    os.symlink(tmp_path, "vault/evolution/skills")
    created = engine.create_skill("other", [])
    assert (created["status"], created["error"]) == (
        "error", "evolution/skills is a symbolic link; skill directories must be real directories inside the vault")
    assert not os.path.exists(tmp_path / created["skill_id"])
    assert read("vault/evolution/registry.md").count("\n") == REGISTRY.count("\n") + 1


# Another writer of a vault file holds the lock of its temporary file (a
# writer stopped with Ctrl-Z, say): a skill method waits for it with the
# interpreter lock given up, Ctrl-C ends the wait, and once the wait gives up
# the method answers with the error. Either way no file of the vault changes.
HELD_VAULT_FILES = """
import fcntl
engine = CogOpsEngine("vault")
skill = engine.create_skill("cache", ["q"])["skill_id"]
os.remove(f"vault/evolution/skills/{skill}/tests/test_cases.json")  # no case to run
def hold(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd
def snapshot():
    files = {}
    for d, dirs, names in os.walk("vault"):
        files.update({os.path.join(d, n): None for n in dirs})
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                files[os.path.join(d, n)] = f.read().hex()
    return files
REGISTRY_TMP = "vault/evolution/.registry.md.tmp"
CALLS = {
    "create_skill": (REGISTRY_TMP, lambda: engine.create_skill("other", ["q"])),
    "promote_skill": (REGISTRY_TMP, lambda: engine.promote_skill(skill)),
    "benchmark_skill": (f"vault/evolution/skills/{skill}/.metrics.json.tmp", lambda: engine.benchmark_skill(skill)),
}
"""

INTERRUPTED_WAITS = HELD_VAULT_FILES + """
got = {}
for name, (held, call) in CALLS.items():
    fd = hold(held)
    before = snapshot()
    outcome, _, ticks_before = interrupted(call)
    got[name] = {"outcome": outcome, "ticks": ticks_before, "same": snapshot() == before}
    os.unlink(held)
    os.close(fd)
print(json.dumps(got))
"""

WAITS_THAT_GIVE_UP = HELD_VAULT_FILES + """
held = [hold(path) for path in sorted({path for path, _ in CALLS.values()})]
before, start = snapshot(), ticks
results = {}
threads = [threading.Thread(target=lambda n=n, c=c: results.__setitem__(n, c())) for n, (_, c) in CALLS.items()]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"results": results, "ticks": ticks - start, "same": snapshot() == before, "skill": skill}))
"""


def test_skill_writes_waiting_for_another_writer_let_threads_run_and_ctrl_c_end_them(tmp_path):
    got = run_waiting_call(INTERRUPTED_WAITS, tmp_path)
    for name in ("create_skill", "promote_skill", "benchmark_skill"):
        assert got[name]["outcome"] == "interrupted", name
        assert got[name]["ticks"] > 20, name  # the counting thread ran while the call waited
        assert got[name]["same"], name


def test_skill_writes_whose_wait_gives_up_answer_with_the_error(tmp_path):
    got = run_waiting_call(WAITS_THAT_GIVE_UP, tmp_path, timeout=120)
    results, skill = got["results"], got["skill"]
    created = results["create_skill"]
    assert created == {"status": "error", "skill_id": created["skill_id"],
                       "path": f"vault/evolution/skills/{created['skill_id']}",
                       "error": "registry.md: Device or resource busy"}
    assert results["promote_skill"] == {"status": "error", "skill_id": skill,
                                        "error": "registry.md: Device or resource busy"}
    assert results["benchmark_skill"] == {"status": "error", "skill_id": skill,
                                          "error": "metrics.json: Device or resource busy"}
    assert got["ticks"] > 10  # other threads ran while the calls waited
    assert got["same"]  # the failed skill left nothing behind, and nothing else changed


# The host forks while a promotion waits, holding the registry's lock, for
# another writer of the skill's description: the fork holds that lock too
# (its copy of the promotion's descriptor), and creates a skill. Once the
# fork waits for the registry, the other writer lets go, and the promotion
# renames the registry into place: the file the fork waits for is no
# writer's temporary file any more, and the fork goes on with one of its
# own, without waiting for the lock that it itself holds.
FORK_OF_A_WRITER = HELD_VAULT_FILES + """
def waiting(pid):
    # The fork has opened the registry's temporary file: its copy of the
    # promotion's descriptor, and its own.
    found = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found += os.readlink(f"/proc/{pid}/fd/{fd}").endswith("/.registry.md.tmp")
        except OSError:
            pass
    return found >= 2
held = hold(f"vault/evolution/skills/{skill}/.SKILL.md.tmp")
promoted = []
thread = threading.Thread(target=lambda: promoted.append(engine.promote_skill(skill)))
thread.start()
while not os.path.exists(REGISTRY_TMP):
    wait_ticks(1)
pid = os.fork()
if pid == 0:
    os.close(held)
    created = CogOpsEngine("vault").create_skill("forked", ["q"])
    os._exit(0 if created["status"] == "created" else 1)
while not waiting(pid):
    wait_ticks(1)
os.close(held)
thread.join()
_, status = os.waitpid(pid, 0)
print(json.dumps({"promoted": promoted[0]["status"], "fork": os.waitstatus_to_exitcode(status),
                  "rows": open("vault/evolution/registry.md").read().count("| created |")}))
"""


def test_a_fork_holding_a_writers_lock_does_not_wait_for_it_once_the_file_is_renamed(tmp_path):
    got = run_waiting_call(FORK_OF_A_WRITER, tmp_path)
    assert got == {"promoted": "pruned", "fork": 0, "rows": 1}


# A handled SIGALRM every 2 ms (a sampling profiler's timer) cuts every sleep
# of a wait short; the wait still lasts by the clock. Another process holds
# the registry's lock until the handler has run 400 times, well past the 205
# pauses that whole slices would add up to the ten seconds in; create_skill
# then takes the lock and creates the skill.
WAIT_UNDER_A_TIMER = """
engine = CogOpsEngine("vault")
HOLD = '''
import fcntl, os, sys
fd = os.open("vault/evolution/.registry.md.tmp", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
'''
holder = subprocess.Popen([sys.executable, "-c", HOLD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "held\\n"
alarms, answers = 0, []
def on_alarm(signum, frame):
    global alarms
    alarms += 1
def let_go():
    while alarms < 400 and not answers:
        time.sleep(0.01)
    holder.stdin.close()
    holder.wait()
old = signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
releaser = threading.Thread(target=let_go)
releaser.start()
try:
    answers.append(engine.create_skill("cache", ["q"]))
finally:
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    signal.signal(signal.SIGALRM, old)
releaser.join()
print(json.dumps(answers[0]))
"""


def test_a_skill_write_waits_by_the_clock_while_a_handled_signal_cuts_its_sleeps_short(tmp_path):
    created = run_waiting_call(WAIT_UNDER_A_TIMER, tmp_path, timeout=120)
    assert created == {"status": "created", "skill_id": created["skill_id"],
                       "path": f"vault/evolution/skills/{created['skill_id']}"}
    assert read(tmp_path / "vault/evolution/registry.md").count("\n") == REGISTRY.count("\n") + 1
    assert ".registry.md.tmp" not in os.listdir(tmp_path / "vault/evolution")


CREATE_SKILLS = """
import json, sys
from corvane_core import CogOpsEngine
engine = CogOpsEngine("vault")
print(json.dumps([engine.create_skill(f"{sys.argv[1]}{i}", ["q"])["status"] for i in range(int(sys.argv[2]))]))
"""


def test_concurrent_creators_and_promoters_lose_no_registry_row():
    engine = CogOpsEngine("vault")
    per = 50
    creators = [subprocess.Popen([sys.executable, "-c", CREATE_SKILLS, f"p{k}_", str(per)], stdout=subprocess.PIPE,
                                 text=True) for k in range(3)]
    promoted = []

    def create_and_promote():
        for i in range(per):
            skill_id = engine.create_skill(f"t{i}", ["q"])["skill_id"]
            assert engine.promote_skill(skill_id)["status"] == "pruned"
            promoted.append(skill_id)

    thread = threading.Thread(target=create_and_promote)
    thread.start()
    thread.join()
    assert [json.loads(c.communicate(timeout=120)[0]) for c in creators] == [["created"] * per] * 3
    assert len(promoted) == per
    rows = read("vault/evolution/registry.md")[len(REGISTRY):].splitlines()
    ids = [row.split("|")[1].strip() for row in rows]
    assert sorted(ids) == sorted(os.listdir("vault/evolution/skills"))
    assert len(ids) == 4 * per
    for skill_id in promoted:
        assert f"| {skill_id} | pruned | {today()} | {skill_id} |" in rows


# ---- benchmark ----------------------------------------------------------------------------------

def test_benchmark_passes_and_counts_runs(python_on_path):
    engine = CogOpsEngine("vault")
    created = engine.create_skill("cache", ["why is the cache slow", "-c"])
    skill_id, path = created["skill_id"], created["path"]
    assert engine.benchmark_skill(skill_id) == {"status": "benchmarked", "skill_id": skill_id, "fitness": 1.0,
                                                "passed": 2, "failed": 0, "errors": []}
    metrics = read(f"{path}/metrics.json")
    parsed = json.loads(metrics)
    assert list(parsed) == ["failures", "fitness_score", "last_benchmark", "runs", "successes"]
    assert metrics == (f'{{\n  "failures": 0,\n  "fitness_score": 1.0,\n  "last_benchmark": '
                       f'"{parsed["last_benchmark"]}",\n  "runs": 1,\n  "successes": 2\n}}')
    assert parsed["last_benchmark"].startswith(today())
    engine.benchmark_skill(skill_id)
    parsed = json.loads(read(f"{path}/metrics.json"))
    assert (parsed["runs"], parsed["successes"], parsed["failures"]) == (2, 4, 0)
    assert sorted(os.listdir(path)) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert engine.list_skills()[0]["runs"] == 2


def test_benchmark_failures_report_the_first_five(python_on_path):
    engine = CogOpsEngine("vault")
    created = engine.create_skill("cache", [f"q{i}" for i in range(7)])
    write(f"{created['path']}/tool.py", "def execute(q, ctx):\n    raise ValueError('bad ' + q)\n")
    result = engine.benchmark_skill(created["skill_id"])
    assert (result["fitness"], result["passed"], result["failed"]) == (0.0, 0, 7)
    assert len(result["errors"]) == 5
    for i, error in enumerate(result["errors"]):
        assert error.startswith(f"q{i}: Traceback (most recent call last):")
        assert len(error) <= len(f"q{i}: ") + 200
    assert json.loads(read(f"{created['path']}/metrics.json"))["failures"] == 7


def test_benchmark_inputs_that_are_not_strings_run_as_empty_text(python_on_path):
    engine = CogOpsEngine("vault")
    created = engine.create_skill("cache", [])
    write(f"{created['path']}/tool.py", "def execute(q, ctx):\n    assert q == '', q\n    return {}\n")
    write(f"{created['path']}/tests/test_cases.json", '[{"input": 5}, "plain", {"input": "x"}]')
    result = engine.benchmark_skill(created["skill_id"])
    assert (result["passed"], result["failed"]) == (2, 1)
    assert result["errors"][0].startswith("x: Traceback")


def test_benchmark_without_python_or_cases(tmp_path, monkeypatch):
    engine = CogOpsEngine("vault")
    created = engine.create_skill("cache", ["a", "b"])
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    result = engine.benchmark_skill(created["skill_id"])
    assert result["errors"] == ["a: No such file or directory", "b: No such file or directory"]
    assert result["fitness"] == 0.0
    # Without test cases nothing runs, and the metrics still count the run.
    os.remove(f"{created['path']}/tests/test_cases.json")
    assert engine.benchmark_skill(created["skill_id"]) == {
        "status": "benchmarked", "skill_id": created["skill_id"], "fitness": 0.0, "passed": 0, "failed": 0,
        "errors": []}
    parsed = json.loads(read(f"{created['path']}/metrics.json"))
    assert (parsed["runs"], parsed["fitness_score"]) == (2, 0.0)


# What a host sees of a case's end, preloaded: with CASE_UNHEARD set, the
# host never hears from the case's process (every record it receives is
# dropped, with the descriptor passed along), as a host that has not yet
# read the case's first record; with GROUP_KILLS set to a file, every
# process group signalled by its number is logged there as the sender's id
# and the group's.
CASE_END_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    ssize_t (*real)(int, struct msghdr*, int) = dlsym(RTLD_NEXT, "recvmsg");
    ssize_t n = real(fd, msg, flags);
    if (n <= 0 || getenv("CASE_UNHEARD") == NULL) return n;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != NULL; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            close(passed);
        }
    }
    errno = EAGAIN;
    return -1;
}

int kill(pid_t pid, int sig) {
    const char* log = getenv("GROUP_KILLS");
    if (pid < -1 && log != NULL) {
        char line[64];
        int n = snprintf(line, sizeof line, "%d %d\n", (int)getpid(), (int)-pid);
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write(fd, line, (size_t)n);
            close(fd);
        }
    }
    return (int)syscall(SYS_kill, pid, sig);
}
"""


@pytest.fixture(scope="module")
def case_end_shim(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("case-end"), CASE_END_SHIM)


def group_kills(log):
    """The (sender, group) pairs that CASE_END_SHIM logged."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [tuple(map(int, line.split())) for line in f]


def signals_groups_through_descriptors():
    """Whether the kernel signals a process group through a process
    descriptor (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9): where it does not,
    the host can kill only the case's own process when the watcher does not
    answer, and processes the case started in its group live on."""
    fd = os.pidfd_open(os.getpid())
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        # pidfd_send_signal (424 on every architecture) of no signal, with PIDFD_SIGNAL_PROCESS_GROUP
        return libc.syscall(ctypes.c_long(424), fd, 0, None, 4) == 0 or ctypes.get_errno() != errno.EINVAL
    finally:
        os.close(fd)


def left_running(group):
    """The processes of the case's group that should have ended by now: the
    whole group, or only its first process where the host cannot signal the
    group (see above); the others are killed here."""
    members = live_members(group)
    if signals_groups_through_descriptors():
        return members
    for pid in members:
        if pid != group:
            os.kill(pid, signal.SIGKILL)
    return [pid for pid in members if pid == group]


# A benchmark whose tool runs long: the interpreter lock is given up while
# each case's process runs, and SIGINT ends the call. Meanwhile, once the
# case runs: with "fork", the host forks, and the fork (holding every
# descriptor of the host) lives on until the host has printed its result;
# with "stopped watcher", the case's watcher is stopped (SIGSTOP), as a
# debugger would, and never continued.
SLOW_BENCHMARK = """
import sys
meanwhile = sys.argv[1]
engine = CogOpsEngine("vault")
created = engine.create_skill("cache", ["a", "b", "c"])
path = created["path"]
with open(os.path.join(path, "tool.py"), "w") as f:
    f.write("import os, subprocess, sys, time\\n"
            "def execute(q, ctx):\\n"
            "    subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'])\\n"
            "    with open('group.tmp', 'w') as f:\\n"
            "        f.write('%d %d' % (os.getpgid(0), os.getppid()))\\n"
            "    os.rename('group.tmp', 'group.txt')\\n"
            "    time.sleep(20)\\n"
            "    return {}\\n")
with open(os.path.join(path, "metrics.json")) as f:
    metrics = f.read()
release_read, release_write = os.pipe()
def case_runs():
    if not os.path.exists("group.txt"):
        return False
    if meanwhile == "fork" and os.fork() == 0:
        os.close(release_write)
        select.select([release_read], [], [], 60)
        os._exit(0)
    if meanwhile == "stopped watcher":
        with open("group.txt") as f:
            os.kill(int(f.read().split()[1]), signal.SIGSTOP)
    return True
outcome, late, ticks_before = interrupted(lambda: engine.benchmark_skill(created["skill_id"]), case_runs)
with open(os.path.join(path, "metrics.json")) as f:
    same_metrics = f.read() == metrics
with open("group.txt") as f:
    group, watcher = map(int, f.read().split())
try:
    os.waitpid(watcher, os.WNOHANG)
    watcher_reaped = False
except ChildProcessError:
    watcher_reaped = True
print(json.dumps({"outcome": outcome, "late": late, "ticks": ticks_before, "same_metrics": same_metrics,
                  "files": sorted(os.listdir(path)), "group": group, "watcher": watcher,
                  "watcher_reaped": watcher_reaped}))
"""


def live_members(group):
    """The processes of a process group that have not ended (zombies count as ended)."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[2]) == group:
                members.append(int(entry))
    return members


@pytest.mark.parametrize("meanwhile", ["nothing", "fork", "stopped watcher"])
def test_a_slow_benchmark_lets_threads_run_and_a_signal_end_it(python_on_path, tmp_path, case_end_shim, meanwhile):
    kills = tmp_path / "group-kills"
    got = run_waiting_call(SLOW_BENCHMARK, tmp_path, timeout=50, args=[meanwhile],
                           env=preloading(case_end_shim, GROUP_KILLS=str(kills)))
    assert got["outcome"] == "interrupted"
    assert got["late"] < SOON  # a stopped watcher is given 5 s to end the case
    assert got["ticks"] > 50  # the counting thread ran while the first case's process did
    assert got["same_metrics"]  # no metrics for the unfinished run
    assert got["files"] == ["SKILL.md", "metrics.json", "tests", "tool.py"]  # the harness file is gone
    assert left_running(got["group"]) == []  # the case's process group was ended, the tool's child too
    assert got["watcher_reaped"]
    # The group is signalled by its number only by the case's parent, the
    # watcher, until it reaps the case no other process can be given that
    # number; the host signals the case through its process descriptor. A
    # stopped watcher signals nothing.
    assert group_kills(kills) == ([] if meanwhile == "stopped watcher" else [(got["watcher"], got["group"])])


# A host that is a subreaper (as PID 1 of a container is, for every orphan)
# is interrupted by Ctrl-C while a case runs a tool that ignores SIGTERM and
# sleeps. Once the case's process has ended (its process descriptor tells),
# the host looks for a child of its own that has ended and is not reaped: the
# case's process is reaped by its parent, the watcher, so none is left for
# the host.
SUBREAPER_HOST = """
import ctypes
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
engine = CogOpsEngine("vault")
created = engine.create_skill("cache", ["a"])
with open(os.path.join(created["path"], "tool.py"), "w") as f:
    f.write("import os, signal, time\\n"
            "def execute(q, ctx):\\n"
            "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\\n"
            "    with open('case.tmp', 'w') as f:\\n"
            "        f.write(str(os.getpid()))\\n"
            "    os.rename('case.tmp', 'case.txt')\\n"
            "    time.sleep(20)\\n"
            "    return {}\\n")
case = []
def case_runs():
    if not case and os.path.exists("case.txt"):
        with open("case.txt") as f:
            case.append(os.pidfd_open(int(f.read())))
    return bool(case)
outcome = interrupted(lambda: engine.benchmark_skill(created["skill_id"]), case_runs)[0]
ended = select.select(case, [], [], 30)[0] == case
try:
    zombie = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
except ChildProcessError:
    zombie = None
print(json.dumps({"outcome": outcome, "ended": ended, "zombie": zombie and zombie.si_pid}))
"""


def test_an_interrupted_benchmark_leaves_no_zombie_to_a_subreaper_host(python_on_path, tmp_path):
    got = run_waiting_call(SUBREAPER_HOST, tmp_path)
    assert got == {"outcome": "interrupted", "ended": True, "zombie": None}


# A host that is a subreaper benchmarks a case whose tool starts two
# processes that sleep long, one in the case's process group and one in a
# session of its own, and then returns, fails or sleeps until Ctrl-C. After
# the call the host looks for those processes (by id and start time, ended
# and unreaped or not) and for any child of its own; it then kills and reaps
# what it found, so that a failing run leaves nothing either.
CASE_LEAVES_PROCESSES = """
import ctypes
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
ending = sys.argv[1]
engine = CogOpsEngine("vault")
created = engine.create_skill("cache", [ending])
with open(os.path.join(created["path"], "tool.py"), "w") as f:
    f.write("import json, os, subprocess, sys, time\\n"
            "def start(session):\\n"
            "    p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)'],\\n"
            "                         start_new_session=session)\\n"
            "    with open('/proc/%d/stat' % p.pid) as f:\\n"
            "        return [p.pid, f.read().rsplit(')', 1)[1].split()[19]]\\n"
            "def execute(q, ctx):\\n"
            "    started = [start(False), start(True)]\\n"
            "    with open('started.tmp', 'w') as f:\\n"
            "        json.dump(started, f)\\n"
            "    os.rename('started.tmp', 'started.txt')\\n"
            "    if q == 'fails':\\n"
            "        raise ValueError(q)\\n"
            "    if q == 'Ctrl-C':\\n"
            "        time.sleep(300)\\n"
            "    return {}\\n")
call = lambda: engine.benchmark_skill(created["skill_id"])
if ending == "Ctrl-C":
    outcome = interrupted(call, lambda: os.path.exists("started.txt"))[0]
else:
    result = call()
    outcome = [result["passed"], result["failed"]]
def there(pid, start):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19] == start
    except OSError:
        return False
with open("started.txt") as f:
    left = [pid for pid, start in json.load(f) if there(pid, start)]
try:
    os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    children = "some"
except ChildProcessError:
    children = None
for pid in left:
    os.kill(pid, signal.SIGKILL)
try:
    while True:
        os.waitpid(-1, 0)
except ChildProcessError:
    pass
print(json.dumps({"outcome": outcome, "left": left, "children": children}))
"""


# "without the list": as on a kernel that keeps no list of a process's
# children (/proc/ID/task/ID/children), the watcher finds them by a scan of
# /proc.
@pytest.mark.parametrize("ending, outcome, without_the_list", [
    ("returns", [1, 0], False),
    ("fails", [0, 1], False),
    ("Ctrl-C", "interrupted", False),
    ("returns", [1, 0], True),
])
def test_no_process_a_case_started_outlives_the_benchmark_in_a_subreaper_host(python_on_path, tmp_path, ending,
                                                                                outcome, without_the_list):
    env = None
    if without_the_list:
        shim = build_preload(tmp_path, PROC_SHORTAGE_SHIM)
        env = preloading(shim, PROC_SHORTAGE=str(errno.ENOENT), PROC_SUFFIX="/children")
    got = run_waiting_call(CASE_LEAVES_PROCESSES, tmp_path, args=[ending], env=env)
    assert got == {"outcome": outcome, "left": [], "children": None}


# A host that handles SIGCHLD its own way benchmarks a good and a failing
# skill, on the main thread and then on a worker thread (the main thread free
# to run its handler meanwhile); it prints the results and the metrics.
CHILD_HANDLING = """
import json, os, signal, sys, threading
from corvane_core import CogOpsEngine
handling = sys.argv[1]
if handling == "reaping handler":
    def reap(signum, frame):
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
    signal.signal(signal.SIGCHLD, reap)
elif handling == "ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
engine = CogOpsEngine("vault")
good = engine.create_skill("cache", ["why is the cache slow", "-c"])
bad = engine.create_skill("broken", ["q"])
with open(os.path.join(bad["path"], "tool.py"), "w") as f:
    f.write("import sys\\ndef execute(q, ctx):\\n    sys.stderr.write('no answer for ' + q)\\n    sys.exit(2)\\n")
def run(skill):
    result = engine.benchmark_skill(skill["skill_id"])
    del result["skill_id"]
    with open(os.path.join(skill["path"], "metrics.json")) as f:
        metrics = json.load(f)
    metrics.pop("last_benchmark")
    return [result, metrics]
results = [run(good), run(bad)]
worker = threading.Thread(target=lambda: results.append(run(good)))
worker.start()
while worker.is_alive():
    worker.join(0.01)
print(json.dumps(results))
"""


@pytest.mark.parametrize("handling", ["default", "reaping handler", "ignored"])
def test_benchmark_results_do_not_depend_on_the_hosts_child_handling(python_on_path, tmp_path, handling):
    done = subprocess.run([sys.executable, "-c", CHILD_HANDLING, handling], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    passed = {"status": "benchmarked", "fitness": 1.0, "passed": 2, "failed": 0, "errors": []}
    assert json.loads(done.stdout) == [
        [passed, {"failures": 0, "fitness_score": 1.0, "runs": 1, "successes": 2}],
        [{"status": "benchmarked", "fitness": 0.0, "passed": 0, "failed": 1, "errors": ["q: no answer for q"]},
         {"failures": 1, "fitness_score": 0.0, "runs": 1, "successes": 0}],
        [passed, {"failures": 0, "fitness_score": 1.0, "runs": 2, "successes": 4}],
    ]


# The head of a script run in a process of its own with one argument, `how`:
# a skill of one case, whose tool write_tool() writes, line by line.
ONE_CASE = """
import json, multiprocessing, os, sys, threading, time
from corvane_core import CogOpsEngine
how = sys.argv[1]
engine = CogOpsEngine("vault")
created = engine.create_skill("cache", ["a"])
def write_tool(*lines):
    with open(os.path.join(created["path"], "tool.py"), "w") as f:
        f.write("".join(line + "\\n" for line in lines))
"""

# The host ends while a case runs a slow tool (which ignores SIGTERM and
# starts two processes of its own, one in the case's group and one in a
# session of its own): the interpreter exits
# while a daemon thread benchmarks, or the host is killed with SIGKILL while
# a fork of it, which holds every descriptor of the host, lives on. As the
# interpreter exits, the daemon thread is ended when it next takes the
# interpreter lock, and its call ends the case: the exit waits (in an
# object's deletion, late in the interpreter's end) until the call has
# reaped the watcher, or 20 s.
HOST_ENDS = ONE_CASE + """
write_tool("import os, signal, subprocess, sys, time",
           "def execute(q, ctx):",
           "    signal.signal(signal.SIGTERM, signal.SIG_IGN)",
           "    subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'])",
           "    session = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'],",
           "                               start_new_session=True)",
           "    with open('group.tmp', 'w') as f:",
           "        f.write('%d %d %d' % (os.getpgid(0), os.getppid(), session.pid))",
           "    os.rename('group.tmp', 'group.txt')",
           "    time.sleep(20)",
           "    open('finished.txt', 'w').close()",
           "    return {}")
class UntilTheWatcherIsReaped:
    def __init__(self):
        with open("group.txt") as f:
            self.watcher = "/proc/" + f.read().split()[1]
        self.exists, self.sleep, self.monotonic = os.path.exists, time.sleep, time.monotonic
    def __del__(self):
        end = self.monotonic() + 20
        while self.exists(self.watcher) and self.monotonic() < end:
            self.sleep(0.01)
def announce():
    while not os.path.exists("group.txt"):
        time.sleep(0.01)
    if how == "killed":
        read_end, write_end = os.pipe()
        if os.fork() == 0:
            os.close(write_end)
            os.read(read_end, 1)  # until the host is gone
            os._exit(0)
    print(created["path"], flush=True)
if how.startswith("exits"):
    threading.Thread(target=engine.benchmark_skill, args=(created["skill_id"],), daemon=True).start()
    announce()
    at_exit = UntilTheWatcherIsReaped()
else:
    threading.Thread(target=announce, daemon=True).start()
    engine.benchmark_skill(created["skill_id"])
"""


# "exits, the case unheard of": the host has not yet heard from the case's
# process when the call ends (CASE_END_SHIM), so it cannot signal the case
# itself: the watcher, let go, ends the case.
@pytest.mark.parametrize("how", ["exits", "exits, the case unheard of", "killed"])
def test_a_host_that_ends_during_a_benchmark_ends_the_case(python_on_path, tmp_path, case_end_shim, how):
    env = preloading(case_end_shim, CASE_UNHEARD="1") if how.endswith("unheard of") else None
    host = subprocess.Popen([sys.executable, "-c", HOST_ENDS, how], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        path = host.stdout.readline().strip()
        if how == "killed":
            host.kill()
        assert host.wait(timeout=60) == (-9 if how == "killed" else 0), host.stderr.read()
    finally:
        host.kill()
        host.wait()
    group, _, session = map(int, read(tmp_path / "group.txt").split())
    # Soon the case's process group is gone, the tool's session and the
    # harness with it: the wait is bounded well below the 20 s the tool would
    # run on its own.
    deadline = time.monotonic() + 15
    while ((live_members(group) or live_members(session) or len(os.listdir(path)) > 4)
           and time.monotonic() < deadline):
        time.sleep(0.05)
    assert live_members(group) == []
    assert live_members(session) == []
    assert sorted(os.listdir(path)) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert not os.path.exists(tmp_path / "finished.txt")


# The host forks while a one-case benchmark runs: os.fork() of a process
# that waits until the host lets it go, or a multiprocessing pool of forked
# workers. The case ends once it has seen the fork made. The fork holds
# every descriptor of the host, yet the benchmark returns while it lives on.
FORK_DURING_A_CASE = ONE_CASE + """
write_tool("import os, time",
           "def execute(q, ctx):",
           "    open('started', 'w').close()",
           "    while not os.path.exists('forked'):",
           "        time.sleep(0.01)",
           "    return {}")
release_read, release_write = os.pipe()
made = []
def fork_during_the_case():
    while not os.path.exists("started"):
        time.sleep(0.01)
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            os.close(release_write)
            os.read(release_read, 1)
            os._exit(0)
        made.append(pid)
    else:
        made.append(multiprocessing.get_context("fork").Pool(2))
    open("forked", "w").close()
thread = threading.Thread(target=fork_during_the_case)
thread.start()
result = engine.benchmark_skill(created["skill_id"])
thread.join()
if how == "fork":
    alive = os.waitpid(made[0], os.WNOHANG) == (0, 0)
    os.close(release_write)
    os.waitpid(made[0], 0)
else:
    alive = len(multiprocessing.active_children()) == 2
    made[0].close()
    made[0].join()
print(json.dumps({"result": result, "fork_alive": alive, "files": sorted(os.listdir(created["path"]))}))
"""


@pytest.mark.parametrize("how", ["fork", "fork pool"])
def test_a_fork_of_the_host_during_a_case_holds_up_nothing(python_on_path, tmp_path, how):
    done = subprocess.run([sys.executable, "-c", FORK_DURING_A_CASE, how], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["result"]["passed"] == 1, got
    assert got["fork_alive"]  # the benchmark returned before the fork ended
    assert got["files"] == ["SKILL.md", "metrics.json", "tests", "tool.py"]


# A thread sets and deletes environment variables in a loop while the cases
# run (the C library moves and frees the environment's array meanwhile):
# every case still starts, with the host's environment.
ENVIRONMENT_CHANGING = ONE_CASE + """
engine = CogOpsEngine("vault")
created = engine.create_skill("cache", ["q%d" % i for i in range(40)])
os.environ["CASE_MARK"] = "host"
write_tool("import os",
           "def execute(q, ctx):",
           "    assert os.environ['CASE_MARK'] == 'host'",
           "    return {}")
stop = False
def change_the_environment():
    i = 0
    while not stop:
        os.environ["CHURN_%d" % (i % 50)] = "x" * (i % 200)
        os.environ.pop("CHURN_%d" % (i * 7 % 50), None)
        i += 1
thread = threading.Thread(target=change_the_environment)
thread.start()
try:
    result = engine.benchmark_skill(created["skill_id"])
finally:
    stop = True
    thread.join()
print(json.dumps([result["passed"], result["failed"], result["errors"]]))
"""


def test_a_thread_changing_the_environment_spoils_no_case(python_on_path, tmp_path):
    done = subprocess.run([sys.executable, "-c", ENVIRONMENT_CHANGING, "-"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [40, 0, []]


# The case's watcher is killed while the case runs a slow tool (which starts
# a process of its own in the case's group): the case's process dies with
# it, the host kills the case's group through the case's process descriptor
# and counts the case as failed, how it ended being unknown.
WATCHER_KILLED = ONE_CASE + """
import signal
write_tool("import os, subprocess, sys, time",
           "def execute(q, ctx):",
           "    subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'])",
           "    with open('group.tmp', 'w') as f:",
           "        f.write('%d %d' % (os.getpgid(0), os.getppid()))",
           "    os.rename('group.tmp', 'group.txt')",
           "    time.sleep(20)",
           "    open('finished.txt', 'w').close()",
           "    return {}")
def kill_the_watcher():
    while not os.path.exists("group.txt"):
        time.sleep(0.01)
    with open("group.txt") as f:
        os.kill(int(f.read().split()[1]), signal.SIGKILL)
threading.Thread(target=kill_the_watcher).start()
result = engine.benchmark_skill(created["skill_id"])
with open(os.path.join(created["path"], "metrics.json")) as f:
    metrics = json.load(f)
with open("group.txt") as f:
    group = int(f.read().split()[0])
print(json.dumps({"result": result, "failures": metrics["failures"], "group": group,
                  "files": sorted(os.listdir(created["path"]))}))
"""


def test_a_watcher_killed_during_a_case_fails_it_and_leaves_nothing_running(python_on_path, tmp_path):
    done = subprocess.run([sys.executable, "-c", WATCHER_KILLED, "killed"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert (got["result"]["passed"], got["result"]["failed"]) == (0, 1)
    assert got["result"]["errors"] == ["a: ended with an unknown status"]
    assert got["failures"] == 1
    assert got["files"] == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    # The group was killed before the call returned; its processes may
    # still be on their way out.
    deadline = time.monotonic() + SOON
    while left_running(got["group"]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert left_running(got["group"]) == []
    assert not os.path.exists(tmp_path / "finished.txt")


# With k descriptors free, for k from 0 up, a one-case benchmark raises
# OSError(EMFILE) and leaves the metrics as they were until it has what it
# needs, then passes; no descriptor or process is left either way.
DESCRIPTORS_RUNNING_OUT = ONE_CASE + """
import errno, resource
metrics_path = os.path.join(created["path"], "metrics.json")
with open(metrics_path) as f:
    metrics = f.read()
def open_descriptors():
    n = 0
    for fd in range(256):
        try:
            os.fstat(fd)
            n += 1
        except OSError:
            pass
    return n
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
filler = []
try:
    while True:
        filler.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
except OSError as e:
    assert e.errno == errno.EMFILE
outcomes = []
for free in range(9):
    for fd in filler[len(filler) - free:]:
        os.close(fd)
    before = open_descriptors()
    error = None
    try:
        r = engine.benchmark_skill(created["skill_id"])
        outcome = [r["status"], r["passed"], r["failed"]]
    except OSError as e:
        error = e
    try:
        os.waitpid(-1, os.WNOHANG)
        left = "a child is left"
    except ChildProcessError:
        left = open_descriptors() - before
    filler[len(filler) - free:] = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(free)]
    if error is not None:
        os.close(filler.pop())  # a descriptor to read the metrics with
        with open(metrics_path) as f:
            outcome = [error.errno, error.strerror, f.read() == metrics]
        filler.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
    outcomes.append(outcome + [left])
for fd in filler:
    os.close(fd)
print(json.dumps({"outcomes": outcomes, "files": sorted(os.listdir(created["path"]))}))
"""


# The sanitizers' runtime needs descriptors of its own: with none free, its
# check of an object's dynamic type cannot probe the object's memory (it does
# so through a pipe) and reports every exception thrown as having no type.
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizers' type checks need free descriptors")
def test_running_out_of_descriptors_for_a_case_raises_and_keeps_the_metrics(python_on_path, tmp_path):
    done = subprocess.run([sys.executable, "-c", DESCRIPTORS_RUNNING_OUT, "-"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    outcomes = got["outcomes"]
    # Seven for the skill's folder, held through the cases, and the case's
    # pipes and channel (fewer: some fail at the tool or the cases, naming
    # the file, with the same error).
    for outcome in outcomes[:7]:
        assert outcome == [24, "Too many open files", True, 0], outcomes
    for outcome in outcomes[7:]:
        assert outcome == ["benchmarked", 1, 0, 0], outcomes
    assert got["files"] == ["SKILL.md", "metrics.json", "tests", "tool.py"]


# The host or the watcher is refused a process, or memory, when it starts
# the case (posix_spawn in the host, vfork in the watcher, made to fail by a
# preloaded library; the watcher gets the host's environment, so the
# library and its setting reach it too): the call raises, the metrics stay
# as they were and nothing is left behind.
SHORTAGE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* CASE_SHORTAGE is NAME:ERRNO: the function NAME fails with ERRNO. */
static int failing(const char* name) {
    const char* v = getenv("CASE_SHORTAGE");
    size_t n = strlen(name);
    if (v == NULL || strncmp(v, name, n) != 0 || v[n] != ':') return 0;
    return atoi(v + n + 1);
}

/* Only the watcher calls vfork in these tests: made to fail, never run. */
pid_t vfork(void) {
    errno = failing("vfork");
    if (errno == 0) errno = ENOSYS;
    return -1;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    int e = failing("posix_spawn");
    if (e != 0) return e;
    int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                char* const[]) = dlsym(RTLD_NEXT, "posix_spawn");
    return real(pid, path, actions, attr, argv, envp);
}
"""

# The benchmark of the one case, its outcome as a list: "returned", or the
# error's type with its errno, text and file name; the metrics kept to compare.
BENCHMARK_OUTCOME = """
metrics_path = os.path.join(created["path"], "metrics.json")
with open(metrics_path) as f:
    metrics = f.read()
try:
    engine.benchmark_skill(created["skill_id"])
    outcome = ["returned"]
except OSError as e:
    outcome = [type(e).__name__, e.errno, e.strerror, e.filename]
except MemoryError:
    outcome = ["MemoryError"]
"""

SHORTAGE = ONE_CASE + BENCHMARK_OUTCOME + """
try:
    os.waitpid(-1, os.WNOHANG)
    outcome.append("a child is left")
except ChildProcessError:
    pass
print(json.dumps({"outcome": outcome, "same_metrics": open(metrics_path).read() == metrics,
                  "files": sorted(os.listdir(created["path"]))}))
"""


@pytest.mark.parametrize("shortage, outcome", [
    ("posix_spawn:11", ["BlockingIOError", 11, "Resource temporarily unavailable", None]),
    ("posix_spawn:12", ["MemoryError"]),
    ("vfork:11", ["BlockingIOError", 11, "Resource temporarily unavailable", None]),
    ("vfork:12", ["MemoryError"]),
])
def test_a_case_that_cannot_get_a_process_or_memory_raises(python_on_path, tmp_path, shortage, outcome):
    shim = build_preload(tmp_path, SHORTAGE_SHIM)
    done = subprocess.run([sys.executable, "-c", SHORTAGE, "-"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60, env=preloading(shim, CASE_SHORTAGE=shortage))
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    assert got == {"outcome": outcome, "same_metrics": True, "files": ["SKILL.md", "metrics.json", "tests", "tool.py"]}


# A preloaded library: in the watcher, every open of a file of /proc whose
# path ends in PROC_SUFFIX (any, where it is unset) fails with the errno
# PROC_SHORTAGE names.
PROC_SHORTAGE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Whether the watcher's open of `path` is to fail, errno set. */
static int refused(const char* path) {
    const char* shortage = getenv("PROC_SHORTAGE");
    const char* suffix = getenv("PROC_SUFFIX");
    size_t length = strlen(path), suffix_length = suffix != NULL ? strlen(suffix) : 0;
    if (shortage != NULL && strncmp(path, "/proc", 5) == 0 && length >= suffix_length &&
        (suffix == NULL || strcmp(path + length - suffix_length, suffix) == 0) &&
        strcmp(program_invocation_short_name, "corvane_core_watcher") == 0) {
        errno = atoi(shortage);
        return 1;
    }
    return 0;
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

#define OPEN(name)                                                          \
    int name(const char* path, int flags, ...) {                            \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode_t mode = mode_of(flags, ap);                                   \
        va_end(ap);                                                         \
        if (refused(path)) return -1;                                       \
        int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #name);       \
        return real(path, flags, mode);                                     \
    }
#define OPENAT(name)                                                        \
    int name(int dir, const char* path, int flags, ...) {                   \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode_t mode = mode_of(flags, ap);                                   \
        va_end(ap);                                                         \
        if (refused(path)) return -1;                                       \
        int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, #name);  \
        return real(dir, path, flags, mode);                                \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
"""

# The case leaves a process in a session of its own, and the watcher runs
# short of descriptors or memory each time it looks for it: with `how` an
# errno's name, a preloaded library refuses it every file of /proc; with "no
# descriptor left", the case lowers its parent's, the watcher's, limit of
# open descriptors to the lowest number the watcher has free, so that it can
# open nothing more (EMFILE) yet still wait on what it holds (poll takes no
# more entries than the limit). The call raises, as for any shortage, rather
# than answer as if nothing were left, and the metrics stay as they were.
# The watcher gives up 2 s after the case's end, for its report and its exit
# together, and the process goes to the host, a subreaper, which kills and
# reaps it. The time from the case's end (the tool's last step) to the
# call's is measured in the host: the case's own start-up does not count.
LEFT_BEHIND_UNSEEN = ONE_CASE + """
import ctypes, signal
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
write_tool("import json, os, resource, subprocess, sys, time",
           "def execute(q, ctx):",
           "    p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'], start_new_session=True)",
           "    if %r == 'no descriptor left':" % how,
           "        held = {int(fd) for fd in os.listdir('/proc/%d/fd' % os.getppid())}",
           "        lowest_free = min(set(range(len(held) + 1)) - held)",
           "        resource.prlimit(os.getppid(), resource.RLIMIT_NOFILE, (lowest_free, lowest_free))",
           "    with open('/proc/%d/stat' % p.pid) as f, open('left.tmp', 'w') as out:",
           "        json.dump([p.pid, f.read().rsplit(')', 1)[1].split()[19]], out)",
           "    os.rename('left.tmp', 'left.json')",
           "    with open('ended.txt', 'w') as f:",
           "        f.write(repr(time.monotonic()))",
           "    return {}")
""" + BENCHMARK_OUTCOME + """
returned = time.monotonic()
with open("ended.txt") as f:
    after_the_case = returned - float(f.read())
with open("left.json") as f:
    pid, start = json.load(f)
try:
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    left_to = int(fields[1]) if fields[19] == start else None
except OSError:
    left_to = None
if left_to is not None:
    os.kill(pid, signal.SIGKILL)
if left_to == os.getpid():
    os.waitpid(pid, 0)
try:
    os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    outcome.append("a child is left")
except ChildProcessError:
    pass
print(json.dumps({"outcome": outcome, "same_metrics": open(metrics_path).read() == metrics,
                  "files": sorted(os.listdir(created["path"])), "left_to_the_host": left_to == os.getpid(),
                  "after_the_case": after_the_case}))
"""


@pytest.mark.parametrize("how, outcome", [
    ("ENFILE", ["OSError", errno.ENFILE, "Too many open files in system", None]),
    ("ENOMEM", ["MemoryError"]),
    ("no descriptor left", ["OSError", errno.EMFILE, "Too many open files", None]),
])
def test_a_watcher_short_of_the_means_to_find_what_a_case_left_raises(python_on_path, tmp_path, how, outcome):
    env = None
    if how != "no descriptor left":
        shim = build_preload(tmp_path, PROC_SHORTAGE_SHIM)
        env = preloading(shim, PROC_SHORTAGE=str(getattr(errno, how)))
    done = subprocess.run([sys.executable, "-c", LEFT_BEHIND_UNSEEN, how], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    # 2 s in all for the report and the exit (2 s for each would be over 4 s);
    # the rest of the margin is for a busy machine.
    assert got.pop("after_the_case") < 3.5
    assert got == {"outcome": outcome, "same_metrics": True, "files": ["SKILL.md", "metrics.json", "tests", "tool.py"],
                   "left_to_the_host": True}


# The module finds the case watcher program beside its own file: a copy of
# the module with no runnable watcher beside it fails every case with the
# reason, and the run is counted.
@pytest.mark.parametrize("watcher, reason", [(None, "No such file or directory"), (0o600, "Permission denied")])
def test_a_watcher_that_cannot_be_started_fails_each_case(python_on_path, tmp_path, watcher, reason):
    import corvane_core

    copy = tmp_path / "module-copy"
    copy.mkdir()
    module = copy / os.path.basename(corvane_core.__file__)
    module.write_bytes(open(corvane_core.__file__, "rb").read())
    program = copy / "corvane_core_watcher"
    if watcher is not None:
        program.write_bytes(open(os.path.join(os.path.dirname(corvane_core.__file__), program.name), "rb").read())
        program.chmod(watcher)
    script = ("import json, sys; sys.path.insert(0, sys.argv[1]); import corvane_core\n"
              "engine = corvane_core.CogOpsEngine('vault')\n"
              "created = engine.create_skill('cache', ['a', 'b'])\n"
              "print(json.dumps([corvane_core.__file__, engine.benchmark_skill(created['skill_id'])]))\n")
    done = subprocess.run([sys.executable, "-c", script, str(copy)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    loaded, result = json.loads(done.stdout)
    assert loaded == str(module)
    error = f"cannot start the case watcher {os.path.realpath(program)}: {reason}"
    assert (result["passed"], result["failed"], result["errors"]) == (0, 2, [f"a: {error}", f"b: {error}"])
