#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (GoogleTest through
# ctest) and the Python tests (pytest), then the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer and a short run of every
# fuzz target. Any failure fails the run.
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

echo "[test] sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer) and fuzz targets"
build_sanitized

echo "[test] C++ tests under the sanitizers"
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"

# About a minute of fuzzing in all, shared evenly by the targets.
FUZZ_TOTAL_SECONDS=60
targets=($(fuzz_targets))
per_target=$((FUZZ_TOTAL_SECONDS / ${#targets[@]}))
((per_target < 3)) && per_target=3
echo "[test] short fuzz runs (${per_target}s per target)"
for t in "${targets[@]}"; do run_fuzz_target "$t" "$per_target"; done
