#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang 16 with the fuzzer,
# address and undefined sanitizers, only the libraries the targets need) and
# runs each for a bounded time from its seeds in the tree.
#
#   scripts/fuzz.sh              every target for FUZZ_SECONDS (default 15) each
#   scripts/fuzz.sh 600          a longer local run: ten minutes each
#   scripts/fuzz.sh 60 yaml      only the targets whose name holds "yaml"
#
# FUZZ_LIBRARIES names the libraries file of a normal build
# (build/default/zentra-libraries.cmake): then only the packages that hold
# fuzz targets are compiled, instrumented, and the rest is linked from that
# build, as the test command does; unset, every library the targets use is
# compiled instrumented.
#
# FUZZ_OPT (default -O1) is the instrumented build's optimisation; the test
# command builds at -O0, which halves the compiler's time, as its runs are
# brief.
#
# FUZZ_JOBS (default 3) is both the build's job count and
# how many targets run at once. FUZZ_STEP=build only builds, FUZZ_STEP=run
# only runs what an earlier build left (scripts/test.sh builds while the
# tests run).
#
# New inputs a run finds go to build/fuzz/corpus/<target> (kept between
# local runs); a crash leaves its input in build/fuzz/artifacts and fails the
# script. clang 16 with libstdc++ 12 needs __cpp_concepts raised to offer
# std::expected (clang implements what libstdc++ asks for, but reports the
# older value).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-15}}"
filter="${2:-}"

jobs="${FUZZ_JOBS:-3}"
step="${FUZZ_STEP:-all}"

if [ "$step" != run ]; then
  cmake --preset fuzz -DQUARN_FUZZ_LIBRARIES="${FUZZ_LIBRARIES:-}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${FUZZ_OPT:--O1} -gline-tables-only" > /dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
fi
[ "$step" = build ] && exit 0

out=build/fuzz
mkdir -p "$out/artifacts" "$out/corpus"

# fuzz_one <name> <seeds>: one bounded run; its log and a status file go to
# $out. -timeout: one input taking longer than 10 s is a hang; -rss_limit_mb:
# one input growing past 2 GB is a memory fault.
fuzz_one() {
  local name="$1" seeds="$2" corpus="$out/corpus/$1" log="$out/$1.log" start status
  mkdir -p "$corpus"
  start=$(date +%s)
  if "$out/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "$corpus" "$seeds" > "$log" 2>&1; then
    status=ok
  else
    status=FAILED
  fi
  echo "$status $(( $(date +%s) - start ))" > "$out/$name.status"
}

# Up to $jobs targets at once (each run is one thread); the results are
# printed in the list's order once all are done.
names=()
while read -r name seeds; do
  [[ -z "$name" ]] && continue
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  names+=("$name")
  rm -f "$out/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" "$seeds" &
done < "$out/fuzzers.txt"
wait

failed=0
summary=""
for name in "${names[@]}"; do
  read -r status took < "$out/$name.status" || { status=FAILED; took="?"; }
  if [ "$status" != ok ]; then
    failed=1
    echo "== $name failed; the end of $out/$name.log:"
    tail -n 60 "$out/$name.log"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo "?")
  summary+=$(printf '%-55s %-6s %4ss %10s runs %5s corpus files\n' "$name" "$status" "$took" "$runs" \
    "$(find "$out/corpus/$name" -type f | wc -l)")$'\n'
done
printf '%s' "$summary"
exit "$failed"
