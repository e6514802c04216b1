#!/usr/bin/env bash
# Screenshots of the wizard's pages and dialogs from the real widgets,
# offscreen, with the fonts a desktop here has (DejaVu; WenQuanYi Micro Hei for
# Chinese), in English, German and Chinese: docs/screenshots/ at 100 %
# (committed) and docs/screenshots/200/ at 200 % (not committed). The wizard
# runs on a virtual printer LAN of three simulated printers (lab/lan), so its
# network list is filled by a real discovery that never leaves the lab's own
# namespaces; the USB list shows a simulated USB printer (umockdev). The same run checks that every text of every page and dialog
# fits, in all ten languages.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target wizard_screens_test prnsim prnnet prndev prnusb prnfwgen
for scale in 1 2; do
  dir=$PWD/docs/screenshots
  [ "$scale" = 1 ] || dir=$dir/200
  bash lab/lan/lab.sh --quiet --config tests/wizard/screens.ini --prnsim build/bin/prnsim -- \
    env QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=$scale PRNFLASH_SCREENSHOT_DIR="$dir" \
    bash tests/usb/with-umockdev.sh build/bin/wizard_screens_test
done
ls -l docs/screenshots/*.png
