#!/usr/bin/env bash
# libprndev's bulk-out channel against a plain libusb loop to the same
# simulated USB printer (prnusbsim, through umockdev), and what a waiting read
# costs in processor time. Usage: bash bench/usb-channel.sh [MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target prnusbbench prndev
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash scripts/isolated.sh umockdev-wrapper build/bin/prnusbbench "${1:-32}" "$out"
