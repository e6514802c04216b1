#!/usr/bin/env bash
# Screenshots of the wizard's pages from the real widgets, offscreen, with the
# fonts a desktop here has (DejaVu; WenQuanYi Micro Hei for Chinese), in
# English, German and Chinese: docs/screenshots/ at 100 % (committed) and
# docs/screenshots/200/ at 200 % (not committed). The same run checks that
# every text of every page fits, in all ten languages.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target wizard_screens_test
t=build/bin/wizard_screens_test
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 PRNFLASH_SCREENSHOT_DIR=docs/screenshots "$t"
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 PRNFLASH_SCREENSHOT_DIR=docs/screenshots/200 "$t"
ls -l docs/screenshots/*.png
