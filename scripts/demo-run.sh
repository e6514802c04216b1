#!/usr/bin/env bash
# The demonstration itself; scripts/demo.sh runs it in a private network namespace.
set -euo pipefail
[ "${PRNFLASH_ISOLATED:-}" = "1" ] || { echo "run scripts/demo.sh instead" >&2; exit 2; }
cd "$(dirname "$0")/.."
bin=build/bin
out=demo-out
rm -rf "$out"
mkdir -p "$out/package" "$out/printers"
pkg=$out/package
if [ -t 1 ]; then step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }; else step() { printf '\n== %s\n' "$*"; }; fi

step "1. A firmware package: prnflash, libprnnet.so, prnflash.cfg and three firmware files"
cp "$bin/prnflash" "$bin/libprnnet.so" "$pkg/"
cp docs/examples/prnflash.cfg "$pkg/"
"$bin/prnfwgen" "$pkg/main-fw.bin" 3000000 1
"$bin/prnfwgen" "$pkg/engine-fw.bin" 1200000 2
"$bin/prnfwgen" "$pkg/panel-fw.bin" 409600 3      # 100 blocks of 4096 bytes exactly
ls -l "$pkg"
grep -E '^(FwCount|FileName|S[0-9A-F]{2})' "$pkg/prnflash.cfg"

step "2. Two simulated printers on the namespace's test network"
ip addr add 10.77.0.3/24 dev lab1
cat > "$out/printers.ini" <<'INI'
[printer office-mfp]
bind = 10.77.0.2
sysname = Office MFP
fw-version = 01.02.03
new-version = 01.03.00
update-time = 4000

[printer jammed-mfp]
bind = 10.77.0.3
sysname = Jammed MFP
state = 10
error-class = 2
error-code = 14
INI
"$bin/prnsim" --config "$out/printers.ini" --out "$out/printers" --ready-file "$out/prnsim.ready" \
  2>"$out/prnsim.log" &
sim=$!
watch=""
cleanup() { kill "$sim" ${watch:+"$watch"} 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 100); do [ -e "$out/prnsim.ready" ] && break; sleep 0.1; done
cat "$out/prnsim.ready"
"$bin/prnstatus" 10.77.0.2
"$bin/prnstatus" 10.77.0.3

export XDG_RUNTIME_DIR=$out/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
# prnwatch prints one line per message (one per 4096-byte block); shown here:
# start, done, failures, and progress each time it reaches another tenth.
show_progress() {
  awk -F'\t' '$2 ~ /^progress/ { p = $2; sub(/progress /, "", p); p = int(p / 10);
                 if (p == shown) next; shown = p }
               { print "   prnwatch: " $0; fflush() }' shown=-1
}

# Runs "prnflash /n TARGET" with prnwatch as the caller's window; sets code and
# watch_code to the two exit codes.
update() {
  rm -f "$out/watch.ready"
  "$bin/prnwatch" DemoCaller "prnflash demo" --timeout 120000 --ready-file "$out/watch.ready" \
    > >(show_progress) &
  watch=$!
  for _ in $(seq 100); do [ -e "$out/watch.ready" ] && break; sleep 0.05; done
  set +e
  "$pkg/prnflash" /n "$1" DemoCaller "prnflash demo"
  code=$?
  wait "$watch"; watch_code=$?
  set -e
  watch=""
}

step "3. Update office-mfp: prnflash /n 10.77.0.2 DemoCaller \"prnflash demo\""
update 10.77.0.2
echo "   prnflash exit code: $code (0 = all files sent); prnwatch exit code: $watch_code"
code1=$code

step "4. What office-mfp received, checked against the package"
grep -E '^(open|file|close|update)' "$out/printers/office-mfp/received.log" | sed 's/^/   /'
ok=1
i=0
trailers=(AA5555AA AA5555AA 00000000)
for f in main-fw.bin engine-fw.bin panel-fw.bin; do
  want=$(sha256sum "$pkg/$f" | cut -d' ' -f1)
  line=$(grep "^file $i " "$out/printers/office-mfp/received.log" || true)
  if [[ "$line" == *"sha256=$want"* && "$line" == *"trailer=${trailers[$i]}"* ]] \
     && cmp -s "$pkg/$f" "$out/printers/office-mfp/files/$i.bin"; then
    echo "   $f: identical ($(stat -c %s "$pkg/$f") bytes, sha256 ${want:0:16}..., trailer ${trailers[$i]})"
  else
    echo "   $f: MISMATCH"; ok=0
  fi
  i=$((i + 1))
done

step "5. office-mfp restarts: its status as prnflash reads it"
final=""
for _ in $(seq 20); do
  line=$("$bin/prnstatus" 10.77.0.2 || true)
  echo "   $(date +%T) $line"
  if [[ "$line" == *"state 0,"* && "$line" == *"firmware 01.03.00"* ]]; then final=$line; break; fi
  sleep 1
done

step "6. A printer that is not ready is refused before anything is sent"
update 10.77.0.3
code2=$code
echo "   prnflash exit code: $code2 (254 = -2: status unreadable or state not granted by [Granted])"
[ -e "$out/printers/jammed-mfp/files/0.bin" ] && { echo "   jammed-mfp received data: WRONG"; ok=0; } \
  || echo "   jammed-mfp received nothing"

step "Result"
if [ "$code1" = 0 ] && [ "$ok" = 1 ] && [ -n "$final" ] && [ "$code2" = 254 ]; then
  echo "   office-mfp updated from 01.02.03 to 01.03.00; every byte checked; jammed-mfp refused. Demo OK."
else
  echo "   Demo FAILED (see $out/)"; exit 1
fi
