#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree elsewhere and runs the
# installed host on the installed example: the host must find its plug-in and the core
# library from its own location, and nothing of the build tree.
# Usage: installed_host.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d "$build/installed-host.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/installed" >/dev/null || exit 1
mv "$scratch/installed" "$scratch/moved"
"$scratch/moved/bin/qxhost" --seconds 1 "$scratch/moved/share/qxinstance/examples/frame-counter" 2>&1
echo "exit status: $?"
