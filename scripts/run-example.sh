#!/usr/bin/env bash
# Runs the host on the bundled example solution for a few seconds.
# Usage: scripts/run-example.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
seconds=${2:-5}
example="$root/examples/frame-counter"
exec "$build/src/host/qxhost" --seconds "$seconds" "$example" "$example/instances/lobby-camera.json"
