#!/usr/bin/env bash
# Runs the host and prints what it wrote to standard output, then what it wrote to standard
# error, then its exit status:
#   stdout:
#   ...
#   stderr:
#   ...
#   exit status: N
# CTest ignores a test's exit code once PASS_REGULAR_EXPRESSION is set, so the expression checks
# the last line instead.
# Usage: run_host.sh [--signal NAME AT]... [--within SECONDS] COMMAND...
#   --signal sends signal NAME once the command has run for AT seconds (in the order given);
#   --within ends the command with SIGKILL, and says so, when it is still running SECONDS after
#   the last signal.
set -uo pipefail
signals=()
within=
while [[ $# -gt 0 ]]; do
    case $1 in
        --signal) signals+=("$2" "$3"); shift 3 ;;
        --within) within=$2; shift 2 ;;
        *) break ;;
    esac
done
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# Job control, so that the command does not start with SIGINT ignored as background jobs do.
set -m
"$@" >"$out" 2>"$err" &
pid=$!
set +m
slept=0
for ((i = 0; i < ${#signals[@]}; i += 2)); do
    at=${signals[i + 1]}
    sleep "$(awk -v at="$at" -v slept="$slept" 'BEGIN { print at - slept }')"
    slept=$at
    kill -s "${signals[i]}" "$pid"
done
if [[ -n $within ]]; then
    for ((tenths = 0; tenths < within * 10; ++tenths)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "still running ${within} s after the last signal"
        kill -KILL "$pid"
    fi
fi
wait "$pid"
status=$?
echo "stdout:"
cat "$out"
echo "stderr:"
cat "$err"
echo "exit status: $status"
