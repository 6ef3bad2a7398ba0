#!/usr/bin/env bash
# Configures and builds with the default preset (Release, tests included).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${PRESET:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "$@"
