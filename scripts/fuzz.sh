#!/usr/bin/env bash
# Longer fuzz runs: builds the sanitizer build and runs one fuzz target, or
# all of them one after the other, for SECONDS each (default 300). Inputs
# found to be interesting accumulate in build/asan/fuzz-corpus/TARGET/; a
# crash leaves its input in fuzz-artifacts/TARGET/.
#   ./scripts/fuzz.sh [TARGET|all] [SECONDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
target=${1:-all}
seconds=${2:-300}
targets=($(fuzz_targets))
if [ "$target" != all ]; then
    if [[ ! " ${targets[*]} " =~ " $target " ]]; then
        echo "unknown fuzz target '$target'; the targets are: all ${targets[*]}" >&2
        exit 2
    fi
    targets=("$target")
fi
ensure_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv
build_sanitized
for t in "${targets[@]}"; do run_fuzz_target "$t" "$seconds"; done
