#!/usr/bin/env python3
"""Sends one SNMPv1 get of sysName to 255.255.255.255 and to ff02::1 on the
lab's interface, and checks that every printer of the lab answers over both
families, each exactly once. Runs only inside the lab's manager namespace."""
import os
import select
import socket
import sys
import time

if os.environ.get("PRNLAB") != "1":
    sys.exit("count_replies.py: run me inside lab/lan/lab.sh, never on a real network")


def build_request() -> bytes:
    oid = bytes.fromhex("06082b06010201010500")
    binding = b"\x30" + bytes([len(oid) + 2]) + oid + b"\x05\x00"
    bindings = b"\x30" + bytes([len(binding)]) + binding
    pdu_body = b"\x02\x02\x4c\x41" + b"\x02\x01\x00" + b"\x02\x01\x00" + bindings
    pdu = b"\xa0" + bytes([len(pdu_body)]) + pdu_body
    body = b"\x02\x01\x00" + b"\x04\x06public" + pdu
    return b"\x30" + bytes([len(body)]) + body


def collect(sock: socket.socket, wait: float) -> list:
    senders = []
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return senders
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return senders
        data, peer = sock.recvfrom(65536)
        # A GetResponse that echoes the request-id.
        if data[:1] == b"\x30" and b"\xa2" in data and b"\x02\x02\x4c\x41" in data:
            senders.append(peer[0].split("%")[0])


def main() -> int:
    wait = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5
    request = build_request()
    expected4 = sorted(os.environ["PRNLAB_IPV4"].split())
    expected6 = sorted(os.environ["PRNLAB_IPV6"].split())
    iface = os.environ["PRNLAB_IFACE"]
    ok = True

    v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    v4.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    v4.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    v4.bind((os.environ["PRNLAB_MANAGER_IPV4"], 0))
    v4.sendto(request, ("255.255.255.255", 161))
    got4 = collect(v4, wait)

    v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    v6.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    scope = socket.if_nametoindex(iface)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, scope)
    v6.bind((os.environ["PRNLAB_MANAGER_IPV6"], 0, 0, scope))
    v6.sendto(request, ("ff02::1", 161, 0, scope))
    got6 = collect(v6, wait)

    for family, got, expected in (("IPv4", got4, expected4), ("IPv6", got6, expected6)):
        print(f"{family}: {len(got)} replies from {len(set(got))} printers (expected {len(expected)})")
        if sorted(got) != expected:
            missing = sorted(set(expected) - set(got))
            extra = sorted(a for a in set(got) if got.count(a) > 1 or a not in expected)
            print(f"{family}: missing {missing}, unexpected or repeated {extra}")
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
