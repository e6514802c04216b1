#!/usr/bin/env bash
# The main job, shown end to end: builds prnflash, lays out a firmware package,
# brings up the virtual printer LAN (tools/lab) with four simulated printers,
# updates one with "prnflash /n" while prnwatch shows the progress messages,
# checks what the printer received against the package, follows the printer's
# restart, and shows that a printer that is not ready is refused. Then the
# same over USB: "prnflash /u" through a private CUPS scheduler and the real
# USB libraries to a simulated USB printer, and one pulled out mid-transfer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target prnflash prnnet prnsim prnwatch prnfwgen prnstatus \
  prndev prnusb prnusbsim prncups
set +e
bash tools/lab/lab.sh --config scripts/demo-printers.ini --prnsim build/bin/prnsim \
  -- bash scripts/demo-run.sh
net=$?
rm -rf demo-out/usb
bash scripts/isolated.sh build/bin/prncups \
  --queue Quillar-Desk "usb://Quillar/K480nf%20Color%20MFP?serial=QC0000101" "Quillar K480nf Color MFP" \
  --queue Quillar-Unplugged "usb://Quillar/K480nf%20Color%20MFP?serial=QC0000102" "Quillar K480nf Color MFP" \
  -- /usr/bin/umockdev-wrapper build/bin/prnusbsim --config scripts/demo-usb-printers.ini \
     --out demo-out/usb/printers -- bash scripts/demo-usb-run.sh
usb=$?
set -e
echo
if [ "$net" = 0 ] && [ "$usb" = 0 ]; then
  echo "Demo OK"
else
  echo "Demo FAILED (network part: exit $net, USB part: exit $usb; see demo-out/)"
  exit 1
fi
