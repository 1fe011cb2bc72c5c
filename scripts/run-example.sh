#!/usr/bin/env bash
# Runs the host for a few seconds on the bundled example solution, with every instance
# configuration in its instances folder.
# Usage: scripts/run-example.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
seconds=${2:-5}
exec "$build/src/host/qxhost" --seconds "$seconds" "$root/examples/frame-counter"
