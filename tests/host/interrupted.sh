#!/usr/bin/env bash
# Like exit_status.sh, but sends SIGTERM to the command once it has run for SECONDS.
# Usage: interrupted.sh SECONDS COMMAND...
delay=$1
shift
"$@" 2>&1 &
pid=$!
sleep "$delay"
kill -TERM "$pid"
wait "$pid"
echo "exit status: $?"
