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

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    ensure_packages "${BASE_PACKAGES[@]}"
    ensure_venv
    install_module
    echo "[setup] corvane_core installed in $VENV"
fi
