import pathlib
import re
import tempfile

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_usage_example_runs(monkeypatch, tmp_path):
    # The examples read the source tree from the project's root, wherever the
    # suite was started; what they make in a temporary folder goes below the
    # test's own.
    monkeypatch.chdir(README.parent)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert blocks
    for code in blocks:
        exec(compile(code, "README.md", "exec"), {})
