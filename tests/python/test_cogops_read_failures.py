"""Reading the vault when the process runs out: every call that reads belief
files, skills or a belief directory answers in full or raises OSError naming
the path, never answers from part of the vault, and an export that fails
leaves its target as it was. Looking at a path (is it there, is it a link)
and making the vault's directories likewise: running out is never taken
for a path that is missing, no link or not made."""

import errno
import json
import os
import subprocess
import sys

import pytest

from conftest import build_preload, preloading
from corvane_core import CogOpsEngine

# The descriptor limit of a script, lowered by limit_leaving(free).
_LIMITS = r"""
import errno, json, os, resource
import corvane_core as cc

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

def limit_leaving(free):
    # Descriptors are taken lowest first: the free+1-th opened now is the
    # first number the limit must shut out.
    fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(free + 1)]
    for fd in fds:
        os.close(fd)
    return fds[-1]
"""

# Runs each call with the descriptor limit leaving 0 to 5 descriptors free
# and prints what each gave: "full", "write_error" (the full counts, the
# target kept), "EMFILE" (naming a path, the target kept) or what went wrong.
_DESCRIPTORS = _LIMITS + r"""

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


# An export to a new file from a vault without beliefs, which lists one
# directory (and closes it), then holds a descriptor for the target's folder
# and one for the temporary file, and needs one more to read the
# file-creation mask: with none free, then one, two and three.
_NEW_FILE = _LIMITS + r"""
os.umask(0o077)
vault = cc.CogOpsEngine("vault")
outcomes = []
for free in range(4):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
    try:
        status = vault.export_training_data("out%d.jsonl" % free)["status"]
    except OSError as e:
        status = errno.errorcode[e.errno]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    made = [(name, oct(os.stat(name).st_mode & 0o777)) for name in os.listdir(".") if "out%d" % free in name]
    outcomes.append([status, made])
print(json.dumps(outcomes))
"""


def test_a_new_file_without_a_descriptor_for_its_mode_is_not_written(tmp_path):
    """The mode of a new file comes from the process's file-creation mask,
    read with a descriptor; without one, the write fails rather than give
    the file a mode the mask may forbid."""
    done = subprocess.run([sys.executable, "-c", _NEW_FILE], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [
        ["EMFILE", []],  # the beliefs cannot be listed
        ["write_error", []],  # the folder took the one descriptor: no temporary file
        ["write_error", []],  # the temporary file took the last descriptor: no mask
        ["exported", [["out3.jsonl", "0o600"]]],
    ]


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


# Wraps stat, lstat, mkdir, readlink, open, openat and readlinkat: armed
# through fail_call(name, prefix, errno), called with ctypes, the function
# `name` fails with errno for every path that begins with `prefix`, until
# fail_none(). A directory made in a folder's descriptor (mkdirat) counts as
# made by mkdir, its path that of the folder and the name; a name opened in
# a folder's descriptor (openat) counts by that path as well as by the name.
_FAILING_CALLS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char name_[32], prefix_[4096];
static int err_, armed_;

void fail_call(const char* name, const char* prefix, int err) {
    strncpy(name_, name, sizeof name_ - 1);
    strncpy(prefix_, prefix, sizeof prefix_ - 1);
    err_ = err;
    armed_ = 1;
}
void fail_none(void) { armed_ = 0; }

static int fails(const char* name, const char* path) {
    if (!armed_ || strcmp(name, name_) != 0 || strncmp(path, prefix_, strlen(prefix_)) != 0) return 0;
    errno = err_;
    return 1;
}

typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*mkdir_fn)(const char*, mode_t);
typedef ssize_t (*readlink_fn)(const char*, char*, size_t);

int stat(const char* p, struct stat* st) {
    static stat_fn real;
    if (!real) real = (stat_fn)dlsym(RTLD_NEXT, "stat");
    return fails("stat", p) ? -1 : real(p, st);
}
int lstat(const char* p, struct stat* st) {
    static stat_fn real;
    if (!real) real = (stat_fn)dlsym(RTLD_NEXT, "lstat");
    return fails("lstat", p) ? -1 : real(p, st);
}
int mkdir(const char* p, mode_t mode) {
    static mkdir_fn real;
    if (!real) real = (mkdir_fn)dlsym(RTLD_NEXT, "mkdir");
    return fails("mkdir", p) ? -1 : real(p, mode);
}
typedef int (*mkdirat_fn)(int, const char*, mode_t);
int mkdirat(int dir, const char* p, mode_t mode) {
    static mkdirat_fn real;
    static readlink_fn real_readlink;
    if (!real) real = (mkdirat_fn)dlsym(RTLD_NEXT, "mkdirat");
    if (!real_readlink) real_readlink = (readlink_fn)dlsym(RTLD_NEXT, "readlink");
    char folder[64], path[8192];
    ssize_t n = -1;
    if (p[0] != '/' && dir != AT_FDCWD) {
        snprintf(folder, sizeof folder, "/proc/self/fd/%d", dir);
        n = real_readlink(folder, path, 4096);
    } else if (p[0] != '/' && getcwd(path, 4096) != NULL) {
        n = (ssize_t)strlen(path);
    }
    if (n >= 0) snprintf(path + n, sizeof path - (size_t)n, "/%s", p);
    return fails("mkdir", n >= 0 ? path : p) ? -1 : real(dir, p, mode);
}
ssize_t readlink(const char* p, char* buf, size_t size) {
    static readlink_fn real;
    if (!real) real = (readlink_fn)dlsym(RTLD_NEXT, "readlink");
    return fails("readlink", p) ? -1 : real(p, buf, size);
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*readlinkat_fn)(int, const char*, char*, size_t);

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}
int open(const char* p, int flags, ...) {
    static open_fn real;
    if (!real) real = (open_fn)dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return fails("open", p) ? -1 : real(p, flags, mode);
}
int openat(int dir, const char* p, int flags, ...) {
    static openat_fn real;
    static readlink_fn real_readlink;
    if (!real) real = (openat_fn)dlsym(RTLD_NEXT, "openat");
    if (!real_readlink) real_readlink = (readlink_fn)dlsym(RTLD_NEXT, "readlink");
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    /* A name in a folder's descriptor also counts by the folder's path and the name. */
    char folder[64], path[8192];
    ssize_t n = -1;
    if (p[0] != '/' && dir != AT_FDCWD) {
        snprintf(folder, sizeof folder, "/proc/self/fd/%d", dir);
        n = real_readlink(folder, path, 4096);
    }
    if (n >= 0) snprintf(path + n, sizeof path - (size_t)n, "/%s", p);
    return fails("openat", p) || (n >= 0 && fails("openat", path)) ? -1 : real(dir, p, flags, mode);
}
ssize_t readlinkat(int dir, const char* p, char* buf, size_t size) {
    static readlinkat_fn real;
    if (!real) real = (readlinkat_fn)dlsym(RTLD_NEXT, "readlinkat");
    return fails("readlinkat", p) ? -1 : real(dir, p, buf, size);
}
"""

# Each case fails one function for the paths under one prefix while a call
# runs, and prints what the call gave ("EIO" naming a path under the prefix,
# MemoryError, or the answer) and whether the files below the working
# directory stayed as they were.
_LOOKING = r"""
import ctypes, errno, json, os, sys
import corvane_core as cc

shim = ctypes.CDLL(None)
shim.fail_call.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]

root = os.getcwd()
vault = cc.CogOpsEngine(root + "/vault")
for i in range(2):
    vault.write_belief("mod%d" % i, "Module %d" % i, "body %d" % i, 0.9, "verified", [])
skill = vault.create_skill("alpha", ["q1"])
skills, registry = root + "/vault/evolution/skills", root + "/vault/evolution/registry.md"
# A vault whose skills directory is a link out of it.
linked = cc.CogOpsEngine(root + "/linked")
os.rmdir(root + "/linked/evolution/skills")
os.mkdir(root + "/elsewhere")
os.symlink(root + "/elsewhere", root + "/linked/evolution/skills")
# An export target at the end of a link.
with open("target.jsonl", "w") as f:
    f.write("the export before")
os.symlink("target.jsonl", "link.jsonl")

def tree():
    found = {}
    for at, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(at, name)
            found[path] = ("-> " + os.readlink(path) if os.path.islink(path) else
                           None if os.path.isdir(path) else open(path, "rb").read().decode())
    return found

cases = {
    "benchmark_skill": ("openat", skill["path"], errno.EIO, lambda: vault.benchmark_skill(skill["skill_id"])),
    "promote_skill": ("openat", skill["path"], errno.ENOMEM, lambda: vault.promote_skill(skill["skill_id"])),
    "CogOpsEngine, the registry": ("stat", registry, errno.EIO, lambda: cc.CogOpsEngine(root + "/vault")),
    "CogOpsEngine, a directory": ("mkdir", root + "/new/vault/media", errno.EIO,
                                  lambda: cc.CogOpsEngine(root + "/new/vault")),
    "create_skill, its directory": ("mkdir", skills + "/", errno.EIO, lambda: vault.create_skill("beta", [])),
    "create_skill, a linked skills directory": ("openat", root + "/linked/evolution/skills", errno.EIO,
                                                lambda: linked.create_skill("beta", [])),
    "export_training_data, the link": ("openat", "link.jsonl", errno.ENOMEM,
                                       lambda: vault.export_training_data("link.jsonl")),
    "export_training_data, reading the link": ("readlinkat", "", errno.ENOMEM,
                                               lambda: vault.export_training_data("link.jsonl")),
    "export_training_data, the system's switches": ("open", "/proc/sys/fs/protected_", errno.ENOMEM,
                                                    lambda: vault.export_training_data("link.jsonl")),
    "export_training_data, no descriptor for the switches": ("open", "/proc/sys/fs/protected_", errno.EMFILE,
                                                             lambda: vault.export_training_data("link.jsonl")),
}
outcomes = {}
for name, (function, prefix, err, call) in cases.items():
    before = tree()
    shim.fail_call(function.encode(), prefix.encode(), err)
    try:
        answer = call()
        outcome = ("status: " + answer["status"] if isinstance(answer, dict) and "status" in answer else
                   "answer: " + repr(answer)[:200])
    except MemoryError:
        outcome = "MemoryError"
    except OSError as e:
        outcome = errno.errorcode[e.errno] + (" naming it" if e.filename.startswith(prefix) else ": " + repr(e))
    finally:
        shim.fail_none()
    outcomes[name] = [outcome, tree() == before]
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def failing_calls(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("calls"), _FAILING_CALLS)


def test_running_out_while_looking_at_or_making_a_path_raises(failing_calls, tmp_path):
    done = subprocess.run([sys.executable, "-c", _LOOKING], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, env=preloading(failing_calls))
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout.splitlines()[-1])
    expected = {
        "benchmark_skill": "EIO naming it",
        "promote_skill": "MemoryError",
        "CogOpsEngine, the registry": "EIO naming it",
        "CogOpsEngine, a directory": "EIO naming it",
        "create_skill, its directory": "EIO naming it",
        "create_skill, a linked skills directory": "EIO naming it",
        "export_training_data, the link": "MemoryError",
        "export_training_data, reading the link": "MemoryError",
        "export_training_data, the system's switches": "MemoryError",
        "export_training_data, no descriptor for the switches": "status: write_error",
    }
    assert outcomes == {name: [outcome, True] for name, outcome in expected.items()}
