"""New skills (create_skill and the self-improvement flow): each is made whole in a staging folder that the call
made itself in "evolution/skills" (".new-<user>-<slot>", or a random name past the slots) and renamed into "skills" in
one step, so a creator killed part way leaves no half-made skill; what it leaves is removed by the next creation of
the same user, nothing another user put in "skills" stops, slows or is used by a creation, and a folder that cannot be
made gives the making's error."""

import errno
import fcntl
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile

import pytest

from conftest import PRELOAD_MACROS, RENAME_ANSWERS, build_preload, build_program, is_root, preloading
from corvane_core import CogOpsEngine

REGISTRY = "vault/evolution/registry.md"
SKILLS = "vault/evolution/skills"
UID = os.geteuid()  # the filesystem user of the calls this process makes, and of create()'s
NOBODY = 65534


def slot(k, uid=UID):
    return f".new-{uid}-{k}"


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def tree(top):
    """Every path below `top`: a file's bytes, a link's target (b"-> ..."), "fifo" or "socket", None for a folder."""
    found = {}
    for at, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(at, name)
            rel = os.path.relpath(path, top)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[rel] = ("-> " + os.readlink(path)).encode()
            elif stat.S_ISDIR(mode):
                found[rel] = None
            elif stat.S_ISFIFO(mode):
                found[rel] = "fifo"
            elif stat.S_ISSOCK(mode):
                found[rel] = "socket"
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def staged(top=SKILLS):
    """What stands at the staging names in "skills" (".new" and ".new-..."), as tree() gives it."""
    return {path: content for path, content in tree(top).items() if path.split("/")[0].startswith(".new")}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def made_as(path):
    """What a made file or folder got: its mode (the set-group-ID bit too), owner, group and access list."""
    st = os.lstat(path)
    try:
        acl = os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError:
        acl = None
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, acl


# Runs one creation on the vault "vault" in a process of its own, under the file-creation mask given, and prints its
# answer; where the process runs as root, it does so as uid 65534 when told to. After the flow it prints the miss
# count that routing the same query then finds: one where the flow's choice was counted once.
CREATE = """
import json, os, sys
from corvane_core import CogOpsEngine
call, as_nobody, mask = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3], 8)
os.umask(mask)
if as_nobody and os.geteuid() == 0:
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)
engine = CogOpsEngine("vault", miss_threshold=0)
if call == "create_skill":
    print(json.dumps(engine.create_skill("new", ["q"])))
else:
    print(json.dumps(engine.execute_flow("explain parser", "", False, "")))
    print(engine.route("explain parser", False, "")["miss_count"])
"""


def create(call, env=None, as_nobody=False, mask=0o022):
    return subprocess.run([sys.executable, "-c", CREATE, call, "1" if as_nobody else "0", oct(mask)], env=env,
                          capture_output=True, text=True, timeout=60)


def answer_of(done):
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[0])


def created_id(call, answer):
    """The id of the skill a creation's answer reports created, or None."""
    if call == "create_skill":
        return answer["skill_id"] if answer["status"] == "created" else None
    steps = [step for step in answer["steps_completed"] if step["step"] == "create_skill"]
    return steps[0]["skill_id"] if steps else None


def skill_files(call):
    return sorted(["SKILL.md", "metrics.json", "tests", "tool.py"] +
                  (["tests/test_cases.json"] if call == "create_skill" else []))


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
    assert len(listed) == (2 if in_place else 1) and old in listed
    if in_place:
        [new] = set(listed) - {old}
        assert listed[new] == {"skill_id": new, "path": f"{SKILLS}/{new}", "status": "draft", "name": "new",
                               "fitness": 0.0, "runs": 0}
        assert sorted(tree(f"{SKILLS}/{new}")) == skill_files(call)
    # Left: the creator's staging folder, its first slot (with the skill where it was not renamed yet), and the
    # registry's temporary file; the registry holds no row of the new skill.
    assert set(staged()) == {slot(0)} | (set() if in_place else {f"{slot(0)}/skill"} |
                                         {f"{slot(0)}/skill/{p}" for p in skill_files(call)})
    assert os.path.exists("vault/evolution/.registry.md.tmp") == (call == "create_skill")
    assert read(REGISTRY) == registry
    # The next creation removes what the kill left, and the next write of the registry takes its temporary file
    # over.
    after = engine.create_skill("next", [])
    assert after["status"] == "created"
    assert staged() == {} and not os.path.exists("vault/evolution/.registry.md.tmp")
    assert {s["skill_id"] for s in engine.list_skills()} == set(listed) | {after["skill_id"]}


# ---- the skill's rename ---------------------------------------------------------------------------

# The rename of the skill's folder into "skills" as the system answers it (RENAME_ANSWERS): where renameat2 is not
# taken, whatever its errno (a file system that cannot refuse to replace, as NFS answers RENAME_NOREPLACE; a kernel or
# sandbox that refuses the call), the folder is renamed as rename(2) renames it, just after a look at its name; a
# rename refused on its own fails the skill with its error and leaves the vault as it was.
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", RENAME_ANSWERS)
def test_the_skill_rename_as_the_system_answers_it(renames_refused, case, call):
    variables, made = RENAME_ANSWERS[case]
    CogOpsEngine("vault")
    before = tree("vault")
    answer = answer_of(create(call, preloading(renames_refused, REFUSED_NAME="skill", **variables)))
    skill = created_id(call, answer)
    if made:
        assert sorted(tree(f"{SKILLS}/{skill}")) == skill_files(call)
        if call == "create_skill":
            assert f"| {skill} | created |" in read(REGISTRY)
    else:
        assert skill is None
        if call == "create_skill":
            assert answer["error"] == f"evolution/skills/{answer['skill_id']}: Permission denied"
        assert tree("vault") == before
    assert staged() == {}


# A registry the creation may not write (read-only, 0444; for root, the call runs as uid 65534, its owner): the
# refusal comes before the skill's rename, which is never reached (a kill there would end the call), and the vault
# is as it was.
def test_a_registry_the_creation_may_not_write_fails_it_before_the_skill_stands(shared_directory, at_a_step):
    if not modes_bind_a_creator():
        pytest.skip("the modes of a read-only registry do not bind this user")
    CogOpsEngine("vault")
    if is_root:
        for at, dirs, files in os.walk("vault"):
            for name in [at] + [os.path.join(at, f) for f in dirs + files]:
                os.chown(name, NOBODY, NOBODY)
    os.chmod(REGISTRY, 0o444)
    before = tree("vault")
    kill_at_rename = preloading(at_a_step, STEP_AT="rename", STEP_NAME="skill", STEP_DO="kill")
    answer = answer_of(create("create_skill", kill_at_rename, as_nobody=True))
    assert answer["status"] == "error" and answer["error"] == "registry.md: Permission denied", answer
    assert tree("vault") == before
    # The same creation reaches the skill's rename where it may write the registry.
    os.chmod(REGISTRY, 0o644)
    assert create("create_skill", kill_at_rename, as_nobody=True).returncode == -signal.SIGKILL


# The registry's row failing after the skill stands at its id (its mode cannot be given, EIO): the skill goes back
# into its staging folder in one step before it is removed, so a creator killed while it removes it leaves nothing
# in "skills" but its staging folder, which the next creation sweeps.
def test_a_skill_taken_back_after_its_rename_leaves_no_part_of_it_in_skills(at_a_step):
    engine = CogOpsEngine("vault")
    old = engine.create_skill("old", [])["skill_id"]
    registry = read(REGISTRY)
    killed = create("create_skill", preloading(at_a_step, STEP_AT="mode", STEP_NAME=".registry.md.tmp",
                                               STEP_DO="fail", STEP_ERRNO=str(5), STEP2_AT="unlink",
                                               STEP2_NAME="tool.py", STEP2_DO="kill"))
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert sorted(os.listdir(SKILLS)) == sorted([old, slot(0)])
    assert [s["skill_id"] for s in engine.list_skills()] == [old]
    assert read(REGISTRY) == registry
    assert engine.create_skill("next", [])["status"] == "created"
    assert staged() == {}


# The same, with another user's folder put at the id just before the skill goes back (another user acting in a
# "skills" shared with a team, 0777): the folder taken back with the id is theirs, not the skill, and it goes back
# out to the id; or the rename back fails (EXDEV) with their empty folder at the id, and it is not removed for the
# skill's. Only the skill's own files are removed; theirs stay, now and at the next creation. Each row: whether their
# folder holds a skill, and the errno the rename back then fails with.
TAKEN_BACK_WITH_THEIRS = {
    "theirs, holding a skill, taken back with the id": (True, None),
    "theirs, empty, at the id where the rename back fails": (False, errno.EXDEV),
}


@pytest.mark.parametrize("case", TAKEN_BACK_WITH_THEIRS)
def test_another_users_folder_put_at_the_id_as_a_skill_is_taken_back_stays_theirs(at_a_step, case):
    if not is_root:
        pytest.skip("making a folder of another user (uid 65534) needs root")
    holds, err = TAKEN_BACK_WITH_THEIRS[case]
    engine = CogOpsEngine("vault")
    os.chmod(SKILLS, 0o777)
    of_another_user({"theirs": None, **({f"theirs/{path.split('/', 2)[2]}": content for path, content in WHOLE.items()
                                         if path.count("/") >= 2} if holds else {})})
    before = tree(f"{SKILLS}/theirs")
    back = {"STEP2_ERRNO": str(err)} if err else {}
    done = create("create_skill", preloading(at_a_step, STEP_AT="mode", STEP_NAME=".registry.md.tmp",
                                             STEP_DO="fail", STEP_ERRNO=str(errno.EIO), STEP2_AT="rename",
                                             STEP2_NAME="[0-9a-f][0-9a-f]*", STEP2_DO="exchange-from",
                                             STEP2_TO=f"{SKILLS}/theirs", **back))
    answer = answer_of(done)
    assert answer["status"] == "error", answer
    # Theirs stands at the id, as it was; the skill's folder, emptied, at their name.
    assert tree(f"{SKILLS}/{answer['skill_id']}") == before
    assert os.lstat(f"{SKILLS}/{answer['skill_id']}").st_uid == NOBODY
    assert tree(f"{SKILLS}/theirs") == {}
    assert engine.create_skill("next", [])["status"] == "created"
    assert tree(f"{SKILLS}/{answer['skill_id']}") == before and staged() == {}


# The skill's id taken in "skills" just before its rename (a directory made at the rename's destination): the skill
# takes a new id, and its answer, its description and its registry row carry that one; the taken folder is left as
# it was, and the flow answers with one step of the skill and counts its choice once.
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_an_id_taken_before_the_rename_gives_the_skill_a_new_one(at_a_step, call):
    CogOpsEngine("vault")
    done = create(call, preloading(at_a_step, STEP_AT="rename", STEP_NAME="skill", STEP_DO="occupy"))
    answer = answer_of(done)
    skill = created_id(call, answer)
    [taken] = [name for name in os.listdir(SKILLS) if name != skill]
    assert skill is not None and skill != taken
    assert tree(f"{SKILLS}/{taken}") == {} and stat.S_IMODE(os.stat(f"{SKILLS}/{taken}").st_mode) == 0o755
    assert sorted(tree(f"{SKILLS}/{skill}")) == skill_files(call)
    description = read(f"{SKILLS}/{skill}/SKILL.md")
    assert f"skill_id: {skill}\n" in description and taken not in description
    if call == "create_skill":
        assert answer == {"status": "created", "skill_id": skill, "path": f"{SKILLS}/{skill}"}
        rows = read(REGISTRY).splitlines()
        assert rows[-1].startswith(f"| {skill} | created | ") and taken not in read(REGISTRY)
    else:
        assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution", "create_skill"]
        assert answer["answer"].endswith(f"\nSkill created: {skill}") and answer["answer"].count("Skill created") == 1
        assert done.stdout.splitlines()[1] == "1"
    assert staged() == {}


def test_a_vault_below_a_file_takes_no_skill():
    with open("file", "w") as f:
        f.write("x")
    engine = CogOpsEngine("file/vault", miss_threshold=0)
    assert engine.create_skill("new", [])["error"] == "registry.md: Not a directory"
    answer = engine.execute_flow("explain parser", "", False, "")
    assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
    assert read("file") == "x"


# ---- what killed creators left, and what others put at the staging names -----------------------------------------

# Each entry put in "skills" before a creation: how it is made (given its name; the descriptor of a lock held on it,
# or None), what stays of it after the creation (its paths below "skills"), and what stays once any lock on it is let
# go and another creation has run. Folders are made private (0700), as a creation makes its own.
S = slot(0)
ID = "18f00000000000aa"
WHOLE = {S: None, f"{S}/skill": None, f"{S}/skill/SKILL.md": b"---\nstatus: draft\n---\n",
         f"{S}/skill/tool.py": b"def execute(q, ctx): return {}\n", f"{S}/skill/metrics.json": b"{}",
         f"{S}/skill/tests": None, f"{S}/skill/tests/test_cases.json": b"[]"}


def put(paths, top=SKILLS):
    for path, content in paths.items():
        path = os.path.join(top, path)
        if content is None:
            os.mkdir(path, 0o700)
        elif content == "fifo":
            os.mkfifo(path)
        elif content == "socket":
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)
        elif content.startswith(b"-> "):
            os.symlink(content[3:].decode(), path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def held_locked(paths):
    put(paths)
    fd = os.open(os.path.join(SKILLS, S), os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def others_may_enter(paths):
    put(paths)
    os.chmod(os.path.join(SKILLS, S), 0o755)


def of_another_user(paths):
    if not is_root:
        pytest.skip("making a folder of another user (uid 65534) needs root")
    put(paths)
    for path in paths:
        os.lchown(os.path.join(SKILLS, path), NOBODY, NOBODY)


def holding_another_users_skill():
    """A dead creator's folder holding a skill folder of another user's (moved in by a creation undoing its skill while
    another user put theirs at its id): left to its owner."""
    put({S: None})
    of_another_user({path: content for path, content in WHOLE.items() if path != S})


def outside_skill():
    os.makedirs(f"outside/{ID}/tests")
    for path, content in WHOLE.items():
        if content is not None and path.count("/") > 1:
            with open(os.path.join(f"outside/{ID}", path.split("/", 2)[2]), "wb") as f:
                f.write(content)


OLD = {".new": None, f".new/{ID}": None,
       **{f".new/{ID}/{path.split('/', 1)[1]}": content for path, content in WHOLE.items() if "/" in path}}
EXTRA = {**WHOLE, f"{S}/skill/notes.txt": b"mine"}
EXTRA_LEFT = {S: None, f"{S}/skill": None, f"{S}/skill/notes.txt": b"mine"}
LINKS_IN = {S: None, f"{S}/skill": None, f"{S}/skill/tests": f"-> ../../../../../../outside/{ID}/tests".encode(),
            f"{S}/skill/tool.py": f"-> ../../../../../../outside/{ID}/tool.py".encode()}
LINKED_SKILL = {S: None, f"{S}/skill": f"-> ../../../../../outside/{ID}".encode()}
LINK = {S: f"-> ../../../outside/{ID}".encode()}
SWEEP = {
    "a dead creator's, its skill whole": (lambda: put(WHOLE), {}, {}),
    "a dead creator's, killed just after making its folder": (lambda: put({S: None}), {}, {}),
    "a dead creator's, holding a file no creation writes": (lambda: put(EXTRA), EXTRA_LEFT, EXTRA_LEFT),
    "a dead creator's, holding another user's skill": (holding_another_users_skill, WHOLE, WHOLE),
    "a dead creator's, links at the names of its skill's files": (lambda: put(LINKS_IN), {}, {}),
    "a dead creator's, a link at the name of its skill's folder": (lambda: put(LINKED_SKILL), {}, {}),
    "a live creator's, held locked": (lambda: held_locked(WHOLE), WHOLE, {}),
    "this user's folder that others may enter": (lambda: others_may_enter(WHOLE), WHOLE, WHOLE),
    "another user's private folder": (lambda: of_another_user(WHOLE), WHOLE, WHOLE),
    "a symbolic link to a skill": (lambda: put(LINK), LINK, LINK),
    "a file": (lambda: put({S: b"a file"}), {S: b"a file"}, {S: b"a file"}),
    "a FIFO": (lambda: put({S: "fifo"}), {S: "fifo"}, {S: "fifo"}),
    "a socket": (lambda: put({S: "socket"}), {S: "socket"}, {S: "socket"}),
    "the folder of earlier releases, with a skill in it": (lambda: put(OLD), OLD, OLD),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", SWEEP)
def test_a_creation_removes_what_dead_creators_left_and_no_more(case, call):
    make, stays, stays_once_let_go = SWEEP[case]
    engine = CogOpsEngine("vault", miss_threshold=0)
    engine.create_skill("first", [])
    outside_skill()
    fd = make()
    outside = tree("outside")

    def creation():
        if call == "create_skill":
            assert engine.create_skill("new", ["q"])["status"] == "created"
        else:
            assert engine.execute_flow("explain parser", "", False, "")["steps_completed"][-1]["step"] == "create_skill"

    creation()
    assert staged() == stays
    assert tree("outside") == outside
    if isinstance(fd, int):
        os.close(fd)
    creation()
    assert staged() == stays_once_let_go
    assert tree("outside") == outside
    assert not {ID, S, ".new"} & {s["skill_id"] for s in engine.list_skills()}


def default_acl_granting(uid):
    """The binary value of system.posix_acl_default granting user `uid` (and everyone) every right."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 7, undefined), (0x02, 7, uid), (0x04, 7, undefined), (0x10, 7, undefined), (0x20, 7, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def give_default_acl(path, uid):
    """Gives the folder `path` a default access list granting user `uid` every right (with setfacl where there is
    one); skips the test where the file system takes none."""
    try:
        if shutil.which("setfacl"):
            subprocess.run(["setfacl", "-d", "-m", f"u::rwx,u:{uid}:rwx,g::rwx,m::rwx,o::rwx", path], check=True,
                           capture_output=True, text=True)
        else:
            os.setxattr(path, "system.posix_acl_default", default_acl_granting(uid))
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"the file system takes no default access list here: {e}")


def as_made_by_the_mask(call, skill, mask):
    """Whether the skill's folders and files got exactly 0777 and 0666 less `mask`, from this process's user and no
    access list."""
    for path in [""] + skill_files(call):
        folder = path in ("", "tests")
        assert made_as(os.path.join(SKILLS, skill, path))[:2] == ((0o777 if folder else 0o666) & ~mask, UID), path
        assert made_as(os.path.join(SKILLS, skill, path))[3] is None, path


def theirs(names):
    """What stands at `names` in "skills": each one's tree, what made_as tells and its default access list."""
    def default(path):
        try:
            return os.getxattr(path, "system.posix_acl_default")
        except OSError:
            return None
    return {name: (tree(f"{SKILLS}/{name}"), made_as(f"{SKILLS}/{name}"), default(f"{SKILLS}/{name}"))
            for name in names}


# Another user (uid 65534, acting in a "skills" shared with a team, 0777, or in root's 1777 with the sticky bit)
# made every staging name of this user first, and ".new", each as their own 0777 folder with a default access list
# granting them every right: the creation stages elsewhere, leaves their folders as they were, and its skill gets
# what the file-creation mask gives, from no access list of theirs.
PLANTED = {
    "create_skill, mask 022, skills 0777": ("create_skill", 0o022, 0o777),
    "create_skill, mask 077, skills 1777": ("create_skill", 0o077, 0o1777),
    "the self-improvement flow, mask 022, skills 1777": ("the self-improvement flow", 0o022, 0o1777),
    "the self-improvement flow, mask 077, skills 0777": ("the self-improvement flow", 0o077, 0o777),
}


@pytest.mark.parametrize("case", PLANTED)
def test_another_users_folders_at_the_staging_names_give_the_skill_nothing(case):
    if not is_root:
        pytest.skip("making folders of another user (uid 65534) needs root")
    call, mask, mode = PLANTED[case]
    CogOpsEngine("vault")
    os.chmod(SKILLS, mode)
    names = [".new"] + [slot(k) for k in range(8)]
    for name in names:
        os.mkdir(f"{SKILLS}/{name}")
        os.chown(f"{SKILLS}/{name}", NOBODY, NOBODY)
        os.chmod(f"{SKILLS}/{name}", 0o777)
        give_default_acl(f"{SKILLS}/{name}", NOBODY)
    before = theirs(names)
    skill = created_id(call, answer_of(create(call, mask=mask)))
    assert skill is not None
    as_made_by_the_mask(call, skill, mask)
    assert theirs(names) == before
    assert {path.split("/")[0] for path in staged()} == set(names)


# What "skills" itself passes on to what is made in it, a default access list or its set-group-ID bit and group,
# reaches the skill's folders and files as it reaches those made there directly.
PASSED_ON = {
    "a default access list": lambda: give_default_acl(SKILLS, NOBODY),
    "the set-group-ID bit and group": lambda: (os.chown(SKILLS, -1, NOBODY), os.chmod(SKILLS, 0o2777)),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", PASSED_ON)
def test_what_skills_passes_on_reaches_the_skill_as_a_folder_made_there(case, call):
    if not is_root:
        pytest.skip("giving a folder the group of uid 65534 needs root")
    CogOpsEngine("vault")
    PASSED_ON[case]()
    skill = created_id(call, answer_of(create(call)))
    old = os.umask(0o022)
    try:
        os.mkdir(f"{SKILLS}/direct", 0o777)
        os.mkdir(f"{SKILLS}/direct/tests", 0o777)
        os.close(os.open(f"{SKILLS}/direct/file", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    finally:
        os.umask(old)
    direct = {"": made_as(f"{SKILLS}/direct"), "tests": made_as(f"{SKILLS}/direct/tests"),
              "file": made_as(f"{SKILLS}/direct/file")}
    assert direct[""][3] is not None if case == "a default access list" else direct[""][2] == NOBODY
    for path in [""] + skill_files(call):
        assert made_as(os.path.join(SKILLS, skill, path)) == direct[path if path in ("", "tests") else "file"], path


# The staging folder exchanged for another's just after the call made it: the folder found at the name is not the
# one made, and is not used; the skill is made in the next one, with what the mask gives. Each folder: whether it is
# another user's (uid 65534), its mode ("link" and "file" for their symbolic link or file in its place), and what
# it holds (HOLDS). Another user's folder stays theirs as it was, an empty one too (which only its owner tells from
# this user's that others may enter), and so do their link and file, which stop no creation. This user's folder
# that others may enter and that holds a file is not used either, nor is a private one that holds a folder (a dead
# creator's at a name no sweep looks at); an empty one, as a file system that keeps no modes makes every folder, is
# used (its bits set to 0700) and goes with the creation.
HOLDS = {False: {}, True: {"notes.txt": b"theirs"}, "a folder": {"skill": None}}
EXCHANGED = {
    "another user's folder with a default access list": (True, 0o777, True),
    "another user's empty folder with a default access list": (True, 0o777, False),
    "another user's private folder": (True, 0o700, True),
    "another user's symbolic link": (True, "link", False),
    "another user's file": (True, "file", False),
    "this user's folder that others may enter": (False, 0o755, True),
    "this user's private folder holding a folder": (False, 0o700, "a folder"),
    "this user's empty folder that others may enter": (False, 0o755, False),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", EXCHANGED)
def test_a_staging_folder_exchanged_as_it_is_made_is_not_used(at_a_step, case, call):
    another, mode, holds = EXCHANGED[case]
    if another and not is_root:
        pytest.skip("making a folder of another user (uid 65534) needs root")
    CogOpsEngine("vault")
    if mode == "link":
        put({"theirs": f"-> ../../../outside/{ID}".encode()})
    elif mode == "file":
        put({"theirs": b"theirs"})
    else:
        put({"theirs": None, **{f"theirs/{path}": content for path, content in HOLDS[holds].items()}})
        os.chmod(f"{SKILLS}/theirs", mode)
    if another:
        os.lchown(f"{SKILLS}/theirs", NOBODY, NOBODY)
    if mode == 0o777:
        give_default_acl(f"{SKILLS}/theirs", NOBODY)
    before = theirs(["theirs"])["theirs"]
    done = create(call, preloading(at_a_step, STEP_AT="made", STEP_NAME=S, STEP_DO="exchange",
                                   STEP_PATH=f"{SKILLS}/{S}", STEP_TO=f"{SKILLS}/theirs"))
    skill = created_id(call, answer_of(done))
    assert skill is not None
    as_made_by_the_mask(call, skill, 0o022)
    # Theirs stands at the staging name, as it was; the folder the call made stands at theirs, empty.
    if another or holds:
        assert theirs([S])[S] == before
        assert set(staged()) == {S} | {f"{S}/{path}" for path in HOLDS[holds]}
    else:
        assert staged() == {}
    assert tree(f"{SKILLS}/theirs") == {} and made_as(f"{SKILLS}/theirs")[:2] == (0o700, UID)


# A file system that keeps no modes (vfat, a CIFS mount's fixed modes): every folder made there shows 0755, and a
# chmod of a folder is refused (EPERM, as vfat answers one it cannot keep) or does nothing. Nothing made in "skills" can be
# narrower there, so a creation stages in such a folder as it finds it, and leaves nothing behind.
NO_MODES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
""" + PRELOAD_MACROS + r"""
typedef int (*mkdirat_fn)(int, const char*, mode_t);
typedef int (*fchmodat_fn)(int, const char*, mode_t, int);
int mkdirat(int d, const char* p, mode_t m) {
    REAL("mkdirat", mkdirat_fn);
    int made = real(d, p, m);
    if (made != 0) return made;
    static fchmodat_fn set;
    if (!set) set = (fchmodat_fn)dlsym(RTLD_NEXT, "fchmodat");
    return set(d, p, 0755, 0);
}
typedef int (*fchmod_fn)(int, mode_t);
int fchmod(int fd, mode_t m) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        REAL("fchmod", fchmod_fn);
        return real(fd, m);
    }
    if (getenv("CHMOD_REFUSED")) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
"""


@pytest.mark.parametrize("chmod", ["refused", "ignored"])
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_a_file_system_that_keeps_no_modes_takes_skills(tmp_path, call, chmod):
    (tmp_path / "shim").mkdir()
    shim = build_preload(tmp_path / "shim", NO_MODES)
    CogOpsEngine("vault")
    env = preloading(shim, **({"CHMOD_REFUSED": "1"} if chmod == "refused" else {}))
    skill = created_id(call, answer_of(create(call, env)))
    assert skill is not None
    assert sorted(os.listdir(SKILLS)) == [skill]
    assert sorted(tree(f"{SKILLS}/{skill}")) == skill_files(call)


# 30,000 folders in "skills", at random names and at every staging name (of this user, open to others; of other
# users; past the slots): the creation neither stops nor touches any of them. (Its cost is measured in
# bench/bench_skill_planted.py.)
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_folders_planted_in_skills_neither_stop_a_creation_nor_are_touched(call):
    CogOpsEngine("vault")
    staging = [slot(k, uid) for uid in (UID, NOBODY, 1000) for k in range(8)] + [slot(f"r{k:016x}") for k in range(8)]
    for name in [f"{i:012x}" for i in range(30000 - len(staging))] + staging:
        os.mkdir(f"{SKILLS}/{name}", 0o755)
        if is_root:
            os.chown(f"{SKILLS}/{name}", NOBODY, NOBODY)

    def look():
        return {e.name: (e.inode(), e.stat(follow_symlinks=False).st_mtime_ns) for e in os.scandir(SKILLS)}

    before = look()
    assert len(before) == 30000
    skill = created_id(call, answer_of(create(call)))
    after = look()
    assert skill in after and skill not in before
    del after[skill]
    assert after == before
    assert sorted(tree(f"{SKILLS}/{skill}")) == skill_files(call)


# A file system mounted at a staging name, or at the skill's folder in a dead creator's staging folder: the sweep
# crosses into no mount, and what is in it stays: a tmpfs (another device), or a folder of the same file system bound
# there (the same device, a mount of its own), told by statx's mount id or, where a sandbox refuses statx, by the
# descriptor's entry in /proc. Each: the mount's arguments, and whether statx is refused.
def bound(at):
    os.makedirs("bound", 0o700)
    return ["--bind", "bound", at]


MOUNTS = {
    "a tmpfs": (lambda at: ["-t", "tmpfs", "-o", "mode=0700", "tmpfs", at], False),
    "a bind mount of the same file system": (bound, False),
    "a bind mount of the same file system, statx refused": (bound, True),
}

# statx fails with EPERM, as a sandbox may refuse it; with FDINFO_ERRNO set, so does every open of a descriptor's
# entry in /proc/self/fdinfo, with that errno.
NO_STATX = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
""" + PRELOAD_MACROS + r"""
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
    errno = EPERM;
    return -1;
}
typedef int (*open_fn)(const char*, int, ...);
int open(const char* p, int flags, ...) {
    MODE_ARG(flags);
    const char* err = getenv("FDINFO_ERRNO");
    if (err && strncmp(p, "/proc/self/fdinfo/", 18) == 0) {
        errno = atoi(err);
        return -1;
    }
    REAL("open", open_fn);
    return real(p, flags, mode);
}
"""


# Where statx will not give a mount id and the descriptors run out as the one in /proc is read, the creation fails
# with that error and makes nothing: it never goes by the device alone for want of a descriptor.
def test_running_out_as_the_mount_id_is_read_fails_the_creation(tmp_path):
    (tmp_path / "shim").mkdir()
    shim = build_preload(tmp_path / "shim", NO_STATX)
    CogOpsEngine("vault")
    before = tree("vault")
    done = create("create_skill", preloading(shim, FDINFO_ERRNO=str(errno.EMFILE)))
    assert done.returncode != 0 and "[Errno 24] Too many open files" in done.stderr, done.stderr
    assert tree("vault") == before
MOUNTED = {
    "at a staging name": (S, {}, {"skill": None, "skill/SKILL.md": b"x", "skill/tests": None}),
    "at the skill's folder of a dead creator's": (f"{S}/skill", {S: None, f"{S}/skill": None},
                                                  {"SKILL.md": b"x", "tests": None, "tests/test_cases.json": b"[]"}),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", MOUNTED)
@pytest.mark.parametrize("mount", MOUNTS)
def test_the_sweep_crosses_into_no_mount(tmp_path, mount, case, call):
    at, around, inside = MOUNTED[case]
    arguments, statx_refused = MOUNTS[mount]
    if not is_root:
        pytest.skip("mounting needs root")
    if shutil.which("mount") is None:
        pytest.skip("no mount program to mount with")
    engine = CogOpsEngine("vault", miss_threshold=0)
    put(around or {S: None})
    env = None
    if statx_refused:
        (tmp_path / "shim").mkdir()
        env = preloading(build_preload(tmp_path / "shim", NO_STATX))
    mounted = subprocess.run(["mount", *arguments(f"{SKILLS}/{at}")], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"{mount} cannot be mounted here: " + mounted.stderr.strip())
    try:
        put(inside, f"{SKILLS}/{at}")
        before = staged()
        skill = created_id(call, answer_of(create(call, env)))
        assert skill is not None
        assert staged() == before
    finally:
        subprocess.run(["umount", f"{SKILLS}/{at}"], check=True)
    assert skill in {s["skill_id"] for s in engine.list_skills()}


# A folder of the creator's at a slot exchanged for another user's (another user acting in a "skills" shared with a
# team): a dead creator's as the sweep opens it, or once opened, just before the sweep locks it; the creation's own
# staging folder just before its skill is renamed out of it. The folder then at the slot is not the one the sweep
# looked at or holds, nor the creation's own, and is neither swept nor removed with the creation's: theirs stays at
# the slot as it was, with a skill in it or empty, and the creation makes its skill. Each row: the step and the name
# it acts at, whether a dead creator's folder stands at the slot first, and whether their folder holds a skill.
EXCHANGED_FOR_THEIRS = {
    "as the sweep opens a dead creator's folder, theirs holding a skill": ("read", S, True, True),
    "as the sweep locks a dead creator's folder, theirs empty": ("lock", S, True, False),
    "as the skill leaves the creation's staging folder, theirs empty": ("rename", "skill", False, False),
}


@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
@pytest.mark.parametrize("case", EXCHANGED_FOR_THEIRS)
def test_another_users_folder_exchanged_for_a_creators_at_a_slot_stays_theirs(at_a_step, case, call):
    if not is_root:
        pytest.skip("making a folder of another user (uid 65534) needs root")
    step, name, dead, holds = EXCHANGED_FOR_THEIRS[case]
    CogOpsEngine("vault")
    if dead:
        put(WHOLE)
    of_another_user({"theirs": None, **({f"theirs/{path.split('/', 1)[1]}": content
                                          for path, content in WHOLE.items() if "/" in path} if holds else {})})
    before = theirs(["theirs"])["theirs"]
    done = create(call, preloading(at_a_step, STEP_AT=step, STEP_NAME=name, STEP_DO="exchange",
                                   STEP_PATH=f"{SKILLS}/{S}", STEP_TO=f"{SKILLS}/theirs"))
    skill = created_id(call, answer_of(done))
    assert skill is not None and sorted(tree(f"{SKILLS}/{skill}")) == skill_files(call)
    assert os.path.isdir(f"{SKILLS}/{S}") and theirs([S])[S] == before


# This user's empty folder that others may write (one made under no file-creation mask), exchanged in just after a
# creation made its staging folder: it is used, as an empty folder that others may enter is, but made private before
# the skill is made in it, so that no one else can put a folder of theirs in the skill's place before its rename.
# The creation is killed just before that rename (a second step), and the staging folder stays as it then was.
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_a_staging_folder_others_may_write_is_made_private_before_the_skill_is_made_in_it(at_a_step, call):
    CogOpsEngine("vault")
    put({"mine": None})
    os.chmod(f"{SKILLS}/mine", 0o777)
    killed = create(call, preloading(at_a_step, STEP_AT="made", STEP_NAME=S, STEP_DO="exchange",
                                     STEP_PATH=f"{SKILLS}/{S}", STEP_TO=f"{SKILLS}/mine", STEP2_AT="rename",
                                     STEP2_NAME="skill", STEP2_DO="kill"))
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert made_as(f"{SKILLS}/mine")[:2] == (0o700, UID)  # the folder the creation made, exchanged away
    assert made_as(f"{SKILLS}/{S}")[:2] == (0o700, UID)
    assert sorted(tree(f"{SKILLS}/{S}")) == ["skill"] + [f"skill/{path}" for path in skill_files(call)]


# ---- what another user may read while a skill is made ----------------------------------------------------------

# Run just before the skill's rename (the AT_A_STEP action "run"): as uid 65534, prints the text of every file below
# the vault argv[1] that that user may read, and of the registry and its temporary file, read by their names (where
# "evolution" lets others search it but not list it). It starts as root and gives that up once all it needs is
# loaded (the interpreter's own files may be root's alone).
READ_AS_ANOTHER_USER = """
import os, sys
os.setgid(65534)
os.setgroups([])
os.setuid(65534)
paths = [os.path.join(sys.argv[1], "evolution", name) for name in ("registry.md", ".registry.md.tmp")]
for at, dirs, files in os.walk(sys.argv[1]):
    paths += [os.path.join(at, name) for name in files]
for path in paths:
    try:
        with open(path, "rb") as f:
            print(f.read().decode("utf-8", "replace"))
    except OSError:
        pass
"""


# Nothing that another user may read names a new skill's id before the skill stands at it: the registry's row waits
# in a temporary file that only its writer may read until then.
@pytest.mark.parametrize("evolution", [0o755, 0o711], ids=["evolution listed by others", "evolution searched by others"])
def test_no_other_user_reads_a_new_skills_id_before_the_skill_stands_at_it(shared_directory, at_a_step, tmp_path,
                                                                           evolution):
    if not is_root:
        pytest.skip("reading the vault as another user (uid 65534) needs root")
    old = CogOpsEngine("vault").create_skill("old", [])["skill_id"]
    os.chmod("vault", 0o755)
    os.chmod("vault/evolution", evolution)
    os.chmod(REGISTRY, 0o644)
    script, seen = tmp_path / "read.py", tmp_path / "seen.txt"
    script.write_text(READ_AS_ANOTHER_USER)
    env = preloading(at_a_step, STEP_AT="rename", STEP_NAME="skill", STEP_DO="run",
                     STEP_RUN=f"env -u LD_PRELOAD {sys.executable} {script} {os.path.abspath('vault')} > {seen}")
    new = answer_of(create("create_skill", env))["skill_id"]
    assert old in seen.read_text()  # the registry was read
    assert new not in seen.read_text()
    assert f"| {new} | created |" in read(REGISTRY)


# A program of another user's: started as root, it becomes uid 65534 and, with "evolution" and "skills" in argv[1:],
# at each change in "evolution" reads the registry and its temporary file and makes a folder in "skills" at each skill
# id it finds there that it has not seen before.
TAKE_EACH_ID = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

static char seen[8192][32];
static int nseen;

static void take(int skills, const char* text) {
    for (const char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
        if (strncmp(line, "| ", 2) != 0) continue;
        size_t n = strspn(line + 2, "0123456789abcdef");
        if (n < 12 || n > 31 || strncmp(line + 2 + n, " |", 2) != 0) continue;
        char id[32];
        memcpy(id, line + 2, n);
        id[n] = '\0';
        int known = 0;
        for (int i = 0; i < nseen && !known; ++i) known = strcmp(seen[i], id) == 0;
        if (known || nseen == 8192) continue;
        strcpy(seen[nseen++], id);
        mkdirat(skills, id, 0755);
    }
}

int main(int argc, char** argv) {
    if (argc != 3 || setgid(65534) != 0 || setgroups(0, NULL) != 0 || setuid(65534) != 0) return 2;
    int evolution = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC), skills = open(argv[2], O_PATH | O_DIRECTORY);
    int in = inotify_init1(IN_CLOEXEC);
    if (evolution < 0 || skills < 0 || in < 0 ||
        inotify_add_watch(in, argv[1], IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0)
        return 3;
    puts("watching");
    fflush(stdout);
    static char events[4096], text[1 << 20];
    for (;;) {
        if (read(in, events, sizeof events) <= 0) return 0;
        const char* names[] = {".registry.md.tmp", "registry.md"};
        for (int k = 0; k < 2; ++k) {
            int fd = openat(evolution, names[k], O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got = read(fd, text, sizeof text - 1);
            close(fd);
            if (got <= 0) continue;
            text[got] = '\0';
            take(skills, text);
        }
    }
}
"""


# Another user who watches "evolution" and takes each id as it reads it there ("skills" shared, 1777) takes none:
# each of 100 creations is made at the first id it picks, and no folder of theirs stands in "skills". The watcher
# shares the creator's processor, so that the system runs it as soon as "evolution" changes.
def test_another_user_who_takes_each_id_as_it_is_written_takes_none(shared_directory, tmp_path):
    if not is_root:
        pytest.skip("watching the vault as another user (uid 65534) needs root")
    (tmp_path / "taker").mkdir()
    program = build_program(tmp_path / "taker", TAKE_EACH_ID)
    engine = CogOpsEngine("vault")
    engine.create_skill("old", [])
    os.chmod("vault", 0o755)
    os.chmod("vault/evolution", 0o755)
    os.chmod(REGISTRY, 0o644)
    os.chmod(SKILLS, 0o1777)
    cpus = os.sched_getaffinity(0)
    one = {min(cpus)}
    taker = subprocess.Popen([program, os.path.abspath("vault/evolution"), os.path.abspath(SKILLS)],
                             stdout=subprocess.PIPE, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, one))
    old = os.umask(0o022)
    try:
        assert taker.stdout.readline() == "watching\n"
        os.sched_setaffinity(0, one)
        answers = [engine.create_skill("cache", ["q"]) for _ in range(100)]
    finally:
        os.sched_setaffinity(0, cpus)
        os.umask(old)
        taker.kill()
        taker.wait()
    assert [a["status"] for a in answers] == ["created"] * 100
    assert [name for name in os.listdir(SKILLS) if os.lstat(f"{SKILLS}/{name}").st_uid == NOBODY] == []
    assert all(f"| {a['skill_id']} | created |" in read(REGISTRY) for a in answers)


# ---- a folder that cannot be made -------------------------------------------------------------------------------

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


# "skills" read-only (mode 0555 before the call; for root, the call runs as uid 65534, which may not write there):
# the staging folder cannot be made, and create_skill gives the making's error. "evolution" stays writable, for the
# registry's temporary file.
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_a_skill_whose_folder_cannot_be_made_gives_the_making_error(shared_directory, call):
    if not modes_bind_a_creator():
        pytest.skip("this user may write into a folder of mode 0555; the test needs root (to run as uid 65534) "
                    "or a user whom file modes bind")
    CogOpsEngine("vault")
    for at, dirs, files in os.walk("vault"):
        os.chmod(at, 0o777 if at == "vault/evolution" else 0o755)
        for name in files:
            os.chmod(os.path.join(at, name), 0o666)
    os.chmod(SKILLS, 0o555)
    try:
        before = tree("vault")
        answer = answer_of(create(call, as_nobody=True))
        if call == "create_skill":
            skill = answer["skill_id"]
            creator = NOBODY if is_root else UID
            assert answer == {"status": "error", "skill_id": skill, "path": f"{SKILLS}/{skill}",
                              "error": f"evolution/skills/{slot(0, creator)}: Permission denied"}
        else:
            assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
        assert tree("vault") == before
    finally:
        os.chmod(SKILLS, 0o755)
