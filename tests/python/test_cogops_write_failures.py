"""Vault writes with one system call failing: each file system call that a
write makes (opening, locking, reading, writing, syncing, looking at,
changing the mode or owner of, renaming or removing a file, making a
directory) fails once, in turn, and the write leaves nothing behind and
nothing half done. A call that fails leaves the tree as it was, but for
files that it renamed into place before a rename that failed, each whole;
one that succeeds did all of its write, as a run without the failure does.
Where a call does its files one by one (refresh_beliefs), each is as it
was or whole; where it passes an ordinary failure over (the constructor,
a benchmark's case), it did the rest.

Each call is swept in a process of its own that preloads SHIM: this module,
imported there (sweep_one), builds the call's fixture, runs the call once
without a failure (the reference), then once for each n from 1 on with its
n-th system call failing, until a trial in which no call failed. Before
each trial the fixture is restored from a pristine copy and looked at
(every path, its type, bytes and mode); after it, the checker (shortfalls)
judges the tree and the answer. The test collects what every trial of every
call fell short in and asserts on the whole list, so one run shows every
failure point."""

import ctypes
import errno
import functools
import gc
import gzip
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
from typing import Callable, NamedTuple

import pytest

from conftest import PRELOAD_MACROS, build_preload, preloading
from corvane_core import CogOpsEngine, CorvaneEngine, InternalError

# Wraps the C library's file system calls. Armed through shim_arm(n), called
# with ctypes, it counts the wrapped calls of every thread and makes the
# n-th fail once, without doing it: an open with EMFILE, flock with ENOLCK,
# a read, write or sync with EIO, any other with ENOMEM. Calls on a pipe
# or socket are not counted: a benchmark reads its cases' channels as often
# as the timing has it, and a count that changes from run to run would
# skip or repeat the calls after them. shim_disarm() stops the count and
# gives it; shim_fired_function() names the function that failed (NULL
# when none did), shim_fired_errno() its errno and shim_fired_path() the
# path it acted on (a descriptor's as /proc shows it). n = 0 only counts.
# The processes that an armed one starts load it too, never armed.
SHIM = r"""
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static atomic_int armed, fired;
static atomic_long counted, target;
static const char* fired_function;
static int fired_errno;
static char fired_path[8192];

void shim_arm(long n) {
    atomic_store(&armed, 0);
    atomic_store(&fired, 0);
    atomic_store(&counted, 0);
    atomic_store(&target, n);
    fired_path[0] = '\0';
    atomic_store(&armed, 1);
}
long shim_disarm(void) {
    atomic_store(&armed, 0);
    return atomic_load(&counted);
}
const char* shim_fired_function(void) { return atomic_load(&fired) ? fired_function : NULL; }
int shim_fired_errno(void) { return fired_errno; }
const char* shim_fired_path(void) { return fired_path; }

""" + PRELOAD_MACROS + r"""
typedef char* (*getcwd_fn)(char*, size_t);

/* The path of the descriptor fd (name NULL), or of name in the folder dir. */
static void describe(int dir, const char* name, int fd) {
    ssize_t n = 0;
    if (name == NULL || name[0] != '/') {
        if (name == NULL || dir != AT_FDCWD) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", name == NULL ? fd : dir);
            n = readlink(link, fired_path, 4096);
        } else {
            REAL("getcwd", getcwd_fn);
            n = real(fired_path, 4096) ? (ssize_t)strlen(fired_path) : -1;
        }
        if (n < 0) n = 0;
    }
    fired_path[n] = '\0';
    if (name != NULL) snprintf(fired_path + n, sizeof fired_path - n, "%s%s", n > 0 ? "/" : "", name);
}

typedef int (*fstat_fn)(int, struct stat*);

/* Whether the descriptor is a pipe or a socket. */
static int is_channel(int fd) {
    REAL("fstat", fstat_fn);
    struct stat st;
    return real(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

/* Whether this call is the one to fail; if so, errno is err. */
static int fails(const char* function, int err, int dir, const char* name, int fd) {
    if (!atomic_load(&armed) || (name == NULL && is_channel(fd))) return 0;
    if (atomic_fetch_add(&counted, 1) + 1 != atomic_load(&target)) return 0;
    fired_function = function;
    fired_errno = err;
    describe(dir, name, fd);
    atomic_store(&fired, 1);
    errno = err;
    return 1;
}


typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
#define OPEN(name) \
    int name(const char* p, int flags, ...) { \
        MODE_ARG(flags); \
        if (fails(#name, EMFILE, AT_FDCWD, p, -1)) return -1; \
        REAL(#name, open_fn); \
        return real(p, flags, mode); \
    }
#define OPENAT(name) \
    int name(int d, const char* p, int flags, ...) { \
        MODE_ARG(flags); \
        if (fails(#name, EMFILE, d, p, -1)) return -1; \
        REAL(#name, openat_fn); \
        return real(d, p, flags, mode); \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

typedef DIR* (*opendir_fn)(const char*);
DIR* opendir(const char* p) {
    if (fails("opendir", EMFILE, AT_FDCWD, p, -1)) return NULL;
    REAL("opendir", opendir_fn);
    return real(p);
}

/* A call on a descriptor fd. */
#define ON_FD(ret, name, err, params, args) \
    typedef ret (*name##_fn) params; \
    ret name params { \
        if (fails(#name, err, AT_FDCWD, NULL, fd)) return (ret)-1; \
        REAL(#name, name##_fn); \
        return real args; \
    }
/* A call on a path in a folder (AT_FDCWD for a path alone). */
#define ON_PATH(ret, name, err, dir, path, params, args) \
    typedef ret (*name##_fn) params; \
    ret name params { \
        if (fails(#name, err, dir, path, -1)) return (ret)-1; \
        REAL(#name, name##_fn); \
        return real args; \
    }

ON_FD(int, flock, ENOLCK, (int fd, int op), (fd, op))
ON_FD(ssize_t, read, EIO, (int fd, void* b, size_t n), (fd, b, n))
ON_FD(ssize_t, pread, EIO, (int fd, void* b, size_t n, off_t at), (fd, b, n, at))
ON_FD(ssize_t, pread64, EIO, (int fd, void* b, size_t n, off64_t at), (fd, b, n, at))
ON_FD(ssize_t, write, EIO, (int fd, const void* b, size_t n), (fd, b, n))
ON_FD(int, fsync, EIO, (int fd), (fd))
ON_FD(int, fdatasync, EIO, (int fd), (fd))
ON_FD(int, fstat, ENOMEM, (int fd, struct stat* st), (fd, st))
ON_FD(int, fstat64, ENOMEM, (int fd, struct stat64* st), (fd, st))
ON_FD(int, fchmod, ENOMEM, (int fd, mode_t m), (fd, m))
ON_FD(int, fchown, ENOMEM, (int fd, uid_t u, gid_t g), (fd, u, g))
ON_FD(int, ftruncate, ENOMEM, (int fd, off_t n), (fd, n))
ON_FD(ssize_t, flistxattr, ENOMEM, (int fd, char* l, size_t n), (fd, l, n))
ON_FD(ssize_t, fgetxattr, ENOMEM, (int fd, const char* a, void* v, size_t n), (fd, a, v, n))
ON_FD(int, fsetxattr, ENOMEM, (int fd, const char* a, const void* v, size_t n, int f), (fd, a, v, n, f))
ON_FD(int, fremovexattr, ENOMEM, (int fd, const char* a), (fd, a))
ON_FD(ssize_t, getdents64, ENOMEM, (int fd, void* b, size_t n), (fd, b, n))

ON_PATH(int, stat, ENOMEM, AT_FDCWD, p, (const char* p, struct stat* st), (p, st))
ON_PATH(int, lstat, ENOMEM, AT_FDCWD, p, (const char* p, struct stat* st), (p, st))
ON_PATH(int, stat64, ENOMEM, AT_FDCWD, p, (const char* p, struct stat64* st), (p, st))
ON_PATH(int, lstat64, ENOMEM, AT_FDCWD, p, (const char* p, struct stat64* st), (p, st))
ON_PATH(int, fstatat, ENOMEM, d, p, (int d, const char* p, struct stat* st, int f), (d, p, st, f))
ON_PATH(int, fstatat64, ENOMEM, d, p, (int d, const char* p, struct stat64* st, int f), (d, p, st, f))
ON_PATH(int, statx, ENOMEM, d, p, (int d, const char* p, int f, unsigned m, struct statx* st), (d, p, f, m, st))
ON_PATH(int, fchownat, ENOMEM, d, p, (int d, const char* p, uid_t u, gid_t g, int f), (d, p, u, g, f))
ON_PATH(int, rename, ENOMEM, AT_FDCWD, a, (const char* a, const char* b), (a, b))
ON_PATH(int, renameat, ENOMEM, da, a, (int da, const char* a, int db, const char* b), (da, a, db, b))
ON_PATH(int, renameat2, ENOMEM, da, a, (int da, const char* a, int db, const char* b, unsigned f), (da, a, db, b, f))
ON_PATH(int, unlink, ENOMEM, AT_FDCWD, p, (const char* p), (p))
ON_PATH(int, unlinkat, ENOMEM, d, p, (int d, const char* p, int f), (d, p, f))
ON_PATH(int, mkdir, ENOMEM, AT_FDCWD, p, (const char* p, mode_t m), (p, m))
ON_PATH(int, mkdirat, ENOMEM, d, p, (int d, const char* p, mode_t m), (d, p, m))
ON_PATH(ssize_t, readlinkat, ENOMEM, d, p, (int d, const char* p, char* b, size_t n), (d, p, b, n))
ON_PATH(ssize_t, getxattr, ENOMEM, AT_FDCWD, p, (const char* p, const char* a, void* v, size_t n), (p, a, v, n))

/* getxattrat(2) and openat2(2), which the C library has no functions for:
   their calls through syscall() are counted, the others passed on. */
WRAP_SYSCALL(if ((n == 464 && fails("getxattrat", ENOMEM, (int)a[0], (const char*)a[1], -1)) ||
                 (n == SYS_openat2 && fails("openat2", EMFILE, (int)a[0], (const char*)a[1], -1))) return -1;)

/* fcntl: a descriptor's copy (F_DUPFD_CLOEXEC) is counted, which runs out
   as an open does; its other commands are passed on. */
typedef int (*fcntl_fn)(int, int, ...);
int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (cmd == F_DUPFD_CLOEXEC && fails("fcntl", EMFILE, AT_FDCWD, NULL, fd)) return -1;
    REAL("fcntl", fcntl_fn);
    return real(fd, cmd, arg);
}

/* getrandom with no entropy to give yet (EAGAIN, GRND_NONBLOCK). */
typedef ssize_t (*getrandom_fn)(void*, size_t, unsigned);
ssize_t getrandom(void* b, size_t n, unsigned f) {
    if (fails("getrandom", EAGAIN, AT_FDCWD, ".", -1)) return -1;
    REAL("getrandom", getrandom_fn);
    return real(b, n, f);
}

typedef struct dirent* (*readdir_fn)(DIR*);
struct dirent* readdir(DIR* d) {
    if (fails("readdir", ENOMEM, AT_FDCWD, NULL, dirfd(d))) return NULL;
    REAL("readdir", readdir_fn);
    return real(d);
}
typedef struct dirent64* (*readdir64_fn)(DIR*);
struct dirent64* readdir64(DIR* d) {
    if (fails("readdir64", ENOMEM, AT_FDCWD, NULL, dirfd(d))) return NULL;
    REAL("readdir64", readdir64_fn);
    return real(d);
}
char* getcwd(char* b, size_t n) {
    if (fails("getcwd", ENOMEM, AT_FDCWD, ".", -1)) return NULL;
    REAL("getcwd", getcwd_fn);
    return real(b, n);
}
"""

REGISTRY = "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n"
VAULT_DIRS = ["vault/actions", "vault/beliefs", "vault/evolution", "vault/evolution/skills", "vault/media",
              "vault/verification"]
RENAMES = {"rename", "renameat", "renameat2"}

# ---- trees ----------------------------------------------------------------------------------------
#
# A tree maps each path below the working folder to its type ("dir", "file",
# "link" or "other"), its bytes (a link's target) and its mode bits.


def snapshot():
    tree = {}
    for at, dirs, files in os.walk("."):
        for name in dirs + files:
            path = os.path.join(at, name)
            st = os.lstat(path)
            kind = ("dir" if stat.S_ISDIR(st.st_mode) else "link" if stat.S_ISLNK(st.st_mode) else
                    "file" if stat.S_ISREG(st.st_mode) else "other")
            data = os.fsencode(os.readlink(path)) if kind == "link" else b""
            if kind == "file":
                with open(path, "rb") as f:
                    data = f.read()
            tree[os.path.relpath(path)] = (kind, data, stat.S_IMODE(st.st_mode))
    return tree


def restore(pristine):
    """Makes the working folder hold what `pristine` holds, modes too."""
    for name in os.listdir("."):
        if os.path.isdir(name) and not os.path.islink(name):
            shutil.rmtree(name)
        else:
            os.unlink(name)
    for name in os.listdir(pristine):
        source = os.path.join(pristine, name)
        if os.path.isdir(source) and not os.path.islink(source):
            shutil.copytree(source, name, symlinks=True)
        else:
            shutil.copy2(source, name, follow_symlinks=False)


def file_text(tree, path):
    found = tree.get(path)
    return found[1].decode() if found and found[0] == "file" else None


def is_temporary(path):
    name = os.path.basename(path)
    return name.endswith(".tmp") or name.startswith("_bench_harness")


def left_to_the_next_creation(tree, path):
    """An empty staging folder of new skills in "evolution/skills" (".new-..."): the folder of a creation whose skill
    is in place but whose last step, removing that folder, failed. The next creation removes it."""
    return (os.path.dirname(path).endswith("evolution/skills") and os.path.basename(path).startswith(".new-") and
            tree.get(path, ("",))[0] == "dir" and
            not any(p.startswith(path + "/") for p in tree))

# ---- the calls ------------------------------------------------------------------------------------
#
# Each call's setup builds its fixture in the working folder and gives what
# the call needs (ctx); make(ctx) makes the call, its object too, with
# nothing failing, so that only the call itself runs armed; whole(ctx,
# answer, before, after) gives what a successful answer, or the tree after
# it, lacks.


def tag(path):
    """Gives the file a user attribute, which a rewrite of it keeps (where
    the file system keeps such attributes), so that the steps that read and
    set it are swept too."""
    try:
        os.setxattr(path, "user.note", b"kept")
    except OSError:
        pass


def vault_of(*entities):
    def setup():
        vault = CogOpsEngine("vault")
        for entity in entities:
            tag(vault.write_belief(entity, "About " + entity, "- `class %s`\nWhat %s does." % (entity, entity), 0.9,
                                   "verified", ["src/%s.py:1" % entity])["path"])
        return {}
    return setup


def write(path, content, mode=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


def unregistered_vault():
    # Some directories there, some missing ("evolution" and its "skills"
    # among them), no registry.
    write("vault/beliefs/note.md", b"---\nclaim_id: c1\nentity: note\nstatus: verified\n---\n# Note\n")
    os.makedirs("vault/media")
    return {}


def vault_with_skill(fitness=None):
    def setup():
        vault = CogOpsEngine("vault")
        vault.create_skill("first", [])
        skill = vault.create_skill("cache", ["why is the cache slow", "cache miss"])["skill_id"]
        metrics = "vault/evolution/skills/%s/metrics.json" % skill
        if fitness is not None:
            write(metrics, json.dumps({"fitness_score": fitness}).encode())
        for path in ("vault/evolution/registry.md", "vault/evolution/skills/%s/SKILL.md" % skill, metrics):
            tag(path)
        # A benchmark that passes a case's failure over counts it in its
        # metrics: those are judged by the answer, not by the run without
        # a failure.
        return {"skill": skill, "metrics": metrics, "judged": {metrics}}
    return setup


def index_over_an_old_one():
    write("index.gz", b"an older index\n", 0o644)
    engine = CorvaneEngine()
    for i in range(3):
        engine.ingest("def step_%d(x):\n    return x * %d\n" % (i, i), "src/step%d.py" % i, 0, False)
    return {"engine": engine}


def an_index_to_load():
    index_over_an_old_one()["engine"].persist_index("index.gz")
    return {"engine": CorvaneEngine()}


def export_over_an_old_one():
    vault_of("cache", "parser")()
    write("exports/out.jsonl", b"the export before\n", 0o640)
    # Its folder's default list (set after the file was made, which so has
    # no access list) gives the temporary file one, which the export
    # removes: that step is swept too, where the file system keeps lists.
    # u::rwx, u:65534:rw-, g::r-x, m::rwx, o::r-x.
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 6, 65534), (0x04, 5, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
               (0x20, 5, 0xFFFFFFFF)]
    try:
        os.setxattr("exports", "system.posix_acl_default",
                    struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    except OSError:
        pass
    return {}


def vault_made(ctx, answer, before, after):
    problems = ["not made: " + d for d in VAULT_DIRS if after.get(d, ("",))[0] != "dir"]
    if file_text(after, "vault/evolution/registry.md") != REGISTRY:  # the 76 bytes of a new registry
        problems.append("no whole registry")
    return problems


def belief_written(ctx, answer, before, after):
    text = file_text(after, answer.get("path", ""))
    if answer.get("status") != "written" or text is None:
        return ["no belief file at the answer's path"]
    problems = [] if text.startswith("---\nclaim_id: %s\n" % answer["claim_id"]) else ["the belief is not whole"]
    return problems + ["also made: " + p for p in sorted(set(after) - set(before)) if p != answer["path"]]


def beliefs_marked(ctx, answer, before, after):
    changed = {p for p in after if p.startswith("vault/beliefs/") and after[p] != before.get(p) and
               not is_temporary(p)}
    stems = {os.path.basename(p)[:-3].lower() for p in changed}
    listed = answer.get("stale_marked", [])
    problems = [] if set(listed) == stems else ["answered %s marked, but changed %s" % (listed, sorted(stems))]
    if answer.get("total") != len(listed):
        problems.append("total is not the number marked")
    return problems + ["not stale: " + p for p in sorted(changed) if "\nstatus: stale\n" not in file_text(after, p)]


def skill_created(ctx, answer, before, after):
    path = answer.get("path", "")
    problems = ["the new skill lacks " + name for name in ("SKILL.md", "tool.py", "metrics.json",
                                                           "tests/test_cases.json")
                if file_text(after, path + "/" + name) is None]
    old, new = (file_text(tree, "vault/evolution/registry.md") or "" for tree in (before, after))
    if not (new.startswith(old) and new[len(old):].startswith("| %s | created | " % answer.get("skill_id"))):
        problems.append("the registry lacks the new skill's row")
    return problems


def skill_promoted(ctx, answer, before, after):
    skill = ctx["skill"]
    problems = []
    if answer != {"status": "promoted", "skill_id": skill, "fitness": 0.9, "new_status": "promoted"}:
        problems.append("answered as no promotion")
    if "\nstatus: promoted\n" not in file_text(after, "vault/evolution/skills/%s/SKILL.md" % skill):
        problems.append("SKILL.md is not promoted")
    if "| %s | promoted | " % skill not in file_text(after, "vault/evolution/registry.md"):
        problems.append("the registry row is not promoted")
    return problems


def skill_benchmarked(ctx, answer, before, after):
    if answer.get("status") != "benchmarked" or answer["passed"] + answer["failed"] != 2:
        return ["answered as no benchmark of the two cases"]
    old, new = (json.loads(file_text(tree, ctx["metrics"])) for tree in (before, after))
    counted = {"runs": old.get("runs", 0) + 1, "successes": old.get("successes", 0) + answer["passed"],
               "failures": old.get("failures", 0) + answer["failed"], "fitness_score": answer["fitness"]}
    return [] if {key: new.get(key) for key in counted} == counted else ["metrics.json does not count the run"]


def index_written(ctx, answer, before, after):
    kind, data, mode = after.get("index.gz", (None, b"", 0))
    try:
        fragments = len(json.loads(gzip.decompress(data))["fragments"])
    except (OSError, EOFError, ValueError, KeyError):
        fragments = None
    return [] if (kind, fragments, mode) == ("file", 3, 0o600) else ["index.gz is not the whole index"]


def index_loaded(ctx, answer, before, after):
    return [] if answer == 3 and ctx["engine"].stats()["session"]["total_fragments"] == 3 else ["the index is not loaded"]


def exported(ctx, answer, before, after):
    text = file_text(after, "exports/out.jsonl")
    if answer.get("status") != "exported" or text is None or after["exports/out.jsonl"][2] != 0o640:
        return ["exports/out.jsonl is not exported over the old file"]
    try:
        records = [json.loads(line) for line in text.split("\n")]
    except ValueError:
        records = []
    return [] if len(records) == answer["training_pairs"] > 0 else ["exports/out.jsonl is not whole"]


def sources_and_a_vault():
    vault_of("old")()
    for name in ("cache", "parser", "store"):
        write("src/%s.py" % name, ("class %s:\n    def run(self):\n        return 1\n" % name.title()).encode())
    return {}


def beliefs_compiled(ctx, answer, before, after):
    made = sorted(p for p in set(after) - set(before) if p.startswith("vault/beliefs/") and not is_temporary(p))
    if answer.get("status") != "compiled" or answer.get("files_processed") != 3:
        return ["answered as no compilation of the three sources"]
    problems = [] if answer["beliefs_written"] == len(made) else [
        "answered %d written, but made %s" % (answer["beliefs_written"], made)]
    return problems + ["not whole: " + p for p in made if not file_text(after, p).startswith("---\nclaim_id: ")]


def flow_vault():
    vault_with_skill()()
    return {}


def skill_of_the_flow(ctx, answer, before, after):
    steps = [step for step in answer.get("steps_completed", []) if step["step"] == "create_skill"]
    if len(steps) != 1:
        return ["answered without one step of the skill"]
    path = "vault/evolution/skills/" + steps[0]["skill_id"]
    return ["the new skill lacks " + name for name in ("SKILL.md", "tool.py", "metrics.json")
            if file_text(after, path + "/" + name) is None]


def beliefs_read(ctx, answer, before, after):
    return [] if answer.get("total_beliefs") == 3 else ["answered from part of the vault"]


def skills_listed(ctx, answer, before, after):
    return [] if len(answer) == 2 and all(s["status"] == "draft" for s in answer) else ["listed part of the skills"]


def slots_taken():
    """A vault whose user's eight staging names are taken (by files, which a creation leaves), so that a creation
    stages at a random name."""
    made = vault_with_skill()()
    for k in range(8):
        write("vault/evolution/skills/.new-%d-%d" % (os.geteuid(), k), b"taken")
    return made


def deep(*entities):
    """A vault whose beliefs stand twenty folders down, past the folders the walk holds, beside a folder at each
    level, so that it lets folders go and opens them again on its way back, in one step and name by name."""
    def setup():
        vault_of(*entities)()
        names = sorted(os.listdir("vault/beliefs"))
        levels = ["vault/beliefs/" + "/".join("d%d" % i for i in range(n)) for n in range(1, 21)]
        os.makedirs(levels[-1])
        for level in levels:
            os.makedirs(level + "/beside")
        for name in names:
            os.rename("vault/beliefs/" + name, levels[-1] + "/" + name)
        return {}
    return setup


def in_folders(*entities):
    """A vault whose beliefs stand in folders of their own, one each, so that the walk opens, lists and hands out
    several folders."""
    def setup():
        vault_of(*entities)()
        for i, name in enumerate(sorted(os.listdir("vault/beliefs"))):
            os.makedirs("vault/beliefs/d%d" % i)
            os.rename("vault/beliefs/" + name, "vault/beliefs/d%d/%s" % (i, name))
        return {}
    return setup


class Call(NamedTuple):
    setup: Callable[[], dict]
    make: Callable[[dict], Callable[[], object]]
    whole: Callable[[dict, object, dict, dict], list]
    # Files written one by one, each whole: a failure part way, whatever
    # the call answers, leaves each as it was or as the run without a
    # failure left it.
    partial: bool = False
    # The errnos of ordinary failures that the call passes over, answering
    # success with less done: each path as it was or as the run without a
    # failure left it, but for those ctx["judged"] names, which whole()
    # judges by the answer.
    passed_over: frozenset = frozenset()
    # Beliefs named anew at each write (their claim ids, from the clock):
    # compared by entity (named_alike).
    named_anew: bool = False


def on_vault(method, *args):
    """make() of a call of a method of the vault's CogOpsEngine."""
    return lambda ctx: functools.partial(getattr(CogOpsEngine("vault"), method), *args)


CALLS = {
    # The constructor passes over a directory or registry that it cannot
    # make for a reason of its own (no lock to be had, say), but raises
    # when it runs out (ENOMEM, EMFILE, ENFILE, EIO).
    "CogOpsEngine(...)": Call(unregistered_vault, lambda ctx: lambda: CogOpsEngine("vault"), vault_made,
                              passed_over=frozenset({errno.ENOLCK})),
    "write_belief": Call(vault_of("other"),
                         on_vault("write_belief", "cache::lru", "Cache", "LRU, 1k entries.\n- `class Cache`", 0.9,
                                  "verified", ["src/cache.py:1"]),
                         belief_written),
    # Two of the three beliefs name the changed file; a rewrite that fails
    # is left out of the answer.
    "refresh_beliefs": Call(vault_of("lib", "CaLib::x", "other"), on_vault("refresh_beliefs", ["src/LIB.rs"]),
                            beliefs_marked, partial=True),
    "create_skill": Call(vault_with_skill(),
                         on_vault("create_skill", "cache", ["why is the cache slow", 'cache "miss"']), skill_created),
    "promote_skill": Call(vault_with_skill(0.9),
                          lambda ctx: functools.partial(CogOpsEngine("vault").promote_skill, ctx["skill"]),
                          skill_promoted),
    # A case that cannot run for a reason of its own (its harness cannot be
    # written) counts as failed; one short of descriptors or memory ends
    # the call with the metrics as they were.
    "benchmark_skill": Call(vault_with_skill(),
                            lambda ctx: functools.partial(CogOpsEngine("vault").benchmark_skill, ctx["skill"]),
                            skill_benchmarked, passed_over=frozenset({errno.EIO, errno.ENOLCK})),
    "persist_index": Call(index_over_an_old_one, lambda ctx: functools.partial(ctx["engine"].persist_index, "index.gz"),
                          index_written),
    "export_training_data": Call(export_over_an_old_one, on_vault("export_training_data", "exports/out.jsonl"),
                                 exported),
    # Beliefs written one by one, each whole; a write that fails is listed
    # among the errors.
    "compile_beliefs": Call(sources_and_a_vault, on_vault("compile_beliefs", "src", 10), beliefs_compiled,
                            partial=True, named_anew=True),
    # A skill whose files cannot be written (running out there too, as a
    # write fails) or renamed is left out of the flow's answer; running out
    # while its folders are made raises.
    "the self-improvement flow": Call(flow_vault, lambda ctx: functools.partial(
        CogOpsEngine("vault", miss_threshold=0).execute_flow, "explain parser", "", False, ""), skill_of_the_flow,
        passed_over=frozenset({errno.EIO, errno.ENOLCK, errno.EMFILE, errno.ENOMEM})),
    "create_skill, its staging names taken": Call(slots_taken, on_vault("create_skill", "cache", ["q"]),
                                                  skill_created),
    # Reads: they write nothing, and report the failure they met as their own.
    "list_skills": Call(vault_with_skill(), lambda ctx: CogOpsEngine("vault").list_skills, skills_listed),
    "vault_status, deep": Call(deep("cache", "parser", "store"), lambda ctx: CogOpsEngine("vault").vault_status,
                               beliefs_read),
    "vault_status": Call(in_folders("cache", "parser", "store"),
                         lambda ctx: CogOpsEngine("vault").vault_status, beliefs_read),
    "load_index": Call(an_index_to_load, lambda ctx: functools.partial(ctx["engine"].load_index, "index.gz"),
                       index_loaded),
}

# ---- the checker ----------------------------------------------------------------------------------

DATE = re.compile(rb"\d{4}-\d\d-\d\d(?:T\d\d:\d\d:\d\d(?:\.\d+)?Z?)?")


def is_error(answer):
    return isinstance(answer, dict) and answer.get("status") in ("error", "write_error")


def answer_text(answer):
    return json.dumps(answer, sort_keys=True) if isinstance(answer, (dict, list, type(None))) else type(answer).__name__


def undated(entry):
    return entry and (entry[0], DATE.sub(b"<date>", entry[1]), entry[2])


def normalised(tree, answer):
    """The tree and the answer, with the ids that the answer gives (a claim
    id's last 8 digits in a belief's file name too) and every date and time
    put as placeholders: what a run shares with any other."""
    ids = [answer[key] for key in ("claim_id", "skill_id") if isinstance(answer, dict) and key in answer]
    if isinstance(answer, dict) and "claim_id" in answer:
        ids.append(answer["claim_id"][-8:])
    if isinstance(answer, dict):  # the flow's: in its step of the skill
        ids += [step["skill_id"] for step in answer.get("steps_completed", []) if "skill_id" in step]

    def swapped(text):
        for old in ids:
            text = text.replace(old, "<id>")
        return text

    def entry(kind, data, mode):
        return undated((kind, os.fsencode(swapped(os.fsdecode(data))), mode))

    shown = swapped(DATE.sub(b"<date>", answer_text(answer).encode()).decode())
    return {swapped(p): entry(*found) for p, found in tree.items()}, shown


CLAIM = re.compile(rb"claim_id: [0-9a-f]+\n")


def named_alike(tree):
    """The tree with each belief's claim id (in its name and its text) put as a placeholder: a belief of one entity
    written in two runs is then one path with one text."""
    return {re.sub(r"_[0-9a-f]{8}\.md$", "_<id>.md", path) if path.startswith("vault/beliefs/") else path:
            (kind, CLAIM.sub(b"claim_id: <id>\n", data), mode) for path, (kind, data, mode) in tree.items()}


def changes(before, after, allowed=None, new_allowed=False, judged=()):
    """The paths that changed from before to after, but for those now as
    `allowed` has them (dates aside): files that were there, and new paths
    too where new_allowed. Temporary files and `judged` paths are left out."""
    found = []
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was == now or is_temporary(path) or path in judged:
            continue
        if allowed is not None and (was is not None or new_allowed) and undated(now) == undated(allowed.get(path)):
            continue
        found.append(("made: " if was is None else "removed: " if now is None else "changed: ") + path)
    return found


def misreported(err, raised, answer):
    """A failure reported as another than the failed call's own `err`: an
    OSError of another errno (or, without one, without the system's text
    for it), MemoryError for no ENOMEM, an error text without the system's
    text for it (a write that ran out reported as "Device or resource
    busy", say)."""
    if isinstance(raised, OSError) and raised.errno is None and os.strerror(err) not in str(raised):
        return ["raised %r for %s" % (str(raised), errno.errorcode[err])]  # the index file's: a text alone
    if isinstance(raised, OSError) and raised.errno not in (None, err):
        return ["raised errno %s for %s" % (raised.errno, errno.errorcode[err])]
    if isinstance(raised, MemoryError) and err != errno.ENOMEM:
        return ["raised MemoryError for %s" % errno.errorcode[err]]
    if raised is None and "error" in answer and os.strerror(err) not in answer["error"]:
        return ["answered %r for %s" % (answer["error"], errno.errorcode[err])]
    return []


def shortfalls(call, ctx, trial, before, after, reference):
    """What a trial fell short in: texts, none when it did all it should."""
    problems = ["left behind: " + p for p in sorted(after) if is_temporary(p)]
    raised, answer = trial["raised"], trial["answer"]
    if raised is not None and not isinstance(raised, (OSError, MemoryError)):
        problems.append("raised %s, neither OSError nor MemoryError" % type(raised).__name__)
    failed = raised is not None or is_error(answer)
    if failed and trial["errno"] is not None:
        problems += misreported(trial["errno"], raised, answer)
    ref_answer, ref_after = reference
    if call.named_anew:
        before, after, ref_after = (named_alike(tree) for tree in (before, after, ref_after))
    if call.partial and trial["function"] is not None:
        problems += changes(before, after, ref_after, new_allowed=call.named_anew)
        if not failed:
            problems += call.whole(ctx, answer, before, after)
    elif failed:
        # Files that the call renamed before a rename that failed may stay
        # replaced, each by its whole new version; nothing else changes.
        problems += changes(before, after, ref_after if trial["function"] in RENAMES else None)
    elif trial["errno"] in call.passed_over:
        judged = ctx.get("judged", set())
        # What the call made is named as the run without a failure named it
        # (the ids it answers with); an empty staging folder that its last
        # step could not remove is the next creation's to remove.
        (got, _), (want, _) = normalised(after, answer), normalised(ref_after, ref_answer)
        got = {p: found for p, found in got.items() if not left_to_the_next_creation(got, p)}
        named = set(normalised(dict.fromkeys(judged, ("file", b"", 0)), answer)[0])
        problems += changes(normalised(before, answer)[0], got, want, new_allowed=True, judged=named)
        if judged:
            problems += call.whole(ctx, answer, before, after)
    else:
        problems += call.whole(ctx, answer, before, after)
        (got, shown), (want, wanted) = normalised(after, answer), normalised(ref_after, ref_answer)
        unlike = ["unlike the run without a failure: " + p for p in sorted(set(got) | set(want))
                  if got.get(p) != want.get(p) and not is_temporary(p) and not left_to_the_next_creation(got, p)]
        unlike += ["answered unlike the run without a failure"] if shown != wanted else []
        if unlike and call.passed_over:
            unlike.insert(0, "passed over running out, which must raise")
        problems += unlike
    return problems

# ---- the sweep of one call, in a process that preloads SHIM ---------------------------------------


def sweep_one(name, limit=2000):
    """Sweeps CALLS[name] in the folder "work" of the working directory (a
    pristine copy of the fixture goes beside it), printing a line of JSON
    for each trial: n (0 for the run without a failure), the function that
    failed with its errno and path, the outcome, the calls counted and what
    the trial fell short in."""
    call = CALLS[name]
    shim = ctypes.CDLL(os.environ["SWEEP_SHIM"])  # the library already preloaded
    shim.shim_arm.argtypes = [ctypes.c_long]
    shim.shim_disarm.restype = ctypes.c_long
    shim.shim_fired_function.restype = shim.shim_fired_path.restype = ctypes.c_char_p
    pristine = os.path.abspath("pristine")
    os.chdir("work")
    work = os.getcwd()
    ctx = call.setup()
    shutil.copytree(".", pristine, symlinks=True)
    reference = None
    for n in range(limit + 1):
        restore(pristine)
        run = call.make(ctx)
        before = snapshot()
        trial = {"raised": None, "answer": None}
        gc.disable()  # no finalizer of the interpreter's runs armed
        shim.shim_arm(n)
        try:
            trial["answer"] = run()
        except (Exception, InternalError) as e:
            trial["raised"] = e
        finally:
            counted = shim.shim_disarm()
            gc.enable()
        function = shim.shim_fired_function()
        trial["function"] = function.decode() if function else None
        trial["errno"] = shim.shim_fired_errno() if function else None
        path = shim.shim_fired_path().decode(errors="replace") if function else ""
        after = snapshot()
        if n == 0:
            reference = trial["answer"], after
            failed = trial["raised"] is not None or is_error(trial["answer"])
            problems = ["the run without a failure failed"] if failed else call.whole(ctx, trial["answer"], before,
                                                                                      after)
        else:
            problems = shortfalls(call, ctx, trial, before, after, reference)
        if trial["raised"] is not None:
            outcome = "raised %s: %s" % (type(trial["raised"]).__name__, trial["raised"])
        else:
            outcome = answer_text(trial["answer"])[:400]
        print(json.dumps({"n": n, "function": trial["function"], "errno": errno.errorcode.get(trial["errno"]),
                          "path": os.path.relpath(path, work) if path.startswith(work + "/") else path,
                          "outcome": outcome, "counted": counted, "problems": problems}), flush=True)
        if n > 0 and function is None:
            return
    print(json.dumps({"n": limit, "function": None, "problems": ["more than %d calls" % limit]}), flush=True)

# ---- the sweep of every call ----------------------------------------------------------------------

# A sweep process's bound: all of them take seconds; one that hangs is
# ended with its process group.
SWEEP_LIMIT = 900


def run_sweep(python, shim, base, names=tuple(CALLS)):
    """Sweeps each call in a process of `python` of its own, all at once,
    each in a folder of its own below `base`: {name: (trials as sweep_one
    prints them, why the sweep ended early or None)}."""
    here = os.path.dirname(os.path.abspath(__file__))
    module = os.path.splitext(os.path.basename(__file__))[0]
    child = "import sys; sys.path.insert(0, sys.argv[1]); __import__(sys.argv[2]).sweep_one(sys.argv[3])"
    started = {}
    for name in names:
        folder = os.path.join(base, re.sub(r"\W+", "_", name).strip("_"))
        os.makedirs(os.path.join(folder, "work"))
        # The benchmark's cases run "python" from the search path.
        os.makedirs(os.path.join(folder, "bin"))
        os.symlink(python, os.path.join(folder, "bin", "python"))
        env = preloading(shim, SWEEP_SHIM=str(shim), PYTHONDONTWRITEBYTECODE="1",
                         PATH=os.pathsep.join(filter(None, [os.path.join(folder, "bin"), os.environ.get("PATH")])))
        with open(os.path.join(folder, "trials.jsonl"), "w") as out, open(os.path.join(folder, "stderr"), "w") as err:
            started[name] = folder, subprocess.Popen([python, "-c", child, here, module, name], cwd=folder, env=env,
                                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                                     start_new_session=True)
    results = {}
    for name, (folder, process) in started.items():
        try:
            status = process.wait(timeout=SWEEP_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = process.wait()
        with open(os.path.join(folder, "trials.jsonl")) as f:
            trials = [json.loads(line) for line in f if line.startswith("{")]
        ended = None
        if status != 0 or not trials or trials[-1]["function"] is not None or trials[-1]["n"] == 0:
            with open(os.path.join(folder, "stderr")) as f:
                ended = "the sweep ended early (status %s) after %d trials: %s" % (
                    status, len(trials), f.read()[-2000:])
        results[name] = trials, ended
    return results


@pytest.fixture(scope="module")
def sweep_shim(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("sweep"), SHIM)


def test_a_vault_write_with_a_failed_system_call_is_undone_or_whole(sweep_shim, tmp_path):
    short = []
    for name, (trials, ended) in run_sweep(sys.executable, sweep_shim, str(tmp_path)).items():
        if ended:
            short.append("%s: %s" % (name, ended))
        if not any(t["function"] for t in trials):
            short.append("%s: no system call of it failed" % name)  # the shim missed it: nothing was tested
        short += ["%s, n=%d, %s(%s) %s -> %s: %s" % (name, t["n"], t["function"], t["path"], t["errno"], t["outcome"],
                                                     "; ".join(t["problems"])) for t in trials if t["problems"]]
    assert not short, "%d trials fell short:\n" % len(short) + "\n".join(short)
