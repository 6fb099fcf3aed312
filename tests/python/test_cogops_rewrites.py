"""What a vault write keeps of the file it replaces, and where it may replace
it: the file it read (or, where it read none, the one it judged at the name)
gives the new file its mode, owner, group, access list and user attributes,
through a descriptor of that very file, and nothing it lacked; the rename
replaces that file only; and a write goes only where open(path, "w") would.
A file made where none stood gets what open(path, "w") would give it."""

import errno
import glob
import json
import os
import stat
import struct
import subprocess
import sys

import pytest

from conftest import PRELOAD_MACROS, build_preload, is_root, preloading
from corvane_core import CogOpsEngine


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def looks(path):
    """What a write must leave as it was: the file (its inode), its bytes, type and mode bits, owner and group."""
    st = os.lstat(path)
    return st.st_ino, read_bytes(path), st.st_mode, st.st_uid, st.st_gid


def temporary_files(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


# A vault with a skill (made by create_skill, so it has its registry row and
# no test cases), a belief about cache.py and a compiled document, as root.
# The rewrites of its files, each: the file, relative to the vault; the
# glob of its temporary file's name; the call that rewrites it.
REWRITES = {
    "create_skill, the registry": ("evolution/registry.md", ".registry.md.tmp", "create_skill"),
    "promote_skill, SKILL.md": ("evolution/skills/{skill}/SKILL.md", ".SKILL.md.tmp", "promote_skill"),
    "promote_skill, the registry": ("evolution/registry.md", ".registry.md.tmp", "promote_skill"),
    "benchmark_skill, metrics.json": ("evolution/skills/{skill}/metrics.json", ".metrics.json.tmp", "benchmark_skill"),
    "refresh_beliefs, a belief": ("beliefs/{belief}", ".cache_notes_*.md.tmp", "refresh_beliefs"),
    "compile_docs, a document's belief": ("beliefs/doc_readme.md", ".doc_readme.md.tmp", "compile_docs"),
}

# Makes the call argv[1] on `engine` (the skill's id in argv[2]) and prints its answer.
DISPATCH = """
call, skill = sys.argv[-2], sys.argv[-1]
if call == "create_skill":
    answer = engine.create_skill("cache", ["how is the cache kept"])
elif call == "create_skill twice":
    answers = [engine.create_skill("cache", ["how is the cache kept"]) for _ in range(2)]
    answer = next((a for a in answers if a["status"] == "error"), answers[-1])
elif call == "compile_beliefs":
    answer = engine.compile_beliefs("src", 10)
elif call == "promote_skill":
    answer = engine.promote_skill(skill)
elif call == "benchmark_skill":
    answer = engine.benchmark_skill(skill)
elif call == "refresh_beliefs":
    answer = engine.refresh_beliefs(["src/cache.py"])
elif call == "compile_docs":
    answer = engine.compile_docs("project", 10)
elif call == "write_belief":
    answer = engine.write_belief("cache_notes", "Cache", "Kept in memory.", 0.9, "verified", [])
elif call == "set_up":
    answer = {"status": "set up"}
else:
    answer = engine.export_training_data("export.jsonl")
print(json.dumps(answer))
"""

CALL = """
import json, sys
from corvane_core import CogOpsEngine
engine = CogOpsEngine("vault")
""" + DISPATCH


def make_vault():
    """The vault of REWRITES in the working directory; the names to fill its paths with."""
    engine = CogOpsEngine("vault")
    skill = engine.create_skill("cache", [])["skill_id"]
    belief = os.path.basename(engine.write_belief("cache_notes", "Cache", "Kept in memory.", 0.9, "verified",
                                                  [])["path"])
    os.makedirs("project")
    write("project/README.md", "# Project\n\nWords about the project.\n")
    assert engine.compile_docs("project", 10)["docs_compiled"] == 1
    return {"skill": skill, "belief": belief}


def run_call(call, names, env=None):
    done = subprocess.run([sys.executable, "-c", CALL, call, names["skill"]], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def failed(call, answer, error):
    """Whether the call's answer says the rewrite failed with `error`."""
    if call == "refresh_beliefs":
        return answer["stale_marked"] == []
    if call == "compile_docs":
        return answer["docs_compiled"] == 0
    if call == "compile_beliefs":
        return answer["beliefs_written"] == 0
    return answer["status"] == "error" and answer["error"].endswith(error)


def others_file(folder, text):
    """A file of uid 65534's in `folder` that others may write, holding `text`."""
    path = os.path.join(folder, "theirs")
    write(path, text)
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o666)
    return path


# ---- the name exchanged for another user's file during the write --------------------------

# Each rewrite with the steps after which the name is exchanged: after the
# temporary file's data is flushed (after the file replaced was read), and
# after it is given its mode (after the file replaced was judged). A
# rewrite that reads nothing judges the file at the name only after its
# data is flushed, and so meets only the second.
EXCHANGED = [(rewrite, step) for rewrite in REWRITES for step in ("sync", "mode")
             if not (REWRITES[rewrite][2] == "compile_docs" and step == "sync")]


def exchanged_at(at_a_step, rewrite, step, theirs_first=False):
    """Runs the rewrite on root's file (made 0600), exchanging its name with a file of uid 65534's at `step` (after
    exchanging them once before the call where `theirs_first`). The call's answer, the paths of the rewritten file
    and of theirs, and how the files at those paths looked before the call."""
    relative, temp, call = REWRITES[rewrite]
    names = make_vault()
    path = os.path.join("vault", relative.format(**names))
    os.chmod(path, 0o600)
    theirs = others_file(os.path.dirname(path), "their text")
    if theirs_first:
        os.rename(path, path + ".aside")
        os.rename(theirs, path)
        os.rename(path + ".aside", theirs)
    before = looks(path), looks(theirs)
    env = preloading(at_a_step, STEP_AT=step, STEP_NAME=temp, STEP_DO="exchange", STEP_PATH=path, STEP_TO=theirs)
    return run_call(call, names, env), path, theirs, before


@pytest.mark.skipif(not is_root, reason="another user's file needs root")
@pytest.mark.parametrize("rewrite, step", EXCHANGED)
def test_a_file_exchanged_during_its_rewrite_is_neither_written_nor_given_away(at_a_step, rewrite, step):
    # Another user who may rename in the folder exchanges the name with a
    # file of theirs while root's write runs: after the file it replaces
    # was read (or, for a rewrite that reads none, after it was judged).
    # Before, root's text took the mode and owner of their file (0666,
    # theirs) and replaced it. Now the write fails and changes nothing:
    # their file stays theirs as it was, root's file stays as it was (under
    # the name it was exchanged to), and no temporary file is left.
    answer, path, theirs, (mine, their) = exchanged_at(at_a_step, rewrite, step)
    assert failed(REWRITES[rewrite][2], answer, "changed by another writer meanwhile"), answer
    assert looks(path) == their  # exchanged, then left alone
    assert looks(theirs) == mine
    assert temporary_files(os.path.dirname(path)) == []


# Each rewrite as above, with the file that stands at the name when the write reads or judges it: root's, or (for
# compile_docs, which reads nothing) the other user's, exchanged for root's before the call.
EXCHANGED_AT_THE_RENAME = [(rewrite, "root's") for rewrite in REWRITES] + [("compile_docs, a document's belief",
                                                                            "theirs")]


@pytest.mark.skipif(not is_root, reason="another user's file needs root")
@pytest.mark.parametrize("rewrite, judged", EXCHANGED_AT_THE_RENAME)
def test_a_name_exchanged_between_the_last_look_and_the_rename_is_replaced(at_a_step, rewrite, judged):
    # The look just before the rename cannot keep out a user who may rename in the folder: they exchange the names
    # between that look and the rename. The rename then replaces what stands at the name by then (theirs, or
    # root's file they put back); the file the write read or judged stays, under the name they gave it; and the
    # new file has the mode, owner and group of the file read or judged.
    answer, path, theirs, (at_the_name, other) = exchanged_at(at_a_step, rewrite, "rename", judged == "theirs")
    assert not failed(REWRITES[rewrite][2], answer, ""), answer
    assert looks(theirs) == at_the_name
    new = looks(path)
    assert new[0] not in (at_the_name[0], other[0])
    assert new[2:] == at_the_name[2:]
    assert temporary_files(os.path.dirname(path)) == []


# ---- another user's file in a sticky folder ---------------------------------------------------

@pytest.mark.skipif(not is_root, reason="another user's file needs root")
@pytest.mark.parametrize("regular", [0, 1, 2])
@pytest.mark.parametrize("rewrite", REWRITES)
def test_another_users_file_in_a_sticky_folder_is_rewritten_only_where_open_would_open_it(kernel_switches, rewrite,
                                                                                             regular):
    # The file is uid 65534's (0666) in a sticky world-writable folder of
    # root's. open(path, "w") by root opens it only while
    # fs.protected_regular is 0; so does the rewrite, which then keeps its
    # owner and mode. Otherwise it fails ("Permission denied") and changes
    # nothing, and a new skill is not made.
    relative, _, call = REWRITES[rewrite]
    names = make_vault()
    path = os.path.join("vault", relative.format(**names))
    folder = os.path.dirname(path)
    os.chmod(folder, 0o1777)
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o666)
    before = looks(path)
    skills = sorted(os.listdir("vault/evolution/skills"))
    with kernel_switches(regular=regular):
        answer = run_call(call, names)
    if regular == 0:
        assert not failed(call, answer, ""), answer
        assert looks(path)[0] != before[0]  # replaced, keeping its type, mode, owner and group
        assert looks(path)[2:] == before[2:]
    else:
        assert failed(call, answer, "Permission denied (another user's file in a sticky folder)"), answer
        assert looks(path) == before
        assert sorted(os.listdir("vault/evolution/skills")) == skills
    assert temporary_files(folder) == []


@pytest.mark.skipif(not is_root, reason="another user's FIFO needs root")
@pytest.mark.parametrize("fifos", [0, 1])
def test_another_users_fifo_in_a_sticky_folder_is_replaced_only_where_open_would_open_it(kernel_switches, fifos):
    names = make_vault()
    path = "vault/beliefs/doc_readme.md"
    os.remove(path)
    os.mkfifo(path, 0o666)
    os.chown(path, 65534, 65534)
    os.chmod("vault/beliefs", 0o1777)
    with kernel_switches(fifos=fifos):
        answer = run_call("compile_docs", names)
    assert answer["docs_compiled"] == (1 if fifos == 0 else 0)
    assert stat.S_ISFIFO(os.lstat(path).st_mode) == (fifos != 0)


# ---- a file the process may not open for writing ---------------------------------------------

# Runs a call with the filesystem user and group 65534, which takes root's
# rights over files away (the call's own threads included), in the shared
# folder argv[1].
AS_ANOTHER_USER = """
import ctypes, json, os, sys
from corvane_core import CogOpsEngine
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
engine = CogOpsEngine("vault")
if libc.setfsgid(65534) < 0 or libc.setfsuid(65534) < 0 or libc.setfsuid(-1) != 65534:
    sys.exit("setfsuid")
""" + DISPATCH


@pytest.mark.skipif(not is_root, reason="taking root's rights away in a child needs root")
@pytest.mark.parametrize("rewrite", [r for r in REWRITES if REWRITES[r][2] != "benchmark_skill"])
def test_a_file_its_user_may_not_write_is_not_rewritten(shared_directory, rewrite):
    # A user's vault whose file is read-only (0444): open(path, "w") fails
    # for that user, and so does the rewrite, though the folder would let
    # it rename another file over this one. Nothing changes.
    relative, _, call = REWRITES[rewrite]
    names = make_vault()
    for folder, dirs, files in os.walk("vault"):
        for name in dirs + files + ["."]:
            os.lchown(os.path.join(folder, name), 65534, 65534)
    path = os.path.join("vault", relative.format(**names))
    os.chmod(path, 0o444)
    before = looks(path)
    skills = sorted(os.listdir("vault/evolution/skills"))
    done = subprocess.run([sys.executable, "-c", AS_ANOTHER_USER, shared_directory, call, names["skill"]],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert failed(call, answer, "Permission denied"), answer
    assert looks(path) == before
    assert sorted(os.listdir("vault/evolution/skills")) == skills
    assert temporary_files(os.path.dirname(path)) == []


# ---- the access list and user attributes ------------------------------------------------------

def access_list(*entries):
    """The bytes of a POSIX access list as the system keeps it in
    system.posix_acl_access: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


UNDEFINED = 0xFFFFFFFF
# u::rw-, u:2:r--, g::---, m::r--, o::---: user 2 may read, the owning
# group (whose bits the mode shows as the mask) may not.
ACL = access_list((0x01, 6, UNDEFINED), (0x02, 4, 2), (0x04, 0, UNDEFINED), (0x10, 4, UNDEFINED),
                  (0x20, 0, UNDEFINED))


def attributes(path):
    return {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))}


@pytest.fixture
def attributes_kept_here(tmp_path):
    probe = tmp_path / "probe"
    probe.write_text("")
    try:
        os.setxattr(probe, "user.origin", b"x")
        os.setxattr(probe, "system.posix_acl_access", ACL)
    except OSError as e:
        pytest.skip(f"this file system keeps no access list or user attribute: {e}")


# The rewrites of REWRITES and the export over a file there.
KEPT_REWRITES = list(REWRITES) + ["export_training_data"]


def rewritten(rewrite, names):
    """The file a row of KEPT_REWRITES rewrites (made for the export) and the call that does."""
    if rewrite == "export_training_data":
        write("export.jsonl", "")
        return "export.jsonl", "export_training_data"
    relative, _, call = REWRITES[rewrite]
    return os.path.join("vault", relative.format(**names)), call


def assert_rewritten(call, answer):
    if call == "export_training_data":
        assert answer["status"] == "exported", answer
    else:
        assert not failed(call, answer, ""), answer


# The sets of a rewrite as the system answers them: at once, or the first interrupted (EINTR, made again).
SETS = {"set at once": None, "the first set interrupted": {"SET_ERRNO": str(errno.EINTR), "REFUSE_ONCE": "1"}}


@pytest.mark.parametrize("sets", SETS)
@pytest.mark.parametrize("rewrite", KEPT_REWRITES)
def test_a_rewrite_keeps_the_access_list_and_user_attributes(attributes_kept_here, attributes_refused, rewrite, sets):
    # Before, the rewritten file had the mode, owner and group alone: the
    # group bits (the mask) then gave the owning group what the list denied
    # it, and the attribute was gone; and one interrupted set failed the
    # rewrite ("... Interrupted system call").
    env = SETS[sets] and preloading(attributes_refused, **SETS[sets])
    names = make_vault()
    path, call = rewritten(rewrite, names)
    os.setxattr(path, "system.posix_acl_access", ACL)
    os.setxattr(path, "user.origin", b"hand made")
    if is_root:
        os.chown(path, 0, 65534)
    before = attributes(path), os.stat(path).st_mode, os.stat(path).st_gid
    inode = os.stat(path).st_ino
    assert_rewritten(call, run_call(call, names, env))
    assert os.stat(path).st_ino != inode  # replaced
    assert (attributes(path), os.stat(path).st_mode, os.stat(path).st_gid) == before


# u::rwx, u:65534:rw-, g::r-x, m::rwx, o::r-x: a folder's default list that
# lets uid 65534 read and write what is made in the folder.
GRANTING_65534 = access_list((0x01, 7, UNDEFINED), (0x02, 6, 65534), (0x04, 5, UNDEFINED), (0x10, 7, UNDEFINED),
                             (0x20, 5, UNDEFINED))


@pytest.fixture
def access_lists_kept_here(tmp_path):
    probe = tmp_path / "probe"
    probe.mkdir()
    try:
        os.setxattr(probe, "system.posix_acl_default", GRANTING_65534)
    except OSError as e:
        pytest.skip(f"this file system keeps no access list: {e}")


def access_of(path):
    """The mode bits of a file and its access list (None where it has none)."""
    try:
        listed = os.getxattr(path, "system.posix_acl_access")
    except OSError as e:
        if e.errno != errno.ENODATA:
            raise
        listed = None
    return stat.S_IMODE(os.stat(path).st_mode), listed


def readable_by_65534(path):
    """Whether uid 65534 (no groups) may open the file for reading."""
    done = subprocess.run(["cat", os.path.abspath(path)], user=65534, group=65534, extra_groups=[],
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, capture_output=True, timeout=60)
    return done.returncode == 0


@pytest.mark.parametrize("rewrite", KEPT_REWRITES)
def test_a_file_without_an_access_list_is_rewritten_without_one(access_lists_kept_here, shared_directory, rewrite):
    # A file 0640 (root's, where root) with no access list, in a folder
    # whose default list grants uid 65534 rw-. Before, the temporary file
    # took that list as it was made and kept it: the rewritten file let uid
    # 65534 read it (the mode's group bits, r--, as its mask). Now it has
    # no list, and its mode, owner and group are as before.
    names = make_vault()
    path, call = rewritten(rewrite, names)
    folder = os.path.dirname(path) or "."
    for at in {folder, os.path.dirname(folder)} - {""}:
        os.chmod(at, 0o755)  # reached by uid 65534 whatever the umask
    os.setxattr(folder, "system.posix_acl_default", GRANTING_65534)
    os.chmod(path, 0o640)
    if is_root:
        os.chown(path, 0, 0)
    before = os.stat(path)
    assert access_of(path) == (0o640, None)
    assert_rewritten(call, run_call(call, names))
    after = os.stat(path)
    assert after.st_ino != before.st_ino  # replaced
    assert access_of(path) == (0o640, None)
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    if is_root:
        # A file made in the folder by open lets uid 65534 read it; the
        # rewritten file does not.
        write(os.path.join(folder, "by-open"), "")
        assert readable_by_65534(os.path.join(folder, "by-open"))
        assert not readable_by_65534(path)


# Default lists of a folder: one naming a user, with a mask; one with the
# three base entries alone (u::rwx, g::r-x, o::---).
DEFAULT_LISTS = {
    "a named entry and a mask": GRANTING_65534,
    "the base entries alone": access_list((0x01, 7, UNDEFINED), (0x04, 5, UNDEFINED), (0x20, 0, UNDEFINED)),
}


@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["umask 022", "umask 077"])
@pytest.mark.parametrize("default", DEFAULT_LISTS)
def test_a_new_file_gets_what_open_gives_it_in_a_folder_with_a_default_list(access_lists_kept_here, default, umask):
    # The registry the vault's set-up makes, a belief write_belief makes and
    # an export to a new path: each gets the mode and access list that a
    # file Python's open makes beside it gets (the umask does not apply; the
    # list is the default one masked by 0666). Before, the umask gave the
    # mode, and the list was the default one masked by the temporary
    # file's 0600, its mask then set by that mode.
    os.setxattr(".", "system.posix_acl_default", DEFAULT_LISTS[default])  # the vault's folders take it too
    made = ["vault/evolution/registry.md"]
    old = os.umask(umask)
    try:
        engine = CogOpsEngine("vault")
        made.append(engine.write_belief("cache_notes", "Cache", "Kept in memory.", 0.9, "verified", [])["path"])
        assert engine.export_training_data("export.jsonl")["status"] == "exported"
        made.append("export.jsonl")
        for path in made:
            write(os.path.join(os.path.dirname(path), "by-open"), "")
    finally:
        os.umask(old)
    for path in made:
        assert access_of(path) == access_of(os.path.join(os.path.dirname(path), "by-open")), path


# Every fsetxattr fails, as on a file system that refuses extended attributes
# (the first interrupted, EINTR, where SET_INTERRUPTED_ONCE is set).
NO_EXTENDED_ATTRIBUTES = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static int calls;
    errno = getenv("SET_INTERRUPTED_ONCE") && calls++ == 0 ? EINTR : ENOTSUP;
    return -1;
}
"""


# File systems without extended attributes, as preloaded libraries: every
# call on them answers "not supported", but the reads (fgetxattr, getxattr,
# and getxattrat(2), made through syscall()), which answer READ_ERRNO where
# it is set ("none there", ENODATA, as some FUSE servers answer every read
# to spare the kernel its look-ups); getxattrat answers GETXATTRAT_ERRNO
# where that is set (EPERM, as a filter written before the call refuses
# it); with FOLDER_UNREADABLE set, a folder may not be opened for reading
# (its user may write and search it only). Or, as FUSE answers where the
# file system has no calls for them, the listing and the user attributes
# are "not supported", and access lists read as none there.
NO_EXTENDED_ATTRIBUTES_AT_ALL = NO_EXTENDED_ATTRIBUTES + r"""
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
""" + PRELOAD_MACROS + r"""
static int refuse(int err) {
    errno = err;
    return -1;
}
static int errno_of(const char* variable, int otherwise) {
    const char* err = getenv(variable);
    return err ? atoi(err) : otherwise;
}
#define READ_ERRNO errno_of("READ_ERRNO", ENOTSUP)
#define REFUSED(ret, name, params, err) \
    ret name params { return refuse(err); }
REFUSED(ssize_t, flistxattr, (int fd, char* list, size_t size), ENOTSUP)
REFUSED(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size), READ_ERRNO)
REFUSED(ssize_t, getxattr, (const char* path, const char* name, void* value, size_t size), READ_ERRNO)
REFUSED(int, fremovexattr, (int fd, const char* name), ENOTSUP)
WRAP_SYSCALL(if (n == 464) return refuse(errno_of("GETXATTRAT_ERRNO", READ_ERRNO));)
typedef int (*openat_fn)(int, const char*, int, ...);
int openat(int d, const char* p, int flags, ...) {
    MODE_ARG(flags);
    if (getenv("FOLDER_UNREADABLE") && strcmp(p, ".") == 0 && (flags & O_DIRECTORY) &&
        (flags & O_ACCMODE) == O_RDONLY) {
        errno = EACCES;
        return -1;
    }
    REAL("openat", openat_fn);
    return real(d, p, flags, mode);
}
"""

AS_FUSE = NO_EXTENDED_ATTRIBUTES + r"""
#include <dlfcn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
""" + PRELOAD_MACROS + r"""
static int answer(const char* name) {
    errno = strncmp(name, "system.posix_acl_", 17) == 0 ? ENODATA : EOPNOTSUPP;
    return -1;
}
ssize_t flistxattr(int fd, char* list, size_t size) {
    errno = EOPNOTSUPP;
    return -1;
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) { return answer(name); }
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) { return answer(name); }
int fremovexattr(int fd, const char* name) { return answer(name); }
WRAP_SYSCALL(if (n == 464) return answer((const char*)a[3]);)
"""

# Calls on a file system without attributes: the call (DISPATCH), the files of make_vault's vault it rewrites, and
# the glob of the file it makes, relative to the working directory.
WITHOUT_ATTRIBUTES_CALLS = {
    "create_skill, twice": ("create_skill twice", ["vault/evolution/registry.md"], None),
    "promote_skill": ("promote_skill", ["vault/evolution/skills/{skill}/SKILL.md", "vault/evolution/registry.md"],
                      None),
    "refresh_beliefs": ("refresh_beliefs", ["vault/beliefs/{belief}"], None),
    "compile_docs": ("compile_docs", ["vault/beliefs/doc_readme.md"], None),
    "an export over its own file": ("export_training_data", ["export.jsonl"], None),
    "write_belief": ("write_belief", [], "vault/beliefs/cache_notes_*.md"),
    "compile_beliefs": ("compile_beliefs", [], "vault/beliefs/store_*.md"),
    "a new export": ("export_training_data", [], "export.jsonl"),
}
NEW_ONLY = ("write_belief", "a new export")  # the calls that read no folder of theirs
REWRITES_ONLY = tuple(case for case, (_, rewrites, _) in WITHOUT_ATTRIBUTES_CALLS.items() if rewrites)
NO_ATTRIBUTES = {
    "keeping none": (NO_EXTENDED_ATTRIBUTES_AT_ALL, {}, WITHOUT_ATTRIBUTES_CALLS),
    "keeping none, a folder its user may not read": (NO_EXTENDED_ATTRIBUTES_AT_ALL, {"FOLDER_UNREADABLE": "1"},
                                                     NEW_ONLY),
    "keeping and listing none, every read 'none there'": (NO_EXTENDED_ATTRIBUTES_AT_ALL,
                                                          {"READ_ERRNO": str(errno.ENODATA)}, WITHOUT_ATTRIBUTES_CALLS),
    "keeping none, getxattrat refused (EPERM)": (NO_EXTENDED_ATTRIBUTES_AT_ALL, {"GETXATTRAT_ERRNO": str(errno.EPERM)},
                                                 WITHOUT_ATTRIBUTES_CALLS),
    "FUSE without calls for them": (AS_FUSE, {}, WITHOUT_ATTRIBUTES_CALLS),
    # The first set a rewrite makes there is the probe's, on its own temporary file.
    "keeping none, the first set interrupted (EINTR)": (NO_EXTENDED_ATTRIBUTES_AT_ALL, {"SET_INTERRUPTED_ONCE": "1"},
                                                        REWRITES_ONLY),
}


@pytest.fixture(scope="session")
def preload_of(tmp_path_factory):
    """The preloaded library of a C source, built once."""
    built = {}

    def build(source):
        if source not in built:
            built[source] = build_preload(tmp_path_factory.mktemp("shim"), source)
        return built[source]
    return build


@pytest.mark.parametrize("system, case", [(system, case) for system, (_, _, cases) in NO_ATTRIBUTES.items()
                                          for case in cases])
def test_a_file_system_without_extended_attributes_takes_rewrites_and_new_files(preload_of, system, case):
    # A file system without attributes has nothing to keep or remove, and
    # no default list, however it says so: every rewrite keeps its file's
    # mode (0640 here), and a new file gets the mode open gives one beside
    # it. Where its reads all answer "none there", only a set tells it from
    # a file system that keeps user attributes; before, every rewrite there
    # failed ("registry.md: cannot read the access list and attributes of
    # the file replaced: Operation not supported"). Where a filter refuses
    # getxattrat with EPERM, the other ways say "not supported"; before,
    # every new file there failed ("cannot read the folder's default access
    # list: Operation not permitted"). Where the folder's default list
    # cannot be read the last way, "not supported" from the others is
    # believed.
    source, variables, _ = NO_ATTRIBUTES[system]
    call, rewrites, made = WITHOUT_ATTRIBUTES_CALLS[case]
    names = make_vault()
    os.makedirs("src")
    write("src/store.py", "def store():\n    return 1\n")
    if "export.jsonl" in rewrites:
        write("export.jsonl", "")
    rewrites = [path.format(**names) for path in rewrites]
    for path in rewrites:
        os.chmod(path, 0o640)
    before = [looks(path)[:2] for path in rewrites]
    there = set(glob.glob(made or "-"))
    answer = run_call(call, names, preloading(preload_of(source), **variables))
    assert not failed(call, answer, "") and answer.get("status") not in ("error", "write_error"), answer
    for path, was in zip(rewrites, before):
        assert looks(path)[:2] != was, path  # replaced (a number freed by an earlier rewrite may come back)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640, path
    if made:
        [new] = set(glob.glob(made)) - there
        by_open = os.path.join(os.path.dirname(new), "by-open")
        write(by_open, "")
        assert access_of(new) == access_of(by_open)
    for folder in ("vault/evolution", "vault/beliefs", f"vault/evolution/skills/{names['skill']}", "."):
        assert temporary_files(folder) == []


def test_a_rewrite_that_cannot_keep_an_attribute_fails_and_changes_nothing(attributes_kept_here, tmp_path):
    # The write fails rather than widen access.
    names = make_vault()
    path = "vault/evolution/registry.md"
    os.setxattr(path, "system.posix_acl_access", ACL)
    before = looks(path), attributes(path)
    skills = sorted(os.listdir("vault/evolution/skills"))
    (tmp_path / "shim").mkdir()
    shim = build_preload(tmp_path / "shim", NO_EXTENDED_ATTRIBUTES)
    answer = run_call("create_skill", names, preloading(shim))
    assert answer["status"] == "error" and answer["error"] == f"registry.md: {UNSET}: {os.strerror(errno.ENOTSUP)}", \
        answer
    assert (looks(path), attributes(path)) == before
    assert sorted(os.listdir("vault/evolution/skills")) == skills
    assert temporary_files("vault/evolution") == []


# ---- a sandbox that refuses the calls on extended attributes ------------------------------------

# The errors of a write that cannot make the new file's access list and attributes exactly what they must be.
UNREAD = "cannot read the access list and attributes of the file replaced"
UNSET = "cannot give the new file exactly the access list and attributes it must have"
DEFAULT_UNREAD = "cannot read the folder's default access list"
DISAGREES = DEFAULT_UNREAD + ": what it read disagrees with what the new file got"

# Refuses calls on extended attributes as a sandbox may, each with the errno
# its variable gives: LIST_ERRNO flistxattr (LIST_TMP_ERRNO only that of a
# file whose name ends in ".tmp"), REMOVE_ERRNO fremovexattr, SET_ERRNO
# fsetxattr, GETXATTR_ERRNO getxattr, FGETXATTR_ERRNO fgetxattr,
# GETXATTRAT_ERRNO getxattrat(2) (made through syscall()), OPEN_FOLDER_ERRNO
# the opening of a folder for reading from a descriptor of it ("."). With
# REFUSE_ONCE set, each function refuses its first call alone (as a signal
# interrupts one call).
ATTRIBUTES_REFUSED = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>
""" + PRELOAD_MACROS + r"""
static int refused_once(const char* variable, int* calls) {
    const char* err = getenv(variable);
    if (!err || (getenv("REFUSE_ONCE") && (*calls)++ > 0)) return 0;
    errno = atoi(err);
    return 1;
}
#define refused(variable) ({ static int calls; refused_once(variable, &calls); })
#define REFUSED(variable, ret, name, params, args) \
    typedef ret (*name##_fn) params; \
    ret name params { \
        if (refused(variable)) return -1; \
        REAL(#name, name##_fn); \
        return real args; \
    }
static int temporary(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 4 && memcmp(path + n - 4, ".tmp", 4) == 0;
}
typedef ssize_t (*flistxattr_fn)(int, char*, size_t);
ssize_t flistxattr(int fd, char* l, size_t n) {
    if (refused("LIST_ERRNO") || (temporary(fd) && refused("LIST_TMP_ERRNO"))) return -1;
    REAL("flistxattr", flistxattr_fn);
    return real(fd, l, n);
}
REFUSED("REMOVE_ERRNO", int, fremovexattr, (int fd, const char* a), (fd, a))
REFUSED("SET_ERRNO", int, fsetxattr, (int fd, const char* a, const void* v, size_t n, int f), (fd, a, v, n, f))
REFUSED("GETXATTR_ERRNO", ssize_t, getxattr, (const char* p, const char* a, void* v, size_t n), (p, a, v, n))
REFUSED("FGETXATTR_ERRNO", ssize_t, fgetxattr, (int fd, const char* a, void* v, size_t n), (fd, a, v, n))
WRAP_SYSCALL(if (n == 464 && refused("GETXATTRAT_ERRNO")) return -1;)
typedef int (*openat_fn)(int, const char*, int, ...);
int openat(int d, const char* p, int flags, ...) {
    MODE_ARG(flags);
    if (strcmp(p, ".") == 0 && (flags & O_DIRECTORY) && (flags & O_ACCMODE) == O_RDONLY &&
        refused("OPEN_FOLDER_ERRNO"))
        return -1;
    REAL("openat", openat_fn);
    return real(d, p, flags, mode);
}
"""


@pytest.fixture(scope="session")
def attributes_refused(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("attributes"), ATTRIBUTES_REFUSED)


def because(step, err):
    """The end of the error of a write that failed at `step` with the errno `err`."""
    return f"{step}: {os.strerror(err)}"


# A refusal that only new files meet: the rewrites' own folders could not be
# listed under it.
NEW_FILES_ONLY = "new files only"

# Each refusal, and how a rewrite and a new file end under it: None where
# the write goes on (falling back where a way is refused), else the end of
# the error it fails with. A rewrite of a file without an access list in a
# folder whose default list gives its temporary file one must remove that
# list, and read the file's own attributes (where the listing is refused,
# the file is asked by name, which cannot tell its user attributes); a new
# file there is given the list open gives it, over what the temporary file
# carries, and reads the folder's default list, by another way where one
# is refused, believing "not supported" only where no way was refused.
ATTRIBUTE_REFUSALS = {
    "fremovexattr refused (ENOTSUP)": ({"REMOVE_ERRNO": str(errno.ENOTSUP)}, because(UNSET, errno.ENOTSUP), None),
    "fremovexattr refused (ENODATA)": ({"REMOVE_ERRNO": str(errno.ENODATA)}, because(UNSET, errno.ENODATA), None),
    "fremovexattr interrupted once (EINTR)": ({"REMOVE_ERRNO": str(errno.EINTR), "REFUSE_ONCE": "1"}, None, None),
    "fsetxattr interrupted once (EINTR)": ({"SET_ERRNO": str(errno.EINTR), "REFUSE_ONCE": "1"}, None, None),
    "fsetxattr and fremovexattr interrupted, every time (EINTR)": (
        {"SET_ERRNO": str(errno.EINTR), "REMOVE_ERRNO": str(errno.EINTR)}, because(UNSET, errno.EINTR),
        because(UNSET, errno.EINTR)),
    "flistxattr refused (ENOTSUP)": ({"LIST_ERRNO": str(errno.ENOTSUP)}, because(UNREAD, errno.ENOTSUP), None),
    "flistxattr refused on the temporary file (ENOTSUP)": ({"LIST_TMP_ERRNO": str(errno.ENOTSUP)}, None, None),
    "flistxattr and fgetxattr refused (ENOTSUP)": ({"LIST_ERRNO": str(errno.ENOTSUP),
                                                    "FGETXATTR_ERRNO": str(errno.ENOTSUP)},
                                                   because(UNREAD, errno.ENOTSUP), because(UNSET, errno.ENOTSUP)),
    "flistxattr refused (ENOTSUP), fsetxattr refused (EPERM)": ({"LIST_ERRNO": str(errno.ENOTSUP),
                                                                 "SET_ERRNO": str(errno.EPERM)},
                                                                because(UNREAD, errno.EPERM),
                                                                because(UNSET, errno.EPERM)),
    "flistxattr interrupted, every time (EINTR)": ({"LIST_ERRNO": str(errno.EINTR)}, because(UNREAD, errno.EINTR),
                                                  None),
    "flistxattr refused on the temporary file (EPERM)": ({"LIST_TMP_ERRNO": str(errno.EPERM)}, None, None),
    "getxattrat refused (EACCES)": ({"GETXATTRAT_ERRNO": str(errno.EACCES)}, None, None),
    "getxattrat refused (EINVAL)": ({"GETXATTRAT_ERRNO": str(errno.EINVAL)}, None, None),
    "getxattrat refused (EPERM)": ({"GETXATTRAT_ERRNO": str(errno.EPERM)}, None, None),
    "getxattrat refused (EPERM), the other reads and listings not supported": (
        {"GETXATTRAT_ERRNO": str(errno.EPERM), "GETXATTR_ERRNO": str(errno.ENOTSUP),
         "FGETXATTR_ERRNO": str(errno.ENOTSUP), "LIST_ERRNO": str(errno.ENOTSUP)}, because(UNREAD, errno.ENOTSUP),
        DISAGREES),
    "getxattrat says none is there (ENODATA)": ({"GETXATTRAT_ERRNO": str(errno.ENODATA)}, None, DISAGREES),
    "no way to the default list can be made (ENOSYS, no /proc, a folder not readable)": (
        {"GETXATTRAT_ERRNO": str(errno.ENOSYS), "GETXATTR_ERRNO": str(errno.ENOENT),
         "OPEN_FOLDER_ERRNO": str(errno.EACCES)}, NEW_FILES_ONLY, because(DEFAULT_UNREAD, errno.EACCES)),
    "the default list refused every way (EACCES)": (
        {name: str(errno.EACCES) for name in ("GETXATTRAT_ERRNO", "GETXATTR_ERRNO", "FGETXATTR_ERRNO")}, None,
        because(DEFAULT_UNREAD, errno.EACCES)),
    "listings not supported, two ways refused (EPERM), the last not supported": (
        {"LIST_ERRNO": str(errno.ENOTSUP), "GETXATTRAT_ERRNO": str(errno.EPERM), "GETXATTR_ERRNO": str(errno.EPERM),
         "FGETXATTR_ERRNO": str(errno.ENOTSUP)}, because(UNREAD, errno.EPERM), because(DEFAULT_UNREAD, errno.EPERM)),
}


def outcome(call, answer, path, before):
    """The error a write under a refusal failed with ("" where the answer carries none), after checking that it
    left the file as it was (`before`, from looks and access_of; None where there was none); None where it wrote."""
    written = not failed(call, answer, "") and not (call == "export_training_data" and
                                                    answer["status"] != "exported")
    if written:
        return None
    now = (looks(path), access_of(path)) if os.path.lexists(path) else None
    assert now == before, (answer, now, before)
    return answer.get("error", "")


@pytest.mark.parametrize("rewrite", KEPT_REWRITES)
@pytest.mark.parametrize("refusal", [name for name, row in ATTRIBUTE_REFUSALS.items() if row[1] != NEW_FILES_ONLY])
def test_a_rewrite_under_a_refused_attribute_call_never_ends_wider(access_lists_kept_here, attributes_refused,
                                                                   shared_directory, refusal, rewrite):
    # A file 0640 root:root without an access list, in a folder whose default
    # list grants uid 65534 rw-: the rewrite either ends with the file exactly
    # so, or fails with a clear error and changes nothing. Before, a refused
    # removal or listing was taken for "nothing there": the rewritten file
    # kept the folder's list, and uid 65534 could read it.
    variables, expected, _ = ATTRIBUTE_REFUSALS[refusal]
    names = make_vault()
    path, call = rewritten(rewrite, names)
    folder = os.path.dirname(path) or "."
    for at in {folder, os.path.dirname(folder)} - {""}:
        os.chmod(at, 0o755)
    os.setxattr(folder, "system.posix_acl_default", GRANTING_65534)
    os.chmod(path, 0o640)
    if is_root:
        os.chown(path, 0, 0)
    before = looks(path), access_of(path)
    failure = outcome(call, run_call(call, names, preloading(attributes_refused, **variables)), path, before)
    if expected is None:
        assert failure is None
        assert access_of(path) == (0o640, None)
    else:
        assert failure is not None
        assert failure == "" or failure.endswith(expected), failure
    assert temporary_files(folder) == []
    if is_root:
        assert not readable_by_65534(path)


# A file with a user attribute, and an access list (denying its owning group what the mask allows) or none, in a
# folder with no default list, whose attributes a sandbox will not let the rewrite read: the listing answered "not
# supported" (with every read answering "none there" too, or the set refused "not supported", as a file system that
# keeps none answers: a set on the writer's own file, or the removal after it, shows that this one keeps user
# attributes), or an attribute listed that then reads as "not there". The rewrite fails and changes nothing: the file
# never loses its list, which would give its owning group what the mode's group bits allow, nor its attribute.
UNREADABLE_KEPT = {
    "flistxattr refused (ENOTSUP)": {"LIST_ERRNO": str(errno.ENOTSUP)},
    "flistxattr and fsetxattr refused (ENOTSUP)": {"LIST_ERRNO": str(errno.ENOTSUP), "SET_ERRNO": str(errno.ENOTSUP)},
    "flistxattr refused (ENOTSUP), every read 'none there'": {
        "LIST_ERRNO": str(errno.ENOTSUP),
        **{name: str(errno.ENODATA) for name in ("FGETXATTR_ERRNO", "GETXATTR_ERRNO", "GETXATTRAT_ERRNO")}},
    "fgetxattr refused (ENODATA)": {"FGETXATTR_ERRNO": str(errno.ENODATA)},
}


@pytest.mark.parametrize("rewrite", KEPT_REWRITES)
@pytest.mark.parametrize("listed", [True, False], ids=["a list and a user attribute", "a user attribute alone"])
@pytest.mark.parametrize("refusal", UNREADABLE_KEPT)
def test_a_rewrite_that_cannot_read_what_the_file_keeps_fails(attributes_kept_here, attributes_refused, refusal,
                                                             listed, rewrite):
    names = make_vault()
    path, call = rewritten(rewrite, names)
    if listed:
        os.setxattr(path, "system.posix_acl_access", ACL)
    os.setxattr(path, "user.origin", b"hand made")
    carried = attributes(path)
    before = looks(path), access_of(path)
    failure = outcome(call, run_call(call, names, preloading(attributes_refused, **UNREADABLE_KEPT[refusal])), path,
                      before)
    assert failure is not None
    if failure:
        assert f": {UNREAD}: " in failure, failure
    assert attributes(path) == carried
    assert temporary_files(os.path.dirname(path) or ".") == []


# Default lists of a folder that give a new file an access list: the one above, and u::rw-, u:65534:rw-, g::---,
# m::rw-, o::--- (under which open gives 0660, nothing for others).
NEW_FILE_LISTS = {
    "granting 65534 rw-, others r-x": GRANTING_65534,
    "granting 65534 rw-, others nothing": access_list((0x01, 6, UNDEFINED), (0x02, 6, 65534), (0x04, 0, UNDEFINED),
                                                      (0x10, 6, UNDEFINED), (0x20, 0, UNDEFINED)),
}

# The new files: the call that makes one, and where.
NEW_FILES = {
    "the vault's set-up, the registry": ("set_up", "vault/evolution/registry.md"),
    "write_belief, a belief": ("write_belief", "vault/beliefs/cache_notes_*.md"),
    "export_training_data, an export": ("export_training_data", "export.jsonl"),
}


@pytest.mark.parametrize("new", NEW_FILES)
@pytest.mark.parametrize("default", NEW_FILE_LISTS)
@pytest.mark.parametrize("refusal", ATTRIBUTE_REFUSALS)
def test_a_new_file_under_a_refused_attribute_call_gets_what_open_gives(access_lists_kept_here, attributes_refused,
                                                                        refusal, default, new):
    # Made where a file of open's beside it gets the folder's default list:
    # the new file gets exactly that, or the write fails with a clear error
    # and makes nothing. Before, a default list that getxattrat would not
    # read (EACCES, EINVAL) counted as none: the file got 0666 less the
    # umask over the list its temporary file carried, 0644 where open gives
    # 0660.
    variables, _, expected = ATTRIBUTE_REFUSALS[refusal]
    call, pattern = NEW_FILES[new]
    os.setxattr(".", "system.posix_acl_default", NEW_FILE_LISTS[default])
    old = os.umask(0o022)
    try:
        if call != "set_up":
            CogOpsEngine("vault")
        answer = run_call(call, {"skill": ""}, preloading(attributes_refused, **variables))
        made = glob.glob(pattern)
        if expected is None:
            assert len(made) == 1, answer
            by_open = os.path.join(os.path.dirname(made[0]), "by-open")
            write(by_open, "")
            assert access_of(made[0]) == access_of(by_open), answer
        else:
            assert made == [], answer
            assert answer.get("error", expected).endswith(expected), answer
    finally:
        os.umask(old)


# A folder whose file system reads as keeping no access lists (getxattrat "not supported", and no other way to be
# made: no /proc, a folder its user may not read), with a default list of the base entries alone (u::rw-, g::---,
# o::---), which gives a new file nothing to see but its mode (0600 where open makes it): the new file, asked for its
# own list, says its file system keeps them, and the write fails rather than take the umask's 0644.
def test_a_new_file_that_says_its_file_system_keeps_lists_fails_where_the_folder_said_otherwise(
        access_lists_kept_here, attributes_refused):
    os.setxattr(".", "system.posix_acl_default", access_list((0x01, 6, UNDEFINED), (0x04, 0, UNDEFINED),
                                                             (0x20, 0, UNDEFINED)))
    old = os.umask(0o022)
    try:
        CogOpsEngine("vault")
        refusals = {"GETXATTRAT_ERRNO": str(errno.EOPNOTSUPP), "GETXATTR_ERRNO": str(errno.ENOENT),
                    "OPEN_FOLDER_ERRNO": str(errno.EACCES)}
        answer = run_call("write_belief", {"skill": ""}, preloading(attributes_refused, **refusals))
        assert answer == {"status": "error", "error": DISAGREES}
        assert glob.glob("vault/beliefs/cache_notes_*.md") == []
        answer = run_call("write_belief", {"skill": ""})
        assert access_of(answer["path"]) == (0o600, None)
    finally:
        os.umask(old)


# A killed writer's temporary file of the registry (root's, 0600), taken over by the next rewrite of the registry,
# whose listing is answered "not supported": on a file system that keeps user attributes (a set on the file, or the
# removal after a set refused, shows it) it may carry what that writer gave it, which no listing names (the probe
# itself, where the writer was killed between its set and its removal), and the rewrite fails rather than pass it on;
# on one that keeps none, however its reads answer, the rewrite goes on. Each: the preloaded library, its variables,
# the user attribute the leftover carries, and the end of the error (None where the registry is rewritten).
KEEPS_USER_ATTRIBUTES = f"registry.md: {because(UNSET, errno.ENOTSUP)}"
LISTING_AND_SET_REFUSED = {"LIST_TMP_ERRNO": str(errno.ENOTSUP), "SET_ERRNO": str(errno.ENOTSUP)}
LEFTOVER_UNLISTED = {
    "a file system that keeps user attributes": (ATTRIBUTES_REFUSED, {"LIST_TMP_ERRNO": str(errno.ENOTSUP)},
                                                 "user.stray", KEEPS_USER_ATTRIBUTES),
    "a file system that keeps user attributes, the set refused too": (ATTRIBUTES_REFUSED, LISTING_AND_SET_REFUSED,
                                                                      "user.stray", KEEPS_USER_ATTRIBUTES),
    "a file system that keeps user attributes, the set refused too, the probe left": (
        ATTRIBUTES_REFUSED, LISTING_AND_SET_REFUSED, "user.corvane-probe", KEEPS_USER_ATTRIBUTES),
    "a file system that keeps none, every read 'none there'": (NO_EXTENDED_ATTRIBUTES_AT_ALL,
                                                               {"READ_ERRNO": str(errno.ENODATA)}, None, None),
}


@pytest.mark.parametrize("system", LEFTOVER_UNLISTED)
def test_a_leftover_whose_listing_is_refused_is_taken_over_only_where_user_attributes_are_not_kept(
        attributes_kept_here, preload_of, system):
    source, variables, carries, error = LEFTOVER_UNLISTED[system]
    names = make_vault()
    registry, leftover = "vault/evolution/registry.md", "vault/evolution/.registry.md.tmp"
    write(leftover, "a killed writer's rows")
    os.chmod(leftover, 0o600)
    if carries:
        os.setxattr(leftover, carries, b"")
    before = looks(registry)
    skills = sorted(os.listdir("vault/evolution/skills"))
    answer = run_call("create_skill", names, preloading(preload_of(source), **variables))
    if error is None:
        assert answer["status"] == "created", answer
        assert looks(registry)[:2] != before[:2]
    else:
        assert answer["status"] == "error" and answer["error"] == error, answer
        assert looks(registry) == before
        assert sorted(os.listdir("vault/evolution/skills")) == skills
    assert temporary_files("vault/evolution") == []
