#!/usr/bin/env bash
# Installs the Debian packages the build needs. Does nothing when all are present, and
# refreshes the package lists only when something is missing.
# Usage: scripts/install-deps.sh [clang]
#   clang: also clang 14 with its sanitizer and libFuzzer runtimes and clang-format 14, for
#   the clang, fuzzing and formatting targets. The versions are pinned so that formatting
#   gives the same result on every machine.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config git
  liblua5.4-dev libexpected-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
for group in "$@"; do
  case $group in
    clang) packages+=(clang-14 libclang-rt-14-dev clang-format-14) ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
