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
# iperf3 through the engine's ss node over kcptun and through ss-tunnel with
# kcptun's own client, same run.
cmake --build --preset "${PRESET:-default}" --target zentra_ss_bench_tool
scripts/bench-ss-kcptun.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# iperf3 through the engine's tuic node to a second engine's TUIC server.
scripts/bench-tuic.py "build/${PRESET:-default}/bin/QuarnCore" "${BENCH_SECONDS:-10}" || echo "bench-tuic: a run failed"
