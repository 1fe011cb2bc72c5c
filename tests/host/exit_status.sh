#!/usr/bin/env bash
# Runs the command with its standard error merged into its output and prints its exit status
# last. CTest ignores a test's exit code once PASS_REGULAR_EXPRESSION is set, so the expression
# checks this line instead.
"$@" 2>&1
echo "exit status: $?"
