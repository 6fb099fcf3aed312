#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (GoogleTest through
# ctest) and the Python tests (pytest). Any failure fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv
JOBS=$(nproc)

echo "[test] building the module and the C++ tests"
install_module CORVANE_TESTS=ON

echo "[test] C++ tests"
ctest --test-dir "$ROOT/build/py" --output-on-failure -j "$JOBS"

echo "[test] Python tests"
cd "$ROOT"
"$VPY" -m pytest -q tests/python
