"""Runs every benchmark of bench/ (files named bench_*.py), one after another."""

import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

only = sys.argv[1:]
for script in sorted(HERE.glob("bench_*.py")):
    if only and not any(name in script.stem for name in only):
        continue
    runpy.run_path(str(script), run_name="__main__")
