#!/usr/bin/env bash
# The USB part of the demonstration. scripts/demo.sh runs it under a private
# CUPS scheduler (prncups, two queues) and the simulated USB printers of
# scripts/demo-usb-printers.ini (umockdev-wrapper prnusbsim), inside a private
# network namespace.
set -euo pipefail
[ -n "${CUPS_SERVER:-}" ] && [ -n "${UMOCKDEV_DIR:-}" ] || { echo "run scripts/demo.sh (or prnflash-demo) instead" >&2; exit 2; }
bin=$DEMO_BIN
out=$DEMO_OUT/usb
pkg=$out/package
rec=$out/printers
mkdir -p "$pkg"
DEMO_STEP_PREFIX="USB "
. "$DEMO_DATA/demo-common.sh"

step "The print queues: each on the usb: URI of one printer, with the family's driver"
lpstat -v | sed 's/^/   /'
for q in Quillar-Desk Quillar-Unplugged; do
  echo "   $q: $(lpoptions -p "$q" | grep -o "printer-make-and-model='[^']*'")"
done

step "A USB firmware package: prnflash, libprndev.so, libprnusb.so, prnflash.cfg, two firmware files"
cp "$bin/prnflash" "$bin/libprndev.so" "$bin/libprnusb.so" "$bin/libprnnet.so" "$pkg/"
cat > "$pkg/prnflash.cfg" <<'CFG'
[General]
Encoding=0
VID=1209
PID=0001
FwCount=2
[Granted]
S00*=1
[Fw0]
FileName=main-fw.bin
[Fw1]
FileName=panel-fw.bin
CFG
"$bin/prnfwgen" "$pkg/main-fw.bin" 2000000 11
"$bin/prnfwgen" "$pkg/panel-fw.bin" 409600 12
ls -l "$pkg"

export XDG_RUNTIME_DIR=$out/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
trap '[ -z "$watch" ] || kill "$watch" 2>/dev/null || true' EXIT

step "Update desk-mfp over USB: prnflash /u Quillar-Desk DemoCaller \"prnflash demo\""
update /u Quillar-Desk
code1=$code
echo "   prnflash exit code: $code1 (0 = all files sent)"

step "What desk-mfp received over the USB channel, checked against the package"
grep -E '^(open|file|close|update)' "$rec/desk-mfp/received.log" | sed 's/^/   /'
ok=1
i=0
trailers=(AA5555AA 00000000)
for f in main-fw.bin panel-fw.bin; do
  want=$(sha256sum "$pkg/$f" | cut -d' ' -f1)
  line=$(grep "^file $i " "$rec/desk-mfp/received.log" || true)
  if [[ "$line" == *"sha256=$want"* && "$line" == *"trailer=${trailers[$i]}"* ]] \
     && cmp -s "$pkg/$f" "$rec/desk-mfp/files/$i.bin"; then
    echo "   $f: identical ($(stat -c %s "$pkg/$f") bytes, sha256 ${want:0:16}..., trailer ${trailers[$i]})"
  else
    echo "   $f: MISMATCH"; ok=0
  fi
  i=$((i + 1))
done

step "unplugged-mfp is pulled out during the transfer: prnflash /u Quillar-Unplugged"
update /u Quillar-Unplugged
code2=$code
echo "   prnflash exit code: $code2 (252 = -4: a block was not written)"

step "USB result"
if [ "$code1" = 0 ] && [ "$ok" = 1 ] && [ "$code2" = 252 ]; then
  echo "   desk-mfp updated over USB, every byte checked; the unplugged printer reported as a write failure. USB demo OK."
else
  echo "   USB demo FAILED (see $out/)"; exit 1
fi
