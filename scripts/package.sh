#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, unpacks it into a scratch
# root, updates a simulated printer (on loopback, in a private network
# namespace) with the programs from that root only, and runs the whole
# demonstration from there (prnflash-demo).
#   bash scripts/package.sh        -> build/prnflash_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
rm -f build/prnflash_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/prnflash_*.deb)
echo "== $deb"

echo "== lintian"
# Running as root is expected in CI; only errors fail the package.
lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' | tee build/lintian.txt || true
if grep -q '^E:' build/lintian.txt; then
  echo "lintian reports errors" >&2
  exit 1
fi

echo "== unpacked into a scratch root"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
lib=$root/usr/lib/prnflash
for f in prnflash libprnnet.so libprndev.so libprnusb.so prnsim prnfwgen prnlab prnusbsim prncups; do
  [ -e "$lib/$f" ] || { echo "missing /usr/lib/prnflash/$f" >&2; exit 1; }
done
for t in prnflash prnsim prnfind prnstatus prnwatch prncfg prnflash-demo; do
  [ -x "$root/usr/bin/$t" ] || { echo "/usr/bin/$t does not lead to a program" >&2; exit 1; }
  [ -e "$root/usr/share/man/man1/$t.1.gz" ] || { echo "no man page for $t" >&2; exit 1; }
done
"$root/usr/bin/prnflash" --version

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
echo "== the demonstration from the scratch root: prnflash-demo"
"$root/usr/bin/prnflash-demo" "$root/demo-out" | tail -n 12
echo "Package OK: $deb"
