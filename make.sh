#!/usr/bin/env bash
# Entry point for a fresh machine: installs the Debian packages the build needs (make
# included), then hands the targets to the Makefile.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/install-deps.sh
exec make --no-print-directory "$@"
