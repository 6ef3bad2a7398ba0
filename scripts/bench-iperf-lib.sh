# Helpers of the iperf3 client benchmarks (sourced).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# "<bits per second received> <CPU seconds per GB>" from iperf3's JSON
# report $1 and the CPU ticks $2 and $3 of a process before and after it.
iperf_json_figures() {
  python3 - "$2" "$3" "$(getconf CLK_TCK)" <<PY
import json, sys
j = json.loads('''$1''')
bps = j["end"]["sum_received"]["bits_per_second"]
nbytes = j["end"]["sum_received"]["bytes"]
before, after, hz = (int(x) for x in sys.argv[1:4])
print(bps, (after - before) / hz / (nbytes / 1e9))
PY
}

# "<bits per second received> <CPU seconds per GB>" of one iperf3 stream of
# $4 seconds through 127.0.0.1:$1; $2 is "-R" for the reverse direction or
# empty; the CPU time is that of process $3 across the run.
iperf_figures() {
  local port="$1" dir="$2" pid="$3" secs="$4" before after json
  before="$(cpu_ticks "$pid")"
  json="$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" $dir -J)"
  after="$(cpu_ticks "$pid")"
  iperf_json_figures "$json" "$before" "$after"
}
