#!/usr/bin/env bash
# lab/lan/lab.sh as a whole: usage errors, every printer answering over
# IPv4 and IPv6, COMMAND's exit code, and nothing left behind afterwards -
# after a normal end, after SIGTERM, and after the lab was killed outright.
set -uo pipefail
lab=$1
prnsim=$2
counter=$(dirname "$lab")/count_replies.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Usage errors and information.
for args in "--printers 0 -- true" "--printers 254 -- true" "--printers 2" "--bogus -- true"; do
  # shellcheck disable=SC2086
  out=$(bash "$lab" --prnsim "$prnsim" $args 2>&1); rc=$?
  [ "$rc" = 2 ] && [[ "$out" == lab.sh:* ]] || fail "lab.sh $args: exit $rc, \"$out\""
done
bash "$lab" --help | grep -q '^usage: lab.sh' || fail "--help"
bash "$lab" --version | grep -q '^lab.sh ' || fail "--version"
# Installed, a link named prnlab leads to it: it names itself by that name.
ln -s "$(readlink -f "$lab")" "$tmp/prnlab"
"$tmp/prnlab" --help | grep -q '^usage: prnlab \[' || fail "--help through a link named prnlab"
"$tmp/prnlab" --version | grep -q '^prnlab ' || fail "--version through a link named prnlab"
out=$("$tmp/prnlab" --bogus -- true 2>&1) && fail "prnlab --bogus succeeded"
[[ "$out" == "prnlab: unknown option \"--bogus\" (prnlab --help"* ]] || fail "prnlab's own name in \"$out\""

# A user other than root, with Debian's usual PATH (no /usr/sbin), brings a
# lab up too: uid 65534 of a user namespace of its own, which works inside
# the tests' own namespace as well.
out=$(cd / && env -i PATH=/usr/bin:/bin HOME=/ unshare --user --map-user=65534 --map-group=65534 -- \
  bash "$lab" --quiet --printers 2 --prnsim "$prnsim" -- sh -c 'test "$PRNLAB_PRINTERS" = 2' 2>&1) \
  || fail "a lab for a user other than root: $out"

# The namespaces and processes of a running lab, written by COMMAND: the
# command's own, the lab's (PID 1 of its PID namespace), every prnsim's.
cat >"$tmp/record.sh" <<'REC'
out=$1
{
  for p in self 1 $(cut -f7 "$PRNLAB_TABLE" | grep -v '^#'); do
    for kind in net pid mnt; do readlink "/proc/$p/ns/$kind"; done
  done
} | sort -u >"$out.tmp"
mv "$out.tmp" "$out"
REC

# Lines of "pid namespace" for every process on this machine in one of the
# recorded namespaces.
leftovers() {
  local p ns
  for p in /proc/[0-9]*; do
    for kind in net pid mnt; do
      ns=$(readlink "$p/ns/$kind" 2>/dev/null) || continue
      grep -qxF "$ns" "$1" && echo "${p#/proc/} $ns $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
    done
  done
}
# Waits (bounded) until nothing is left; reports what is.
expect_nothing_left() {
  local what=$1 ids=$2 left
  [ -s "$ids" ] || { fail "$what: no namespaces recorded"; return; }
  for _ in $(seq 50); do
    left=$(leftovers "$ids")
    [ -z "$left" ] && return
    sleep 0.1
  done
  fail "$what: left behind:"; echo "$left"
}

# A normal run: replies from every printer over both families, exit code passed on.
bash "$lab" --quiet --printers 5 --prnsim "$prnsim" -- \
  bash -c 'bash "$1" "$2" && python3 "$3" && exit 7' _ "$tmp/record.sh" "$tmp/ids-normal" "$counter"
rc=$?
[ "$rc" = 7 ] || fail "a normal run ended with $rc, not COMMAND's 7"
expect_nothing_left "normal end" "$tmp/ids-normal"
[ ! -e /run/prnlab ] || fail "/run/prnlab exists outside the lab"

# Ended from outside: SIGTERM, SIGKILL of the lab, SIGKILL of its first process.
for how in TERM KILL KILL-INIT; do
  ids=$tmp/ids-$how
  bash "$lab" --quiet --printers 3 --prnsim "$prnsim" -- \
    bash -c 'bash "$1" "$2"; sleep 60' _ "$tmp/record.sh" "$ids" 2>"$tmp/err-$how" &
  pid=$!
  for _ in $(seq 200); do [ -s "$ids" ] && break; sleep 0.05; done
  case $how in
    TERM) kill -TERM "$pid" ;;
    KILL) kill -KILL "$pid" ;;
    KILL-INIT)
      # lab.sh -> unshare -> the lab's first process.
      read -r unshare_pid <"/proc/$pid/task/$pid/children"
      read -r init_pid <"/proc/$unshare_pid/task/$unshare_pid/children"
      kill -KILL "$init_pid" ;;
  esac
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && { fail "$how: the lab is still running"; kill -KILL "$pid"; }
  wait "$pid" 2>/dev/null
  expect_nothing_left "$how" "$ids"
done

[ "$failures" = 0 ] && echo "lab lifecycle: all checks passed"
exit $((failures > 0))
