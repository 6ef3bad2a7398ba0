#!/usr/bin/env bash
# What a cold build plus the whole test run costs on the given cores: a fresh
# clone of HEAD, no compiler cache, then the steps of scripts/test.sh: the
# build; the tests with the fuzz build beside them ("tests", as test.sh runs
# them); the fuzz runs. Prints wall time and CPU seconds (user + system) of
# each step; the logs and both builds' per-step times (.ninja_log) stay in
# /tmp/build-cost-*.
#   scripts/build-cost.sh [cores] [revision]
# cores as taskset takes them (default 0,1); revision (default HEAD) lets two
# revisions be measured side by side on other cores, each run's logs under
# its own prefix (BUILD_COST_LOGS, default /tmp/build-cost).
# Debian packages must already be installed (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cores="${1:-0,1}"
jobs=$(( $(taskset -c "$cores" nproc) ))
work="$(mktemp -d /tmp/build-cost.XXXXXX)"
trap 'rm -rf "$work"' EXIT
rev="${2:-HEAD}"
logs="${BUILD_COST_LOGS:-/tmp/build-cost}"
git clone -q --no-hardlinks . "$work/src"
git -C "$work/src" checkout -q "$(git rev-parse "$rev")"
cd "$work/src"

# step <name> <command...>: runs the command on the cores and prints its cost.
step() {
  local name="$1"; shift
  python3 - "$name" "$cores" "$logs" "$@" <<'PY'
import os, resource, subprocess, sys, time
name, cores, logs, cmd = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
env = dict(os.environ, CCACHE_DISABLE="1")
start = time.monotonic()
with open(f"{logs}-{name}.log", "w") as log:
    rc = subprocess.call(["taskset", "-c", cores] + cmd, env=env, stdout=log, stderr=subprocess.STDOUT)
wall = time.monotonic() - start
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{name:>6}: {wall / 60:6.1f} min wall, {r.ru_utime + r.ru_stime:8.0f} CPU-s, exit {rc}"
      f" (log {logs}-{name}.log)", flush=True)
sys.exit(rc)
PY
}

# Keeps the per-step times of both builds and the fuzz build's output.
keep() {
  cp -f build/default/.ninja_log "$logs-build.ninja_log" 2>/dev/null || true
  cp -f build/fuzz/.ninja_log "$logs-fuzz.ninja_log" 2>/dev/null || true
  cp -f build/fuzz-build.log "$logs-fuzz-build.log" 2>/dev/null || true
  rm -rf "$work"
}
trap keep EXIT

echo "cold build + tests of $(git rev-parse --short "$rev") on cores $cores ($jobs jobs), in $work"
status=0
step build scripts/build.sh -j"$jobs" || status=1
step tests env FUZZ_JOBS="$jobs" FUZZ_RUNS=0 scripts/test.sh || status=1
step fuzz env FUZZ_JOBS="$jobs" FUZZ_STEP=run scripts/fuzz.sh 5 || status=1
exit $status
