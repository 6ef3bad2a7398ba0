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
# iperf3 through v2ray and trojan clients into the engine's VMess and Trojan
# servers and into their own servers, same run.
cmake --build --preset "${PRESET:-default}" --target zentra_stream_server_bench_tool
scripts/bench-stream-server.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
