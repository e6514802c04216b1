#!/usr/bin/env bash
# Discovery of a site beyond the exports' 64 agents: 250 printers on the
# virtual printer LAN answer prnnet::discoverAgents over IPv4 and IPv6; 20
# runs with the default timing (1 request, 1 pass, 2000 ms). Per run: how many
# of 250 were listed and the time. Everything stays inside the LAN's private
# namespaces. Not part of the tests: run it by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target prndiscsitebench prnnet prnsim >/dev/null
lab=lab/lan/lab.sh
if [ ! -f "$lab" ]; then
  echo "discovery-site.sh: needs the printer LAN ($lab)" >&2
  exit 2
fi
exec bash "$lab" --quiet --printers 250 --prnsim build/bin/prnsim -- build/bin/prndiscsitebench --runs 20 "$@"
