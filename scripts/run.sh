#!/usr/bin/env bash
# Installs what is needed, builds both deliverables and starts the engine,
# driven over its socket by a small stand-in for the app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec python3 scripts/drive-engine.py build/default/bin/QuarnCore "$@"
