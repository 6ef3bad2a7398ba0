#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --preset "${PRESET:-default}" "$@"
# Every fuzz target briefly from its seeds (RUN_FUZZ=1): a new crash fails
# the run. Off by default until the clang build of the resource fetcher
# (std::expected of a std::any payload) compiles again.
if [ -n "${RUN_FUZZ:-}" ]; then scripts/fuzz.sh "${FUZZ_SECONDS:-15}"; fi
