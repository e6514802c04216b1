#!/usr/bin/env bash
# The main job, shown end to end: builds prnflash, lays out a firmware package,
# brings up the virtual printer LAN (tools/lab) with four simulated printers,
# updates one with "prnflash /n" while prnwatch shows the progress messages,
# checks what the printer received against the package, follows the printer's
# restart, and shows that a printer that is not ready is refused.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target prnflash prnnet prnsim prnwatch prnfwgen prnstatus
exec bash tools/lab/lab.sh --config scripts/demo-printers.ini --prnsim build/bin/prnsim \
  -- bash scripts/demo-run.sh
