#!/usr/bin/env bash
# Sets up the benchmark peers and runs the benchmarks of bench/ (all of them,
# or those whose names contain one of the given words).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages "${BASE_PACKAGES[@]}"
ensure_venv
"$VPY" -m pip install -q --disable-pip-version-check \
    $("$VPY" -c 'import tomllib; print(" ".join(tomllib.load(open("'"$ROOT"'/pyproject.toml","rb"))["project"]["optional-dependencies"]["bench"]))')
install_module CORVANE_BENCH=ON
exec "$VPY" "$ROOT/bench/run.py" "$@"
