#!/usr/bin/env bash
# Discovery benchmark: 64 printers on the virtual printer LAN answer
# FindSnmpAgentProEx1 over IPv4 and IPv6; 20 runs with the default timing
# (1 pass, 2000 ms), then 20 with send count 3. Everything stays inside the
# LAN's private namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target prndiscbench prnnet prnsim >/dev/null
lab=lab/lan/lab.sh
if [ ! -f "$lab" ]; then
  echo "discovery.sh: needs the printer LAN ($lab)" >&2
  exit 2
fi
b=build/bin/prndiscbench
status=0
bash "$lab" --quiet --printers 64 --prnsim build/bin/prnsim -- "$b" --runs 20 --count 1 || status=1
bash "$lab" --quiet --printers 64 --prnsim build/bin/prnsim -- "$b" --runs 20 --count 3 || status=1
exit $status
