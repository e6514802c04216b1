#!/usr/bin/env bash
# The demonstration's last part: prnfleet updates a small fleet at once on the
# virtual printer LAN (printers from scripts/demo-fleet-printers.ini), follows
# each printer through its restart, checks its version and records it all.
set -euo pipefail
[ "${PRNLAB:-}" = "1" ] || { echo "run scripts/demo.sh (or prnflash-demo) instead" >&2; exit 2; }
bin=$DEMO_BIN
out=$DEMO_OUT/fleet
rm -rf "$out"
mkdir -p "$out/package"
pkg=$out/package
DEMO_STEP_PREFIX="Fleet "
. "$DEMO_DATA/demo-common.sh"
export XDG_RUNTIME_DIR=$out/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
history=$out/history.sqlite

step "A package of 400 KB in its own folder, each file with its SHA256 in prnflash.cfg"
"$bin/prnfwgen" "$pkg/main-fw.bin" 240000 1 >/dev/null
"$bin/prnfwgen" "$pkg/engine-fw.bin" 120000 2 >/dev/null
"$bin/prnfwgen" "$pkg/panel-fw.bin" 40960 3 >/dev/null
cp "$DEMO_CONFIG" "$pkg/prnflash.cfg"
"$bin/prncfg" sha256 "$pkg/prnflash.cfg" "$pkg/prnflash.cfg"
grep -E '^(FileName|Version|SHA256)' "$pkg/prnflash.cfg" | sed 's/^/   /'

step "prnfleet --dry-run: what a run would do with each printer of the LAN"
"$bin/prnfleet" --package "$pkg" --history "$history" --dry-run | sed 's/^/   /'

step "prnfleet --parallel 4: the fleet updated at once, each printer verified after its restart"
set +e
"$bin/prnfleet" --package "$pkg" --history "$history" --parallel 4 --restart-timeout 60 | sed 's/^/   /'
code=${PIPESTATUS[0]}
set -e
echo "   prnfleet exit code: $code (1 = not every selected printer was verified)"

step "prnfleet history: every attempt, as the database keeps it"
"$bin/prnfleet" history --history "$history" | cut -c1-150 | sed 's/^/   /'

step "Result"
verified=$("$bin/prnfleet" history --history "$history" --json | grep -c '"outcome":"verified"' || true)
old=$("$bin/prnfleet" history --history "$history" --json | grep -c '"outcome":"failed-old-version"' || true)
refused=$("$bin/prnfleet" history --history "$history" --json | grep -c '"outcome":"failed-not-granted"' || true)
if [ "$code" = 1 ] && [ "$verified" = 3 ] && [ "$old" = 1 ] && [ "$refused" = 1 ]; then
  echo "   3 printers verified at 01.03.00, store-mfp kept its old firmware, jammed-2 refused, lobby already"
  echo "   up to date and skipped; all of it in the history. Fleet demo OK."
else
  echo "   Fleet demo FAILED (exit $code, $verified verified, $old old version, $refused refused; see $out/)"
  exit 1
fi
