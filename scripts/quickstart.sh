#!/usr/bin/env bash
# Sets everything up and runs the quickstart on a source tree (default: this
# repository's own sources).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_packages "${BASE_PACKAGES[@]}"
ensure_venv
install_module
exec "$VPY" "$ROOT/examples/quickstart.py" "$@"
