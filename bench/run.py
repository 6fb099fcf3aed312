"""Runs the benchmarks of bench/ (files named bench_*.py), one after another:
all of them, or those the given names select. A file name ("bench_json.py",
or "json.py" without the prefix) selects that file; any other name selects
every benchmark whose name contains it ("engine": all the engine ones)."""

import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

scripts = sorted(HERE.glob("bench_*.py"))


def selects(name, stem):
    if name.endswith(".py"):
        return stem in (name[:-3], "bench_" + name[:-3])
    return name in stem


only = sys.argv[1:]
chosen = [s for s in scripts if not only or any(selects(name, s.stem) for name in only)]
if not chosen:
    sys.exit(f"no benchmark matches {' '.join(only)}; there are: "
             + " ".join(s.name for s in scripts))
for script in chosen:
    runpy.run_path(str(script), run_name="__main__")
