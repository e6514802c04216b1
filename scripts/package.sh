#!/usr/bin/env bash
# Builds the two Debian packages (prnflash, the updater; prnflash-lab, the
# simulators, the virtual printer LAN and the demonstration), checks them with
# lintian, checks that the updater brings no part of the test stack with it,
# unpacks them into a scratch root, updates a simulated printer (on loopback,
# in a private network namespace) with the programs from that root only,
# updates the lab's default printers through the installed prnlab, runs the
# Ansible example's lab inventory from the installed copy as a normal user,
# and runs the whole demonstration from there (prnflash-demo).
#   bash scripts/package.sh   -> build/prnflash_<version>_amd64.deb
#                                build/prnflash-lab_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
rm -f build/prnflash_*.deb build/prnflash-lab_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/prnflash_*.deb)
lab=$(ls build/prnflash-lab_*.deb)
echo "== $deb"
echo "== $lab"

echo "== lintian"
# Running as root is expected in CI; only errors fail the packages.
lintian --tag-display-limit 0 "$deb" "$lab" 2>&1 | grep -v 'running with root privileges' | tee build/lintian.txt || true
if grep -q '^E:' build/lintian.txt; then
  echo "lintian reports errors" >&2
  exit 1
fi

echo "== the updater brings no part of the test stack"
# Neither its own fields nor what apt would install with it on an empty system
# (an empty status file, so what this machine already has hides nothing).
test_stack='^(prnflash-lab|umockdev|libumockdev.*|cups|cups-daemon|cups-client|snmpd|snmp|googletest|libgtest.*|xvfb)$'
fields=$(dpkg-deb -f "$deb" Pre-Depends Depends Recommends | sed 's/^[A-Za-z-]*: //' | tr ',|' '\n\n' \
  | sed 's/(.*)//; s/:any//; s/^ *//; s/ *$//' | grep -v '^$' || true)
if bad=$(grep -E "$test_stack" <<<"$fields"); then
  echo "prnflash depends on or recommends: $bad" >&2
  exit 1
fi
if sim=$(apt-get -s -q -o Debug::NoLocking=1 -o Dir::State::status=/dev/null install "./$deb" 2>/dev/null); then
  if bad=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$sim" | grep -E "$test_stack"); then
    echo "installing prnflash would install: $bad" >&2
    exit 1
  fi
  echo "   apt would install $(grep -c '^Inst ' <<<"$sim") packages on an empty system, none of the test stack"
else
  echo "   (apt cannot work out an installation here; the control fields were checked)"
fi
contents=$(dpkg-deb -c "$deb")
for f in prnsim prnusbsim prncups prnfwgen prnwatch prnlab prnflash-demo; do
  if grep -q "/$f\$" <<<"$contents"; then
    echo "prnflash holds $f, which belongs to prnflash-lab" >&2
    exit 1
  fi
done

echo "== unpacked into a scratch root: prnflash alone"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
lib=$root/usr/lib/prnflash
for f in prnflash libprnnet.so libprndev.so libprnusb.so prnfind prnstatus prncfg; do
  [ -e "$lib/$f" ] || { echo "missing /usr/lib/prnflash/$f" >&2; exit 1; }
done
tools=(prnflash prnfind prnstatus prncfg)
[ -e "$lib/prnfleet" ] && tools+=(prnfleet)
for t in "${tools[@]}"; do
  [ -x "$root/usr/bin/$t" ] || { echo "/usr/bin/$t does not lead to a program" >&2; exit 1; }
  [ -e "$root/usr/share/man/man1/$t.1.gz" ] || { echo "no man page for $t" >&2; exit 1; }
done
grep -qx 'd /run/lock/prnflash 1777 root root -' "$root/usr/lib/tmpfiles.d/prnflash.conf" \
  || { echo "no tmpfiles.d entry for /run/lock/prnflash" >&2; exit 1; }
# The updater runs with the libraries of its own package only.
"$root/usr/bin/prnflash" --version

echo "== and prnflash-lab beside it"
dpkg -x "$lab" "$root"
for f in prnsim prnfwgen prnlab prnusbsim prncups prnwatch prnflash-demo; do
  [ -e "$lib/$f" ] || { echo "missing /usr/lib/prnflash/$f" >&2; exit 1; }
done
for t in prnsim prnwatch prnlab prnflash-demo; do
  [ -x "$root/usr/bin/$t" ] || { echo "/usr/bin/$t does not lead to a program" >&2; exit 1; }
  [ -e "$root/usr/share/man/man1/$t.1.gz" ] || { echo "no man page for $t" >&2; exit 1; }
done
# Every page of docs/man is in one of the two packages.
for page in docs/man/*.1; do
  [ -e "$root/usr/share/man/man1/$(basename "$page").gz" ] || { echo "$page is not installed" >&2; exit 1; }
done
"$root/usr/bin/prnlab" --help | grep -q '^usage: prnlab ' || { echo "prnlab --help does not name prnlab" >&2; exit 1; }
[ -e "$root/usr/share/doc/prnflash/examples/ansible/inventory-lab.yml" ] \
  || { echo "the Ansible example's lab inventory is not installed" >&2; exit 1; }

# A firmware package beside the installed program, as an administrator lays it out.
cp "$root/usr/share/doc/prnflash/examples/prnflash.cfg" "$lib/"
"$lib/prnfwgen" "$lib/main-fw.bin" 300000 1 >/dev/null
"$lib/prnfwgen" "$lib/engine-fw.bin" 120000 2 >/dev/null
"$lib/prnfwgen" "$lib/panel-fw.bin" 40960 3 >/dev/null

echo "== prnflash /n from the scratch root against prnsim"
ROOT=$root bash scripts/isolated.sh bash -c '
  set -euo pipefail
  lib=$ROOT/usr/lib/prnflash
  export XDG_RUNTIME_DIR=$ROOT/run
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  "$ROOT/usr/bin/prnsim" --name pkgtest --bind 127.0.0.1 --out "$ROOT/sim" \
    --ready-file "$ROOT/sim.ready" --update-time 200 &
  sim=$!
  trap "kill $sim 2>/dev/null || true" EXIT
  for _ in $(seq 100); do [ -e "$ROOT/sim.ready" ] && break; sleep 0.05; done
  "$ROOT/usr/bin/prnflash" /n 127.0.0.1
  i=0
  for f in main-fw.bin engine-fw.bin panel-fw.bin; do
    cmp "$lib/$f" "$ROOT/sim/pkgtest/files/$i.bin"
    i=$((i + 1))
  done
  echo "   the printer received the three files byte for byte"
'
echo "== the lab's default printers through the installed prnlab: prnfleet verifies them"
# The link in /usr/bin leads prnlab to the prnsim beside it; every printer not
# yet at the example package's version takes it and is verified.
XDG_RUNTIME_DIR=$root/run "$root/usr/bin/prnlab" --quiet -- \
  "$root/usr/bin/prnfleet" --package "$lib" --history "$root/lab-history.sqlite" \
  --restart-timeout 60 --poll-interval 500 | tail -n 6

echo "== the Ansible example on the lab, from the installed copy, as a normal user"
if command -v ansible-playbook >/dev/null && [ "$(id -u)" = 0 ]; then
  # A folder of the user's own with the package; the installed example is
  # only read. nobody may create user namespaces where Debian allows it.
  chmod 755 "$root"
  op=$root/operator
  mkdir -p "$op/package"
  cp "$root/usr/share/doc/prnflash/examples/prnflash.cfg" "$op/package/"
  for f in main-fw.bin engine-fw.bin panel-fw.bin; do cp "$lib/$f" "$op/package/"; done
  chown -R nobody:nogroup "$op"
  examples=$root/usr/share/doc/prnflash/examples/ansible
  before=$(ls -A "$examples")
  (cd "$op" && env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$op" PWD="$op" LANG=C.UTF-8 ANSIBLE_NOCOLOR=1 \
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    "$root/usr/bin/prnlab" --quiet -- ansible-playbook -i "$examples/inventory-lab.yml" "$examples/fleet.yml") \
    >"$root/ansible.out" 2>&1 || { tail -n 30 "$root/ansible.out"; echo "the lab inventory's run failed" >&2; exit 1; }
  grep -o 'lab: all verified[^"]*' "$root/ansible.out" | sed 's/^/   /'
  [ -s "$op/fleet-reports/lab/summary.json" ] || { echo "no reports under the folder it was run from" >&2; exit 1; }
  [ "$(ls -A "$examples")" = "$before" ] || { echo "the playbook wrote beside itself" >&2; exit 1; }
else
  echo "   (needs ansible-playbook and root to become a normal user; skipped)"
fi

echo "== the demonstration from the scratch root: prnflash-demo"
"$root/usr/bin/prnflash-demo" "$root/demo-out" | tail -n 12
echo "Packages OK: $deb $lab"
