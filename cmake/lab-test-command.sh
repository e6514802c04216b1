#!/usr/bin/env bash
# Runs a lab test's command line as it is given (the LAN's command, "--", the
# program and its arguments), except a listing of the program's test cases:
# that needs no LAN, and bringing one of 250 printers up only to list them
# takes half a minute, at build time.
set -euo pipefail
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
    shift
    exec "$@"
  fi
done
exec "$@"
