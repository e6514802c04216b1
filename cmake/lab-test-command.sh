#!/usr/bin/env bash
# The command line of a test on the printer LAN: lab.sh [LAB OPTIONS] -- PROGRAM [ARG...].
# Listing a program's test cases needs no LAN; bringing one of 250 printers up
# only to list them takes half a minute, at build time.
set -euo pipefail
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
    shift
    exec "$@"
  fi
done
exec bash "$(dirname "$0")/../tools/lab/lab.sh" "$@"
