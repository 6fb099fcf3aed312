"""Symbolic links among the vault's beliefs, in a vault root that a team
shares: a link at "beliefs" or below it is followed only where it belongs
to the process's own user or to the owner of the folder that holds it.
Another user's link counts as not there for every reader of the beliefs,
and a write through it fails and changes nothing where it leads; a folder
swapped for a link once the walk has it open is not read through."""

import errno
import os
import subprocess
import sys

import pytest

from conftest import PRELOAD_MACROS, build_preload, preloading
from corvane_core import CogOpsEngine

is_root = os.geteuid() == 0
OTHER = 65534  # another user, nobody

NOTE = ("---\nclaim_id: {id}\nentity: {entity}\nstatus: verified\nconfidence: 0.90\nsources:\n  - notes.txt:1\n"
        "last_checked: 2024-01-01T00:00:00Z\nderived_from:\n  - manual\n---\n\n# {entity}\n\nprivate words\n")


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


def files_below(folder):
    """Every file below `folder`, by path relative to it: its bytes."""
    found = {}
    for at, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(at, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


@pytest.fixture
def shared_vault(tmp_path):
    """A vault whose root (0777, root's) a team shares, a private folder of
    root's (0700) holding a belief, and the sources and documents to
    compile."""
    vault, private = tmp_path / "vault", tmp_path / "private"
    CogOpsEngine(str(vault))
    os.chmod(vault, 0o777)
    private.mkdir(mode=0o700)
    write(str(private / "cache_notes.md"), NOTE.format(id="c0ffee0000000001", entity="cache_notes"))
    write(str(tmp_path / "src" / "cache.py"), "def load():\n    pass\n")
    write(str(tmp_path / "tree" / "README.md"), "# Read me\n")
    return vault, private


# Where the link stands (its path below the vault's root, and where it
# leads below the private folder), and who owns it: another user, the
# process's own, or the owner of the folder that holds it (given to that
# user first).
PLACES = {
    "at beliefs": ("beliefs", ""),
    "at a folder below beliefs": ("beliefs/notes", ""),
    "at a file below beliefs": ("beliefs/cache_link.md", "cache_notes.md"),
}
OWNERS = {"another user's": (OTHER, False), "the process's own": (0, True), "the holding folder's owner's": (OTHER, True)}


@pytest.mark.skipif(not is_root, reason="links and folders of another user need root")
@pytest.mark.parametrize("owner", OWNERS)
@pytest.mark.parametrize("place", PLACES)
def test_a_link_among_the_beliefs_is_followed_only_where_its_owner_is_trusted(shared_vault, tmp_path, place, owner):
    vault, private = shared_vault
    at, to = PLACES[place]
    uid, followed = OWNERS[owner]
    link = vault / at
    if at == "beliefs":
        os.rmdir(link)
    if owner == "the holding folder's owner's":
        os.chown(link.parent, OTHER, OTHER)
    os.symlink(private / to, link)
    os.lchown(link, uid, uid)
    engine = CogOpsEngine(str(vault))
    before = files_below(private)

    # Every reader of the beliefs sees the private note only through a
    # link it follows.
    assert ("cache_notes" in engine.vault_status()["entities"]) == followed
    assert engine.verify_beliefs()["total_beliefs_checked"] == int(followed)
    assert [hit["entity"] for hit in engine.vault_search("cache notes private", 5)] == ["cache_notes"] * followed

    refreshed = engine.refresh_beliefs(["src/cache.py"])
    written = engine.write_belief("manual", "T", "body", 0.9, "verified", [])
    compiled = engine.compile_beliefs(str(tmp_path / "src"), 10)
    docs = engine.compile_docs(str(tmp_path / "tree"))
    after = files_below(private)
    if at != "beliefs":
        # The writes go to "beliefs" itself, which is no link.
        assert (written["status"], compiled["beliefs_written"], docs["docs_compiled"]) == ("written", 1, 1)
        if not followed:
            assert refreshed["stale_marked"] == []
            assert after == before
    elif followed:
        assert refreshed["stale_marked"] == ["cache_notes"]
        assert b"status: stale" in after["cache_notes.md"]
        assert written["status"] == "written" and written["path"].startswith(str(link) + "/")
        assert (compiled["beliefs_written"], docs["docs_compiled"]) == (1, 1)
        assert len(after) == 4  # the note, and the three beliefs written
    else:
        refusal = "beliefs is a symbolic link of another user; it is not followed"
        assert refreshed["stale_marked"] == []
        assert written == {"status": "error", "error": refusal}
        assert (compiled["beliefs_written"], compiled["errors"]) == (0, ["cache.py: " + refusal])
        assert (docs["docs_found"], docs["docs_compiled"]) == (1, 0)
        assert after == before
        assert os.readlink(link) == str(private)  # left as it stands


@pytest.mark.parametrize("uid, error", [
    pytest.param(OTHER, "beliefs is a symbolic link of another user; it is not followed",
                 marks=pytest.mark.skipif(not is_root, reason="another user's link needs root")),
    (os.getuid(), "No such file or directory"),
], ids=["another user's link", "the process's own link"])
def test_the_vaults_setup_makes_nothing_where_a_link_at_beliefs_leads(shared_vault, uid, error):
    # A link at "beliefs" to a folder not there: the setup of the vault
    # makes no folder through it (the vault's own folders are made with no
    # link followed), so a write fails.
    vault, private = shared_vault
    os.rmdir(vault / "beliefs")
    os.symlink(private / "missing", vault / "beliefs")
    os.lchown(vault / "beliefs", uid, uid)
    engine = CogOpsEngine(str(vault))
    assert engine.write_belief("manual", "T", "body", 0.9, "verified", []) == {"status": "error", "error": error}
    assert os.listdir(private) == ["cache_notes.md"]
    assert os.readlink(vault / "beliefs") == str(private / "missing")


READ_ENTITIES = """
import sys
from corvane_core import CogOpsEngine
print(" ".join(sorted(CogOpsEngine(sys.argv[1]).vault_status()["entities"])))
"""


# The folder "beliefs/sub" is moved aside and a link to the private folder
# put in its place by the owner given, at a step of the walk: as a belief
# file in it is opened, or as the folder itself is opened. Once the walk has
# the folder open, its files are read through that descriptor, never
# through the link; a link met at the open is judged as any other.
@pytest.mark.skipif(not is_root, reason="another user's link needs root")
@pytest.mark.parametrize("step, owner, seen", [
    ("b0.md", 0, [f"mine{i}" for i in range(8)]),
    ("sub", OTHER, []),
    ("sub", 0, ["cache_notes"] + [f"private{i}" for i in range(8)]),
], ids=["at the open of a belief file", "at the open of the folder, another user's link",
        "at the open of the folder, the process's own link"])
def test_a_folder_swapped_for_a_link_during_the_walk_is_not_read_through(shared_vault, at_a_step, step, owner, seen):
    vault, private = shared_vault
    sub = vault / "beliefs" / "sub"
    for i in range(8):
        write(str(sub / f"b{i}.md"), NOTE.format(id=f"{i:016x}", entity=f"mine{i}"))
        write(str(private / f"b{i}.md"), NOTE.format(id=f"{i:016x}", entity=f"private{i}"))
    env = preloading(at_a_step, STEP_AT="read", STEP_NAME=step, STEP_DO="swap", STEP_PATH=str(sub),
                     STEP_TO=str(private), STEP_OWNER=str(owner))
    done = subprocess.run([sys.executable, "-c", READ_ENTITIES, str(vault)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert os.path.islink(sub)  # swapped as the walk went
    assert done.stdout.split() == sorted(seen)


# A preloaded library (build_preload) that refuses openat2 with the errno
# REFUSED gives, as a sandbox's filter may, or a system without it.
NO_OPENAT2 = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
""" + PRELOAD_MACROS + r"""
WRAP_SYSCALL(if (n == SYS_openat2) { errno = atoi(getenv("REFUSED")); return -1; })
"""


# A chain of 40 folders below "beliefs", each holding beliefs listed before
# and after the next folder: the walk lets go of the folders between and,
# coming back, opens them again in one step (openat2) where it can, name by
# name where the system refuses that. Every belief is read either way.
@pytest.mark.parametrize("refused", [errno.EACCES, errno.EPERM, errno.ENOSYS], ids=["EACCES", "EPERM", "ENOSYS"])
def test_a_deep_walk_reads_every_belief_where_openat2_is_refused(tmp_path, refused):
    vault = tmp_path / "vault"
    CogOpsEngine(str(vault))
    folder, entities = vault / "beliefs", []
    for level in range(40):
        folder = folder / f"c{level}"
        for i in range(6):
            entity = f"e{level}_{i}"
            write(str(folder.parent / f"{entity}.md"), NOTE.format(id=f"{level:08x}{i:08x}", entity=entity))
            entities.append(entity)
        folder.mkdir()
    (tmp_path / "shim").mkdir()
    env = preloading(build_preload(tmp_path / "shim", NO_OPENAT2), REFUSED=str(refused))
    done = subprocess.run([sys.executable, "-c", READ_ENTITIES, str(vault)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == sorted(entities)
