"""New skills (create_skill and the self-improvement flow): each is made whole in a private folder of its own below
"evolution/skills/.new" and renamed into "skills" in one step, so a creator killed part way leaves no half-made
skill; what it leaves is removed by the next creation, and a folder that cannot be made gives the making's error."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from conftest import preloading
from corvane_core import CogOpsEngine

REGISTRY = "vault/evolution/registry.md"
SKILLS = "vault/evolution/skills"
STAGING = SKILLS + "/.new"


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def tree(top):
    """Every path below `top`: a file's bytes, a link's target, None for a directory."""
    found = {}
    for at, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(at, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                found[rel] = ("-> " + os.readlink(path)).encode()
            elif os.path.isdir(path):
                found[rel] = None
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# Runs one creation on the vault "vault" in a process of its own and prints its answer; where the process runs as
# root, it does so as uid 65534 when told to.
CREATE = """
import json, os, sys
from corvane_core import CogOpsEngine
call, as_nobody = sys.argv[1], sys.argv[2] == "1"
if as_nobody and os.geteuid() == 0:
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)
engine = CogOpsEngine("vault", miss_threshold=0)
if call == "create_skill":
    print(json.dumps(engine.create_skill("new", ["q"])))
else:
    print(json.dumps(engine.execute_flow("explain parser", "", False, "")))
"""


def create(call, env=None, as_nobody=False):
    return subprocess.run([sys.executable, "-c", CREATE, call, "1" if as_nobody else "0"], env=env,
                          capture_output=True, text=True, timeout=60)


# ---- a creator killed at a rename -----------------------------------------------------------------

# Each call, the rename at which it is killed (just before it), and whether the new skill is in place by then.
# create_skill renames the skill's folder, then the registry's row; the flow renames only the skill's folder.
KILLS = {
    "create_skill, before the skill's rename": ("create_skill", 1, False),
    "create_skill, between the skill's rename and the row's": ("create_skill", 2, True),
    "the self-improvement flow, before the skill's rename": ("the self-improvement flow", 1, False),
}


@pytest.mark.parametrize("case", KILLS)
def test_a_creator_killed_at_a_rename_leaves_no_half_made_skill(at_a_step, case):
    call, rename, in_place = KILLS[case]
    engine = CogOpsEngine("vault")
    old = engine.create_skill("old", ["q"])["skill_id"]
    registry = read(REGISTRY)
    killed = create(call, preloading(at_a_step, STEP_AT="rename", STEP_NAME="*", STEP_COUNT=str(rename),
                                     STEP_DO="kill"))
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    # Listed: the skills that are whole, and nothing else.
    listed = {s["skill_id"]: s for s in engine.list_skills()}
    assert all("status" in s and "fitness" in s for s in listed.values()), listed
    [new] = set(os.listdir(STAGING))
    assert set(listed) == ({old, new} if in_place else {old})
    if in_place:
        assert listed[new] == {"skill_id": new, "path": f"{SKILLS}/{new}", "status": "draft", "name": "new",
                               "fitness": 0.0, "runs": 0}
        assert sorted(tree(f"{SKILLS}/{new}")) == ["SKILL.md", "metrics.json", "tests", "tests/test_cases.json",
                                                   "tool.py"]
    # Left: the creator's private folder (with the skill where it was not renamed yet) and the registry's
    # temporary file; the registry holds no row of the new skill.
    made = {"SKILL.md", "metrics.json", "tests", "tool.py"} | ({"tests/test_cases.json"} if call == "create_skill"
                                                               else set())
    assert set(tree(STAGING)) == {new} | (set() if in_place else {new + "/" + new} |
                                          {f"{new}/{new}/{p}" for p in made})
    assert os.path.exists("vault/evolution/.registry.md.tmp") == (call == "create_skill")
    assert read(REGISTRY) == registry
    # The next creation removes what the kill left.
    after = engine.create_skill("next", [])
    assert after["status"] == "created"
    assert os.listdir(STAGING) == [] and not os.path.exists("vault/evolution/.registry.md.tmp")
    assert {s["skill_id"] for s in engine.list_skills()} == set(listed) | {after["skill_id"]}


# A file system that cannot rename without replacing (EINVAL, as NFS answers RENAME_NOREPLACE) still takes skills:
# the folder is renamed as rename(2) renames it.
def test_a_skill_is_renamed_into_place_where_the_file_system_cannot_refuse_to_replace(at_a_step):
    CogOpsEngine("vault")
    done = create("create_skill", preloading(at_a_step, STEP_AT="rename", STEP_NAME="[0-9a-f]*", STEP_DO="fail",
                                             STEP_ERRNO="22"))
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert answer["status"] == "created"
    assert sorted(os.listdir(answer["path"])) == ["SKILL.md", "metrics.json", "tests", "tool.py"]
    assert os.listdir(STAGING) == []


def test_a_vault_below_a_file_takes_no_skill():
    with open("file", "w") as f:
        f.write("x")
    engine = CogOpsEngine("file/vault", miss_threshold=0)
    assert engine.create_skill("new", [])["error"] == "registry.md: Not a directory"
    answer = engine.execute_flow("explain parser", "", False, "")
    assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
    assert read("file") == "x"


# ---- what killed creators left, and what a live one holds -------------------------------------------------------

# Each entry put in the staging folder before a creation: how it is made (given its name; the descriptor of a lock
# held on it, or None), what stays of it after the creation (its paths below the staging folder), and what stays
# once any lock on it is let go and another creation has run.
ID = "18f00000000000aa"
WHOLE = {ID: None, f"{ID}/{ID}": None, f"{ID}/{ID}/SKILL.md": b"---\nstatus: draft\n---\n",
         f"{ID}/{ID}/tool.py": b"def execute(q, ctx): return {}\n", f"{ID}/{ID}/metrics.json": b"{}",
         f"{ID}/{ID}/tests": None, f"{ID}/{ID}/tests/test_cases.json": b"[]"}


def put(paths):
    for path, content in paths.items():
        path = os.path.join(STAGING, path)
        if content is None:
            os.mkdir(path)
        elif content.startswith(b"-> "):
            os.symlink(content[3:].decode(), path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def held_locked(paths):
    put(paths)
    fd = os.open(os.path.join(STAGING, ID), os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def outside_skill():
    os.makedirs(f"outside/{ID}/tests")
    for path, content in WHOLE.items():
        if content is not None and path.count("/") > 1:
            with open(os.path.join("outside", path.split("/", 1)[1]), "wb") as f:
                f.write(content)


EXTRA = {**WHOLE, f"{ID}/{ID}/notes.txt": b"mine"}
EXTRA_LEFT = {ID: None, f"{ID}/{ID}": None, f"{ID}/{ID}/notes.txt": b"mine"}
LINK = {ID: b"-> ../../../../outside"}
SWEEP = {
    "a dead creator's, its skill whole": (lambda: put(WHOLE), {}, {}),
    "a dead creator's, killed just after making its folder": (lambda: put({ID: None}), {}, {}),
    "a dead creator's, holding a file no creation writes": (lambda: put(EXTRA), EXTRA_LEFT, EXTRA_LEFT),
    "a live creator's, held locked": (lambda: held_locked(WHOLE), WHOLE, {}),
    "a symbolic link to a skill": (lambda: (outside_skill(), put(LINK)), LINK, LINK),
    "a file": (lambda: put({ID: b"a file"}), {ID: b"a file"}, {ID: b"a file"}),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", SWEEP)
def test_a_creation_removes_what_dead_creators_left_and_no_more(case, call):
    make, stays, stays_once_let_go = SWEEP[case]
    engine = CogOpsEngine("vault", miss_threshold=0)
    engine.create_skill("first", [])
    fd = make()
    outside = tree("outside")

    def creation():
        if call == "create_skill":
            assert engine.create_skill("new", ["q"])["status"] == "created"
        else:
            assert engine.execute_flow("explain parser", "", False, "")["steps_completed"][-1]["step"] == "create_skill"

    creation()
    assert tree(STAGING) == stays
    assert tree("outside") == outside
    if isinstance(fd, int):
        os.close(fd)
    creation()
    assert tree(STAGING) == stays_once_let_go
    assert ID not in {s["skill_id"] for s in engine.list_skills()}


# ---- a folder that cannot be made -------------------------------------------------------------------------------

# Each case: what is made read-only (mode 0555 before the call; for root, the call runs as uid 65534, which may not
# write there), and the error create_skill gives. "evolution" stays writable, for the registry's temporary file.
UNWRITABLE = {
    "skills, with no staging folder yet": ("skills", "evolution/skills/.new: Permission denied"),
    "the staging folder": (".new", "evolution/skills/.new/{id}: Permission denied"),
    "skills, the staging folder writable": ("skills", "evolution/skills/{id}: Permission denied"),
}


def modes_bind_a_creator():
    """Whether a creation run by create() may not write into a folder of mode 0555: it runs as uid 65534 where this
    process is root, else as this user, whom modes bind unless it may override them."""
    if os.geteuid() == 0:
        return True
    probe = tempfile.mkdtemp()
    os.chmod(probe, 0o555)
    try:
        os.mkdir(os.path.join(probe, "x"))
        return False
    except PermissionError:
        return True
    finally:
        os.chmod(probe, 0o755)
        shutil.rmtree(probe)


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", UNWRITABLE)
def test_a_skill_whose_folder_cannot_be_made_gives_the_making_error(shared_directory, case, call):
    if not modes_bind_a_creator():
        pytest.skip("this user may write into a folder of mode 0555; the test needs root (to run as uid 65534) "
                    "or a user whom file modes bind")
    shut, error = UNWRITABLE[case]
    CogOpsEngine("vault")
    if case != "skills, with no staging folder yet":
        os.mkdir(STAGING)
    for at, dirs, files in os.walk("vault"):
        os.chmod(at, 0o777 if at in ("vault/evolution", STAGING) else 0o755)
        for name in files:
            os.chmod(os.path.join(at, name), 0o666)
    shut = STAGING if shut == ".new" else SKILLS
    os.chmod(shut, 0o555)
    try:
        before = tree("vault")
        done = create(call, as_nobody=True)
        assert done.returncode == 0, done.stderr
        answer = json.loads(done.stdout)
        if call == "create_skill":
            skill = answer["skill_id"]
            assert answer == {"status": "error", "skill_id": skill, "path": f"{SKILLS}/{skill}",
                              "error": error.format(id=skill)}
        else:
            assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
        assert tree("vault") == before
    finally:
        os.chmod(shut, 0o755)
