#!/bin/sh
# The node list at 1,000 and 20,000 nodes: from the groups of an imported
# subscription reaching the view model to the first frame of the node grid
# that draws them (import_to_drawn_ms), and from one measured delay to the
# frame that shows it (delay_to_drawn_ms). Under a virtual display of its own
# (Xvfb, software GL, a 640 x 720 window).
#
#   scripts/bench-node-list.sh [BUILD_DIR]      (default build/default)
#
# Run by hand; not part of the tests. Builds app_proxies_bench first.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
cmake --build "$build" -j5 --target app_proxies_bench >/dev/null
echo "build: $build; $(uptime)"
xvfb-run -a -s '-screen 0 1024x768x24' env QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
  "$build/app/proxies/app_proxies_bench" --benchmark_counters_tabular=true
