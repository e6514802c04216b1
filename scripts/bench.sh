#!/usr/bin/env bash
# Builds and runs the benchmarks in a private network namespace; every figure
# is a ratio against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target prnbench prnflash prnnet prnsim prnfwgen \
  prndev prnusb prnusbsim prnusbloop
b=build/bin/prnbench
bash scripts/isolated.sh sh -c "$b stream 64 && $b snmp 6 && $b flash 256 && $b flash 32 && $b usb 32"
# The wizard's start against a Qt program that shows one empty dialog, offscreen
# and on a real X server (Xvfb).
cmake --build --preset default --target prnwizbench prnemptydialog prnflash prnnet
QT_QPA_PLATFORM=offscreen build/bin/prnwizbench build/bin 20
xvfb-run -a env QT_QPA_PLATFORM=xcb build/bin/prnwizbench build/bin 20
# The network list's refresh on the virtual printer LAN (its own namespaces).
bash bench/refresh.sh
# prnfleet on the virtual printer LAN: a fleet of 20 at printer speed against
# one printer alone, its memory, and 250 printers (its own namespaces).
bash bench/fleet.sh
