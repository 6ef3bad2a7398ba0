#!/usr/bin/env bash
# Builds and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# Benchmarks are not part of the default build: the bench-*.sh programs
# first, then every Google Benchmark (the `bench` target builds and runs them).
cmake --build --preset "${PRESET:-default}" --target bench_tools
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
# curl downloads over one multiplexed connection per session kind against
# plain connections through the same socks5 node, 1 and 16 at once.
python3 scripts/bench-mux.py "build/${PRESET:-default}/bin/QuarnCore" "${BENCH_SECONDS:-10}"
# iperf3 between two namespaces: plain veth, the engine's mixed port, its TUN device (root only).
python3 scripts/bench-tun.py "build/${PRESET:-default}/bin/QuarnCore" "${BENCH_SECONDS:-10}"
# iperf3 over an AnyTLS port forward (our node to our inbound) beside the same
# through the trojan node to trojan, one and four streams, same run.
cmake --build --preset "${PRESET:-default}" --target zentra_anytls_bench_tool zentra_trojan_bench_tool
scripts/bench-anytls.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# iperf3 through v2ray and trojan clients into the engine's VMess and Trojan
# servers and into their own servers, same run.
cmake --build --preset "${PRESET:-default}" --target zentra_stream_server_bench_tool
scripts/bench-stream-server.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# iperf3 through the engine's wireguard node to wireguard-go, against a pair
# of wireguard-go devices, same run (root: network namespaces).
if [ "$(id -u)" -eq 0 ]; then
  cmake --build --preset "${PRESET:-default}" --target zentra_wireguard_bench_tool
  scripts/bench-wireguard.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
fi
# The QUIC endpoint against quic-go: 1 GiB downloads both roles, handshakes.
cmake --build --preset "${PRESET:-default}" --target zentra_quic_bench_tool zentra_testing_quicpeer
python3 scripts/bench-quic.py "build/${PRESET:-default}"
# iperf3 through the engine's tuic node to a second engine's TUIC server.
scripts/bench-tuic.py "build/${PRESET:-default}/bin/QuarnCore" "${BENCH_SECONDS:-10}" || echo "bench-tuic: a run failed"
# iperf3 through the engine's hysteria node to the Go peer's Hysteria server,
# on loopback and, as root, at 1 % and 5 % loss on its port.
cmake --build --preset "${PRESET:-default}" --target zentra_hysteria_bench_tool zentra_testing_quicpeer
scripts/bench-hysteria.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
if [ "$(id -u)" -eq 0 ]; then
  for loss in 1 5; do LOSS=$loss scripts/bench-hysteria.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"; done
fi
# iperf3 over a Hysteria2 port forward (our node to our inbound, Brutal near
# the loopback ceiling) beside the same through the trojan node to trojan.
cmake --build --preset "${PRESET:-default}" --target zentra_hysteria2_bench_tool zentra_trojan_bench_tool zentra_vless_bench_tool
scripts/bench-hysteria2.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"
# The same at 1 % and 5 % loss on the server ports (root: a network namespace).
if [ "$(id -u)" -eq 0 ]; then
  for loss in 1 5; do LOSS=$loss scripts/bench-hysteria2.sh "build/${PRESET:-default}" "${BENCH_SECONDS:-10}"; done
fi
