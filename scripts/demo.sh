#!/usr/bin/env bash
# The main job, shown end to end: builds prnflash, lays out a firmware package,
# brings up the virtual printer LAN (lab/lan) with four simulated printers,
# updates one with "prnflash /n" while prnwatch shows the progress messages,
# checks what the printer received against the package, follows the printer's
# restart, and shows that a printer that is not ready is refused. Then the
# same over USB: "prnflash /u" through a private CUPS scheduler and the real
# USB libraries to a simulated USB printer, and one pulled out mid-transfer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo-programs
root=$(pwd)
DEMO_BIN=$root/build/bin DEMO_DATA=$root/scripts DEMO_CONFIG=$root/docs/examples/prnflash.cfg \
  DEMO_LAB=$root/lab/lan/lab.sh DEMO_OUT=$root/demo-out exec bash scripts/demo-all.sh
