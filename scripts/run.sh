#!/usr/bin/env bash
# Installs what is needed, builds both deliverables and starts the app's
# window (QuarnHost, which loads libApp). Needs a display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset): built, not started; run it in a desktop session or under xvfb-run" >&2
  exit 1
fi
exec build/default/bin/QuarnHost "$@"
