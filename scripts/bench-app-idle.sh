#!/bin/sh
# What the app costs while nothing changes: the app under a virtual display of its own (Xvfb,
# software GL, an 800 x 600 window) with a fresh home, against the fake panel and an ss node on
# loopback inside a network namespace of its own, brought to each state and left alone there:
# sign-in page; home with the proxy stopped, running; the node sheet open; one small request a
# second through the mixed port; minimised; hidden; two banners in the carousel, shown, under the
# node sheet and minimised; the fake panel's own carousel of six (three pictures, one missing, one
# that never answers, one over the byte bound) at 800 x 600 and 1200 x 790, and under the node
# sheet. Prints one line a state: its CPU share (of one core), the frames its
# window swapped a second and the timer events a second (the busiest receivers named).
# FILTER=Frames instead draws the dashboard 400 frames on end, with its two banners and without,
# and prints the processor time of one frame.
#
#   scripts/bench-app-idle.sh [BUILD_DIR]      (default build/default)
#   SECONDS_PER_STATE=30  how long each state is measured
#   CPUS=10-13            the cores to run on (taskset), none by default
#   FILTER=Home|Banners|Six   only one of the three runs
#   FILTER=Frames         the processor time of one frame of the dashboard
#
# Run by hand; not part of the tests. Build app_e2e_test and QuarnCore first.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
bin=$build/bin/app_e2e_test
[ -x "$bin" ] || { echo "no $bin (cmake --build --preset default --target app_e2e_test QuarnCore)" >&2; exit 1; }
# Each run in a process of its own: the app is made once a process.
case ${FILTER:-} in
  Home) runs='DISABLED_HomeAndItsSheetRunningAndOutOfSight' ;;
  Banners) runs='DISABLED_TwoBannersShownAndUnderTheNodeSheet' ;;
  Six) runs='DISABLED_SixBannersOfThePanelShownAndUnderTheNodeSheet' ;;
  Frames) runs='DISABLED_AFrameOfTheDashboardWithAndWithoutBanners' ;;
  *) runs='DISABLED_HomeAndItsSheetRunningAndOutOfSight DISABLED_TwoBannersShownAndUnderTheNodeSheet DISABLED_SixBannersOfThePanelShownAndUnderTheNodeSheet' ;;
esac
pin=
[ -n "${CPUS:-}" ] && pin="taskset -c $CPUS"
echo "build: $build; $(uptime)"
for run in $runs; do
  QUARN_IDLE_SECONDS=${SECONDS_PER_STATE:-30} $pin "$bin" --gtest_also_run_disabled_tests \
    --gtest_filter="IdleCost.$run" 2>&1 | grep --line-buffered -E '^idle: |^frame: |FAILED|gave up|Failure' || true
done
