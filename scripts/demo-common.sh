# Pieces both parts of the demonstration use; sourced by demo-run.sh and
# demo-usb-run.sh, which set bin, out and pkg first.

n=0
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
# step TEXT: a numbered heading; DEMO_STEP_PREFIX names the part ("USB ").
step() { n=$((n + 1)); printf '\n%s== %s%d. %s%s\n' "$bold" "${DEMO_STEP_PREFIX:-}" "$n" "$*" "$plain"; }

# prnwatch prints one line per message (one per 4096-byte block); shown here:
# start, done, failures, and progress each time it reaches another tenth.
show_progress() {
  awk -F'\t' '$2 ~ /^progress/ { p = $2; sub(/progress /, "", p); p = int(p / 10);
                 if (p == shown) next; shown = p }
               { print "   prnwatch: " $0; fflush() }' shown=-1
}

# update SWITCH TARGET: runs "prnflash SWITCH TARGET" from the package with
# prnwatch as the caller's window; sets code and watch_code to the two exit
# codes. A prnwatch still running when the script ends is stopped.
watch=""
update() {
  rm -f "$out/watch.ready"
  "$bin/prnwatch" DemoCaller "prnflash demo" --timeout 120000 --ready-file "$out/watch.ready" \
    > >(show_progress) &
  watch=$!
  for _ in $(seq 100); do [ -e "$out/watch.ready" ] && break; sleep 0.05; done
  set +e
  "$pkg/prnflash" "$1" "$2" DemoCaller "prnflash demo"
  code=$?
  wait "$watch"; watch_code=$?
  set -e
  watch=""
}
