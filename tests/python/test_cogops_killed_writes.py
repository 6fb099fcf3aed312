"""Vault writes killed part way (SIGKILL at one step of promote_skill, write_belief or compile_beliefs): every file of
the vault that stands is whole, the old one or the new; readers take no leftover temporary file for a belief or a
skill; and a leftover stays until a later write of the same target takes it over. A belief is named anew at every
write, so nothing but a write at the same clock reading ever takes a belief's over."""

import os
import re
import signal
import stat
import subprocess
import sys

import pytest

from conftest import build_preload, preloading
from corvane_core import CogOpsEngine

REGISTRY = "vault/evolution/registry.md"


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def left(top="vault"):
    """The temporary files below `top`, by path from it, each with its permission bits."""
    return {os.path.relpath(os.path.join(at, name), top): mode(os.path.join(at, name))
            for at, _, files in os.walk(top) for name in files if name.endswith(".tmp")}


# Makes one call on the vault "vault" in a process of its own, on at most two processors (so compile_beliefs writes
# on two workers of the pool besides the calling thread), and prints its answer.
CALL = """
import json, os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
from corvane_core import CogOpsEngine
call, arg = sys.argv[1], sys.argv[2]
engine = CogOpsEngine("vault")
if call == "promote_skill":
    answer = engine.promote_skill(arg)
elif call == "write_belief":
    answer = engine.write_belief(arg, "Cache", "Kept in memory.", 0.9, "verified", [])
else:
    answer = engine.compile_beliefs(arg, 100)
print(json.dumps(answer))
"""

# The threads that write at once in CALL's compile_beliefs: the pool's workers and the calling thread.
WRITERS = min(2, len(os.sched_getaffinity(0))) + 1


def call(name, arg, env):
    return subprocess.run([sys.executable, "-c", CALL, name, arg], env=env, capture_output=True, text=True,
                          timeout=120)


def kill_at(at_a_step, **step):
    """The environment of a call that AT_A_STEP kills at `step`."""
    return preloading(at_a_step, STEP_DO="kill", **step)


def killed(name, arg, env):
    done = call(name, arg, env)
    assert done.returncode == -signal.SIGKILL, done.stdout + done.stderr


# ---- promote_skill ----------------------------------------------------------------------------------------------

# The mode a temporary file is left with: its writer's alone (0600), or the target's, given just before the renames.
PRIVATE, FINAL = "private", "final"
REGISTRY_TMP = "evolution/.registry.md.tmp"
MD_TMP = "evolution/skills/{skill}/.SKILL.md.tmp"

# Each kill: the step (as AT_A_STEP names it) and the temporary file it acts on; what is left; whether the new
# "SKILL.md" stands. promote_skill makes the registry's temporary file, then the description's; writes, syncs and
# gives its mode to the description's, then the registry's ("mode": after the sync); renames the description first.
PROMOTION_KILLS = {
    "as the registry's file is made": ("create", ".registry.md.tmp", {}, False),
    "as the description's file is made": ("create", ".SKILL.md.tmp", {REGISTRY_TMP: PRIVATE}, False),
    "the description's file synced": ("mode", ".SKILL.md.tmp", {REGISTRY_TMP: PRIVATE, MD_TMP: PRIVATE}, False),
    "the registry's file synced": ("mode", ".registry.md.tmp", {REGISTRY_TMP: PRIVATE, MD_TMP: FINAL}, False),
    "before the description's rename": ("rename", ".SKILL.md.tmp", {REGISTRY_TMP: FINAL, MD_TMP: FINAL}, False),
    "before the registry's rename": ("rename", ".registry.md.tmp", {REGISTRY_TMP: FINAL}, True),
}


@pytest.mark.parametrize("case", PROMOTION_KILLS)
def test_a_promotion_killed_part_way(at_a_step, case):
    step, name, leaves, renamed = PROMOTION_KILLS[case]
    engine = CogOpsEngine("vault")
    skill = engine.create_skill("cache", ["q"])["skill_id"]
    other = engine.create_skill("other", ["q"])["skill_id"]
    md = f"vault/evolution/skills/{skill}/SKILL.md"
    old_md, old_registry = read_bytes(md), read_bytes(REGISTRY)
    new_md = old_md.replace(b"status: draft", b"status: pruned")
    killed("promote_skill", skill, kill_at(at_a_step, STEP_AT=step, STEP_NAME=name))
    # Each file whole, the description old or new, the registry old; the skill listed with the status it holds.
    assert read_bytes(md) == (new_md if renamed else old_md)
    assert read_bytes(REGISTRY) == old_registry
    assert {s["skill_id"]: s["status"] for s in engine.list_skills()} == {skill: "pruned" if renamed else "draft",
                                                                         other: "draft"}
    final = {REGISTRY_TMP: mode(REGISTRY), MD_TMP: mode(md)}
    leftovers = {path.format(skill=skill): 0o600 if how == PRIVATE else final[path] for path, how in leaves.items()}
    assert left() == leftovers
    # The next write of the registry (here the promotion of another skill) takes its file over; the description's
    # stays until the same skill is promoted again.
    assert engine.promote_skill(other)["status"] == "pruned"
    assert left() == {path: m for path, m in leftovers.items() if path != REGISTRY_TMP}
    assert engine.promote_skill(skill)["status"] == "pruned"
    assert left() == {}
    assert read_bytes(md) == new_md
    assert f"| {skill} | pruned |".encode() in read_bytes(REGISTRY)


# ---- write_belief -----------------------------------------------------------------------------------------------

# Fixes the wall clock (CLOCK_REALTIME) at CLOCK_AT seconds and NANOS nanoseconds where CLOCK_AT is set, so that
# two processes take the same claim id, and so the same belief name, for their first belief.
NANOS = 123456789
FIXED_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
int clock_gettime(clockid_t id, struct timespec* ts) {
    static clock_gettime_fn real;
    if (!real) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    const char* at = getenv("CLOCK_AT");
    if (id != CLOCK_REALTIME || !at) return real(id, ts);
    ts->tv_sec = atoll(at);
    ts->tv_nsec = %d;
    return 0;
}
""" % NANOS


@pytest.fixture(scope="module")
def fixed_clock(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("clock"), FIXED_CLOCK)


def at_fixed_clock(fixed_clock, env=None):
    """`env` (a preloading() one; else this process's environment) with the clock fixed as well."""
    if env is None:
        return preloading(fixed_clock, CLOCK_AT="1700000000")
    return {**env, "CLOCK_AT": "1700000000", "LD_PRELOAD": f"{fixed_clock}:{env['LD_PRELOAD']}"}


# Each kill: its step, and how its temporary file is left (None: none is).
BELIEF_KILLS = {
    "as its file is made": ("create", None),
    "its file synced": ("mode", PRIVATE),
    "before its rename": ("rename", FINAL),
}


@pytest.mark.parametrize("case", BELIEF_KILLS)
def test_a_belief_write_killed_part_way(at_a_step, fixed_clock, case):
    step, how = BELIEF_KILLS[case]
    engine = CogOpsEngine("vault")
    old = os.path.basename(engine.write_belief("old", "Old", "Kept.", 0.9, "verified", [])["path"])
    name = f"cache_{NANOS:08x}.md"
    killed("write_belief", "cache",
           at_fixed_clock(fixed_clock, kill_at(at_a_step, STEP_AT=step, STEP_NAME=".cache_*.md.tmp")))
    # No belief half made: the folder holds the old belief (and the leftover); the readers see the old one alone.
    assert sorted(n for n in os.listdir("vault/beliefs") if not n.endswith(".tmp")) == [old]
    assert engine.vault_status()["entities"] == ["old"]
    # An immediate retry names its belief anew and leaves the leftover as it is.
    retry = engine.write_belief("cache", "Cache", "Kept in memory.", 0.9, "verified", [])
    assert retry["status"] == "written" and not retry["path"].endswith(name)
    final = mode(retry["path"])
    leftovers = {} if how is None else {f"beliefs/.{name}.tmp": 0o600 if how == PRIVATE else final}
    assert left() == leftovers
    assert sorted(engine.vault_status()["entities"]) == ["cache", "old"]
    # A write of the same name, at the same clock reading, takes it over.
    done = call("write_belief", "cache", at_fixed_clock(fixed_clock))
    assert done.returncode == 0, done.stderr
    assert left() == {}
    assert os.path.exists(f"vault/beliefs/{name}")
    assert sorted(engine.vault_status()["entities"]) == ["cache", "cache", "old"]


# ---- compile_beliefs ----------------------------------------------------------------------------------------------

SOURCES = 12

# Each kill: its step, and which one of that step of any writer (the writers run at once, so what the others had
# done by then varies).
COMPILE_KILLS = {
    "as the first file is made": ("create", 1),
    "before the first rename": ("rename", 1),
    "before the fourth rename": ("rename", 4),
    "before the eighth rename": ("rename", 8),
}


def beliefs(vault):
    """The beliefs that stand in `vault`, by entity: each one's text without its claim id and time stamp."""
    found = {}
    for name in os.listdir(f"{vault}/beliefs"):
        if name.endswith(".tmp"):
            continue
        text = read_bytes(f"{vault}/beliefs/{name}").decode()
        entity = re.search(r"^entity: (.*)$", text, re.M).group(1)
        assert entity not in found
        found[entity] = re.sub(r"^(claim_id|last_checked): .*\n", "", text, flags=re.M)
    return found


@pytest.mark.parametrize("case", COMPILE_KILLS)
def test_a_compilation_killed_part_way(at_a_step, case):
    step, count = COMPILE_KILLS[case]
    os.mkdir("src")
    for i in range(SOURCES):
        with open(f"src/m{i}.py", "w") as f:
            f.write(f"def f{i}():\n    pass\n")
    assert CogOpsEngine("whole").compile_beliefs("src", 100)["beliefs_written"] == SOURCES
    whole = beliefs("whole")
    engine = CogOpsEngine("vault")
    engine.write_belief("old", "Old", "Kept.", 0.9, "verified", [])
    old = beliefs("vault")
    killed("compile_beliefs", "src", kill_at(at_a_step, STEP_AT=step, STEP_NAME=".m*_*.md.tmp", STEP_COUNT=str(count)))
    # Each belief that stands is whole: the old one, or one the compilation writes.
    standing = beliefs("vault")
    new = {entity: text for entity, text in standing.items() if entity != "old"}
    assert standing["old"] == old["old"]
    assert all(text == whole[entity] for entity, text in new.items())
    assert count - WRITERS <= len(new) < SOURCES
    # Left: at most one temporary file for each writer (the killed writer's own where it was killed at its rename),
    # each of a belief that does not stand. The readers see the beliefs that stand and nothing else.
    leftovers = left("vault/beliefs")
    entities = [re.fullmatch(r"\.(m\d+)_[0-9a-f]{8}\.md\.tmp", path).group(1) for path in leftovers]
    assert (step == "rename") <= len(entities) <= WRITERS
    assert not set(entities) & set(new)
    assert sorted(engine.vault_status()["entities"]) == sorted(standing)
    # A recompile writes every belief anew, under new names: the leftovers stay as they were.
    kept = {path: read_bytes(f"vault/beliefs/{path}") for path in leftovers}
    assert engine.compile_beliefs("src", 100)["beliefs_written"] == SOURCES
    assert {path: read_bytes(f"vault/beliefs/{path}") for path in left("vault/beliefs")} == kept
    assert len(engine.vault_status()["entities"]) == len(standing) + SOURCES
