#!/usr/bin/env bash
# Side by side on the virtual printer LAN (64 printers): our
# FindSnmpAgentProEx1 (prndiscbench, default timing: 1 pass, 2000 ms) and
# the print system's own SNMP discovery backend, pointed at the LAN's
# broadcast address through its own snmp.conf; each RUNS times (default 10),
# taking turns. Prints per run and in sum how many printers each found and
# how long it took.
#
#   bash bench/cups-snmp.sh [RUNS]
#
# The backend is /usr/lib/cups/backend/snmp, else the file named by
# CUPS_SNMP_BACKEND (an unpacked copy); without either the benchmark is
# skipped (exit 0). Everything runs inside the LAN's private namespaces.
set -euo pipefail

# ------------------------------------------------------------ on the LAN
if [ "${1:-}" = --inside ]; then
  backend=$2 runs=$3
  # Only inside the lab: the manager namespace has 10.78.0.1 on eth0, no
  # other address but loopback and no default route.
  addrs=$(ip -o addr show | awk '$3 == "inet" { print $4 }' | sort | tr '\n' ' ')
  if [ "${PRNLAB:-}" != 1 ] || [ "${PRNLAB_BROADCAST:-}" != 10.78.0.255 ] \
    || [ "$addrs" != "10.78.0.1/24 127.0.0.1/8 " ] || [ -n "$(ip route show default)" ]; then
    echo "cups-snmp.sh: --inside runs only on the printer LAN (lab/lan/lab.sh)" >&2
    exit 2
  fi
  n=$PRNLAB_PRINTERS
  work=$(mktemp -d "$PRNLAB_DIR/cups-snmp.XXXXXX")
  printf 'Address %s\nCommunity public\nDebugLevel 1\nMaxRunTime 10\n' "$PRNLAB_BROADCAST" >"$work/snmp.conf"
  now_ms() { echo $(($(date +%s%N) / 1000000)); }

  ours_v4=() ours_v6=() ours_ms=() cups_answered=() cups_listed=() cups_ms=()
  failed=0
  printf '%-4s  %-28s  %s\n' run "FindSnmpAgentProEx1 v4/v6 ms" "backend answered/listed ms"
  for ((r = 1; r <= runs; r++)); do
    # Ours: one call per process, timed by the program itself.
    line=$(timeout 30 "$PRNDISCBENCH" --runs 1 2>&1) || true
    if [[ $line =~ fewest\ v4\ ([0-9]+)\ v6\ ([0-9]+),\ duration\ mean\ ([0-9]+)\ ms ]]; then
      ours_v4+=("${BASH_REMATCH[1]}") ours_v6+=("${BASH_REMATCH[2]}") ours_ms+=("${BASH_REMATCH[3]}")
    else
      echo "cups-snmp.sh: prndiscbench gave no result: $line" >&2
      failed=1
      ours_v4+=(0) ours_v6+=(0) ours_ms+=(0)
    fi
    # The backend: one line per device listed on stdout; its debug log shows
    # every printer whose reply to the broadcast arrived (add_cache).
    start=$(now_ms)
    status=0
    CUPS_SERVERROOT=$work timeout 30 "$backend" >"$work/out.$r" 2>"$work/err.$r" || status=$?
    ms=$(($(now_ms) - start))
    if [ "$status" != 0 ]; then
      echo "cups-snmp.sh: the backend ended with $status (log: $(tail -n 1 "$work/err.$r"))" >&2
      failed=1
    fi
    listed=$(grep -c '^network ' "$work/out.$r" || true)
    answered=$(grep -o 'add_cache([^)]*addrname="[^"]*"' "$work/err.$r" | sort -u | wc -l)
    cups_answered+=("$answered") cups_listed+=("$listed") cups_ms+=("$ms")
    printf '%-4s  %-28s  %s\n' "$r" "${ours_v4[-1]}/${ours_v6[-1]} ${ours_ms[-1]}" "$answered/$listed $ms"
  done

  stats() { # min/mean/max of the numbers given
    printf '%s\n' "$@" | awk 'NR == 1 || $1 < lo { lo = $1 } NR == 1 || $1 > hi { hi = $1 } { s += $1 }
      END { printf "%d/%.1f/%d", lo, s / NR, hi }'
  }
  echo
  echo "$n printers, $runs runs each; min/mean/max"
  printf '%-44s  %-16s  %s\n' "" "printers found" "time ms"
  printf '%-44s  %-16s  %s\n' "FindSnmpAgentProEx1 (IPv4)" "$(stats "${ours_v4[@]}")" "$(stats "${ours_ms[@]}")"
  printf '%-44s  %-16s  %s\n' "FindSnmpAgentProEx1 (IPv6)" "$(stats "${ours_v6[@]}")" ""
  printf '%-44s  %-16s  %s\n' "backend snmp: listed (stdout)" "$(stats "${cups_listed[@]}")" "$(stats "${cups_ms[@]}")"
  printf '%-44s  %-16s  %s\n' "backend snmp: answered the broadcast (log)" "$(stats "${cups_answered[@]}")" ""
  exit $failed
fi

# ------------------------------------------------------------ outside
runs=${1:-10}
if ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ] || [ "$runs" -gt 100 ]; then
  echo "usage: bash bench/cups-snmp.sh [RUNS]   (1 to 100, default 10)" >&2
  exit 2
fi
backend=/usr/lib/cups/backend/snmp
if [ ! -x "$backend" ]; then
  backend=${CUPS_SNMP_BACKEND:-}
  if [ -z "$backend" ] || [ ! -f "$backend" ] || [ ! -x "$backend" ]; then
    echo "cups-snmp.sh: skipped: no /usr/lib/cups/backend/snmp, and CUPS_SNMP_BACKEND names no executable file${backend:+ ($backend)}"
    exit 0
  fi
fi
backend=$(realpath "$backend")
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target prndiscbench prnnet prnsim >/dev/null
echo "backend: $backend"
PRNDISCBENCH=$PWD/build/bin/prndiscbench \
  bash lab/lan/lab.sh --quiet --printers 64 --prnsim build/bin/prnsim -- \
  bash "$PWD/bench/cups-snmp.sh" --inside "$backend" "$runs"
