#!/usr/bin/env bash
# Builds and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cmake --build --preset "${PRESET:-default}" --target bench
# iperf3 through the engine's trojan node against trojan's own client.
scripts/bench-trojan.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# iperf3 through the engine's VMess client and through v2ray's own, same run.
cmake --build --preset "${PRESET:-default}" --target zentra_vmess_bench_tool
scripts/bench-vmess.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# iperf3 through the engine's wireguard node to wireguard-go, against a pair
# of wireguard-go devices, same run (root: network namespaces).
if [ "$(id -u)" -eq 0 ]; then
  cmake --build --preset "${PRESET:-default}" --target zentra_wireguard_bench_tool
  scripts/bench-wireguard.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
fi
