#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --preset "${PRESET:-default}" "$@"
# Every fuzz target briefly from its seeds: a new crash fails the run.
# SKIP_FUZZ=1 leaves them out of a local run.
if [ -z "${SKIP_FUZZ:-}" ]; then scripts/fuzz.sh "${FUZZ_SECONDS:-15}"; fi
