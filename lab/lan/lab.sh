#!/usr/bin/env bash
# The virtual printer LAN: a manager namespace and N simulated printers on one
# bridge, each printer in its own network namespace with its own IPv4 and
# IPv6 link-local address, served by its own prnsim. Runs COMMAND in the
# manager namespace and takes everything down when it ends.
#
# Everything lives in private namespaces made by unshare: a network namespace
# for the bridge, a mount namespace whose tmpfs over /run holds the named
# network namespaces and the printers' state, and a PID namespace whose first
# process is this script. When that process ends, however it ends (a crash or
# SIGKILL included), the kernel kills every process of the PID namespace, the
# mount namespace goes with the last of them, and the network namespaces with
# the mount namespace. Nothing is ever attached to the machine's own network.
set -euo pipefail
# sysctl lives in /usr/sbin, which a normal user's PATH does not hold on Debian.
PATH=$PATH:/usr/sbin:/sbin

readonly version=0.1.0
readonly max_printers=253
# The version the example package (docs/examples/prnflash.cfg, [Fw0] Version)
# brings: the lab's printers take it in an update, so an update of the lab's
# default printers with that package verifies.
readonly package_version=01.03.00
# Installed, this script is prnlab (a link in /usr/bin leads to it); in the
# source tree lab.sh. Its messages use the name it was called by.
me=$(basename "$0")

usage() {
  cat <<EOF
usage: $me [--printers N] [--config FILE] [--hosts FILE] [--prnsim PATH] [--quiet] -- COMMAND [ARG...]
       $me --help | --version

Brings up a virtual printer LAN, runs COMMAND in its manager namespace and
takes the LAN down when COMMAND ends; the exit code is COMMAND's.

  --printers N    number of printers, 1 to 253 (default: the sections of
                  --config, else 4)
  --config FILE   printer settings: prnsim's format, one [printer NAME]
                  section per printer in order; keys override the lab's
                  defaults ("bind" and the broadcast keys are the lab's)
  --hosts FILE    the lab's /etc/hosts (default: localhost and every
                  printer's name with its IPv4 address)
  --prnsim PATH   the simulator (default: \$PRNSIM, else the prnsim beside
                  an installed lab, else build/bin/prnsim of this source tree)
  --quiet         no progress lines on stderr

Addresses: manager 10.78.0.1 and fe80::78:1 on eth0; printer i (from 1)
10.78.0.(i+1) and fe80::78:(i+1). A printer takes the lab's defaults for
what its section does not set; among them, an update gives it
$package_version, the example package's version. COMMAND gets PRNLAB_*
variables and runs as the namespace's root, in the caller's folder.
More: prnlab(1) and the lab's README (installed:
/usr/share/doc/prnflash-lab/README.prnlab.md; source: lab/lan/README.md).
EOF
}

die() {
  echo "$me: $*" >&2
  exit 2
}

# ---------------------------------------------------------------- outside

if [ "${_PRNLAB_INNER:-}" != "1" ]; then
  case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    --version) echo "$me $version"; exit 0 ;;
  esac
  command -v unshare >/dev/null || die "unshare (util-linux) is needed"
  command -v ip >/dev/null || die "ip (iproute2) is needed"
  command -v setpriv >/dev/null || die "setpriv (util-linux) is needed"
  flags=(--net --mount --pid --fork --kill-child --mount-proc --propagation private)
  # Without real root, a user namespace gives the rights inside.
  [ "$(id -u)" = 0 ] || flags+=(--map-root-user)
  # unshare dies with this shell (and the lab with unshare); unshare itself
  # ignores SIGTERM and SIGINT, so this shell hands them to the lab's first
  # process, which ends COMMAND and then the LAN.
  setpriv --pdeathsig KILL -- unshare "${flags[@]}" env _PRNLAB_INNER=1 bash "$0" "$@" &
  outer=$!
  forward() {
    local init=""
    read -r init _ <"/proc/$outer/task/$outer/children" 2>/dev/null || true
    [ -z "$init" ] || kill -TERM "$init" 2>/dev/null || true
  }
  trap forward TERM INT HUP
  while :; do
    code=0
    wait "$outer" || code=$?
    kill -0 "$outer" 2>/dev/null || exit "$code"
  done
fi
unset _PRNLAB_INNER

# ---------------------------------------------------------------- arguments

printers=""
config=""
hosts=""
prnsim="${PRNSIM:-}"
quiet=0
while [ $# -gt 0 ]; do
  case "$1" in
    --printers) [ $# -ge 2 ] || die "--printers needs a number"; printers=$2; shift 2 ;;
    --printers=*) printers=${1#*=}; shift ;;
    --config) [ $# -ge 2 ] || die "--config needs a file"; config=$2; shift 2 ;;
    --config=*) config=${1#*=}; shift ;;
    --hosts) [ $# -ge 2 ] || die "--hosts needs a file"; hosts=$2; shift 2 ;;
    --hosts=*) hosts=${1#*=}; shift ;;
    --prnsim) [ $# -ge 2 ] || die "--prnsim needs a path"; prnsim=$2; shift 2 ;;
    --prnsim=*) prnsim=${1#*=}; shift ;;
    --quiet) quiet=1; shift ;;
    -h | --help) usage; exit 0 ;;
    --version) echo "$me $version"; exit 0 ;;
    --) shift; break ;;
    *) die "unknown option \"$1\" ($me --help lists the options)" ;;
  esac
done
[ $# -gt 0 ] || die "no COMMAND given after -- ($me --help shows how)"

say() { [ "$quiet" = 1 ] || echo "$me: $*" >&2; }

# The script's own folder, through the link in /usr/bin when installed.
here=$(dirname "$(readlink -f "$0")")
if [ -z "$prnsim" ]; then
  # Installed (as prnlab), the simulator is its neighbour.
  if [ -x "$here/prnsim" ]; then prnsim="$here/prnsim"; else prnsim="$here/../../build/bin/prnsim"; fi
fi
[ -x "$prnsim" ] || die "prnsim not found at $prnsim (build it, or give --prnsim PATH)"
prnsim=$(cd "$(dirname "$prnsim")" && pwd)/$(basename "$prnsim")

# The printer sections of the configuration file, one file each.
sections=()
if [ -n "$config" ]; then
  [ -f "$config" ] && [ -r "$config" ] || die "cannot read the configuration file $config"
  mapfile -t sections < <(sed -n 's/^[[:space:]]*\[[[:space:]]*[Pp][Rr][Ii][Nn][Tt][Ee][Rr][[:space:]]\{1,\}\(.*[^[:space:]]\)[[:space:]]*\][[:space:]]*$/\1/p' "$config")
fi
[ -z "$hosts" ] || { [ -f "$hosts" ] && [ -r "$hosts" ]; } || die "cannot read the hosts file $hosts"
if [ -z "$printers" ]; then
  printers=${#sections[@]}
  [ "$printers" -gt 0 ] || printers=4
fi
[[ "$printers" =~ ^[0-9]+$ ]] && [ "$printers" -ge 1 ] && [ "$printers" -le $max_printers ] \
  || die "--printers takes a number from 1 to $max_printers, not \"$printers\""
[ "${#sections[@]}" -le "$printers" ] \
  || die "$config has ${#sections[@]} printer sections, more than --printers $printers"

# ---------------------------------------------------------------- private /run

# A tmpfs over /run holds the named namespaces and the printers' state; what
# was in /run stays visible through bind mounts.
exec 9</run
mount -n -t tmpfs -o mode=0755 prnlab /run
for entry in /proc/self/fd/9/* /proc/self/fd/9/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry##*/}
  # The lab's own folders are never the machine's: its locks neither.
  case $name in netns | prnlab | lock) continue ;; esac
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "/run/$name"
  elif [ -d "$entry" ]; then
    mkdir "/run/$name" && mount -n --bind "$entry" "/run/$name"
  else
    : >"/run/$name" && mount -n --bind "$entry" "/run/$name"
  fi
done
exec 9<&-
mkdir -m 1777 /run/lock
state=/run/prnlab
mkdir -p /run/netns "$state"

# ---------------------------------------------------------------- the network

width=2
[ "$printers" -lt 100 ] || width=3
names=()
for i in $(seq 1 "$printers"); do
  if [ "$i" -le "${#sections[@]}" ]; then
    names+=("${sections[$((i - 1))]}")
  else
    names+=("$(printf "prn%0${width}d" "$i")")
  fi
done
declare -A seen=()
for n in "${names[@]}"; do
  [[ "$n" =~ ^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$ ]] \
    || die "printer name \"$n\": 1 to 64 of A-Z a-z 0-9 . _ -, not starting with ."
  [ "$n" != manager ] || die "\"manager\" is the manager's namespace, not a printer name"
  [ -z "${seen[$n]:-}" ] || die "printer name \"$n\" given twice"
  seen[$n]=1
done

start=$(date +%s%N)
say "bringing up $printers printers"

# This namespace holds the bridge; its ports carry no addresses of their own.
ip link set lo up
sysctl -qw net.ipv6.conf.default.disable_ipv6=1
{
  echo "link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0"
  echo "link set br0 up"
  for ns in manager "${names[@]}"; do echo "netns add $ns"; done
  h=1
  for ns in manager "${names[@]}"; do
    echo "link add v$h type veth peer name eth0 netns $ns"
    echo "link set v$h master br0 up"
    h=$((h + 1))
  done
} | ip -batch -

# Host number h: 10.78.0.h, fe80::78:h, MAC 02:78:00:00:00:hh.
# A printer knows the manager's MAC from the start: otherwise the first
# answers to a discovery start one ARP request and one neighbour
# solicitation per printer at once, each flooded to every port of the
# bridge (250 printers: 62,500 frames per family through one machine's
# receive backlog), which drops some of the answers themselves.
configure_host() { # namespace host-number
  local mac neighbours=""
  mac=$(printf '02:78:00:00:00:%02x' "$2")
  [ "$2" = 1 ] || neighbours="neigh replace 10.78.0.1 lladdr 02:78:00:00:00:01 dev eth0 nud permanent
neigh replace fe80::78:1 lladdr 02:78:00:00:00:01 dev eth0 nud permanent"
  ip -n "$1" -batch - <<EOF
link set lo up
link set eth0 address $mac addrgenmode none
addr add 10.78.0.$2/24 broadcast 10.78.0.255 dev eth0
addr add fe80::78:$2/64 dev eth0 nodad
link set eth0 up
$neighbours
EOF
}
configure_host manager 1
h=2
for ns in "${names[@]}"; do
  configure_host "$ns" $h
  h=$((h + 1))
done
# Ping sockets for every group in the manager, as on a usual host (in a user
# namespace only the groups mapped there can be named).
nsenter --net=/run/netns/manager sysctl -qw net.ipv4.ping_group_range="0 2147483647" 2>/dev/null \
  || nsenter --net=/run/netns/manager sysctl -qw net.ipv4.ping_group_range="0 0" 2>/dev/null || true

# Name lookups in the lab read its own hosts file (the mount namespace is
# the lab's, so the machine's file is untouched).
if [ -n "$hosts" ]; then
  cp "$hosts" "$state/hosts"
else
  {
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'
    printf '10.78.0.1\tmanager\n'
    h=2
    for name in "${names[@]}"; do
      printf '10.78.0.%d\t%s\n' $h "$name"
      h=$((h + 1))
    done
  } >"$state/hosts"
fi
mount -n --bind "$state/hosts" /etc/hosts

# ---------------------------------------------------------------- the printers

# Defaults that make every printer a distinct member of the family.
models=(MV-5100 MV-5200)
variants=(JP01 US01 EU01 CN01)
write_printer_config() { # index name host-number file
  local i=$1 name=$2 h=$3 file=$4
  {
    echo "[printer $name]"
    echo "sysoid = 1.3.6.1.4.1.32473.1.2"
    echo "sysname = Lab printer $i"
    echo "model = ${models[$(((i - 1) % ${#models[@]}))]}"
    echo "variant = ${variants[$(((i - 1) % ${#variants[@]}))]}"
    printf 'fw-version = 01.%02d.%02d\n' $(((i - 1) % 4)) "$i"
    echo "new-version = $package_version"
    printf 'phys = 02:78:00:00:00:%02x\n' "$h"
    echo "printer-mib = yes"
    if [ -n "$config" ]; then
      # The section's own lines, up to the next section.
      awk -v want="$name" '
        /^[ \t]*\[/ { s = $0; gsub(/^[ \t]*\[[ \t]*[Pp][Rr][Ii][Nn][Tt][Ee][Rr][ \t]+|[ \t]*\][ \t]*$/, "", s);
                      inside = (s == want); next }
        inside' "$config"
    fi
    echo "bind = 10.78.0.$h, fe80::78:$h%eth0"
    echo "broadcast = yes"
    echo "directed-broadcast = yes"
  } >"$file"
}

pids=()
h=2
i=1
for name in "${names[@]}"; do
  dir=$state/$name
  mkdir -p "$dir"
  write_printer_config "$i" "$name" "$h" "$dir/printer.ini"
  nsenter --net="/run/netns/$name" -- "$prnsim" --config "$dir/printer.ini" --out "$state" \
    --ready-file "$dir/ready" 2>"$dir/prnsim.log" </dev/null &
  pids+=($!)
  echo $! >"$dir/prnsim.pid"
  h=$((h + 1))
  i=$((i + 1))
done

# Every printer must have bound its sockets (bounded wait).
deadline=$(($(date +%s) + 30))
for idx in "${!names[@]}"; do
  name=${names[$idx]}
  until [ -e "$state/$name/ready" ]; do
    if ! kill -0 "${pids[$idx]}" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$me: printer $name did not start:" >&2
      sed 's/^/  /' "$state/$name/prnsim.log" >&2
      exit 2
    fi
    sleep 0.02
  done
done

# The table of printers, for COMMAND and for people.
{
  printf '# index\tname\tipv4\tipv6\tnetns\tstate-dir\tpid\n'
  h=2
  for idx in "${!names[@]}"; do
    printf '%d\t%s\t10.78.0.%d\tfe80::78:%d\t%s\t%s\t%d\n' $((idx + 1)) "${names[$idx]}" $h $h \
      "${names[$idx]}" "$state/${names[$idx]}" "${pids[$idx]}"
    h=$((h + 1))
  done
} >"$state/printers.tsv"
say "$printers printers up in $((($(date +%s%N) - start) / 1000000)) ms"

ipv4=()
ipv6=()
for h in $(seq 2 $((printers + 1))); do
  ipv4+=("10.78.0.$h")
  ipv6+=("fe80::78:$h")
done
export PRNLAB=1
export PRNLAB_PRINTERS=$printers
export PRNLAB_DIR=$state
export PRNLAB_TABLE=$state/printers.tsv
export PRNLAB_HOSTS=$state/hosts
export PRNLAB_IFACE=eth0
export PRNLAB_MANAGER_IPV4=10.78.0.1
export PRNLAB_MANAGER_IPV6=fe80::78:1
export PRNLAB_BROADCAST=10.78.0.255
export PRNLAB_NAMES="${names[*]}"
export PRNLAB_IPV4="${ipv4[*]}"
export PRNLAB_IPV6="${ipv6[*]}"
export PRNSIM_BIN=$prnsim
# net-snmp's tools keep their files in the lab, not in /var/lib/snmp.
export SNMP_PERSISTENT_DIR=${SNMP_PERSISTENT_DIR:-$state/snmp}

# ---------------------------------------------------------------- COMMAND

stop_printers() {
  kill -TERM "${pids[@]}" 2>/dev/null || true
  # prnsim ends within milliseconds; whatever is left dies with the namespace.
  for _ in $(seq 100); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
    [ "$alive" = 1 ] || break
    sleep 0.02
  done
}
# As the namespace's first process this shell gets no signal it has no
# handler for; these end COMMAND and then the LAN.
child=""
on_signal() {
  [ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true
}
trap on_signal TERM INT HUP

set +e
# A command started in the background has SIGINT and SIGQUIT ignored; COMMAND gets them back.
ip netns exec manager env --default-signal=INT,QUIT "$@" &
child=$!
while :; do
  wait "$child"
  code=$?
  # A wait cut short by a trapped signal returns above 128 with the child alive.
  kill -0 "$child" 2>/dev/null || break
done
set -e
stop_printers
say "LAN down; COMMAND ended with $code"
exit "$code"
