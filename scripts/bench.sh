#!/usr/bin/env bash
# Builds and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cmake --build --preset "${PRESET:-default}" --target bench
