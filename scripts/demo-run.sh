#!/usr/bin/env bash
# The demonstration itself; scripts/demo.sh runs it in the manager namespace of
# the virtual printer LAN (lab/lan/lab.sh), printers from scripts/demo-printers.ini.
set -euo pipefail
[ "${PRNLAB:-}" = "1" ] || { echo "run scripts/demo.sh (or prnflash-demo) instead" >&2; exit 2; }
bin=$DEMO_BIN
out=$DEMO_OUT
rm -rf "$out"
mkdir -p "$out/package" "$out/printers"
pkg=$out/package
. "$DEMO_DATA/demo-common.sh"

# A printer's address on the LAN, by name.
address_of() { awk -F'\t' -v name="$1" '$2 == name { print $3 }' "$PRNLAB_TABLE"; }
office=$(address_of office-mfp)
jammed=$(address_of jammed-mfp)
# What a printer recorded lives in the lab, which is gone after the demo: keep a copy.
watch=""
keep_records() {
  [ -z "$watch" ] || kill "$watch" 2>/dev/null || true
  for name in $PRNLAB_NAMES; do
    mkdir -p "$out/printers/$name"
    cp -r "$PRNLAB_DIR/$name/received.log" "$PRNLAB_DIR/$name/files" "$out/printers/$name/" 2>/dev/null || true
  done
}
trap keep_records EXIT

step "What an administrator runs first: prnfind lists the family's printers on the LAN"
# Discovery as prnflash's network list does it: one SNMP request from every
# local address to 255.255.255.255 and to ff02::1, the package's SysOID list
# and timing (docs/examples/prnflash.cfg), then each printer's status.
"$bin/prnfind" --config "$DEMO_CONFIG" | sed 's/^/   /'
found=$("$bin/prnfind" --config "$DEMO_CONFIG" --json --wait 1000 | grep -c '"address"' || true)
# Each printer answers over IPv4 and over IPv6.
expected=$(( $(wc -w <<<"$PRNLAB_NAMES") * 2 ))
[ "$found" -eq "$expected" ] || { echo "prnfind found $found of $expected printers" >&2; exit 1; }
echo "   prnfind found all $expected (each printer once over IPv4 and once over IPv6)"

step "The same printers, each read with prnstatus"
printf '   %-12s %-10s %s\n' name address status
for name in $PRNLAB_NAMES; do
  printf '   %-12s %-10s %s\n' "$name" "$(address_of "$name")" "$("$bin/prnstatus" "$(address_of "$name")" || true)"
done

step "A firmware package: prnflash, libprnnet.so, prnflash.cfg and three firmware files"
cp "$bin/prnflash" "$bin/libprnnet.so" "$pkg/"
cp "$DEMO_CONFIG" "$pkg/"
"$bin/prnfwgen" "$pkg/main-fw.bin" 3000000 1
"$bin/prnfwgen" "$pkg/engine-fw.bin" 1200000 2
"$bin/prnfwgen" "$pkg/panel-fw.bin" 409600 3      # 100 blocks of 4096 bytes exactly
ls -l "$pkg"
grep -E '^(FwCount|FileName|S[0-9A-F]{2})' "$pkg/prnflash.cfg"

export XDG_RUNTIME_DIR=$out/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

step "Update office-mfp: prnflash /n $office DemoCaller \"prnflash demo\""
update /n "$office"
echo "   prnflash exit code: $code (0 = all files sent); prnwatch exit code: $watch_code"
code1=$code

step "What office-mfp received, checked against the package"
rec=$PRNLAB_DIR/office-mfp
grep -E '^(open|file|close|update)' "$rec/received.log" | sed 's/^/   /'
ok=1
i=0
trailers=(AA5555AA AA5555AA 00000000)
for f in main-fw.bin engine-fw.bin panel-fw.bin; do
  want=$(sha256sum "$pkg/$f" | cut -d' ' -f1)
  line=$(grep "^file $i " "$rec/received.log" || true)
  if [[ "$line" == *"sha256=$want"* && "$line" == *"trailer=${trailers[$i]}"* ]] \
     && cmp -s "$pkg/$f" "$rec/files/$i.bin"; then
    echo "   $f: identical ($(stat -c %s "$pkg/$f") bytes, sha256 ${want:0:16}..., trailer ${trailers[$i]})"
  else
    echo "   $f: MISMATCH"; ok=0
  fi
  i=$((i + 1))
done

step "office-mfp restarts: its status as prnflash reads it"
final=""
for _ in $(seq 20); do
  line=$("$bin/prnstatus" "$office" || true)
  echo "   $(date +%T) $line"
  if [[ "$line" == *"state 0,"* && "$line" == *"firmware 01.03.00"* ]]; then final=$line; break; fi
  sleep 1
done

step "A printer that is not ready is refused before anything is sent"
update /n "$jammed"
code2=$code
echo "   prnflash exit code: $code2 (254 = -2: status unreadable or state not granted by [Granted])"
[ -e "$PRNLAB_DIR/jammed-mfp/files/0.bin" ] && { echo "   jammed-mfp received data: WRONG"; ok=0; } \
  || echo "   jammed-mfp received nothing"

step "Result"
if [ "$code1" = 0 ] && [ "$ok" = 1 ] && [ -n "$final" ] && [ "$code2" = 254 ]; then
  echo "   office-mfp updated from 01.02.03 to 01.03.00; every byte checked; jammed-mfp refused. Network demo OK."
else
  echo "   Network demo FAILED (see $out/)"; exit 1
fi
