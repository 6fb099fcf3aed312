"""CorvaneEngine's state export and import and its index file."""

import gzip
import json
import os
import stat
import subprocess
import sys
import zlib

import pytest

from conftest import SOON, preloading, run_waiting_call
from corvane_core import CorvaneEngine

REQUIRED = ["fragments", "dedup_index", "dep_graph", "feedback", "current_turn", "id_counter", "total_tokens_saved",
            "total_optimizations", "total_fragments_ingested", "total_duplicates_caught", "total_explorations"]
STATE_KEYS = ["fragments", "dedup_index", "dep_graph", "feedback", "prism_optimizer", "w_recency", "w_frequency",
              "w_semantic", "w_entropy", "w_prior_recency", "w_prior_frequency", "w_prior_semantic",
              "w_prior_entropy", "n_feedback_events", "current_turn", "id_counter", "max_fragments",
              "total_tokens_saved", "total_optimizations", "total_fragments_ingested", "total_duplicates_caught",
              "total_explorations", "rng_state", "gradient_temperature", "gradient_norm_ema", "cache_snapshot",
              "resonance_matrix", "prism_optimizer_5d", "w_resonance", "total_consolidations",
              "consolidation_tokens_saved", "causal_graph"]
INDEX_KEYS = ["fragments", "fragment_slot_ids", "w_recency", "w_frequency", "w_semantic", "w_entropy",
              "total_tokens_saved", "total_optimizations", "total_fragments_ingested", "total_duplicates_caught",
              "gradient_temperature", "gradient_norm_ema"]


def words(n, seed):
    return " ".join(f"w{(i * 7919 + seed * 104729) % 100003}" for i in range(n))


def busy_engine():
    e = CorvaneEngine(w_recency=0.4, hamming_threshold=4)
    for i in range(15):
        e.ingest(words(40, i), f"src/pkg/m{i}.py", 0, i == 2)
    e.ingest("def login(user):\n    return check(user)\n", "src/auth/login.py", 0, False)
    e.ingest("from auth.login import login\nlogin(me)\n", "src/app.py", 0, False)
    e.ingest(words(40, 3), "src/copy.py", 0, False)  # a duplicate
    e.advance_turn()
    e.advance_turn()
    return e


def comparable(text):
    """The state as parsed values, without the duplicate index (rebuilt on import)."""
    state = json.loads(text)
    del state["dedup_index"]
    state["cache_snapshot"] = json.loads(state["cache_snapshot"]) if state["cache_snapshot"] else None
    return state


def observable(e):
    stats = e.stats()
    # The rebuilt duplicate index starts its own count; the personas are not
    # part of the state.
    del stats["dedup"]["duplicates_detected"], stats["query_manifold"]
    return e.fragment_count(), e.get_turn(), stats, e.dep_graph_stats()


def test_round_trip_of_the_whole_state(capfd):
    a = busy_engine()
    text = a.export_state()
    state = json.loads(text)
    assert list(state) == STATE_KEYS
    assert ": " not in text[:200] and ", " not in text[:200]  # compact
    b = CorvaneEngine()
    assert b.import_state(text) is None
    assert capfd.readouterr().err == "[corvane] Warm-start: restored 0 EGSC cache entries\n"
    assert comparable(b.export_state()) == comparable(text)
    assert observable(b) == observable(a)
    # An import into the same engine keeps it as it was.
    a.import_state(text)
    assert comparable(a.export_state()) == comparable(text)


@pytest.mark.parametrize("extra", ["", "caf\u00e9", "\u20ac and \u0100", "emoji \U0001f600 and \u00e9"])
def test_export_holds_every_text_as_written(extra):
    # The text is one str whichever the widest character of the store is.
    e = CorvaneEngine()
    texts = {f"ascii text number {i}\n\twith \"quotes\" and \\ {words(10, i)}": f"src/m{i}.py" for i in range(3)}
    texts[f"def f():\n    return '{extra}'\n" + words(10, 9)] = f"src/{extra}.py"
    for content, source in texts.items():
        e.ingest(content, source, 0, False)
    text = e.export_state()
    assert type(text) is str
    stored = {f["content"]: f["source"] for f in json.loads(text)["fragments"].values()}
    assert stored == texts


def test_import_then_work_as_the_original():
    a = busy_engine()
    b = CorvaneEngine()
    b.import_state(a.export_state())
    for e in (a, b):
        assert e.ingest(words(40, 5), "again.py", 0, False)["status"] == "duplicate"
        e.advance_turn()
    ra = a.ingest("a new text to keep", "n.py", 0, False)
    rb = b.ingest("a new text to keep", "n.py", 0, False)
    # The id counter came with the state; b's tag differs, its number does not.
    assert ra["fragment_id"].split("_")[1] == rb["fragment_id"].split("_")[1]
    assert observable(b) == observable(a)


def test_minimal_state_takes_the_defaults(capfd):
    full = json.loads(CorvaneEngine().export_state())
    minimal = {k: full[k] for k in REQUIRED}
    e = CorvaneEngine(w_recency=0.9, w_frequency=0.9, w_semantic=0.9, w_entropy=0.9)
    e.import_state(json.dumps(minimal))
    state = json.loads(e.export_state())
    assert [state[k] for k in ("w_recency", "w_frequency", "w_semantic", "w_entropy")] == [0.3, 0.25, 0.25, 0.2]
    assert [state[k] for k in ("w_prior_recency", "w_prior_frequency", "w_prior_semantic", "w_prior_entropy")] == \
        [0.3, 0.25, 0.25, 0.2]
    assert (state["max_fragments"], state["rng_state"], state["gradient_temperature"], state["gradient_norm_ema"],
            state["w_resonance"]) == (10000, 1, 2.0, 0.0, 0.0)
    assert capfd.readouterr().err == ""  # no snapshot, no line
    # The array form through total_explorations (22 elements) reads the same.
    array = [full[k] for k in STATE_KEYS[:22]]
    e.import_state(json.dumps(array))
    assert json.loads(e.export_state())["w_recency"] == 0.3
    for n in (4, 21):
        with pytest.raises(RuntimeError) as info:
            e.import_state(json.dumps([full[k] for k in STATE_KEYS[:n]]))
        assert f"invalid length {n}, expected struct OwnedEngineState with 32 elements" in str(info.value)


def replaced(text, key, value):
    state = json.loads(text)
    state[key] = value
    return json.dumps(state)


@pytest.mark.parametrize("make, message", [
    (lambda t: "", "Deserialization failed: EOF while parsing a value at line 1 column 0"),
    (lambda t: t + " {}", "Deserialization failed: trailing characters at line 1 column "),
    (lambda t: '{"w_recency": 1,\n' + t[1:], None),  # only the key order and a duplicate below
    (lambda t: replaced(t, "current_turn", 2**32), "Deserialization failed: invalid value: integer `4294967296`"),
    (lambda t: replaced(t, "w_entropy", None), "Deserialization failed: invalid type: null, expected f64"),
    (lambda t: replaced(t, "cache_snapshot", {}), "Deserialization failed: invalid type: map, expected a string"),
    (lambda t: json.dumps({k: v for k, v in json.loads(t).items() if k not in ("dep_graph", "current_turn")}),
     "Deserialization failed: missing field `dep_graph`"),
    (lambda t: replaced(t, "prism_optimizer", {"covariance": {"data": [1.0] * 25}, "beta": 0.9,
                                               "learning_rate": 0.1, "epsilon": 0.001}),
     "Deserialization failed: invalid length 25"),
])
def test_bad_states_fail_with_positions_and_change_nothing(make, message):
    e = busy_engine()
    before = e.export_state()
    text = make(before)
    if message is None:  # a repeated known key
        text = text.replace('"w_recency": 1,\n', '"w_recency": 1,\n"w_recency": 2,\n')
        message = "Deserialization failed: duplicate field `w_recency` at line 2 column "
    with pytest.raises(RuntimeError) as info:
        e.import_state(text)
    assert str(info.value).startswith(message)
    assert " at line " in str(info.value)
    assert e.export_state() == before


def test_cache_snapshot_lines(capfd):
    e = busy_engine()
    text = e.export_state()
    e.import_state(replaced(text, "cache_snapshot", "not a snapshot"))
    err = capfd.readouterr().err
    assert err.startswith("[corvane] Cache restore skipped: Cache deserialization failed: ")
    assert err.endswith("\n") and err.count("\n") == 1
    e.import_state(replaced(text, "cache_snapshot", None))
    assert capfd.readouterr().err == ""
    # Unknown keys are skipped.
    e.import_state(text[:-1] + ',"later_key":[1,{"a":null}]}')


def test_non_finite_weight_cannot_be_exported(tmp_path):
    e = CorvaneEngine(w_semantic=float("nan"))
    e.ingest("some text", "a.py", 0, False)
    with pytest.raises(RuntimeError) as info:
        e.export_state()
    assert str(info.value).startswith("Serialization failed: `w_semantic`")
    path = tmp_path / "index.gz"
    with pytest.raises(OSError, match="`w_semantic`"):
        e.persist_index(str(path))
    assert not path.exists() and not (tmp_path / "index.gz.tmp").exists()
    # What such a state would read as: null, refused.
    state = json.loads(CorvaneEngine().export_state())
    state["w_semantic"] = None
    with pytest.raises(RuntimeError, match="invalid type: null, expected f64"):
        e.import_state(json.dumps(state))


@pytest.mark.parametrize("cost", [float("nan"), float("inf"), -float("inf")])
def test_a_cache_holding_a_non_finite_number_is_written_as_null(cost, capfd):
    e = busy_engine()
    e.optimize(2000, "login user")
    e.set_cache_cost_per_token(cost)
    # The fragments and learners stay savable; the cache alone is left out,
    # so a target keeps its own cache and prints nothing about it.
    state = json.loads(e.export_state())
    assert state["cache_snapshot"] is None
    assert len(state["fragments"]) == e.fragment_count()
    target = busy_engine()
    target.optimize(2000, "login user")
    entries = target.cache_len()
    target.import_state(e.export_state())
    assert target.fragment_count() == e.fragment_count() and target.cache_len() == entries
    assert capfd.readouterr().err == ""
    # Once the setting is finite again, the cache is written and restored.
    e.set_cache_cost_per_token(1e308)
    CorvaneEngine().import_state(e.export_state())
    assert capfd.readouterr().err.startswith("[corvane] Warm-start: restored")


# A region key is any decimal text of a value from 0 to 65535.
@pytest.mark.parametrize("region, restored", [("000001", True), ("0065535", True), ("00065536", False)])
def test_cache_region_keys_with_leading_zeros(region, restored, capfd):
    e = busy_engine()
    state = json.loads(e.export_state())
    snapshot = json.loads(state["cache_snapshot"])
    snapshot["adaptive_thresholds"] = {region: 5}
    state["cache_snapshot"] = json.dumps(snapshot)
    CorvaneEngine().import_state(json.dumps(state))
    line = capfd.readouterr().err
    assert line.startswith("[corvane] Warm-start: restored" if restored else "[corvane] Cache restore skipped")


# ---- index file ----

def test_persist_writes_private_gzip(tmp_path):
    e = busy_engine()
    path = tmp_path / "index.gz"
    old = os.umask(0)
    try:
        e.persist_index(str(path))
    finally:
        os.umask(old)
    data = path.read_bytes()
    assert data[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert not (tmp_path / "index.gz.tmp").exists()
    index = json.loads(gzip.decompress(data))
    assert list(index) == INDEX_KEYS
    assert len(index["fragments"]) == e.fragment_count() == len(index["fragment_slot_ids"])


@pytest.mark.parametrize("length", [250, 251, 252, 255])
def test_persist_to_a_name_too_long_for_a_tmp_suffix(tmp_path, length):
    e = busy_engine()
    path = tmp_path / ("n" * length)
    e.persist_index(str(path))
    assert os.listdir(tmp_path) == [path.name]  # no temporary file left
    assert CorvaneEngine().load_index(str(path)) == e.fragment_count()


def test_load_gives_the_same_engine_compressed_or_plain(tmp_path):
    a = busy_engine()
    gz = tmp_path / "index.gz"
    a.persist_index(str(gz))
    plain = tmp_path / "index.json"
    plain.write_bytes(gzip.decompress(gz.read_bytes()))
    loaded = []
    for path in (gz, plain):
        b = CorvaneEngine()
        assert b.load_index(str(path)) == a.fragment_count() == b.fragment_count()
        b.persist_index(str(tmp_path / "again.gz"))
        loaded.append(json.loads(gzip.decompress((tmp_path / "again.gz").read_bytes())))
    assert loaded[0] == loaded[1] == json.loads(plain.read_bytes())


def test_load_then_ingest_and_dedup_as_on_the_original(tmp_path):
    a = busy_engine()
    path = str(tmp_path / "index.gz")
    a.persist_index(path)
    # The same engine loads its own file: the ids it issues next stay new.
    held = {json.loads(a.export_state())["id_counter"]}
    count = a.fragment_count()
    assert a.load_index(path) == count
    r = a.ingest("a brand new fragment text", "new.py", 0, False)
    assert r["status"] == "ingested"
    assert int(r["fragment_id"].split("_")[1], 16) > max(held)
    assert a.fragment_count() == count + 1

    b = CorvaneEngine(hamming_threshold=4)
    b.load_index(path)
    a2 = busy_engine()
    for text in (words(40, 7), "def login(user):\n    return check(user)\n", "another new text here"):
        ra, rb = a2.ingest(text, "x.py", 0, False), b.ingest(text, "x.py", 0, False)
        assert ra["status"] == rb["status"]
        if ra["status"] == "duplicate":
            # Same content: the original of the same text.
            assert json.loads(a2.export_state())["fragments"][ra["duplicate_of"]]["content"] == \
                json.loads(b.export_state())["fragments"][rb["duplicate_of"]]["content"]


def test_index_without_gradients_and_short_files(tmp_path):
    a = busy_engine()
    index = json.loads(gzip.decompress(_persisted(a, tmp_path)))
    del index["gradient_temperature"], index["gradient_norm_ema"]
    path = tmp_path / "old.json"
    path.write_text(json.dumps(index))
    e = CorvaneEngine()
    assert e.load_index(str(path)) == a.fragment_count()
    assert e.stats()["prism"]["gradient_temperature"] == 2.0


def _persisted(e, tmp_path):
    path = tmp_path / "p.gz"
    e.persist_index(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("content, error, message", [
    (b"", ValueError, "EOF while parsing a value at line 1 column 0"),
    (b"\x1f", ValueError, "expected value at line 1 column 1"),
    (b"\x1f\x8b\x08", OSError, "gzip decompression failed: "),
    (None, OSError, "gzip decompression failed: "),  # cut short
    (b'{"fragments":{"f\xff":{}}}', ValueError, "invalid unicode code point"),
    (b'{"fragments":{}}', ValueError, "missing field `fragment_slot_ids` at line 1 column 16"),
    (b'[{},[],1,1,1,1,0,0,0]', ValueError, "invalid length 9, expected struct IndexSnapshot with 12 elements"),
])
def test_bad_index_files_change_nothing(tmp_path, content, error, message):
    e = busy_engine()
    if content is None:
        full = _persisted(e, tmp_path)
        content = full[: len(full) // 2]
    path = tmp_path / "bad"
    path.write_bytes(content)
    before = e.export_state()
    with pytest.raises(error) as info:
        e.load_index(str(path))
    assert str(info.value).startswith(message)
    assert e.export_state() == before


HEAD = '{"fragments":{'

# Fragment maps with something where a key belongs: (name, the text made
# from the engine's, the error's start). Each text is read whole and, with an
# unknown key holding 1.2 MB of text added at its end, in pieces: the readers
# in pieces must refuse what the whole-text reader refuses.
def map_end(text):
    """The place just past the fragment map's closing brace."""
    return json.JSONDecoder().raw_decode(text, len(HEAD) - 1)[1]


def first_member_end(text):
    """The place of the comma after the map's first member."""
    decoder = json.JSONDecoder()
    key_end = decoder.raw_decode(text, len(HEAD))[1]
    return decoder.raw_decode(text, key_end + 1)[1]


MALFORMED_MAPS = [
    ("an object for the whole map", lambda t: HEAD + "{}}" + t[map_end(t):], "key must be a string at line 1 column 15"),
    ("an object before the first key", lambda t: HEAD + "{} " + t[len(HEAD):],
     "key must be a string at line 1 column 15"),
    ("an object and a comma before the first key", lambda t: HEAD + "{}," + t[len(HEAD):],
     "key must be a string at line 1 column 15"),
    ("an array before the first key", lambda t: HEAD + "[1] " + t[len(HEAD):],
     "key must be a string at line 1 column 15"),
    ("an object after a comma", lambda t: t[:first_member_end(t) + 1] + "{} " + t[first_member_end(t) + 1:],
     "key must be a string at line 1 column "),
    ("an object after the last member", lambda t: t[:map_end(t) - 1] + ",{}" + t[map_end(t) - 1:],
     "key must be a string at line 1 column "),
]


def padded_past_a_megabyte(text):
    return text[:-1] + ',"padding":"' + "".join(f"{i * 2654435761 % 1000003:x}" for i in range(240000)) + '"}'


@pytest.fixture(scope="module")
def index_text(tmp_path_factory):
    e = busy_engine()
    return gzip.decompress(_persisted(e, tmp_path_factory.mktemp("index"))).decode()


@pytest.mark.parametrize("name, make, message", MALFORMED_MAPS, ids=[m[0] for m in MALFORMED_MAPS])
def test_a_map_with_a_value_where_a_key_belongs_is_refused_at_any_size(tmp_path, index_text, name, make, message):
    e = busy_engine()
    before = e.export_state()
    assert len(padded_past_a_megabyte(index_text)) > (1 << 20) + (100 << 10)
    outcomes = {}
    for size, pad in [("whole", lambda t: t), ("past 1 MB", padded_past_a_megabyte)]:
        for form, encode in [("plain", str.encode), ("gzip", lambda t: gzip.compress(t.encode()))]:
            # The text as written loads; with the map spoilt it is refused.
            good, bad = tmp_path / "good", tmp_path / "bad"
            good.write_bytes(encode(pad(index_text)))
            assert CorvaneEngine().load_index(str(good)) == e.fragment_count()
            bad.write_bytes(encode(pad(make(index_text))))
            with pytest.raises(ValueError) as info:
                e.load_index(str(bad))
            outcomes[size, form] = str(info.value)
            assert str(info.value).startswith(message), (size, form)
            assert e.export_state() == before, (size, form)
    assert len(set(outcomes.values())) == 1, outcomes

    assert before.startswith(HEAD)
    for pad in (lambda t: t, padded_past_a_megabyte):
        CorvaneEngine().import_state(pad(before))
        with pytest.raises(RuntimeError) as info:
            e.import_state(pad(make(before)))
        assert str(info.value).startswith("Deserialization failed: " + message)
        assert e.export_state() == before


@pytest.mark.parametrize("kind", ["device", "fifo", "directory"])
def test_only_regular_files_are_read_as_an_index(tmp_path, kind):
    # /dev/zero never ends; a FIFO without a writer must not block.
    if kind == "device":
        path = "/dev/zero"
        if not os.path.exists(path):
            pytest.skip("no /dev/zero")
    elif kind == "fifo":
        path = tmp_path / "pipe"
        os.mkfifo(path)
    else:
        path = tmp_path
    e = busy_engine()
    before = e.export_state()
    with pytest.raises(OSError, match="^not a regular file$"):
        e.load_index(str(path))
    assert e.export_state() == before


PERSIST = """
import sys
from corvane_core import CorvaneEngine
try:
    CorvaneEngine().persist_index(sys.argv[1])
    print("written")
except OSError as e:
    print(f"OSError: {e}")
"""


@pytest.mark.parametrize("kind", ["FIFO", "device", "directory", "directory, named with a slash at its end",
                                  "FIFO made just before the rename"])
def test_persist_never_replaces_a_device_a_fifo_or_a_directory(tmp_path, at_a_step, kind):
    # What stands at the path is judged where the rename happens, just
    # before it: a FIFO or device replaced by a file would take every later
    # writer's data (and a FIFO's reader would wait for ever).
    path = tmp_path / "index.gz"
    target, env = str(path), None
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device needs root")
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
    elif kind.startswith("directory"):
        path.mkdir()
        target += "/" if "slash" in kind else ""
    else:
        env = preloading(at_a_step, STEP_AT="fchmod", STEP_DO="fifo", STEP_PATH=str(path))
    done = subprocess.run([sys.executable, "-c", PERSIST, target], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == "OSError: not a regular file\n", done.stderr
    st = path.lstat()
    assert stat.S_IFMT(st.st_mode) == (stat.S_IFCHR if kind == "device" else
                                       stat.S_IFDIR if kind.startswith("directory") else stat.S_IFIFO)
    if kind == "device":
        assert st.st_rdev == os.makedev(1, 3)
    assert os.listdir(tmp_path) == ["index.gz"]  # no temporary file either


def test_persist_replaces_a_link_and_leaves_what_it_points_to(tmp_path):
    e = busy_engine()
    for to in ("/dev/null", str(tmp_path / "elsewhere.gz")):
        link = tmp_path / "index.gz"
        link.symlink_to(to)
        e.persist_index(str(link))
        assert link.is_file() and not link.is_symlink()
        assert CorvaneEngine().load_index(str(link)) == e.fragment_count()
        link.unlink()
    assert not (tmp_path / "elsewhere.gz").exists()
    assert os.path.exists("/dev/null") and stat.S_ISCHR(os.stat("/dev/null").st_mode)


# Another writer of the same index file holds the lock on its temporary
# file: persist_index waits for it, letting other threads run and a signal
# end the wait.
HELD_TEMPORARY_FILE = """
import fcntl
from corvane_core import CorvaneEngine
e = CorvaneEngine()
e.ingest("def login(user):\\n    return check(user)\\n", "auth.py", 0, False)
held = os.open("index.gz.tmp", os.O_WRONLY | os.O_CREAT, 0o600)
fcntl.flock(held, fcntl.LOCK_EX)
"""

RELEASED_LATER = HELD_TEMPORARY_FILE + """
start = ticks
def release():
    wait_ticks(25)
    os.close(held)
threading.Thread(target=release).start()
e.persist_index("index.gz")
print(json.dumps({"ticks": ticks - start, "loaded": CorvaneEngine().load_index("index.gz"),
                  "left": sorted(os.listdir("."))}))
"""

NEVER_RELEASED = HELD_TEMPORARY_FILE + """
outcome, late, _ = interrupted(lambda: e.persist_index("index.gz"))
print(json.dumps({"outcome": outcome, "late": late, "left": sorted(os.listdir("."))}))
"""


def test_persist_waits_for_another_writer_of_the_same_file(tmp_path):
    got = run_waiting_call(RELEASED_LATER, tmp_path)
    assert got["ticks"] > 20
    assert got == {"ticks": got["ticks"], "loaded": 1, "left": ["index.gz"]}


def test_persist_waiting_for_another_writer_ends_on_a_signal(tmp_path):
    got = run_waiting_call(NEVER_RELEASED, tmp_path)
    assert got["outcome"] == "interrupted" and got["late"] < SOON
    assert got["left"] == ["index.gz.tmp"]  # the other writer's file, untouched


def test_missing_files_and_directories(tmp_path):
    e = busy_engine()
    with pytest.raises(OSError, match=r"No such file or directory \(os error 2\)"):
        e.load_index(str(tmp_path / "absent.gz"))
    target = tmp_path / "no" / "dir" / "index.gz"
    with pytest.raises(OSError, match="os error 2"):
        e.persist_index(str(target))
    assert not (tmp_path / "no").exists()
    # A later failure keeps the earlier file.
    path = tmp_path / "index.gz"
    e.persist_index(str(path))
    first = path.read_bytes()
    (tmp_path / "index.gz.tmp").mkdir()  # a temporary name that cannot be removed as a file
    with pytest.raises(OSError):
        e.persist_index(str(path))
    assert path.read_bytes() == first
    with pytest.raises(ValueError, match="embedded null byte"):
        e.load_index("a\0b")


# Index files whose text is mostly white space, values or keys that are
# skipped, or a string of the wrong type: (head, repeated unit, repeats,
# tail, the error). Loading one takes memory by what it holds, not by the
# length of its text; a message quotes a string up to 4,096 bytes.
QUOTED = '"' + "a" * 4096 + '..."'
HUGE_INDEX_FILES = {
    "white space in the map": (b'{"fragments":{', b" ", 1 << 30, b"}}", "missing field `fragment_slot_ids`"),
    "a long unknown string": (b'{"zz":"', b"a", 1 << 28, b'"}', "missing field `fragments`"),
    "a long unknown array": (b'{"zz":[', b"123456789,", 1 << 25, b"0]}", "missing field `fragments`"),
    "a long unknown number": (b'{"zz":1', b"0123456789", 1 << 25, b"}", "missing field `fragments`"),
    "a long string in a record": (b'{"fragments":{"a":{"zz":"', b"b", 1 << 28, b'"}}}',
                                  "missing field `fragment_id`"),
    "a long number in a record": (b'{"fragments":{"a":{"zz":0.', b"5", 1 << 28, b"}}}",
                                  "missing field `fragment_id`"),
    "a long unknown key": (b'{"', b"k", 1 << 30, b'":0}', "missing field `fragments`"),
    "a long key in a record": (b'{"fragments":{"a":{"', b"k", 1 << 30, b'":0}}}', "missing field `fragment_id`"),
    "a long string for the fragments": (b'{"fragments":"', b"a", 1 << 30, b'"}',
                                        f"invalid type: string {QUOTED}, expected a map at line 1 column 1073741839"),
    "a long string for a weight": (b'{"w_recency":"', b"a", 1 << 28, b'"}',
                                   f"invalid type: string {QUOTED}, expected f64 at line 1 column 268435471"),
}

LOAD_WITHIN_A_LIMIT = r"""
import resource, sys
from corvane_core import CorvaneEngine
small, path = sys.argv[1:3]
e = CorvaneEngine()
e.load_index(small)  # the worker pool and its threads' memory are set up first
size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), resource.RLIM_INFINITY))
try:
    e.load_index(path)
    print("loaded")
except BaseException as error:
    print(type(error).__name__, error)
print(e.fragment_count())
"""


@pytest.fixture(scope="module")
def huge_index_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("huge")
    made = {}

    def path_of(name):
        if name not in made:
            head, unit, count, tail, _ = HUGE_INDEX_FILES[name]
            path = folder / (name.replace(" ", "_") + ".gz")
            z = zlib.compressobj(9, zlib.DEFLATED, 31)
            block = unit * ((1 << 20) // len(unit))
            per = (1 << 20) // len(unit)
            with open(path, "wb") as f:
                f.write(z.compress(head))
                for _ in range(count // per):
                    f.write(z.compress(block))
                f.write(z.compress(unit * (count % per) + tail))
                f.write(z.flush())
            made[name] = path
        return made[name]

    return path_of


def load_within_a_limit(tmp_path, path, threads):
    """What LOAD_WITHIN_A_LIMIT prints for the file, on one processor or all."""
    every = os.sched_getaffinity(0)
    if threads == "several" and len(every) < 2:
        pytest.skip("needs two processors")
    cpus = {min(every)} if threads == "one" else every
    small = tmp_path / "small.gz"
    busy_engine().persist_index(str(small))
    # One malloc arena: the limit is on address space, and each worker
    # thread's first allocation would otherwise reserve 64 MiB of it for an
    # arena of its own, more or fewer arenas by how the threads were
    # scheduled in the first load.
    return subprocess.run([sys.executable, "-c", LOAD_WITHIN_A_LIMIT, str(small), str(path)], capture_output=True,
                          text=True, check=True, env={**os.environ, "MALLOC_ARENA_MAX": "1"},
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout.splitlines()


@pytest.mark.parametrize("threads", ["one", "several"])
@pytest.mark.parametrize("name", list(HUGE_INDEX_FILES))
def test_memory_follows_what_an_index_file_holds(tmp_path, huge_index_file, name, threads):
    path = huge_index_file(name)
    assert path.stat().st_size < (2 << 20)
    out = load_within_a_limit(tmp_path, path, threads)
    # A ValueError within 128 MB more than the process had, not a MemoryError;
    # the engine keeps what it held.
    assert out[0].startswith("ValueError " + HUGE_INDEX_FILES[name][4]), out[0][:200]
    assert len(out[0]) < 4300
    assert int(out[1]) == busy_engine().fragment_count()


# JSON that fails at column 15, then 64 GiB of white space, which the load
# decompresses before it reports the failure (a broken stream would be
# reported first), for far longer than SOON on any machine: a Ctrl-C while
# the load runs ends it at once, the engine unchanged, and another thread
# runs meanwhile.
INTERRUPTED_LOAD = """
from corvane_core import CorvaneEngine
e = CorvaneEngine()
e.ingest("a text the engine keeps", "a.py", 0, False)
before = e.export_state()
outcome, late, ticks_before = interrupted(lambda: e.load_index("padded.gz"))
print(json.dumps({"outcome": outcome, "late": late, "ticks": ticks_before, "unchanged": e.export_state() == before}))
"""


def test_a_long_index_load_lets_threads_run_and_ctrl_c_end_it(tmp_path):
    member = 64 << 20
    rest = gzip.compress(b" " * member, compresslevel=9, mtime=0)
    with open(tmp_path / "padded.gz", "wb") as f:
        f.write(gzip.compress(b'{"fragments":{x' + b" " * (member - 15), compresslevel=9, mtime=0))
        for _ in range(1023):
            f.write(rest)
    got = run_waiting_call(INTERRUPTED_LOAD, tmp_path)
    assert got["outcome"] == "interrupted"
    assert got["late"] < SOON
    assert got["ticks"] > 20  # the counting thread ran between the load's start and the signal
    assert got["unchanged"]


# Plain index files: a valid index with 256 MiB of one byte put in, given as
# (where in the text, what comes before them, the byte, what comes after).
# Loading one takes memory by what it holds, not by the length of its text,
# as it is read in pieces.
PADDED_PLAIN = {
    "white space between records": (lambda text: len('{"fragments":{'), "", b" ", ""),
    "white space in a record": (lambda text: text.index('"content":'), "", b"\n", ""),
    "a long unknown string in a record": (lambda text: text.index('"content":'), '"zz":"', b"b", '",'),
}


@pytest.fixture(scope="module")
def padded_plain_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("padded")
    text = gzip.decompress(_persisted(busy_engine(), folder)).decode()
    made = {}

    def path_of(name):
        if name not in made:
            where, before, byte, after = PADDED_PLAIN[name]
            at = where(text)
            path = folder / (name.replace(" ", "_") + ".json")
            with open(path, "wb") as f:
                f.write((text[:at] + before).encode())
                for _ in range(256):
                    f.write(byte * (1 << 20))
                f.write((after + text[at:]).encode())
            made[name] = path
        return made[name]

    yield path_of
    for path in made.values():
        path.unlink()


@pytest.mark.parametrize("threads", ["one", "several"])
@pytest.mark.parametrize("name", list(PADDED_PLAIN))
def test_memory_follows_what_a_plain_index_file_holds(tmp_path, padded_plain_file, name, threads):
    # Loaded within 128 MB more than the process had.
    out = load_within_a_limit(tmp_path, padded_plain_file(name), threads)
    assert out == ["loaded", str(busy_engine().fragment_count())]


# A SIGINT that comes once the whole plain file has been read (the process's
# read count shows it), while the load goes on: KeyboardInterrupt, the engine
# unchanged. A load that ends before the signal comes is tried again.
SIGNAL_ONCE_READ = """
from corvane_core import CorvaneEngine
size = os.path.getsize("index.json")
io = os.open("/proc/self/io", os.O_RDONLY)
own = 0  # what reading the count itself adds to it
def read_so_far():
    global own
    text = os.pread(io, 4096, 0)
    count = int(text.split(b"rchar:")[1].split()[0]) - own
    own += len(text)
    return count
e = CorvaneEngine(max_fragments=100000)
e.ingest("a text the engine keeps", "a.py", 0, False)
before = e.export_state()
outcomes = []
while len(outcomes) < 10 and outcomes.count("interrupted") < 3:
    start = read_so_far()
    done = threading.Event()
    def watch():
        while not done.is_set():
            if read_so_far() - start >= size:
                os.kill(os.getpid(), signal.SIGINT)
                return
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        try:
            e.load_index("index.json")
            outcomes.append("returned")
        except KeyboardInterrupt:
            outcomes.append("interrupted" if e.export_state() == before else "interrupted after the change")
        done.set()
        watcher.join()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass  # the signal came after a load that returned
    if outcomes[-1] == "returned":
        e = CorvaneEngine(max_fragments=100000)
        e.ingest("a text the engine keeps", "a.py", 0, False)
        before = e.export_state()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("form", ["as written", "spaced"])
def test_a_plain_load_interrupted_after_the_read_changes_nothing(tmp_path, form):
    if not os.path.exists("/proc/self/io"):
        pytest.skip("no /proc/self/io to count what the process read")
    index = json.loads(gzip.decompress(_persisted(busy_engine(), tmp_path)))
    record = next(iter(index["fragments"].values()))
    fragments = {}
    for i in range(12000):
        fid = f"x{i:05d}"
        fragments[fid] = dict(record, fragment_id=fid, content=words(300, i))
    index["fragments"], index["fragment_slot_ids"] = fragments, list(fragments)
    # As the writer leaves it (read in the pipeline), or with spaces (read as it comes).
    separators = (",", ":") if form == "as written" else (", ", ": ")
    (tmp_path / "index.json").write_text(json.dumps(index, separators=separators))
    outcomes = run_waiting_call(SIGNAL_ONCE_READ, tmp_path, timeout=300)
    assert "interrupted" in outcomes and set(outcomes) <= {"interrupted", "returned"}, outcomes
