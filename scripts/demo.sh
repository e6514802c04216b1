#!/usr/bin/env bash
# The main job, shown end to end: builds prnflash, lays out a firmware package,
# starts simulated printers in a private network namespace, updates one with
# "prnflash /n" while prnwatch shows the progress messages, checks what the
# printer received against the package, and follows the printer's restart.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target prnflash prnnet prnsim prnwatch prnfwgen prnstatus
exec bash scripts/isolated.sh bash scripts/demo-run.sh
