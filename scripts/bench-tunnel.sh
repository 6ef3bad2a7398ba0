#!/usr/bin/env bash
# Measures a stream through the tunnel over loopback: iperf3 straight to its
# server, then through zentra_tunnel_bench_tool (a fake inbound → tunnel in
# rule mode with no rules → DIRECT); prints both rates and their ratio.
#
#   scripts/bench-tunnel.sh [build-dir] [seconds]
set -euo pipefail
RELAY_TOOL=zentra_tunnel_bench_tool exec "$(dirname "$0")/bench-relay.sh" "$@"
