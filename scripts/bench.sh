#!/usr/bin/env bash
# Builds and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cmake --build --preset "${PRESET:-default}" --target bench
# iperf3 through the engine's trojan node against trojan's own client.
scripts/bench-trojan.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
