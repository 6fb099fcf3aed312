"""CogOpsEngine over source trees and the whole vault: entity extraction, the
belief and documentation compilers, search, coverage gaps, training data."""

import contextlib
import errno
import glob
import json
import math
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import time

import pytest

from conftest import RENAME_ANSWERS, SOON, build_preload, is_root, preloading, run_waiting_call
from corvane_core import CogOpsEngine, CorvaneEngine

ENGINE = "corvane_core native (C++)"


@pytest.fixture(autouse=True)
def in_temporary_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def write(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(content)


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


# ---- extract_entities -------------------------------------------------------------------

RUST = """/// A cache.
#[derive(Debug)]
pub struct Cache<K, V> {
}
impl Cache {
    pub fn new(size: usize) -> Self {
    fn _helper() {}
}
"""
PYTHON = '''class Foo(Base):
    """Doc of Foo."""
    def __init__(self):
        pass
    def _private(self):
        """
        Summary
        """
async def load(path):
'''
SCRIPT = """export async function loadUser(id: string): Promise<User> {
export default function App() {
const f = () => 1
export class Store<T> {
"""


@pytest.mark.parametrize("content, path, expected", [
    (RUST, "src/cache.rs", [
        ("Cache", "struct", 3, "A cache.", "pub struct Cache"),
        ("new", "function", 6, "", "pub fn new(size: usize) -> Self"),
    ]),
    (PYTHON, "pkg/foo.py", [
        ("Foo", "class", 1, "Doc of Foo.", "class Foo(Base):"),
        ("__init__", "function", 3, "", "def __init__(self)"),
        ("load", "function", 9, "", "async def load(path)"),
    ]),
    (SCRIPT, "web/user.ts", [
        ("loadUser", "function", 1, "", "export async function loadUser(id: string): Promise<User> {"),
        ("Store", "class", 4, "", "export class Store<T> {"),
    ]),
    (PYTHON, "notes.md", []),
    (RUST, "lib.RS", []),
    (PYTHON, "py", [("Foo", "class", 1, "Doc of Foo.", "class Foo(Base):"),
                    ("__init__", "function", 3, "", "def __init__(self)"),
                    ("load", "function", 9, "", "async def load(path)")]),
])
def test_extract_entities_per_language_family(content, path, expected):
    found = CogOpsEngine("vault").extract_entities(content, path)
    assert [(e["name"], e["kind"], e["line"], e["docstring"], e["signature"]) for e in found] == expected
    for e in found:
        assert list(e) == ["name", "kind", "file_path", "line", "docstring", "signature"]
        assert e["file_path"] == path


def test_extract_entities_reads_no_file():
    write("real.py", "def f():\n")
    assert CogOpsEngine("vault").extract_entities("", "real.py") == []


# ---- compile_beliefs -------------------------------------------------------------------------

COMPILED = re.compile(
    r"---\n"
    r"claim_id: [0-9a-f]{24}\n"
    r"entity: cache\n"
    r"status: inferred\n"
    r"confidence: 0\.75\n"
    r"sources:\n"
    r"  - sub/cache\.py:1\n"
    r"  - sub/cache\.py:3\n"
    r"last_checked: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n"
    r"derived_from:\n"
    r"  - cogops_compiler\n"
    r"  - sast\n"
    r"---\n"
    r"\n"
    r"# Module: cache\n"
    r"\n"
    r"\*\*Language:\*\* py\n"
    r"\*\*Lines of code:\*\* 4\n"
    r"\n"
    r"## Types\n"
    r"- `class Cache:` \u2014 Holds entries\.\n"
    r"\n"
    r"## Functions\n"
    r"- `def get\(key\)`\n\Z")


def test_compile_beliefs_counts_and_files():
    write("proj/sub/cache.py", 'class Cache:\n    """Holds entries."""\ndef get(key):\n    pass\n')
    write("proj/plain.js", "const x = 1\n")
    write("proj/build.py", "def built():\n")
    write("proj/MAIN.PY", "def skipped():\n")
    for skipped in ("node_modules", ".git", ".venv", "target"):
        write(f"proj/deep/{skipped}/x.py", "def skipped():\n")
    engine = CogOpsEngine("vault")
    result = engine.compile_beliefs("proj", 100)
    assert result == {"status": "compiled", "files_processed": 3, "beliefs_written": 2, "entities_extracted": 3,
                      "errors": []}
    assert list(result) == ["status", "files_processed", "beliefs_written", "entities_extracted", "errors"]
    files = sorted(os.listdir("vault/beliefs"))
    assert len(files) == 2
    cache = [f for f in files if f.startswith("cache_")][0]
    assert COMPILED.match(read(f"vault/beliefs/{cache}"))
    assert sorted(engine.vault_status()["entities"]) == ["build", "cache"]


def test_compile_beliefs_limits_and_errors():
    for i in range(4):
        write(f"src/m{i}.py", "def f():\n")
    with open("src/bad.py", "wb") as f:
        f.write(b"def f():\n\xff\n")
    engine = CogOpsEngine("vault")
    assert engine.compile_beliefs("src", 0) == {"status": "compiled", "files_processed": 0, "beliefs_written": 0,
                                                 "entities_extracted": 0, "errors": []}
    assert engine.compile_beliefs("src", 2)["files_processed"] + len(engine.compile_beliefs("src", 2)["errors"]) == 2
    result = engine.compile_beliefs("src", 10)
    assert result["files_processed"] == 4
    assert result["errors"] == ["src/bad.py: file is not valid UTF-8"]
    assert engine.compile_beliefs("missing", 10)["files_processed"] == 0
    with pytest.raises(TypeError):
        engine.compile_beliefs("src")


def test_compile_beliefs_names_a_file_whose_name_is_not_utf8_unknown():
    os.makedirs("src")
    with open(b"src/\xff.py", "wb") as f:
        f.write(b"def f():\n")
    engine = CogOpsEngine("vault")
    assert engine.compile_beliefs("src", 10)["beliefs_written"] == 1
    [name] = os.listdir("vault/beliefs")
    assert name.startswith("unknown_")
    assert engine.vault_status()["entities"] == ["unknown"]
    assert "\n# Module: unknown\n" in read(f"vault/beliefs/{name}")


# ---- compile_docs ----------------------------------------------------------------------------

def test_compile_docs_selection_and_result():
    write("tree/README.md", "# My Project\n\nWords in it.\n## Install\n### Details\n#### no\n")
    write("tree/notes.md", "# Notes\n")
    write("tree/Docs/guide.md", "Guide text\n")
    write("tree/Docs/node_modules/x.md", "# X\n")
    write("tree/Docs/Node_Modules/y.md", "# Y\n")
    engine = CogOpsEngine("vault")
    result = engine.compile_docs("tree")
    assert list(result) == ["status", "docs_found", "docs_compiled", "entities", "engine"]
    assert result["status"] == "compiled" and result["engine"] == ENGINE
    assert result["docs_found"] == 3 and result["docs_compiled"] == 3
    assert sorted(result["entities"]) == ["doc/guide", "doc/readme", "doc/y"]
    assert sorted(os.listdir("vault/beliefs")) == ["doc_guide.md", "doc_readme.md", "doc_y.md"]
    text = read("vault/beliefs/doc_readme.md")
    assert text.endswith("---\n\n# Doc: My Project\n\n**Source:** `README.md`\n**Words:** 12\n"
                         "**Type:** documentation\n\n## Sections\n- ## Install\n- ### Details\n\n")
    beliefs = {b["entity"]: b for b in engine.vault_search("doc", 10)}
    assert beliefs["doc/readme"]["confidence"] == 0.8
    assert beliefs["doc/readme"]["title"] == "Doc: My Project"
    # Compiling again replaces the same files with the same claim ids.
    before = {name: read(f"vault/beliefs/{name}").split("\n")[1] for name in os.listdir("vault/beliefs")}
    engine.compile_docs("tree")
    assert {name: read(f"vault/beliefs/{name}").split("\n")[1] for name in os.listdir("vault/beliefs")} == before


def test_compile_docs_limits():
    for i in range(52):
        write(f"t/docs/d{i:02}.md", "# D\n")
    write("t/blank/README.md", "")
    engine = CogOpsEngine("vault")
    assert engine.compile_docs("t")["docs_found"] == 50
    assert engine.compile_docs("t", 0)["docs_found"] == 0
    assert engine.compile_docs("t", max_files=2)["docs_compiled"] == 2
    write("w/README.md", " \n\t")
    assert engine.compile_docs("w") == {"status": "compiled", "docs_found": 1, "docs_compiled": 0, "entities": [],
                                        "engine": ENGINE}
    assert engine.compile_docs("missing") == {"status": "compiled", "docs_found": 0, "docs_compiled": 0,
                                              "entities": [], "engine": ENGINE}


# ---- vault_search ----------------------------------------------------------------------------

def test_vault_search_scores_and_fields():
    engine = CogOpsEngine("vault")
    assert engine.vault_search("cache") == []
    engine.write_belief("parse_diff", "Reads changes", "Splits hunks.", 0.7, "verified", [])
    [hit] = engine.vault_search("diff")
    assert list(hit) == ["entity", "claim_id", "score", "title", "excerpt", "confidence", "status"]
    # One belief: ln(1/1) lifted to 0.1; the entity counts 3.0.
    assert hit["score"] == pytest.approx(0.3)
    assert (hit["entity"], hit["title"], hit["confidence"], hit["status"]) == (
        "parse_diff", "Reads changes", 0.7, "verified")
    assert hit["excerpt"] == "# Reads changes\n\nSplits hunks."
    engine.write_belief("other", "Other", "Nothing.", 0.5, "inferred", [])
    [hit] = engine.vault_search("diff")
    assert hit["score"] == pytest.approx(3.0 * math.log(2))
    assert engine.vault_search("the of a ! ?") == []
    assert engine.vault_search("diff", top_k=0) == []
    assert len(engine.vault_search("parse diff other nothing", 10)) == 2


def test_vault_search_default_top_k_and_order():
    engine = CogOpsEngine("vault")
    for i in range(7):
        engine.write_belief(f"mod{i}", "Cache", "text", 0.5, "inferred", [])
    hits = engine.vault_search("cache")
    assert len(hits) == 5
    assert len({h["score"] for h in hits}) == 1
    status_order = engine.vault_status()["entities"]
    assert [h["entity"] for h in hits] == status_order[:5]


# ---- coverage_gaps ---------------------------------------------------------------------------

def test_coverage_gaps():
    for path in ("src/cache.rs", "src/lib.rs", "src/util.rs", "src/Main.py", "src/node_modules/n.js",
                 "src/x.PY", "src/a/other.ts", "src/b/other.tsx"):
        write(path, "")
    engine = CogOpsEngine("vault")
    engine.write_belief("Cache", "t", "b", 0.5, "inferred", [])
    result = engine.coverage_gaps("src")
    assert list(result) == ["gaps", "total_gaps"]
    gaps = sorted(result["gaps"], key=lambda g: g["file"])
    assert gaps == [
        {"file": "a/other.ts", "reason": "no_belief_artifact", "suggested_entity": "other"},
        {"file": "b/other.tsx", "reason": "no_belief_artifact", "suggested_entity": "other"},
        {"file": "util.rs", "reason": "no_belief_artifact", "suggested_entity": "util"},
    ]
    assert result["total_gaps"] == 3
    assert list(result["gaps"][0]) == ["file", "reason", "suggested_entity"]
    engine.write_belief("x", "t", "b", 0.5, "inferred", ["lib/Util.py:3", "web/other.js"])
    assert engine.coverage_gaps("src") == {"gaps": [], "total_gaps": 0}
    assert engine.coverage_gaps("missing") == {"gaps": [], "total_gaps": 0}


# ---- export_training_data --------------------------------------------------------------------

def test_export_with_an_empty_vault():
    engine = CogOpsEngine("vault")
    write("out.jsonl", "old")
    result = engine.export_training_data("out.jsonl")
    assert result == {"status": "exported", "output_path": "out.jsonl", "format": "jsonl", "beliefs_used": 0,
                      "beliefs_skipped": 0, "training_pairs": 0, "total_tokens_approx": 0, "engine": ENGINE}
    assert list(result) == ["status", "output_path", "format", "beliefs_used", "beliefs_skipped", "training_pairs",
                            "total_tokens_approx", "engine"]
    assert read("out.jsonl") == ""


@pytest.mark.parametrize("fmt", ["jsonl", "csv", ""])
def test_export_formats_all_write_json_lines(fmt):
    engine = CogOpsEngine("vault")
    engine.write_belief("src/cogops_engine", "", 'Says "hi"\\\tand\r\nmore\n- `class Engine(Base):`', 0.5,
                        "verified", [])
    engine.write_belief("low", "Low", "b", 0.49, "verified", [])
    engine.write_belief("old", "Old", "b", 0.9, "stale", [])
    engine.write_belief("cap", "Cap", "b", 0.9, "Stale", [])
    result = engine.export_training_data("out.jsonl", fmt)
    assert result["status"] == "exported" and result["format"] == fmt
    assert (result["beliefs_used"], result["beliefs_skipped"]) == (2, 2)
    text = read("out.jsonl")
    assert not text.endswith("\n")
    records = [json.loads(line) for line in text.split("\n")]
    assert result["training_pairs"] == len(records) == 4 + 3
    assert result["total_tokens_approx"] == len(text.split())
    questions = [r["messages"][1]["content"] for r in records if "cogops" in r["messages"][0]["content"]]
    assert questions == ["What does src cogops engine do?", "Explain the src cogops engine module.",
                         "How does src cogops engine work?", "What does class Engine in src cogops engine do?"]
    first = [r for r in records if "cogops" in r["messages"][0]["content"]][0]["messages"]
    assert [m["role"] for m in first] == ["system", "user", "assistant"]
    assert first[0]["content"] == ("You are an expert on the src/cogops_engine codebase. Answer questions using "
                                   "your deep understanding of the architecture.")
    assert first[2]["content"] == '# \n\nSays "hi"\\\tand\nmore\n- `class Engine(Base):`'


SLOW_FIFO_READER = """
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
print("ready", flush=True)
poll = select.poll()
poll.register(fd, select.POLLIN)
poll.poll(20000)
os.set_blocking(fd, True)
with open(sys.argv[2], "wb") as out:
    while chunk := os.read(fd, 4096):
        out.write(chunk)
        time.sleep(0.001)
"""


def large_vault():
    engine = CogOpsEngine("vault")
    for i in range(20):
        engine.write_belief(f"m{i}", "T", "x" * 1990, 0.9, "verified", [])
    return engine


def test_export_to_a_fifo_whose_reader_is_slower_than_the_writer():
    engine = large_vault()
    assert engine.export_training_data("whole.jsonl")["status"] == "exported"
    expected = read("whole.jsonl")
    assert len(expected) > 128 * 1024  # more than a pipe holds
    os.mkfifo("pipe")
    reader = subprocess.Popen([sys.executable, "-c", SLOW_FIFO_READER, "pipe", "got.jsonl"], stdout=subprocess.PIPE,
                              text=True)
    assert reader.stdout.readline() == "ready\n"
    result = engine.export_training_data("pipe")
    assert reader.wait(timeout=60) == 0
    assert result["status"] == "exported"
    assert read("got.jsonl") == expected
    assert stat.S_ISFIFO(os.stat("pipe").st_mode)


def test_export_replaces_a_regular_file_whole():
    engine = large_vault()
    write("out.jsonl", "old content")
    os.chmod("out.jsonl", 0o640)
    with open("out.jsonl", encoding="utf-8") as old:
        assert engine.export_training_data("out.jsonl")["status"] == "exported"
        # A reader of the old file still reads it whole: it was neither
        # truncated nor rewritten in place.
        assert old.read() == "old content"
    assert len(read("out.jsonl").split("\n")) == 80
    assert stat.S_IMODE(os.stat("out.jsonl").st_mode) == 0o640
    assert sorted(os.listdir(".")) == ["out.jsonl", "vault"]


def test_export_write_error_keeps_counts():
    engine = CogOpsEngine("vault")
    engine.write_belief("e", "t", "b", 0.9, "verified", [])
    result = engine.export_training_data("missing/out.jsonl", "jsonl")
    assert result["status"] == "write_error"
    assert result["training_pairs"] == 4


# The FIFO road gives up the interpreter lock while it waits for room and
# lets a signal handler end it.
FIFO_VAULT = """
engine = CogOpsEngine("vault")
for i in range(60):
    engine.write_belief(f"m{i}", "T", "x" * 1990, 0.9, "verified", [])
assert engine.export_training_data("whole.jsonl")["status"] == "exported"
os.mkfifo("pipe")
"""

READER_THREAD = FIFO_VAULT + """
fd = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
chunks = []
def read():
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    poll.poll(20000)
    os.set_blocking(fd, True)
    while chunk := os.read(fd, 4096):
        chunks.append(chunk)
reader = threading.Thread(target=read)
reader.start()
result = engine.export_training_data("pipe")
reader.join()
with open("whole.jsonl", "rb") as f:
    whole = f.read()
print(json.dumps({"status": result["status"], "same": b"".join(chunks) == whole, "size": len(whole)}))
"""

STALLED_READER = FIFO_VAULT + """
reader = subprocess.Popen([sys.executable, "-c",
                           "import os, sys, time; fd = os.open('pipe', os.O_RDONLY | os.O_NONBLOCK); "
                           "print('ready', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
assert reader.stdout.readline() == "ready\\n"
outcome, late, ticks_before = interrupted(lambda: engine.export_training_data("pipe"))
reader.kill()
reader.wait()
print(json.dumps({"outcome": outcome, "late": late, "ticks": ticks_before}))
"""


def test_export_to_a_fifo_read_by_a_thread_of_the_same_process(tmp_path):
    got = run_waiting_call(READER_THREAD, tmp_path)
    assert got["size"] > 256 * 1024  # far more than a pipe holds
    assert got == {"status": "exported", "same": True, "size": got["size"]}


def test_export_to_a_stalled_fifo_lets_threads_run_and_a_signal_end_it(tmp_path):
    got = run_waiting_call(STALLED_READER, tmp_path)
    assert got["outcome"] == "interrupted"
    assert got["late"] < SOON
    assert got["ticks"] > 20  # the counting thread ran between the call's start and the signal


# A FIFO that has no reader yet is waited for, as open() would wait.
LATE_READER = FIFO_VAULT + """
got = []
def read_late():
    wait_ticks(25)
    with open("pipe", "rb") as f:
        got.append(f.read())
reader = threading.Thread(target=read_late)
reader.start()
start_ticks = ticks
result = engine.export_training_data("pipe")
reader.join()
with open("whole.jsonl", "rb") as f:
    whole = f.read()
print(json.dumps({"status": result["status"], "same": got == [whole], "ticks": ticks - start_ticks}))
"""

NO_READER = FIFO_VAULT + """
outcome, late, ticks_before = interrupted(lambda: engine.export_training_data("pipe"))
print(json.dumps({"outcome": outcome, "late": late, "ticks": ticks_before}))
"""


def test_export_to_a_fifo_waits_for_a_reader_that_opens_late(tmp_path):
    got = run_waiting_call(LATE_READER, tmp_path)
    assert got["ticks"] > 20  # other threads ran while the call waited
    assert got == {"status": "exported", "same": True, "ticks": got["ticks"]}


def test_export_to_a_fifo_nobody_opens_waits_until_a_signal_ends_it(tmp_path):
    got = run_waiting_call(NO_READER, tmp_path)
    assert got["outcome"] == "interrupted"
    assert got["late"] < SOON
    assert got["ticks"] > 20


# ---- files replaced by an export ---------------------------------------------------------------

def temp_name(name):
    return f".{name}.tmp"


# Runs an export with CAP_CHOWN dropped, so that root cannot give the new
# file another owner.
EXPORT_WITHOUT_CHOWN = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
class Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
header, data = Header(0x20080522, 0), (Data * 2)()
assert libc.capget(ctypes.byref(header), data) == 0
if len(sys.argv) > 2:  # the groups the writer is a member of
    import os
    os.setgroups([int(group) for group in sys.argv[2:]])
data[0].effective &= ~1  # CAP_CHOWN
data[0].permitted &= ~1
assert libc.capset(ctypes.byref(header), data) == 0
from corvane_core import CogOpsEngine
print(CogOpsEngine("vault").export_training_data(sys.argv[1])["status"])
"""


@pytest.mark.skipif(not is_root, reason="giving a file to another user needs root")
@pytest.mark.parametrize("mode, may_chown, owner, kept_mode", [
    (0o600, True, 65534, 0o600),    # the owner can still read it
    (0o6755, True, 65534, 0o6755),  # set-ID bits stay with their owner
    (0o6755, False, 0, 0o755),      # but never move to a new owner
    (0o2775, False, 0, 0o775),
    (0o660, "in its group", (0, 65534), 0o660),  # the group stays where the writer is in it
], ids=["0600", "06755", "06755 without chown", "02775 without chown", "0660 without chown, in its group"])
def test_export_over_a_file_of_another_user(mode, may_chown, owner, kept_mode):
    large_vault()
    write("out.jsonl", "old")
    os.chown("out.jsonl", 65534, 65534)
    os.chmod("out.jsonl", mode)
    if may_chown is True:
        assert CogOpsEngine("vault").export_training_data("out.jsonl")["status"] == "exported"
    else:
        groups = ["65534"] if may_chown == "in its group" else []
        done = subprocess.run([sys.executable, "-c", EXPORT_WITHOUT_CHOWN, "out.jsonl", *groups], capture_output=True,
                              text=True, timeout=60)
        assert done.stdout == "exported\n", done.stderr
    st = os.stat("out.jsonl")
    uid, gid = owner if isinstance(owner, tuple) else (owner, owner)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (uid, gid, kept_mode)
    assert len(read("out.jsonl").split("\n")) == 80


@pytest.mark.parametrize("planted", ["stale file", "symbolic link"])
def test_export_replaces_whatever_is_at_its_temporary_name(planted):
    engine = large_vault()
    write("victim", "keep me")
    if planted == "stale file":
        write(temp_name("out.jsonl"), "x" * 100_000)
    else:
        os.symlink("victim", temp_name("out.jsonl"))
    assert engine.export_training_data("out.jsonl")["status"] == "exported"
    assert len(read("out.jsonl").split("\n")) == 80
    assert read("victim") == "keep me"
    assert sorted(os.listdir(".")) == ["out.jsonl", "vault", "victim"]


def test_export_to_a_name_too_long_for_a_temporary_name_of_its_own():
    engine = large_vault()
    name = "n" * 250
    assert engine.export_training_data(name)["status"] == "exported"
    assert sorted(os.listdir(".")) == [name, "vault"]


EXPORT_FOREVER = """
from corvane_core import CogOpsEngine
engine = CogOpsEngine("vault")
print("ready", flush=True)
while True:
    engine.export_training_data("out.jsonl")
"""


def test_exports_killed_midway_leave_at_most_one_temporary_file():
    engine = CogOpsEngine("vault")
    for i in range(200):
        engine.write_belief(f"m{i}", "T", "x" * 1990, 0.9, "verified", [])
    for delay in (0.05, 0.2, 0.35):
        child = subprocess.Popen([sys.executable, "-c", EXPORT_FOREVER], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
        finally:
            child.kill()
            child.wait()
        assert set(os.listdir(".")) - {"vault"} <= {"out.jsonl", temp_name("out.jsonl")}
    assert engine.export_training_data("out.jsonl")["status"] == "exported"
    assert sorted(os.listdir(".")) == ["out.jsonl", "vault"]


# ---- writers of one file at the same time -------------------------------------------------------

# Exports until its standard input is closed; says "ready" after the first.
EXPORT_UNTIL_CLOSED = """
import select, sys
from corvane_core import CogOpsEngine
engine = CogOpsEngine("vault")
statuses = {engine.export_training_data("out.jsonl")["status"]}
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    statuses.add(engine.export_training_data("out.jsonl")["status"])
print(" ".join(sorted(statuses)))
"""


def test_concurrent_exports_to_one_file_never_show_it_torn():
    engine = CogOpsEngine("vault")
    for i in range(40):
        engine.write_belief(f"m{i}", "T", "x" * 1990, 0.9, "verified", [])
    assert engine.export_training_data("whole.jsonl")["status"] == "exported"
    whole = read("whole.jsonl")
    writers = [subprocess.Popen([sys.executable, "-c", EXPORT_UNTIL_CLOSED], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(3)]
    assert [w.stdout.readline() for w in writers] == ["ready\n"] * 3
    # Every writer is exporting over and over: read the file many times meanwhile.
    reads = torn = 0
    while reads < 2000:
        try:
            got = read("out.jsonl")
        except FileNotFoundError:
            continue
        reads += 1
        torn += got != whole
    assert [w.communicate(timeout=60)[0] for w in writers] == ["exported\n"] * 3
    assert torn == 0
    assert read("out.jsonl") == whole
    assert sorted(os.listdir(".")) == ["out.jsonl", "vault", "whole.jsonl"]


# A user who may search the directory watches for the temporary file and
# opens it the moment it appears: it must be readable by its owner alone.
# The watcher prints a line for each temporary file it saw: 1 if it could
# open it, else 0. (The test waits for that line before the next export:
# the kernel merges a creation into the last one not yet read.)
WATCH_AS_NOBODY = """
import ctypes, os, struct, sys
os.setgid(65534)
os.setuid(65534)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
assert fd >= 0
assert libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100) >= 0  # IN_CREATE
print("ready", flush=True)
while True:
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        _, _, _, size = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + size].rstrip(b"\\0").decode()
        at += 16 + size
        if name.endswith(".tmp"):
            try:
                os.close(os.open(os.path.join(sys.argv[1], name), os.O_RDONLY))
                print(1, flush=True)
            except OSError:
                print(0, flush=True)
"""


@pytest.mark.skipif(not is_root, reason="watching as another user needs root")
def test_another_user_cannot_open_the_temporary_file_of_an_export(shared_directory):
    engine = large_vault()
    write("out.jsonl", "old")
    os.chmod("out.jsonl", 0o600)
    watcher = subprocess.Popen([sys.executable, "-c", WATCH_AS_NOBODY, shared_directory], stdout=subprocess.PIPE,
                               bufsize=0)
    opened = []
    try:
        assert watcher.stdout.readline() == b"ready\n"
        for _ in range(50):
            assert engine.export_training_data("out.jsonl")["status"] == "exported"
            assert select.select([watcher.stdout], [], [], 60)[0], "the watcher saw no temporary file"
            opened.append(int(watcher.stdout.readline()))
    finally:
        watcher.kill()
        watcher.wait()
    assert opened == [0] * 50
    assert stat.S_IMODE(os.stat("out.jsonl").st_mode) == 0o600


# The module is imported before the rights are dropped: that user may not
# reach the checkout (a private home, a folder made by mktemp -d).
EXPORT_AS_NOBODY = """
import os, sys
from corvane_core import CogOpsEngine
os.setgid(65534)
os.setgroups([])
os.setuid(65534)
print(CogOpsEngine("vault").export_training_data(sys.argv[1])["status"])
"""


@pytest.mark.skipif(not is_root, reason="running as another user needs root")
def test_an_export_by_the_owner_keeps_the_set_id_bits(shared_directory):
    large_vault()
    os.chmod(shared_directory, 0o777)
    write("out.jsonl", "old")
    os.chown("out.jsonl", 65534, 65534)
    os.chmod("out.jsonl", 0o6755)
    done = subprocess.run([sys.executable, "-c", EXPORT_AS_NOBODY, "out.jsonl"], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == "exported\n", done.stderr
    st = os.stat("out.jsonl")
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o6755)
    assert len(read("out.jsonl").split("\n")) == 80


# ---- what others put where a whole-file write goes -------------------------------------------

# Another user's file at the temporary name, held locked (readable by
# others, so that the writer could open and lock it too): it is never
# waited for. Root removes it and writes; a user who may not remove it (a
# sticky directory) fails at once.
HOLD_LOCKED_AS_NOBODY = """
import fcntl, os, sys, time
os.setgid(65534)
os.setgroups([])
os.setuid(65534)
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.fchmod(fd, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""

# Runs one write as the given user (0: as root); what the module is, is
# imported first, as another user may not reach the checkout.
WRITE_AS_USER = """
import os, sys
import corvane_core
uid, writer, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
if uid:
    os.setgid(uid)
    os.setgroups([])
    os.setuid(uid)
if writer == "export":
    vault = os.path.join(os.path.dirname(target), f"vault-{uid}")
    print(corvane_core.CogOpsEngine(vault).export_training_data(target)["status"])
else:
    try:
        corvane_core.CorvaneEngine().persist_index(target)
        print("written")
    except OSError as e:
        print(f"OSError: {e}")
"""


@pytest.mark.skipif(not is_root, reason="another user's file needs root")
@pytest.mark.parametrize("writer, name, temp, refused", [
    ("export", "out.jsonl", ".out.jsonl.tmp", "write_error"),
    ("persist_index", "idx.gz", "idx.gz.tmp",
     "OSError: {dir}/idx.gz.tmp: not a private file of this user, and it cannot be removed: "
     "Operation not permitted (os error 1)"),
], ids=["export", "persist_index"])
@pytest.mark.parametrize("uid", [0, 65533], ids=["root removes it", "another user fails at once"])
def test_another_users_locked_file_at_the_temporary_name_is_not_waited_for(shared_directory, writer, name, temp,
                                                                           refused, uid):
    os.chmod(shared_directory, 0o1777)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCKED_AS_NOBODY, temp], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        # A write that waited would wait as long as the holder lives.
        done = subprocess.run([sys.executable, "-c", WRITE_AS_USER, str(uid), writer,
                               os.path.join(shared_directory, name)], capture_output=True, text=True, timeout=60)
    finally:
        holder.kill()
        holder.wait()
    assert done.returncode == 0, done.stderr
    if uid == 0:
        assert done.stdout == ("exported\n" if writer == "export" else "written\n")
        assert os.path.isfile(name) and not os.path.exists(temp)
    else:
        assert done.stdout == refused.format(dir=shared_directory) + "\n"
        assert not os.path.exists(name)
        assert os.stat(temp).st_uid == 65534  # left as it was


# ---- the kernel's protections of shared directories -------------------------------------------

def kernel_refuses(path):
    """Whether the kernel refuses root's open(path, "w") here, asked without
    truncating, blocking on a FIFO or creating at the end of a link: a link
    is looked up (stat, which meets the protection of links as open does);
    what is there is opened for writing as open(path, "w") opens it, with
    O_CREAT, on which the protections of files act."""
    try:
        os.stat(path)
    except FileNotFoundError:
        return False  # a link followed to nothing: open would make the file
    except PermissionError:
        return True
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK))
    except PermissionError:
        return True
    except OSError as e:
        assert e.errno == errno.ENXIO, e  # a FIFO without a reader: let through
    return False


def shared_folder(owner, mode):
    """The directory "d" of the working directory, owned by `owner`, with `mode`."""
    os.mkdir("d")
    os.chown("d", owner, owner)
    os.chmod("d", mode)
    return os.path.abspath("d")


@pytest.mark.skipif(not is_root, reason="another user's link needs root")
@pytest.mark.parametrize("link_owner, dir_owner, dir_mode, existing, refused", [
    (65534, 0, 0o1777, True, True),
    (65534, 0, 0o1777, False, True),
    (0, 0, 0o1777, True, False),
    (0, 0, 0o1777, False, False),
    (65534, 65534, 0o1777, False, False),
    (65534, 0, 0o0777, False, False),
], ids=["another user's link, to a file", "another user's link, to a missing file", "the process's own link",
        "its own link, to a missing file", "a link of the directory's owner", "a link in a directory not sticky"])
def test_an_export_does_not_follow_a_link_the_system_would_not_follow(shared_directory, tmp_path, kernel_switches,
                                                                      link_owner, dir_owner, dir_mode, existing,
                                                                      refused):
    # With fs.protected_symlinks=1, a link in a sticky world-writable
    # directory is followed only where it is the process's own or its
    # directory's owner's: the export follows a link where open(path, "w")
    # does, and only there.
    engine = large_vault()
    folder = shared_folder(dir_owner, dir_mode)
    target = tmp_path / "target.jsonl"
    if existing:
        target.write_text("keep me")
        target.chmod(0o600)
    link = os.path.join(folder, "a.jsonl")
    os.symlink(target, link)
    os.lchown(link, link_owner, link_owner)
    with kernel_switches(symlinks=1):
        assert kernel_refuses(link) == refused
        status = engine.export_training_data(link)["status"]
    assert os.path.islink(link) and os.listdir(folder) == ["a.jsonl"]
    if refused:
        assert status == "write_error"
        assert target.read_text() == "keep me" if existing else not target.exists()
    else:
        assert status == "exported"
        assert len(target.read_text().split("\n")) == 80


# Wraps open: where the export's first look at PLANT_AT (an open for
# writing that creates nothing) finds nothing, a link to PLANT_TO owned by
# PLANT_OWNER stands there right after, as if that user had just made it
# (once: a later look finds the link).
_PLANT_AFTER_THE_LOOK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);

int open(const char* p, int flags, ...) {
    static open_fn real;
    if (!real) real = (open_fn)dlsym(RTLD_NEXT, "open");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    int fd = real(p, flags, mode);
    const char* at = getenv("PLANT_AT");
    static int planted;
    if (fd < 0 && errno == ENOENT && at && strcmp(p, at) == 0 && (flags & O_ACCMODE) == O_WRONLY &&
        !(flags & O_CREAT) && !planted) {
        planted = 1;
        uid_t owner = (uid_t)atoi(getenv("PLANT_OWNER"));
        if (symlink(getenv("PLANT_TO"), at) != 0 || lchown(at, owner, owner) != 0) abort();
        errno = ENOENT;
    }
    return fd;
}
"""


@pytest.fixture(scope="module")
def plant_after_the_look(tmp_path_factory):
    return build_preload(tmp_path_factory.mktemp("plant"), _PLANT_AFTER_THE_LOOK)


@pytest.mark.skipif(not is_root, reason="another user's link needs root")
@pytest.mark.parametrize("owner, followed", [(65534, False), (0, True)],
                         ids=["another user's link", "the process's own link"])
def test_a_link_planted_after_the_export_found_nothing_is_judged_as_the_kernel_would(
        shared_directory, tmp_path, kernel_switches, plant_after_the_look, owner, followed):
    # Where the first look finds nothing, a link found at the name
    # afterwards is followed only where open(path, "w") would follow it
    # now: another user's link never makes a file where that user points
    # (a missing file in a directory of root's).
    os.chmod(shared_directory, 0o1777)
    large_vault()
    planted = tmp_path / "planted.jsonl"
    name = os.path.join(shared_directory, "a.jsonl")
    env = preloading(plant_after_the_look, PLANT_AT=name, PLANT_TO=str(planted), PLANT_OWNER=str(owner))
    with kernel_switches(symlinks=1):
        done = subprocess.run([sys.executable, "-c", EXPORT_AS_ROOT, name], env=env, capture_output=True, text=True,
                              timeout=60)
        assert kernel_refuses(name) != followed
    assert done.returncode == 0, done.stderr
    assert os.path.islink(name)
    if followed:
        assert done.stdout == "exported\n"
        assert len(planted.read_text().split("\n")) == 80
    else:
        assert done.stdout == "write_error\n"
        assert not planted.exists()
    assert sorted(os.listdir(".")) == ["a.jsonl", "vault"]


EXPORT_AS_ROOT = """
import sys
from corvane_core import CogOpsEngine
print(CogOpsEngine("vault").export_training_data(sys.argv[1])["status"])
"""

# Another user in a shared directory turns a name into a link to argv[1]
# and back into nothing, as fast as it can, until killed.
FLIP_LINK_AS_NOBODY = """
import os, sys
os.setgid(65534)
os.setgroups([])
os.setuid(65534)
print("ready", flush=True)
while True:
    try:
        os.symlink(sys.argv[1], sys.argv[2])
        os.unlink(sys.argv[2])
    except OSError:
        pass
"""


@pytest.mark.skipif(not is_root, reason="another user's link needs root")
def test_a_link_flipped_while_exports_run_is_never_followed(shared_directory, tmp_path, kernel_switches):
    # The same with another user flipping the name between nothing and a
    # link while root exports over and over.
    os.chmod(shared_directory, 0o1777)
    engine = CogOpsEngine("vault")
    engine.write_belief("m", "T", "body", 0.9, "verified", [])
    planted = tmp_path / "planted.jsonl"
    name = os.path.join(shared_directory, "a.jsonl")
    met = {"exported": 0, "write_error": 0}
    won = 0
    with kernel_switches(symlinks=1):
        flipper = subprocess.Popen([sys.executable, "-c", FLIP_LINK_AS_NOBODY, str(planted), name],
                                   stdout=subprocess.PIPE, text=True)
        try:
            assert flipper.stdout.readline() == "ready\n"
            # Until both answers came often: nothing at the name (a file of
            # root's made there, removed again so the flipping goes on) and
            # the link (refused).
            for _ in range(20000):
                met[engine.export_training_data(name)["status"]] += 1
                if planted.exists():
                    won += 1
                    planted.unlink()
                if os.path.isfile(name) and not os.path.islink(name):
                    os.remove(name)
                if min(met.values()) >= 200:
                    break
        finally:
            flipper.kill()
            flipper.wait()
    assert won == 0
    assert min(met.values()) >= 200, met


@pytest.mark.skipif(not is_root, reason="another user's file needs root")
@pytest.mark.parametrize("kind, owner, dir_owner, dir_mode, switch, refused", [
    ("regular", 65534, 0, 0o1777, 1, True),
    ("regular", 65534, 0, 0o1777, 0, False),
    ("FIFO", 65534, 0, 0o1777, 1, True),
    ("FIFO", 65534, 0, 0o1777, 0, False),
    ("regular", 65534, 0, 0o1770, 2, True),
    ("regular", 65534, 0, 0o1770, 1, False),
    ("FIFO", 65534, 0, 0o1770, 2, True),
    ("FIFO", 65534, 0, 0o1770, 1, False),
    ("regular", 0, 0, 0o1777, 2, False),
    ("FIFO", 0, 0, 0o1777, 2, False),
    ("regular", 65534, 65534, 0o1777, 2, False),
    ("device", 65534, 0, 0o1777, 0, True),
    ("device", 65534, 0, 0o1770, 2, False),
], ids=["another user's file", "another user's file, protected_regular=0",
        "another user's FIFO", "another user's FIFO, protected_fifos=0",
        "another user's file, group-writable directory, 2", "another user's file, group-writable directory, 1",
        "another user's FIFO, group-writable directory, 2", "another user's FIFO, group-writable directory, 1",
        "the process's own file", "the process's own FIFO", "a file of the directory's owner",
        "another user's device", "another user's device, group-writable directory"])
def test_an_export_writes_no_file_that_open_for_writing_would_refuse(shared_directory, kernel_switches, kind, owner,
                                                                     dir_owner, dir_mode, switch, refused):
    # fs.protected_fifos and fs.protected_regular (and, for devices, the
    # kernel always) refuse an open that may create another user's file in
    # a sticky directory: the export writes where open(path, "w") would,
    # and elsewhere leaves the file as it was.
    engine = CogOpsEngine("vault")
    engine.write_belief("m", "T", "body", 0.9, "verified", [])
    assert engine.export_training_data("whole.jsonl")["status"] == "exported"
    whole = read("whole.jsonl")
    path = os.path.join(shared_folder(dir_owner, dir_mode), "out")
    reader = None
    if kind == "regular":
        write(path, "mine")
        os.chmod(path, 0o666)
    elif kind == "FIFO":
        os.mkfifo(path, 0o666)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    else:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
    os.chown(path, owner, owner)
    before = os.stat(path)
    try:
        with kernel_switches(fifos=switch, regular=switch):
            assert kernel_refuses(path) == refused
            status = engine.export_training_data(path)["status"]
        got = os.read(reader, 1 << 20) if reader is not None else None
    except BlockingIOError:
        got = b""
    finally:
        if reader is not None:
            os.close(reader)
    assert status == ("write_error" if refused else "exported")
    after = os.stat(path)
    assert (after.st_uid, after.st_mode) == (before.st_uid, before.st_mode)
    assert os.listdir(os.path.dirname(path)) == ["out"]
    if kind == "regular":
        assert read(path) == ("mine" if refused else whole)
    elif kind == "FIFO":
        assert got == (b"" if refused else whole.encode())


@pytest.mark.parametrize("existing", [True, False], ids=["to a file", "to a missing file"])
def test_an_export_through_a_link_replaces_its_target(tmp_path, existing):
    engine = large_vault()
    target = tmp_path / "elsewhere" / "data.jsonl"
    target.parent.mkdir()
    if existing:
        target.write_text("old")
        target.chmod(0o640)
    os.symlink(target, "out.jsonl")
    assert engine.export_training_data("out.jsonl")["status"] == "exported"
    assert os.path.islink("out.jsonl")
    assert len(target.read_text().split("\n")) == 80
    if existing:
        assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(target.parent) == ["data.jsonl"]
    # A link into a directory that does not exist leads nowhere to write.
    os.symlink(tmp_path / "missing" / "data.jsonl", "nowhere.jsonl")
    assert engine.export_training_data("nowhere.jsonl")["status"] == "write_error"


# ---- a folder on the path re-pointed during a whole-file write -------------------------------

@pytest.fixture
def swapped_folders(shared_directory):
    """In a sticky world-writable folder: uid 65534's folder "u" with its
    0666 file "out", root's 0755 folder "d", and that user's link "sub" to
    "u", which that user may re-point to "d" at any time."""
    os.chmod(shared_directory, 0o1777)
    u, d, sub = (os.path.join(shared_directory, name) for name in ("u", "d", "sub"))
    os.mkdir(u, 0o755)
    os.mkdir(d, 0o755)
    write(os.path.join(u, "out"), "theirs")
    os.chmod(os.path.join(u, "out"), 0o666)
    for path in (u, os.path.join(u, "out")):
        os.chown(path, 65534, 65534)
    os.symlink(u, sub)
    os.lchown(sub, 65534, 65534)
    return u, d, sub


def listing(folder):
    """Every path below `folder`, with its owner and permission bits."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            st = os.lstat(os.path.join(root, name))
            found[os.path.relpath(os.path.join(root, name), folder)] = (st.st_uid, stat.S_IMODE(st.st_mode))
    return found


WRITE_THROUGH = """
import os, sys
import corvane_core
writer, folder = sys.argv[1], sys.argv[2]
try:
    if writer == "export":
        print(corvane_core.CogOpsEngine("vault").export_training_data(os.path.join(folder, "out"))["status"])
    elif writer == "persist_index":
        corvane_core.CorvaneEngine().persist_index(os.path.join(folder, "out"))
        print("written")
    else:
        print(corvane_core.CogOpsEngine(folder).write_belief("m", "T", "body", 0.9, "verified", [])["status"])
except OSError as e:
    print(f"OSError: {e}")
"""


@pytest.mark.skipif(not is_root, reason="another user's folder needs root")
@pytest.mark.parametrize("step", ["create", "rename"], ids=["before the temporary file is made", "before the rename"])
@pytest.mark.parametrize("writer, temp", [
    ("export", ".out.tmp"),
    ("persist_index", "out.tmp"),
    ("write_belief", ".m_*.md.tmp"),
])
def test_a_whole_file_write_stays_in_the_folder_it_was_judged_in(swapped_folders, at_a_step, kernel_switches, writer,
                                                                  temp, step):
    # That user re-points the link from their folder to root's between two
    # steps of the write: the file is made, given its owner and mode,
    # renamed and removed in the folder opened once, so it lands beside the
    # file it was judged against (that user's, which keeps its owner and
    # mode for an export), and no file of that user's nor any temporary
    # file turns up in root's folder or stays in theirs.
    u, d, sub = swapped_folders
    if writer == "export":
        large_vault()
    elif writer == "write_belief":
        for folder in (u, d):
            CogOpsEngine(folder)
    before_u, before_d = listing(u), listing(d)
    env = preloading(at_a_step, STEP_AT=step, STEP_NAME=temp, STEP_DO="flip", STEP_LINK=sub, STEP_TO=d,
                     STEP_OWNER="65534")
    # The link is followed where the system follows it: with its protection
    # of links off (another user's link in a sticky folder).
    with kernel_switches(symlinks=0):
        done = subprocess.run([sys.executable, "-c", WRITE_THROUGH, writer, sub], env=env, capture_output=True,
                              text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert os.readlink(sub) == d  # re-pointed midway
    assert done.stdout == ("exported\n" if writer == "export" else "written\n")
    assert listing(d) == before_d
    after_u = listing(u)
    if writer == "export":
        assert after_u == {"out": (65534, 0o666)}
        assert len(read(os.path.join(u, "out")).split("\n")) == 80
    elif writer == "persist_index":
        assert after_u == {"out": (0, 0o600)}
        assert CorvaneEngine().load_index(os.path.join(u, "out")) == 0
    else:
        new = set(after_u) - set(before_u)
        assert len(new) == 1 and re.fullmatch(r"beliefs/m_\w{8}\.md", new.pop())
        assert len(after_u) == len(before_u) + 1


COMPILE_DOCS = """
from corvane_core import CogOpsEngine
print(CogOpsEngine("vault").compile_docs("tree")["docs_compiled"])
"""


# A new file is renamed into place so that it replaces nothing; where the
# system cannot promise that (EINVAL: a file system without
# RENAME_NOREPLACE), the write looks at the name just before a plain rename:
# it lands where nothing is there, and fails, leaving what is there alone,
# where something took the name meanwhile (a FIFO made as the rename starts).
@pytest.mark.parametrize("made, compiled", [("fail", 1), ("fifo", 0)],
                         ids=["nothing at the name", "a FIFO made at the name meanwhile"])
def test_a_new_file_lands_only_where_nothing_took_its_name(at_a_step, made, compiled):
    write("tree/README.md", "# Read me\n")
    CogOpsEngine("vault")
    target = os.path.abspath("vault/beliefs/doc_readme.md")
    env = preloading(at_a_step, STEP_AT="rename", STEP_NAME=".doc_readme.md.tmp", STEP_DO=made, STEP_PATH=target,
                     STEP_ERRNO=str(errno.EINVAL))
    done = subprocess.run([sys.executable, "-c", COMPILE_DOCS], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{compiled}\n"
    if compiled:
        assert read(target).startswith("---\n")
    else:
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    assert os.listdir("vault/beliefs") == ["doc_readme.md"]


WRITE_BELIEFS = """
import json, sys
from corvane_core import CogOpsEngine
engine = CogOpsEngine("vault")
if sys.argv[1] == "write_belief":
    print(json.dumps(engine.write_belief("cache_notes", "Cache", "Kept in memory.", 0.9, "verified", [])))
else:
    print(json.dumps(engine.compile_beliefs("src", 10)))
"""


# A new belief's rename as the system answers it (RENAME_ANSWERS): where renameat2 is not taken, whatever its errno,
# the belief lands after a look and a plain rename; a rename refused on its own fails the write with its own error,
# leaving no file.
@pytest.mark.parametrize("call", ["write_belief", "compile_beliefs"])
@pytest.mark.parametrize("case", RENAME_ANSWERS)
def test_a_new_belief_lands_however_the_system_answers_renameat2(renames_refused, case, call):
    variables, lands = RENAME_ANSWERS[case]
    for name in ("cache", "parser", "store"):
        write(f"src/{name}.py", f"def {name}():\n    return 1\n")
    CogOpsEngine("vault")
    done = subprocess.run([sys.executable, "-c", WRITE_BELIEFS, call], capture_output=True, text=True, timeout=60,
                          env=preloading(renames_refused, REFUSED_NAME=".*.md.tmp", **variables))
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    if call == "write_belief":
        assert answer["status"] == ("written" if lands else "error"), answer
        if not lands:
            assert answer["error"] == "Permission denied", answer
    else:
        assert answer["beliefs_written"] == (3 if lands else 0), answer
    beliefs = sorted(os.listdir("vault/beliefs"))
    assert len(beliefs) == (1 if call == "write_belief" else 3) * lands
    assert all(read(f"vault/beliefs/{name}").startswith("---\nclaim_id: ") for name in beliefs)


def tree(folder):
    """Every path below `folder`: a file's bytes, None for a directory."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
    return found


@pytest.fixture
def two_vaults():
    """Two vaults alike but for their text: "mine", which the link "vault"
    leads to, and "theirs", a copy with "mine" made "theirs" in every file.
    Each has the skill (no test cases), the belief "m_*.md", a row of its
    own in the registry, and metrics of its own. The skill's id."""
    engine = CogOpsEngine("mine")
    skill = engine.create_skill("cache", ["q"])["skill_id"]
    engine.write_belief("m", "T", "the body of mine", 0.9, "verified", [])
    with open("mine/evolution/registry.md", "a") as f:
        f.write("| mine-row | created | 2020-01-01 | mine |\n")
    at = f"mine/evolution/skills/{skill}"
    os.remove(f"{at}/tests/test_cases.json")
    write(f"{at}/metrics.json", '{"fitness_score":0.0,"mine":1,"runs":5}')
    write(f"{at}/SKILL.md", read(f"{at}/SKILL.md") + "\nA skill of mine.\n")
    shutil.copytree("mine", "theirs")
    for path, content in tree("theirs").items():
        if content is not None:
            with open(os.path.join("theirs", path), "wb") as f:
                f.write(content.replace(b"mine", b"theirs"))
    os.symlink("mine", "vault")
    return skill


CALL_ON_THE_VAULT = """
import json, sys
from corvane_core import CogOpsEngine
call, skill = sys.argv[1], sys.argv[2]
calls = {
    "CogOpsEngine": lambda e: None,
    "create_skill": lambda e: e.create_skill("new", ["q"]),
    "promote_skill": lambda e: e.promote_skill(skill),
    "benchmark_skill": lambda e: e.benchmark_skill(skill),
    "refresh_beliefs": lambda e: e.refresh_beliefs(["m.py"]),
    "the self-improvement flow": lambda e: e.execute_flow("explain parser", "", False, ""),
    "list_skills": lambda e: e.list_skills(),
}
print(json.dumps(calls[call](CogOpsEngine("vault", miss_threshold=0))))
"""


def call_on_the_vault(at_a_step, call, skill, **step):
    """`call` on the vault "vault" in a process of its own, which re-points
    that link to "theirs" (or does what STEP_DO says) at the step `step`
    names (AT_A_STEP); its answer."""
    os.mkdir("empty-src")
    step = {"STEP_DO": "flip", "STEP_LINK": "vault", "STEP_TO": "theirs", "STEP_OWNER": str(os.getuid()), **step}
    env = preloading(at_a_step, CORVANE_SOURCE=os.path.abspath("empty-src"), **step)
    done = subprocess.run([sys.executable, "-c", CALL_ON_THE_VAULT, call, skill], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if step["STEP_DO"] == "flip":
        assert os.readlink("vault") == "theirs"  # re-pointed midway
    os.rmdir("empty-src")
    return json.loads(done.stdout)


REGISTRY_HEAD = b"# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n"
REGISTRY_AT = "evolution/registry.md"


def registry_rows_but(content, skill):
    return [line for line in content.splitlines() if skill.encode() not in line]


# What each call must have done in "mine", given the skill, the trees
# before and after, and its answer.
def created_skill(skill, before, after, answer):
    row = f"| {answer['skill_id']} | created | ".encode()
    added = after[REGISTRY_AT][len(before[REGISTRY_AT]):]
    return (after[REGISTRY_AT].startswith(before[REGISTRY_AT]) and added.startswith(row) and
            added.count(b"\n") == 1 and f"evolution/skills/{answer['skill_id']}/SKILL.md" in after)


def promoted_skill(skill, before, after, answer):
    md = f"evolution/skills/{skill}/SKILL.md"
    return (answer["status"] == "pruned" and
            after[md] == before[md].replace(b"status: draft", b"status: pruned") and
            registry_rows_but(after[REGISTRY_AT], skill) == registry_rows_but(before[REGISTRY_AT], skill) and
            f"| {skill} | pruned | ".encode() in after[REGISTRY_AT])


def benchmarked_skill(skill, before, after, answer):
    metrics = json.loads(after[f"evolution/skills/{skill}/metrics.json"])
    del metrics["last_benchmark"]
    return answer["status"] == "benchmarked" and metrics == {"failures": 0, "fitness_score": 0.0, "mine": 1,
                                                             "runs": 6, "successes": 0}


def refreshed_belief(skill, before, after, answer):
    beliefs = [path for path in before if path.startswith("beliefs/")]
    return ([f"beliefs/{stem}.md" for stem in answer["stale_marked"]] == beliefs and
            all(after[path] == before[path].replace(b"status: verified", b"status: stale") for path in beliefs))


def made_registry(skill, before, after, answer):
    return after == {**before, REGISTRY_AT: REGISTRY_HEAD}


# Each call that reads a file it replaces or merges into, the step at which
# the link is re-pointed (just before that read; refresh_beliefs reads the
# belief once before it takes its lock, then again under it; the setup of a
# vault without a registry looks for one, without reading it, once the
# registry's temporary file is made), and what it must have done.
READ_WHAT_IT_REPLACES = {
    "create_skill": ("create_skill", dict(STEP_AT="read", STEP_NAME="registry.md"), created_skill),
    "promote_skill, SKILL.md": ("promote_skill", dict(STEP_AT="read", STEP_NAME="SKILL.md"), promoted_skill),
    "promote_skill, registry.md": ("promote_skill", dict(STEP_AT="read", STEP_NAME="registry.md"), promoted_skill),
    "benchmark_skill": ("benchmark_skill", dict(STEP_AT="read", STEP_NAME="metrics.json"), benchmarked_skill),
    "refresh_beliefs": ("refresh_beliefs", dict(STEP_AT="read", STEP_NAME="m_*.md", STEP_COUNT="2"),
                        refreshed_belief),
    "CogOpsEngine": ("CogOpsEngine", dict(STEP_AT="create", STEP_NAME=".registry.md.tmp"), made_registry),
}


@pytest.mark.parametrize("case", READ_WHAT_IT_REPLACES)
def test_a_write_reads_what_it_replaces_in_the_folder_it_writes(two_vaults, at_a_step, case):
    # The link is re-pointed to the other vault just before the call reads
    # (or looks at) the file it replaces or merges into: the call still
    # reads the file in the folder it writes to, so nothing of "theirs"
    # lands in "mine", no row of "mine" is lost, and "theirs" is left as it
    # was.
    call, step, done_in_mine = READ_WHAT_IT_REPLACES[case]
    skill = two_vaults
    if call == "CogOpsEngine":
        os.remove(f"mine/{REGISTRY_AT}")
    mine, theirs = tree("mine"), tree("theirs")
    answer = call_on_the_vault(at_a_step, call, skill, **step)
    after = tree("mine")
    assert tree("theirs") == theirs
    assert not [path for path, content in after.items() if content and b"theirs" in content]
    if REGISTRY_AT in mine:
        assert b"| mine-row |" in after[REGISTRY_AT]
    assert done_in_mine(skill, mine, after, answer), (answer, {p: c for p, c in after.items() if mine.get(p) != c})


# A symbolic link at the name of a file that a write replaces or merges into
# is what the rename replaces, not what it points to: it is not read through,
# so nothing of the file it points to is copied into the vault (that file is
# left as it was). Each call, the file made a link, and what then holds.
LINKED_AT_THE_NAME = {
    "create_skill": ("evolution/registry.md", lambda e, skill: e.create_skill("new", ["q"])["status"] == "created"),
    "promote_skill": ("evolution/skills/{skill}/SKILL.md",
                      lambda e, skill: e.promote_skill(skill)["new_status"] == "pruned"),
    "benchmark_skill": ("evolution/skills/{skill}/metrics.json",
                        lambda e, skill: e.benchmark_skill(skill)["status"] == "benchmarked"),
    "refresh_beliefs": ("beliefs/m_*", lambda e, skill: e.refresh_beliefs(["m.py"])["stale_marked"] == []),
}


@pytest.mark.parametrize("call", LINKED_AT_THE_NAME)
def test_a_link_at_the_name_of_the_file_a_write_replaces_is_not_read_through(two_vaults, call):
    skill = two_vaults
    name, called = LINKED_AT_THE_NAME[call]
    path = os.path.join("mine", name.format(skill=skill))
    if "*" in path:
        [path] = [os.path.join(os.path.dirname(path), n) for n in os.listdir(os.path.dirname(path))]
    secret = os.path.abspath("secret")
    write(secret, read(path).replace("mine", "secret"))
    os.remove(path)
    os.symlink(secret, path)
    before = read(secret)
    assert called(CogOpsEngine("mine"), skill)
    assert read(secret) == before
    assert not [p for p, content in tree("mine").items()
                if content and b"secret" in content and not os.path.islink(os.path.join("mine", p))]
    if call == "benchmark_skill":  # replaced by metrics of its own
        assert json.loads(read(path))["runs"] == 1 and not os.path.islink(path)
    else:  # left alone
        assert os.readlink(path) == secret


# A skill write that fails (the disk full as its tool script is made) just
# after the link is re-pointed removes what it made from the folder it made
# it in: neither vault keeps anything of it.
@pytest.mark.parametrize("call", ["create_skill", "the self-improvement flow"])
def test_a_failed_skill_leaves_nothing_in_either_folder(two_vaults, at_a_step, call):
    skill = two_vaults
    mine, theirs = tree("mine"), tree("theirs")
    answer = call_on_the_vault(at_a_step, call, skill, STEP_AT="create", STEP_NAME="tool.py",
                               STEP_ERRNO=str(errno.ENOSPC))
    if call == "create_skill":
        assert answer == {"status": "error", "skill_id": answer["skill_id"],
                          "path": f"vault/evolution/skills/{answer['skill_id']}",
                          "error": "tool.py: No space left on device"}
    else:
        assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
    assert (tree("mine"), tree("theirs")) == (mine, theirs)


# One of the vault's own folders ("evolution", "skills", a skill's folder,
# its "tests") swapped for a link to the same folder of "theirs" (another
# user's, say, in a vault folder a team shares) right as the call opens it,
# or just after the call made it: each is opened below the one above with
# no link followed, so the call finds the link where it looks, refuses it
# and writes nothing through it. Each case: the call, the folder swapped
# (below "mine"; None: the new skill's, just made) and the step.
SWAPPED = {
    "create_skill, evolution": ("create_skill", "evolution", "evolution"),
    "create_skill, skills": ("create_skill", "evolution/skills", "skills"),
    "create_skill, the new skill just made": ("create_skill", None, None),
    "the self-improvement flow, evolution": ("the self-improvement flow", "evolution", "evolution"),
    "the self-improvement flow, the new skill just made": ("the self-improvement flow", None, None),
    "promote_skill, evolution": ("promote_skill", "evolution", "evolution"),
    "promote_skill, the skill": ("promote_skill", "evolution/skills/{skill}", "{skill}"),
    "benchmark_skill, skills": ("benchmark_skill", "evolution/skills", "skills"),
    "benchmark_skill, the skill": ("benchmark_skill", "evolution/skills/{skill}", "{skill}"),
    "benchmark_skill, tests": ("benchmark_skill", "evolution/skills/{skill}/tests", "tests"),
}


@pytest.mark.parametrize("case", SWAPPED)
def test_a_vault_folder_swapped_for_a_link_is_refused_where_it_is_opened(two_vaults, at_a_step, case):
    call, folder, name = SWAPPED[case]
    skill = two_vaults
    mine, theirs = tree("mine"), tree("theirs")
    staging = f"mine/evolution/skills/.new-{os.geteuid()}-0"
    if folder is None:
        step = dict(STEP_AT="made", STEP_NAME="skill", STEP_DO="swap-made",
                    STEP_TO=os.path.abspath(f"theirs/evolution/skills/{skill}"))
    else:
        folder = folder.format(skill=skill)
        step = dict(STEP_AT="read", STEP_NAME=name.format(skill=skill), STEP_DO="swap", STEP_PATH=f"mine/{folder}",
                    STEP_TO=os.path.abspath(f"theirs/{folder}"))
    answer = call_on_the_vault(at_a_step, call, skill, **step)
    # What the swap did is undone; a folder the call made and that was
    # swapped aside must be empty. The call unlinked the link in its place,
    # and left its staging folder, which held the folder swapped aside.
    if folder is None:
        assert os.listdir(staging) == [".aside-skill"]
        os.rmdir(f"{staging}/.aside-skill")
        os.rmdir(staging)
        folder = staging[len("mine/"):] + "/skill"
    else:
        os.remove(f"mine/{folder}")
        os.rename(f"mine/{folder}.aside", f"mine/{folder}")
    assert (tree("mine"), tree("theirs")) == (mine, theirs)
    refusal = f"{folder} is a symbolic link; skill directories must be real directories inside the vault"
    if call == "the self-improvement flow":
        assert [step["step"] for step in answer["steps_completed"]] == ["route", "evolution"]
    elif call == "create_skill":
        assert answer == {"status": "error", "skill_id": answer["skill_id"],
                          "path": f"vault/evolution/skills/{answer['skill_id']}", "error": refusal}
    else:
        assert answer == {"status": "error", "skill_id": skill, "error": refusal}


def test_promote_skill_decides_on_the_metrics_of_the_skill_it_writes(two_vaults, at_a_step):
    # The vault's link re-pointed to "theirs" as the fitness is read: the
    # fitness is read in the skill's folder the call found, where it writes,
    # so "mine" is promoted on its own metrics and "theirs" is left alone.
    skill = two_vaults
    write(f"mine/evolution/skills/{skill}/metrics.json", '{"fitness_score":0.9,"runs":1}')
    mine, theirs = tree("mine"), tree("theirs")
    answer = call_on_the_vault(at_a_step, "promote_skill", skill, STEP_AT="read", STEP_NAME="metrics.json")
    assert answer == {"status": "promoted", "skill_id": skill, "fitness": 0.9, "new_status": "promoted"}
    md = f"evolution/skills/{skill}/SKILL.md"
    after = tree("mine")
    assert after[md] == mine[md].replace(b"status: draft", b"status: promoted")
    assert f"| {skill} | promoted | ".encode() in after[REGISTRY_AT]
    assert tree("theirs") == theirs


# A vault folder exchanged for a link to the same folder of "theirs" (which
# has a skill of its own too, and another fitness for the one they share) as
# list_skills opens what lies below it: the call lists, and reads each
# skill's files, through the folders it opened, so it gives "mine" as it
# is, or leaves out a skill found to be a link. Each case: the folder
# swapped (below "mine"), the name whose open it meets, and whether the
# skill is still listed.
LISTED_SWAPPED = {
    "evolution, as skills is opened": ("evolution", "skills", True),
    "evolution, as SKILL.md is read": ("evolution", "SKILL.md", True),
    "skills, as SKILL.md is read": ("evolution/skills", "SKILL.md", True),
    "the skill, as SKILL.md is read": ("evolution/skills/{skill}", "SKILL.md", False),
}


@pytest.mark.parametrize("case", LISTED_SWAPPED)
def test_list_skills_lists_the_folders_it_opened(two_vaults, at_a_step, case):
    folder, name, kept = LISTED_SWAPPED[case]
    skill = two_vaults
    folder = folder.format(skill=skill)
    write(f"mine/evolution/skills/{skill}/metrics.json", '{"fitness_score":0.9,"runs":5}')
    shutil.copytree(f"theirs/evolution/skills/{skill}", "theirs/evolution/skills/0000000000000001")
    listed = CogOpsEngine("vault").list_skills()
    assert [s["fitness"] for s in listed] == [0.9]
    mine, theirs = tree("mine"), tree("theirs")
    answer = call_on_the_vault(at_a_step, "list_skills", skill, STEP_AT="read", STEP_NAME=name, STEP_DO="swap",
                               STEP_PATH=f"mine/{folder}", STEP_TO=os.path.abspath(f"theirs/{folder}"))
    os.remove(f"mine/{folder}")
    os.rename(f"mine/{folder}.aside", f"mine/{folder}")
    # Listed from the folders opened before the swap; a skill found to be a
    # link as its file is opened is left out.
    assert answer == (listed if kept else [])
    assert (tree("mine"), tree("theirs")) == (mine, theirs)


def snapshot(folder):
    """Every path below `folder` with its mode, and a file's size, inode and
    time of change: what tree() tells, without reading a file."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            st = os.lstat(os.path.join(root, name))
            found[os.path.relpath(os.path.join(root, name), folder)] = (
                (st.st_mode,) if stat.S_ISDIR(st.st_mode) else (st.st_mode, st.st_size, st.st_ino, st.st_mtime_ns))
    return found


def belief_of_mine():
    [name] = os.listdir("mine/beliefs")
    return "beliefs/" + name


# Each write that reads the file it replaces or merges into: the file, and
# what the call gives when that file is past the bound (an error naming the
# file; refresh_beliefs passes it over as a file it cannot read).
OVERSIZED = {
    "create_skill, the registry": (lambda e, skill: e.create_skill("new", ["q"]), "evolution/registry.md"),
    "promote_skill, SKILL.md": (lambda e, skill: e.promote_skill(skill), "evolution/skills/{skill}/SKILL.md"),
    "promote_skill, the registry": (lambda e, skill: e.promote_skill(skill), "evolution/registry.md"),
    "promote_skill, metrics.json": (lambda e, skill: e.promote_skill(skill), "evolution/skills/{skill}/metrics.json"),
    "benchmark_skill, metrics.json": (lambda e, skill: e.benchmark_skill(skill),
                                      "evolution/skills/{skill}/metrics.json"),
    "refresh_beliefs, the belief": (lambda e, skill: e.refresh_beliefs(["m.py"]), None),
}


@pytest.mark.parametrize("case", OVERSIZED)
def test_a_write_reads_what_it_replaces_only_up_to_a_bound(two_vaults, case):
    # A sparse file of 1 GiB costs its owner no disk; the write reads no
    # more than its bound of it, fails naming the file and changes nothing.
    call, name = OVERSIZED[case]
    skill = two_vaults
    name = name.format(skill=skill) if name else belief_of_mine()
    os.truncate(os.path.join("mine", name), 1 << 30)
    before = snapshot("mine")
    answer = call(CogOpsEngine("mine"), skill)
    assert snapshot("mine") == before
    if case.startswith("refresh_beliefs"):
        assert answer == {"status": "refreshed", "stale_marked": [], "total": 0}
    else:
        error = f"{os.path.basename(name)}: file is larger than {64 << 20} bytes"
        assert answer["status"] == "error" and answer["error"] == error, answer


def recording_tool(runs, grows=None):
    """A tool script that notes each input it runs with in the file `runs`
    and then, given `grows` (the path of the script itself), makes that
    file a sparse 1 GiB."""
    grow = f"    os.truncate({grows!r}, 1 << 30)\n" if grows else ""
    return (f"import os\ndef execute(query, context):\n    with open({runs!r}, 'a') as f:\n"
            f"        f.write(query + '\\n')\n{grow}    return {{}}\n")


# Each read of a vault file that no write of it follows: the call, the file
# (below "mine"; None: the belief "parser") and what makes it pass the
# bound: a sparse 1 GiB (an oversized metrics file cannot stay valid JSON
# that way, so it is white space to just past the bound instead). Past the
# bound, the file is passed over as one that cannot be read: the answer is
# the one given without it.
READ_PAST_THE_BOUND = {
    "vault_search": (lambda e, skill: e.vault_search("tokens", 5), None),
    "vault_status": (lambda e, skill: e.vault_status(), None),
    "verify_beliefs": (lambda e, skill: e.verify_beliefs(), None),
    "export_training_data": (lambda e, skill: (e.export_training_data("out.jsonl"), read("out.jsonl")), None),
    "route": (lambda e, skill: e.route("how does the parser work", False, ""), None),
    "list_skills, SKILL.md": (lambda e, skill: e.list_skills(), "evolution/skills/{skill}/SKILL.md"),
    "list_skills, metrics.json": (lambda e, skill: e.list_skills(), "evolution/skills/{skill}/metrics.json"),
}


@pytest.mark.parametrize("case", READ_PAST_THE_BOUND)
def test_a_vault_file_past_the_bound_is_passed_over(two_vaults, case):
    call, name = READ_PAST_THE_BOUND[case]
    skill = two_vaults
    CogOpsEngine("mine").write_belief("parser", "Parser", "It parses tokens.", 0.9, "verified", ["p.py:1"])
    path = os.path.join("mine", name.format(skill=skill)) if name else glob.glob("mine/beliefs/parser_*.md")[0]
    os.rename(path, "aside")
    without = call(CogOpsEngine("mine"), skill)
    os.rename("aside", path)
    if name and name.endswith("metrics.json"):
        with open(path, "a") as f:
            f.write(" " * ((64 << 20) + 1 - os.path.getsize(path)))
    else:
        os.truncate(path, 1 << 30)
    before = snapshot("mine")
    assert call(CogOpsEngine("mine"), skill) == without
    assert snapshot("mine") == before


# benchmark_skill over a tool script or test cases past the bound fails
# with the reader's error, runs no case (from then on) and keeps the
# metrics. Each case: the file made a sparse 1 GiB, and whether it is made
# so by the first case's run instead.
@pytest.mark.parametrize("name, by_a_case", [("tool.py", False), ("tests/test_cases.json", False),
                                            ("tool.py", True)],
                         ids=["tool.py", "tests/test_cases.json", "tool.py, grown by a case"])
def test_benchmark_skill_fails_over_a_file_past_the_bound(two_vaults, name, by_a_case):
    skill = two_vaults
    at = f"mine/evolution/skills/{skill}"
    runs = os.path.abspath("runs")
    write(f"{at}/tool.py", recording_tool(runs, os.path.abspath(f"{at}/tool.py") if by_a_case else None))
    write(f"{at}/tests/test_cases.json", json.dumps([{"input": "a"}, {"input": "b"}]))
    if not by_a_case:
        os.truncate(f"{at}/{name}", 1 << 30)
    before = snapshot("mine")
    answer = CogOpsEngine("mine").benchmark_skill(skill)
    assert answer == {"status": "error", "skill_id": skill,
                      "error": f"{name}: file is larger than {64 << 20} bytes"}
    assert (read(runs) if os.path.exists(runs) else "") == ("a\n" if by_a_case else "")
    after = snapshot("mine")
    if by_a_case:  # the tool the case grew
        assert os.path.getsize(f"{at}/tool.py") == 1 << 30
        del before[f"evolution/skills/{skill}/tool.py"], after[f"evolution/skills/{skill}/tool.py"]
    assert after == before


# Each write that rewrites files of the vault, and the files it rewrites.
REWRITES = {
    "create_skill": (lambda e, skill: e.create_skill("new", ["q"]), ["evolution/registry.md"]),
    "promote_skill": (lambda e, skill: e.promote_skill(skill),
                      ["evolution/skills/{skill}/SKILL.md", "evolution/registry.md"]),
    "benchmark_skill": (lambda e, skill: e.benchmark_skill(skill), ["evolution/skills/{skill}/metrics.json"]),
    "refresh_beliefs": (lambda e, skill: e.refresh_beliefs(["m.py"]), [None]),
}


@pytest.mark.parametrize("call", REWRITES)
@pytest.mark.parametrize("mode, owner", [(0o600, None), (0o640, 65534), (0o604, None)],
                         ids=["private", "another user's", "read by others only"])
def test_a_rewrite_keeps_the_mode_and_owner_of_the_file_it_replaces(two_vaults, call, mode, owner):
    # As a file created or truncated in place would: a private file stays
    # private, another user's stays theirs.
    if owner is not None and not is_root:
        pytest.skip("giving a file to another user needs root")
    made, names = REWRITES[call]
    skill = two_vaults
    paths = [os.path.join("mine", name.format(skill=skill) if name else belief_of_mine()) for name in names]
    for path in paths:
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
    inodes = [os.stat(path).st_ino for path in paths]
    answer = made(CogOpsEngine("mine"), skill)
    assert "error" not in answer, answer
    for path, inode in zip(paths, inodes):
        st = os.stat(path)
        assert st.st_ino != inode  # rewritten
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (
            mode, os.getuid() if owner is None else owner, os.getgid() if owner is None else owner), path


@pytest.mark.parametrize("existing", [False, True], ids=["nothing there", "a file there"])
def test_an_export_never_replaces_what_took_the_place_of_its_target_meanwhile(at_a_step, existing):
    # A FIFO put at the target just before the rename (after the target was
    # judged: nothing there, or a file, exchanged for the FIFO) is what the
    # rename would replace: the export judges it again and, as open(path,
    # "w") would find no reader, writes nothing; the file stays as it was.
    large_vault()
    if existing:
        write("out.jsonl", "old")
        os.mkfifo("fifo")
        step = dict(STEP_DO="exchange", STEP_PATH=os.path.abspath("out.jsonl"), STEP_TO=os.path.abspath("fifo"))
    else:
        step = dict(STEP_DO="fifo", STEP_PATH=os.path.abspath("out.jsonl"))
    env = preloading(at_a_step, STEP_AT="fchmod", **step)
    done = subprocess.run([sys.executable, "-c", EXPORT_AS_ROOT, "out.jsonl"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == "write_error\n", done.stderr
    assert stat.S_ISFIFO(os.lstat("out.jsonl").st_mode)
    assert sorted(os.listdir(".")) == (["fifo"] if existing else []) + ["out.jsonl", "vault"]
    if existing:
        assert read("fifo") == "old"


# That user flips the link between their folder and root's as fast as they
# can (each flip a rename, so the link is always there), until killed.
FLIP_FOLDER_AS_NOBODY = """
import os, sys
os.setgid(65534)
os.setgroups([])
os.setuid(65534)
link, folders = sys.argv[1], sys.argv[2:]
print("ready", flush=True)
while True:
    for folder in folders:
        try:
            os.symlink(folder, link + ".new")
            os.rename(link + ".new", link)
        except OSError:
            pass
"""


@pytest.mark.skipif(not is_root, reason="another user's link needs root")
def test_exports_through_a_folder_another_user_flips_each_stay_in_one_folder(swapped_folders):
    # Root exports over and over while that user flips the link: each
    # export writes that user's file where it is, keeping its owner and
    # mode, or makes root's own file in root's folder, never a file of that
    # user's in root's folder, and leaves no temporary file anywhere.
    u, d, sub = swapped_folders
    engine = CogOpsEngine("vault")
    engine.write_belief("m", "T", "body", 0.9, "verified", [])
    landed = {"u": 0, "d": 0}
    replaced = os.stat(os.path.join(u, "out")).st_ino
    flipper = subprocess.Popen([sys.executable, "-c", FLIP_FOLDER_AS_NOBODY, sub, u, d], stdout=subprocess.PIPE,
                               text=True)
    try:
        assert flipper.stdout.readline() == "ready\n"
        # Until the exports landed in both folders often.
        for _ in range(5000):
            engine.export_training_data(os.path.join(sub, "out"))
            assert listing(u) == {"out": (65534, 0o666)}
            in_d = listing(d)
            assert set(in_d) <= {"out"} and all(owner == 0 for owner, _ in in_d.values()), in_d
            if in_d:
                landed["d"] += 1
                os.remove(os.path.join(d, "out"))
            if os.stat(os.path.join(u, "out")).st_ino != replaced:
                landed["u"] += 1
                replaced = os.stat(os.path.join(u, "out")).st_ino
            if min(landed.values()) >= 100:
                break
    finally:
        flipper.kill()
        flipper.wait()
    assert min(landed.values()) >= 100, landed


# A link at "evolution" of a vault without a registry yet, to a private folder of root's: the process's own link,
# or another user's. The vault's setup makes its registry only in a real "evolution" (no link followed there) and
# writes nothing where the link leads.
@pytest.mark.parametrize("owner", [None, 65534], ids=["the process's own link", "another user's link"])
def test_the_vaults_setup_writes_no_registry_where_a_link_at_evolution_leads(owner):
    if owner is not None and not is_root:
        pytest.skip("another user's link needs root")
    CogOpsEngine("vault")
    shutil.rmtree("vault/evolution")
    os.mkdir("private", 0o700)
    os.symlink(os.path.abspath("private"), "vault/evolution")
    if owner is not None:
        os.lchown("vault/evolution", owner, owner)
    CogOpsEngine("vault")
    assert os.listdir("private") == []
    assert os.readlink("vault/evolution") == os.path.abspath("private")
