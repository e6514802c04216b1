#!/usr/bin/env bash
# Runs a command in a new private network namespace, so that nothing it sends
# can reach the machine's real network and the well-known ports (161, 9100) are
# free. Every call makes a fresh namespace, also when nested: each test gets
# its own, and tests running side by side never compete for a port.
# Inside: loopback, plus a veth pair (lab0/lab1) carrying 10.77.0.1, 10.77.0.2,
# fd77::1 and fd77::2, for paths that need local addresses other than loopback.
# A mount namespace of its own gives it an empty /run/lock, where the machine-wide
# locks (one update of a printer family at a time) are taken: tests never meet
# each other's locks or the machine's.
set -euo pipefail
if [ "${_PRNFLASH_NS_INNER:-}" != "1" ]; then
  exec unshare -rnm --propagation private env _PRNFLASH_NS_INNER=1 PRNFLASH_ISOLATED=1 bash "$0" "$@"
fi
unset _PRNFLASH_NS_INNER
if [ -d /run/lock ]; then
  mount -n -t tmpfs -o mode=1777,size=4m prnflash-locks /run/lock
fi
ip link set lo up
sysctl -qw net.ipv6.conf.default.accept_dad=0 2>/dev/null || true
# Only our own group is mapped in the namespace; let it open ICMP echo sockets.
sysctl -qw net.ipv4.ping_group_range="0 0" 2>/dev/null || true
ip link add lab0 type veth peer name lab1
ip addr add 10.77.0.1/24 dev lab0
ip addr add 10.77.0.2/24 dev lab1
ip -6 addr add fd77::1/64 dev lab0 nodad
ip -6 addr add fd77::2/64 dev lab1 nodad
ip link set lab0 up
ip link set lab1 up
exec "$@"
