#!/usr/bin/env bash
# Fleet benchmark (prnfleet) on the virtual printer LAN:
#   speed  20 printers reading at 200 KB/s, a 3 MB package, --parallel 20: the
#          whole fleet (send, restart, verification) against one printer alone,
#          side by side in one run, and prnfleet's peak memory for 1, 5 and 20;
#   scale  250 printers: 20 discovery dry runs (each printer once, both
#          families joined), then a fleet run at --parallel 32 that should
#          verify all 250.
# usage: bench/fleet.sh [speed|scale|all]   (default all; FLEET_ROUNDS=3 rounds
# of the speed part, FLEET_DISCOVERY_RUNS=20). Everything stays inside the LAN's
# private namespaces. Exit code 1 when a target was missed, 2 when the bench
# could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
part=${1:-all}
case $part in
  speed | scale | all) ;;
  *)
    echo "usage: bench/fleet.sh [speed|scale|all]" >&2
    exit 2
    ;;
esac
cmake --preset default >/dev/null
cmake --build --preset default --target prnfleet prnnet prnsim prnfwgen >/dev/null
lab=lab/lan/lab.sh
results=$(mktemp)
trap 'rm -f "$results"' EXIT
status=0
run() { # printers part
  local code=0
  bash "$lab" --quiet --printers "$1" --prnsim build/bin/prnsim \
    -- python3 bench/fleet_bench.py build/bin "$2" "$results" || code=$?
  [ "$code" -le "$status" ] || status=$code
}
if [ "$part" = speed ] || [ "$part" = all ]; then run 20 speed; fi
if [ "$part" = scale ] || [ "$part" = all ]; then run 250 scale; fi
echo
echo "== fleet benchmark =="
cat "$results"
exit "$status"
