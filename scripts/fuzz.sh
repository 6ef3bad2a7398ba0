#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang 16 with the fuzzer,
# address and undefined sanitizers, only the libraries the targets need) and
# runs each for a bounded time from its seeds in the tree.
#
#   scripts/fuzz.sh              every target for FUZZ_SECONDS (default 15) each
#   scripts/fuzz.sh 600          a longer local run: ten minutes each
#   scripts/fuzz.sh 60 yaml      only the targets whose name holds "yaml"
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

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-3}" --target fuzzers

out=build/fuzz
mkdir -p "$out/artifacts" "$out/corpus"
failed=0
summary=""
while read -r name seeds; do
  [[ -z "$name" ]] && continue
  [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  log="$out/$name.log"
  start=$(date +%s)
  # -timeout: one input taking longer than 10 s is a hang; -rss_limit_mb:
  # one input growing past 2 GB is a memory fault.
  if "$out/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "$corpus" "$seeds" > "$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed=1
    tail -n 60 "$log"
  fi
  took=$(( $(date +%s) - start ))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  summary+=$(printf '%-55s %-6s %4ss %10s runs %5s corpus files\n' "$name" "$status" "$took" "$runs" \
    "$(find "$corpus" -type f | wc -l)")$'\n'
done < "$out/fuzzers.txt"
printf '%s' "$summary"
exit "$failed"
