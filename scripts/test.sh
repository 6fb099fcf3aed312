#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests (GoogleTest through
# ctest) and the Python tests (pytest), then the C++ tests and the Python
# tests of interpreter exit, threads, running out of memory and the skill
# benchmark again under AddressSanitizer and UndefinedBehaviorSanitizer, and
# a short run of every fuzz target. Any failure fails the run.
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

echo "[test] sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer): core, C++ tests, module, fuzz targets"
build_sanitized

echo "[test] C++ tests under the sanitizers"
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"

# Faults that only the module's own roads reach: the interpreter's exit
# during calls, calls from several threads, allocations that fail, child
# processes. Tests that preload a library of their own (the failing
# allocator) put it before the sanitizer's runtime.
echo "[test] Python tests under the sanitizers"
sanitized_python -m pytest -q -rs tests/python/test_binding_safety.py tests/python/test_threads.py \
    tests/python/test_out_of_memory.py tests/python/test_cogops_changes.py

# A minute of fuzzing shared evenly by the targets, 3 seconds each at the least.
FUZZ_TOTAL_SECONDS=60
targets=($(fuzz_targets))
per_target=$((FUZZ_TOTAL_SECONDS / ${#targets[@]}))
((per_target < 3)) && per_target=3
echo "[test] short fuzz runs (${per_target}s per target)"
for t in "${targets[@]}"; do run_fuzz_target "$t" "$per_target"; done
