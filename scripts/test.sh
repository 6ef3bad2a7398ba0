#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --preset "${PRESET:-default}" "$@"
# Every fuzz target briefly from its seeds (FUZZ_SECONDS each, 5 by
# default; RUN_FUZZ=0 skips them): a new crash fails the run. The fuzz build
# is a second, clang-built copy of only the libraries the targets use.
if [ "${RUN_FUZZ:-1}" != 0 ]; then FUZZ_JOBS="${FUZZ_JOBS:-$(nproc)}" scripts/fuzz.sh "${FUZZ_SECONDS:-5}"; fi
