#!/usr/bin/env bash
# Runs the demonstration with programs that are already built or installed:
# the network part on the virtual printer LAN, then the USB part through a
# private CUPS scheduler and simulated USB printers, then a short fleet run on
# a LAN of its own. Where things are comes
# from the environment (absolute paths; scripts/demo.sh and prnflash-demo set
# them):
#   DEMO_BIN     folder with prnflash, the libraries and the tools
#   DEMO_DATA    folder with the demo's scripts and printer descriptions
#   DEMO_CONFIG  the example prnflash.cfg
#   DEMO_LAB     the virtual printer LAN (lab.sh)
#   DEMO_OUT     where the demo writes what it shows (made anew)
set -euo pipefail
: "${DEMO_BIN:?}" "${DEMO_DATA:?}" "${DEMO_CONFIG:?}" "${DEMO_LAB:?}" "${DEMO_OUT:?}"
export DEMO_BIN DEMO_DATA DEMO_CONFIG DEMO_LAB DEMO_OUT
for tool in umockdev-wrapper cupsd lpadmin ip unshare; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] \
    || { echo "the demonstration needs $tool (Debian: umockdev, cups-daemon, cups-client, iproute2)" >&2; exit 1; }
done
rm -rf "$DEMO_OUT"
mkdir -p "$DEMO_OUT"
set +e
bash "$DEMO_LAB" --config "$DEMO_DATA/demo-printers.ini" --prnsim "$DEMO_BIN/prnsim" \
  -- bash "$DEMO_DATA/demo-run.sh"
net=$?
bash "$DEMO_DATA/isolated.sh" "$DEMO_BIN/prncups" \
  --queue Quillar-Desk "usb://Quillar/K480nf%20Color%20MFP?serial=QC0000101" "Quillar K480nf Color MFP" \
  --queue Quillar-Unplugged "usb://Quillar/K480nf%20Color%20MFP?serial=QC0000102" "Quillar K480nf Color MFP" \
  -- /usr/bin/umockdev-wrapper "$DEMO_BIN/prnusbsim" --config "$DEMO_DATA/demo-usb-printers.ini" \
     --out "$DEMO_OUT/usb/printers" -- bash "$DEMO_DATA/demo-usb-run.sh"
usb=$?
bash "$DEMO_LAB" --config "$DEMO_DATA/demo-fleet-printers.ini" --prnsim "$DEMO_BIN/prnsim" \
  -- bash "$DEMO_DATA/demo-fleet-run.sh"
fleet=$?
set -e
echo
if [ "$net" = 0 ] && [ "$usb" = 0 ] && [ "$fleet" = 0 ]; then
  echo "Demo OK"
else
  echo "Demo FAILED (network part: exit $net, USB part: exit $usb, fleet part: exit $fleet; see $DEMO_OUT/)"
  exit 1
fi
