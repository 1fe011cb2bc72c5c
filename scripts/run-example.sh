#!/usr/bin/env bash
# Runs the host on the bundled example solution.
set -euo pipefail
build=${1:-build}
exec "$build/src/host/qxhost"
