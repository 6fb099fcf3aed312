#!/usr/bin/env bash
# Sets up what the project needs on this machine, installing only what is
# missing: Debian packages for the build (apt-get) and a virtual environment
# with the Python tools (pip). Sourced by the other scripts; running it alone
# sets up and installs the module.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
VPY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"

# Debian packages every build needs.
BASE_PACKAGES=(g++ make pkg-config libicu-dev zlib1g-dev libpcre2-dev)
# Extra packages of the test run: GoogleTest, and clang for the sanitizer
# and fuzzing builds.
TEST_PACKAGES=(libgtest-dev clang libclang-rt-14-dev)

ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "[setup] installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_venv() {
    if [ ! -x "$VPY" ]; then
        echo "[setup] creating $VENV"
        "${PYTHON:-python3}" -m venv "$VENV"
    fi
    # Build tools for incremental, isolation-free builds, and pytest.
    if ! "$VPY" -c "import scikit_build_core, pytest" 2>/dev/null || [ ! -x "$VENV/bin/cmake" ] ||
        [ ! -x "$VENV/bin/ninja" ]; then
        echo "[setup] installing Python build tools"
        "$VPY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja "pytest>=7"
    fi
}

# Builds and installs the module into the virtual environment; arguments are
# extra CMake definitions (NAME=VALUE). The build tree build/py is kept, so
# later builds are incremental.
install_module() {
    local args=() d
    for d in "$@"; do args+=("-Ccmake.define.$d"); done
    "$VPY" -m pip install -q --disable-pip-version-check --no-build-isolation \
        "${args[@]}" "$ROOT"
}

# The sanitizer build: the core, the C++ tests and the Python module with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the libFuzzer targets
# of fuzz/, built with clang into build/asan, incrementally. The core is
# built once for all of them; the module stays in build/asan (it is never
# installed) and runs through sanitized_python.
ASAN_BUILD="$ROOT/build/asan"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

build_sanitized() {
    "$VENV/bin/cmake" -S "$ROOT" -B "$ASAN_BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_PYTHON=ON \
        -DPython_EXECUTABLE="$VPY" -DCORVANE_TESTS=ON -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON >/dev/null
    "$VENV/bin/cmake" --build "$ASAN_BUILD"
}

# AddressSanitizer's reports name functions and lines through
# llvm-symbolizer, which the sanitizer starts with the environment of the
# process that reports: its LD_PRELOAD too. Under the preloaded runtime the
# symbolizer hangs in its exit (in a library's exit handler) and keeps the
# report's output open, so that a test that reads a child's output waits for
# it until its time limit, and the report never shows. Prints a wrapper of
# the same name (the sanitizer knows its symbolizer by name) that starts it
# without the preload; nothing where there is no symbolizer.
asan_symbolizer() {
    local real wrapper="$ASAN_BUILD/symbolizer/llvm-symbolizer"
    real=$(command -v llvm-symbolizer || clang -print-prog-name=llvm-symbolizer)
    [ -x "$real" ] || return 0
    mkdir -p "${wrapper%/*}"
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec "%s" "$@"\n' "$real" >"$wrapper.$$"
    chmod +x "$wrapper.$$"
    mv -f "$wrapper.$$" "$wrapper"
    echo "$wrapper"
}

# Runs the virtual environment's Python with the sanitized module of
# build/asan in place of the installed one. The interpreter is not built
# with the sanitizers, so their runtime is preloaded into it (child
# interpreters of the tests inherit it). The module's own C++ runtime, linked
# in statically, frees some of what ICU's shared one allocated and the other
# way round: AddressSanitizer must not take that for a mismatch. The
# interpreter's own leaks at exit are not ours to report.
sanitized_python() {
    local runtime symbolizer options="$ASAN_OPTIONS:detect_leaks=0:alloc_dealloc_mismatch=0"
    runtime=$(clang -print-file-name="libclang_rt.asan-$(uname -m).so")
    if [ ! -f "$runtime" ]; then
        echo "[test] AddressSanitizer's shared runtime not found (clang: $runtime)" >&2
        return 1
    fi
    symbolizer=$(asan_symbolizer)
    [ -n "$symbolizer" ] && options="$options:external_symbolizer_path=$symbolizer"
    LD_PRELOAD="$runtime" PYTHONPATH="$ASAN_BUILD" ASAN_OPTIONS="$options" "$VPY" "$@"
}

# The fuzz targets, one per fuzz/*.cpp.
fuzz_targets() {
    local f
    for f in "$ROOT"/fuzz/*.cpp; do basename "$f" .cpp; done
}

# Runs one fuzz target for SECONDS on its seed corpus fuzz/corpus/TARGET/ and
# its working corpus build/asan/fuzz-corpus/TARGET/, which keeps what earlier
# runs found. A crash or failed check saves the input in fuzz-artifacts/TARGET/
# and fails.
run_fuzz_target() {
    local target=$1 seconds=$2
    local seeds="$ROOT/fuzz/corpus/$target" work="$ASAN_BUILD/fuzz-corpus/$target"
    local artifacts="$ROOT/fuzz-artifacts/$target/" log="$ASAN_BUILD/fuzz-logs/$target.log"
    if [ ! -d "$seeds" ]; then
        echo "[fuzz] $target: no seed corpus; add a few inputs to fuzz/corpus/$target/" >&2
        return 1
    fi
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    if ! "$ASAN_BUILD/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "[fuzz] $target FAILED; the input is in fuzz-artifacts/$target/, the log in $log" >&2
        return 1
    fi
    rmdir "$artifacts" "$ROOT/fuzz-artifacts" 2>/dev/null || true
    echo "[fuzz] $target: $(grep -E '^#[0-9]+' "$log" | tail -n 1 | awk '{sub("#", "", $1); print $1 " runs, coverage " $4}') in ${seconds}s"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    ensure_packages "${BASE_PACKAGES[@]}"
    ensure_venv
    install_module
    echo "[setup] corvane_core installed in $VENV"
fi
