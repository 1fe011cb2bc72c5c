#!/usr/bin/env bash
# The plug-in must export its two C entry points and nothing else.
set -euo pipefail
exported=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$exported" != "logInit registerHandler " ]; then
  echo "unexpected exports: $exported"
  exit 1
fi
