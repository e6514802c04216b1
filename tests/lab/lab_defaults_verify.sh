#!/usr/bin/env bash
# The lab's default printers with the example package (docs/examples/prnflash.cfg)
# as a newcomer tries them: prnfleet sends it to every printer not yet at its
# version, and each comes back at that version, verified. Runs on a LAN of
# four default printers (lab/lan/lab.sh, no --config).
#   lab_defaults_verify.sh BIN-DIR SOURCE-DIR
set -euo pipefail
[ "${PRNLAB:-}" = 1 ] || { echo "runs inside lab/lan/lab.sh" >&2; exit 2; }
bin=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pkg=$tmp/pkg
mkdir -p "$pkg" "$tmp/run"
cp "$source/docs/examples/prnflash.cfg" "$pkg/"
"$bin/prnfwgen" "$pkg/main-fw.bin" 60000 1 >/dev/null
"$bin/prnfwgen" "$pkg/engine-fw.bin" 30000 2 >/dev/null
"$bin/prnfwgen" "$pkg/panel-fw.bin" 20480 3 >/dev/null
version=$(sed -n '/^\[Fw0\]/,/^\[/s/^Version=//p' "$pkg/prnflash.cfg" | tr -d '\r')
[ -n "$version" ] || { echo "FAIL: no [Fw0] Version in the example package"; exit 1; }

code=0
XDG_RUNTIME_DIR=$tmp/run "$bin/prnfleet" --package "$pkg" --history "$tmp/history.sqlite" --json \
  --restart-timeout 60 --poll-interval 300 >"$tmp/events.jsonl" 2>"$tmp/stderr.txt" || code=$?

# What each printer was found at and how it ended, by address.
status=0
python3 - "$tmp/events.jsonl" "$version" "$code" <<'PY' || status=$?
import json, os, sys
events = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
version, code = sys.argv[2], int(sys.argv[3])
found = {e["address"]: e for e in events if e.get("event") == "printer"}
finished = {e["address"]: e for e in events if e.get("event") == "finished"}
failures = []
lab = os.environ["PRNLAB_IPV4"].split()
if set(found) != set(lab):
    failures.append("found %s, the lab has %s" % (sorted(found), lab))
for address, printer in sorted(found.items()):
    before = printer.get("firmware", "")
    if before < version:
        end = finished.get(address, {})
        if end.get("outcome") != "verified" or end.get("version_after") != version:
            failures.append("%s (%s) ended %s at %s, expected verified at %s"
                            % (address, before, end.get("outcome"), end.get("version_after"), version))
    elif printer.get("verdict") != "at-version" or address in finished:
        failures.append("%s (%s) is past %s: %s, expected left alone" % (address, before, version, printer.get("verdict")))
if not any(e.get("outcome") == "verified" for e in finished.values()):
    failures.append("no printer was updated")
if code != 0:
    failures.append("prnfleet ended with %d, expected 0" % code)
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("the lab's default printers: %d verified at %s, %d already past it"
      % (len(finished), version, len(found) - len(finished)))
PY
[ "$status" = 0 ] || { echo "--- prnfleet's stderr"; cat "$tmp/stderr.txt"; tail -5 "$tmp/events.jsonl"; }
exit "$status"
