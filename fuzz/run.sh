#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a short while, several at a time, each from
# its seeds in fuzz/seeds/<target>/ plus the inputs earlier runs found (kept in the build).
# A crash, a sanitizer report, a leak or a slow input fails the run; the input that did it
# is left in the build folder.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS] [PARALLEL]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-30}
parallel=${3:-4}
targets=(fuzz_identifier fuzz_json_value fuzz_lua_value fuzz_instance_calls)

run_one() {
  local target=$1 corpus=$build/fuzz/corpus/$1
  mkdir -p "$corpus"
  cd "$build/fuzz"
  if "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" "$root/fuzz/seeds/$target" >"$target.log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$target.log" |
      grep -o '[0-9]*$') runs, no failure"
  else
    echo "$target: FAILED"
    tail -n 40 "$target.log"
    return 1
  fi
}
export -f run_one
export build root seconds

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}' | tee "$build/fuzz/summary.log" ||
  status=1
passed=$(grep -c ', no failure$' "$build/fuzz/summary.log" || true)
echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
exit $status
