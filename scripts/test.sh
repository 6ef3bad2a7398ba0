#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# The tests mostly wait (peers, timers), so the fuzz build (clang-built,
# instrumented copies of the packages that hold fuzz targets) runs beside
# them at a lower priority, its output in build/fuzz-build.log; then every
# fuzz target runs briefly from its seeds (FUZZ_SECONDS each, 5 by default):
# a new crash fails the run. RUN_FUZZ=0 skips the fuzz build and runs,
# FUZZ_RUNS=0 only the runs. A failure of the tests or of the fuzz build or
# runs fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

export FUZZ_JOBS="${FUZZ_JOBS:-$(nproc)}"
fuzz_pid=""
fuzz_log=build/fuzz-build.log
if [ "${RUN_FUZZ:-1}" != 0 ]; then
  mkdir -p build
  # The fuzz build compiles only the packages it fuzzes and links the rest
  # from the build above (a sanitizer build's libraries cannot be mixed in).
  libraries=""
  [ "${PRESET:-default}" = default ] && libraries="$PWD/build/default/zentra-libraries.cmake"
  FUZZ_LIBRARIES="$libraries" FUZZ_OPT="${FUZZ_OPT:--O0}" FUZZ_STEP=build nice -n 15 scripts/fuzz.sh > "$fuzz_log" 2>&1 &
  fuzz_pid=$!
  trap '[ -n "$fuzz_pid" ] && kill "$fuzz_pid" 2>/dev/null; true' EXIT
fi

status=0
ctest --preset "${PRESET:-default}" "$@" || status=1

if [ -n "$fuzz_pid" ]; then
  echo "$(date +%T) tests done; waiting for the fuzz build (log $fuzz_log)"
  if wait "$fuzz_pid"; then
    fuzz_pid=""
    echo "$(date +%T) fuzz build done"
    if [ "${FUZZ_RUNS:-1}" != 0 ]; then
      FUZZ_STEP=run scripts/fuzz.sh "${FUZZ_SECONDS:-5}" || status=1
    fi
  else
    fuzz_pid=""
    echo "the fuzz build failed; the end of $fuzz_log:"
    tail -n 80 "$fuzz_log"
    status=1
  fi
fi
exit "$status"
