#!/usr/bin/env bash
# Refresh benchmark: 64 printers on the virtual printer LAN, 8 of them silent
# to status reads; the network list's refresh with status reads one by one
# against the page's bounded pool, side by side in one run. Everything stays
# inside the LAN's private namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target prnrefreshbench prnnet prnsim >/dev/null
exec bash lab/lan/lab.sh --quiet --printers 64 --config bench/refresh.ini --prnsim build/bin/prnsim \
  -- build/bin/prnrefreshbench --runs "${RUNS:-1}"
