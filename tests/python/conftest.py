import contextlib
import ctypes
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import corvane_core

# The module's registration table, in order. Rows are registered as their
# classes and functions exist; __all__ lists the registered ones in this order.
REGISTRATION_TABLE = [
    "ContextFragment", "CorvaneEngine", "PyDedupIndex",
    "py_shannon_entropy", "py_normalized_entropy", "py_boilerplate_ratio", "py_renyi_entropy_2",
    "py_entropy_divergence", "py_cross_fragment_redundancy", "py_simhash", "py_hamming_distance",
    "py_information_score", "py_knapsack_optimize", "py_apply_ebbinghaus_decay",
    "py_witness_analyze", "py_witness_claims", "py_witness_features", "py_witness_risk_predict",
    "py_witness_risk", "py_scan_content", "py_analyze_health_info", "py_analyze_query",
    "py_refine_heuristic", "py_prune_conversation", "py_progressive_thresholds", "py_compress_block",
    "py_classify_block", "NkbeAllocator", "CognitiveBus", "CogOpsEngine",
]


# True in the sanitizer run of scripts/test.sh, which imports a module built
# with AddressSanitizer and preloads the sanitizer's runtime into the
# interpreter (and so into the interpreters that tests start).
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")

is_root = hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.fixture(scope="session")
def cc():
    return corvane_core


@pytest.fixture
def shared_directory(tmp_path, monkeypatch):
    """A working directory that every user may reach and search (the
    temporary directory of a test run is its owner's alone)."""
    shared = tempfile.mkdtemp(dir="/tmp")
    os.chmod(shared, 0o755)
    monkeypatch.chdir(shared)
    yield shared
    monkeypatch.chdir(tmp_path)
    shutil.rmtree(shared)


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in the main thread for the test's
    duration, however the suite was started: a background job (`cmd &`,
    nohup, some CI runners) starts with SIGINT ignored, and Python then
    installs no handler, so _thread.interrupt_main() and os.kill(SIGINT)
    would do nothing. The old handler is put back after."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)


# The head of a script that a test of a call that waits runs in a process of
# its own, under a time limit (a call that keeps the interpreter lock would
# hang): SIGINT raises KeyboardInterrupt there whatever the test run started
# with, and a daemon thread counts `ticks`, to show that other threads ran.
# Nothing in it waits for a fixed time: wait_ticks(n) returns once the
# counting thread has ticked n times more, which it only does while the
# interpreter lock is free, however slow the machine. interrupted(call,
# ready) sends the process a SIGINT once call() is under way, ready() holds
# and the counting thread has ticked 60 times since, and gives "interrupted"
# or "returned", the seconds from the signal to the end of the call, and the
# ticks counted from ready() to the signal.
WAITING_CALL_HEAD = """
import json, os, select, signal, subprocess, sys, threading, time
from corvane_core import CogOpsEngine
signal.signal(signal.SIGINT, signal.default_int_handler)
ticks = 0
def count():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.01)
threading.Thread(target=count, daemon=True).start()
def wait_ticks(n):
    end = ticks + n
    while ticks < end:
        time.sleep(0.01)
def interrupted(call, ready=lambda: True):
    calling, sent = [], []
    def interrupt():
        while not (calling and ready()):
            time.sleep(0.01)
        start = ticks
        wait_ticks(60)
        sent.append((time.monotonic(), ticks - start))
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    try:
        calling.append(True)
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    return outcome, time.monotonic() - sent[0][0], sent[0][1]
"""

# Seconds within which a signal ends a waiting call on a loaded machine
# (the call looks for it every 50 ms). The waits under test last far longer
# when the signal is not acted on: for ever, or until a 20 s process or a
# 64 GiB stream ends.
SOON = 10.0


def run_waiting_call(body, cwd, timeout=60, args=(), env=None):
    """Runs WAITING_CALL_HEAD and then `body` in `cwd` (with sys.argv[1:] `args`, and the environment `env`
    where given); the JSON it printed last."""
    done = subprocess.run([sys.executable, "-c", WAITING_CALL_HEAD + body, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def build_c(directory, source, stem, suffix, flags, what):
    """`stem` + `suffix` in `directory`, built from the C `source` (kept in `stem`.c) with the compiler `flags`; the
    test is skipped, saying `what` could not be had, where no C compiler builds it."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip(f"no C compiler to build {what}")
    (directory / f"{stem}.c").write_text(source)
    built = subprocess.run([compiler, *flags, "-O1", "-o", str(directory / (stem + suffix)),
                            str(directory / f"{stem}.c"), "-ldl"], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"{what} does not build here: " + built.stderr[-500:])
    return directory / (stem + suffix)


def build_preload(directory, source):
    """A shared object, built from the C `source` in `directory`, that wraps
    entry points of the GNU C library when preloaded (see preloading); the
    test is skipped where that cannot be had."""
    if platform.libc_ver()[0] != "glibc":
        pytest.skip("the preloaded library wraps the GNU C library's functions")
    return build_c(directory, source, "shim", ".so", ["-shared", "-fPIC"], "the preloaded library")


def build_program(directory, source):
    """A program built from the C `source` in `directory` (a C program acts on the file system within microseconds of
    an event, as a Python one does not); the test is skipped where it cannot be built."""
    return build_c(directory, source, "program", "", [], "the test's C program")


def preloading(library, **variables):
    """The environment of a process that preloads `library` (from
    build_preload), with `variables` set. The library comes first in
    LD_PRELOAD, before what this process preloads: in the sanitizer run, the
    sanitizer's runtime, which then still provides the allocator and the
    functions it checks, behind the library's wrappers. The sanitizer is
    told not to insist on coming first."""
    env = {**os.environ, **variables}
    env["LD_PRELOAD"] = ":".join(filter(None, [str(library), os.environ.get("LD_PRELOAD")]))
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


# C macros of the preloaded libraries: REAL(name, type) finds `real`, the
# function of that name that the library wraps; MODE_ARG(flags) reads the
# mode argument of an open into `mode`; WRAP_SYSCALL(check) wraps syscall()
# (for openat2, which has no function of the C library's to wrap): `check`, a
# statement that may return, runs with the call's number `n` and arguments
# a[0..5] before the call is passed on.
PRELOAD_MACROS = r"""
#define REAL(name, type) \
    static type real; \
    if (!real) real = (type)dlsym(RTLD_NEXT, name)

#define WRAP_SYSCALL(check) \
    typedef long (*syscall_fn)(long, ...); \
    long syscall(long n, ...) { \
        va_list args; \
        va_start(args, n); \
        long a[6]; \
        for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long); \
        va_end(args); \
        check \
        REAL("syscall", syscall_fn); \
        return real(n, a[0], a[1], a[2], a[3], a[4], a[5]); \
    }

#define MODE_ARG(flags) \
    mode_t mode = 0; \
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) { \
        va_list args; \
        va_start(args, flags); \
        mode = va_arg(args, mode_t); \
        va_end(args); \
    }
"""


# A preloaded library (build_preload) that acts at one step of a whole-file
# write, as if another user did so right then. STEP_AT names the step:
# "create", the making of a file whose name matches the glob STEP_NAME (by
# open or openat); "read", the opening of such a file (or folder) without
# making it; "rename", the renaming of such a file or folder (by rename,
# renameat or renameat2); "fchmod", the first fchmod; "made", just after a
# directory of such a name was made (by mkdirat); "lock", the locking
# (flock) of a file or folder of such a name; "sync" and "mode", the
# flushing (fdatasync) of a file of such a name that was made by open or
# openat, and the giving of its mode (fchmod) to it. At the STEP_COUNT-th
# such call (the first where it is not set), before it goes on, once,
# STEP_DO happens: "flip" re-points the symbolic link STEP_LINK to STEP_TO,
# owned by STEP_OWNER; "fifo" makes a FIFO at STEP_PATH; "swap" moves the
# directory STEP_PATH aside (to STEP_PATH + ".aside") and puts a symbolic
# link to STEP_TO in its place (owned by STEP_OWNER where that is set);
# "swap-made" does so to the directory just made (moved aside to ".aside-"
# and its name, in its folder); "exchange" exchanges the names STEP_PATH
# and STEP_TO (renameat2 RENAME_EXCHANGE); "occupy" makes a directory
# (0755) at the destination of the rename, in the destination's folder;
# "exchange-from" exchanges the source of the rename under way with
# STEP_TO; "kill" kills the process (SIGKILL); "run" runs the shell command
# STEP_RUN and waits for it (it must succeed); "fail" does nothing. STEP_AT
# "unlink" is the removal of a file or folder of such a name (by unlinkat).
# A second step, STEP2_AT, STEP2_NAME, STEP2_DO and the rest, acts as the
# first does, on its own. Where STEP_ERRNO is set, that call then
# fails with that errno instead of going on, as if the disk were full
# (ENOSPC), say.
AT_A_STEP = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The folder and name of the directory made last, for "swap-made", and
   the destination of the rename under way, for "occupy". */
static int made_in, rename_to_in, rename_from_in;
static const char* made_name;
static const char* rename_to;
static const char* rename_from;

/* 0 for the call to go on; -1, errno set, for it to fail. */
/* The variable STEP_<name> of the first step (k = 0), STEP2_<name> of the
   second. Its name is made on the stack: the wrapped calls come from every
   thread of the process at once. */
static const char* var(int k, const char* name) {
    char full[32];
    snprintf(full, sizeof full, "%s%s", k ? "STEP2_" : "STEP_", name);
    return getenv(full);
}

static int act_one(int k, const char* step, const char* path) {
    static int done[2], seen[2];
    const char* at = var(k, "AT");
    if (done[k] || !at || strcmp(at, step) != 0) return 0;
    if (path) {
        const char* base = strrchr(path, '/');
        if (fnmatch(var(k, "NAME"), base ? base + 1 : path, 0) != 0) return 0;
    }
    const char* count = var(k, "COUNT");
    if (++seen[k] < (count ? atoi(count) : 1)) return 0;
    done[k] = 1;
    const char* what = var(k, "DO");
    if (strcmp(what, "flip") == 0) {
        const char* link = var(k, "LINK");
        uid_t owner = (uid_t)atoi(var(k, "OWNER"));
        if (unlink(link) != 0 || symlink(var(k, "TO"), link) != 0 || lchown(link, owner, owner) != 0) abort();
    } else if (strcmp(what, "swap") == 0) {
        char aside[4096];
        snprintf(aside, sizeof aside, "%s.aside", var(k, "PATH"));
        if (rename(var(k, "PATH"), aside) != 0 || symlink(var(k, "TO"), var(k, "PATH")) != 0) abort();
        const char* owner = var(k, "OWNER");
        if (owner && lchown(var(k, "PATH"), (uid_t)atoi(owner), (gid_t)atoi(owner)) != 0) abort();
    } else if (strcmp(what, "exchange") == 0) {
        if (renameat2(AT_FDCWD, var(k, "PATH"), AT_FDCWD, var(k, "TO"), RENAME_EXCHANGE) != 0) abort();
    } else if (strcmp(what, "swap-made") == 0) {
        char aside[4096];
        snprintf(aside, sizeof aside, ".aside-%s", made_name);
        if (renameat(made_in, made_name, made_in, aside) != 0 || symlinkat(var(k, "TO"), made_in, made_name) != 0)
            abort();
    } else if (strcmp(what, "occupy") == 0) {
        if (mkdirat(rename_to_in, rename_to, 0755) != 0) abort();
    } else if (strcmp(what, "exchange-from") == 0) {
        if (renameat2(rename_from_in, rename_from, AT_FDCWD, var(k, "TO"), RENAME_EXCHANGE) != 0) abort();
    } else if (strcmp(what, "kill") == 0) {
        raise(SIGKILL);
    } else if (strcmp(what, "run") == 0) {
        if (system(var(k, "RUN")) != 0) abort();
    } else if (strcmp(what, "fail") != 0 && mkfifo(var(k, "PATH"), 0600) != 0) {
        abort();
    }
    const char* err = var(k, "ERRNO");
    if (!err) return 0;
    errno = atoi(err);
    return -1;
}

static int act(const char* step, const char* path) {
    int first = act_one(0, step, path), second = act_one(1, step, path);
    return first != 0 || second != 0 ? -1 : 0;
}

""" + PRELOAD_MACROS + r"""
#define OPENING(flags) \
    MODE_ARG(flags); \
    if (act((flags & O_CREAT) ? "create" : "read", p) != 0) return -1

/* The descriptor of the last file made whose name matches STEP_NAME, for "sync". */
static int made_fd = -1;
static int note_made(const char* p, int flags, int fd) {
    const char* base = strrchr(p, '/');
    const char* glob = getenv("STEP_NAME");
    if (fd >= 0 && (flags & O_CREAT) && glob && fnmatch(glob, base ? base + 1 : p, 0) == 0) made_fd = fd;
    return fd;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

int open(const char* p, int flags, ...) {
    OPENING(flags);
    REAL("open", open_fn);
    return note_made(p, flags, real(p, flags, mode));
}
int open64(const char* p, int flags, ...) {
    OPENING(flags);
    REAL("open64", open_fn);
    return note_made(p, flags, real(p, flags, mode));
}
int openat(int d, const char* p, int flags, ...) {
    OPENING(flags);
    REAL("openat", openat_fn);
    return note_made(p, flags, real(d, p, flags, mode));
}
int openat64(int d, const char* p, int flags, ...) {
    OPENING(flags);
    REAL("openat64", openat_fn);
    return note_made(p, flags, real(d, p, flags, mode));
}

/* Calls of openat2 through syscall() are taken as opens (step "read"). */
WRAP_SYSCALL(if (n == SYS_openat2 && act("read", (const char*)a[1]) != 0) return -1;)

typedef int (*fdatasync_fn)(int);
int fdatasync(int fd) {
    if (fd == made_fd && act("sync", NULL) != 0) return -1;
    REAL("fdatasync", fdatasync_fn);
    return real(fd);
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef int (*fchmod_fn)(int, mode_t);

int rename(const char* a, const char* b) {
    rename_to_in = rename_from_in = AT_FDCWD;
    rename_to = b;
    rename_from = a;
    if (act("rename", a) != 0) return -1;
    REAL("rename", rename_fn);
    return real(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
    rename_to_in = db;
    rename_to = b;
    rename_from_in = da;
    rename_from = a;
    if (act("rename", a) != 0) return -1;
    REAL("renameat", renameat_fn);
    return real(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
    rename_to_in = db;
    rename_to = b;
    rename_from_in = da;
    rename_from = a;
    if (act("rename", a) != 0) return -1;
    REAL("renameat2", renameat2_fn);
    return real(da, a, db, b, flags);
}
int fchmod(int fd, mode_t mode) {
    if (act("fchmod", NULL) != 0 || (fd == made_fd && act("mode", NULL) != 0)) return -1;
    REAL("fchmod", fchmod_fn);
    return real(fd, mode);
}

typedef int (*unlinkat_fn)(int, const char*, int);
int unlinkat(int d, const char* p, int flags) {
    if (act("unlink", p) != 0) return -1;
    REAL("unlinkat", unlinkat_fn);
    return real(d, p, flags);
}

typedef int (*mkdirat_fn)(int, const char*, mode_t);
int mkdirat(int d, const char* p, mode_t mode) {
    REAL("mkdirat", mkdirat_fn);
    int made = real(d, p, mode);
    if (made != 0) return made;
    made_in = d;
    made_name = p;
    return act("made", p);
}

/* The name a locked descriptor was opened at, as /proc gives it. */
typedef int (*flock_fn)(int, int);
int flock(int fd, int op) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n >= 0) {
        path[n] = '\0';
        if (act("lock", path) != 0) return -1;
    }
    REAL("flock", flock_fn);
    return real(fd, op);
}
"""


@pytest.fixture(scope="session")
def at_a_step(tmp_path_factory):
    """The library AT_A_STEP, built once."""
    return build_preload(tmp_path_factory.mktemp("step"), AT_A_STEP)


# A preloaded library (build_preload) that refuses renames of files and
# folders whose name matches the glob REFUSED_NAME (any name where it is not
# set): every renameat2 fails with the errno RENAMEAT2_ERRNO, as under a
# file system that cannot promise RENAME_NOREPLACE (EINVAL), a kernel
# without the call (ENOSYS) or a sandbox that refuses it (EPERM, EACCES);
# where RENAME_ERRNO is set, every rename and renameat fails with it too, as
# a rename refused on its own (a real permission) would.
RENAMES_REFUSED = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
""" + PRELOAD_MACROS + r"""
static int refused(const char* path, const char* variable) {
    const char* err = getenv(variable);
    const char* glob = getenv("REFUSED_NAME");
    const char* base = strrchr(path, '/');
    if (!err || (glob && fnmatch(glob, base ? base + 1 : path, 0) != 0)) return 0;
    errno = atoi(err);
    return 1;
}

typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);

int rename(const char* a, const char* b) {
    if (refused(a, "RENAME_ERRNO")) return -1;
    REAL("rename", rename_fn);
    return real(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
    if (refused(a, "RENAME_ERRNO")) return -1;
    REAL("renameat", renameat_fn);
    return real(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
    if (refused(a, "RENAMEAT2_ERRNO")) return -1;
    REAL("renameat2", renameat2_fn);
    return real(da, a, db, b, flags);
}
"""


@pytest.fixture(scope="session")
def renames_refused(tmp_path_factory):
    """The library RENAMES_REFUSED, built once."""
    return build_preload(tmp_path_factory.mktemp("renames"), RENAMES_REFUSED)


# How the system may answer a rename where nothing may stand: the
# variables of RENAMES_REFUSED, and whether the file lands. A rename with
# RENAME_NOREPLACE that the system does not take, whatever its errno, gives
# way to a look and a plain rename; a plain rename refused on its own fails
# the write with its own error.
RENAME_ANSWERS = {
    "RENAME_NOREPLACE not kept by the file system (EINVAL)": ({"RENAMEAT2_ERRNO": "22"}, True),
    "renameat2 not in the kernel (ENOSYS)": ({"RENAMEAT2_ERRNO": "38"}, True),
    "renameat2 refused by a sandbox (EPERM)": ({"RENAMEAT2_ERRNO": "1"}, True),
    "renameat2 refused by a sandbox (EACCES)": ({"RENAMEAT2_ERRNO": "13"}, True),
    "the rename itself refused (EACCES)": ({"RENAMEAT2_ERRNO": "13", "RENAME_ERRNO": "13"}, False),
}


# ---- the kernel's protections of shared directories -------------------------------------------

SWITCHES = ("protected_symlinks", "protected_fifos", "protected_regular")


@pytest.fixture
def kernel_switches():
    """Sets the kernel's switches fs.protected_symlinks, fs.protected_fifos
    and fs.protected_regular for a with block (switches(symlinks=1, ...))
    and puts them back after it, and after the test whatever happened.
    They are machine-wide: each change lasts only as long as its block.
    Needs root (and a /proc/sys/fs it may write)."""
    if not is_root:
        pytest.skip("setting the kernel's switches needs root")

    def get(name):
        with open(f"/proc/sys/fs/{name}") as f:
            return int(f.read())

    def put(values):
        for name, value in values.items():
            with open(f"/proc/sys/fs/{name}", "w") as f:
                f.write(str(value))

    try:
        old = {name: get(name) for name in SWITCHES}
        put(old)
    except OSError as e:
        pytest.skip(f"the kernel's switches cannot be set here: {e}")

    @contextlib.contextmanager
    def switches(**values):
        try:
            put({f"protected_{name}": value for name, value in values.items()})
            yield
        finally:
            put(old)

    try:
        yield switches
    finally:
        put(old)
