#!/usr/bin/env python3
"""Captures IP packets on one interface of the current network namespace (AF_PACKET) and prints
one line per packet of interest, "in" or "out" first, until the stop file appears or the time
runs out:

  udp <length> df=<0|1> frag=<0|1> wg=<type|->   an IPv4 UDP datagram or fragment (outer
                                                 tunnel packets) and its message type
  syn <v4|v6> <ack=0|1> mss=<n|none>     a TCP SYN or SYN-ACK and its MSS option

Usage: pmtu_capture.py <interface> <seconds> <stop-file> [ready-file]
The ready file is created once the socket is bound, so the caller starts traffic after that.
"""
import os
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003


def tcp_syn(seg, family):
    if len(seg) < 20:
        return None
    flags = seg[13]
    if not flags & 0x02:
        return None
    off = (seg[12] >> 4) * 4
    mss = "none"
    i = 20
    while i < min(off, len(seg)):
        kind = seg[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        if i + 1 >= len(seg):
            break
        ln = seg[i + 1]
        if kind == 2 and ln == 4 and i + 4 <= len(seg):
            mss = str(struct.unpack("!H", seg[i + 2:i + 4])[0])
        if ln < 2:
            break
        i += ln
    return "syn %s ack=%d mss=%s" % (family, 1 if flags & 0x10 else 0, mss)


def describe(pkt):
    if not pkt:
        return None
    ver = pkt[0] >> 4
    if ver == 4 and len(pkt) >= 20:
        ihl = (pkt[0] & 15) * 4
        total = struct.unpack("!H", pkt[2:4])[0]
        frag = struct.unpack("!H", pkt[6:8])[0]
        df = 1 if frag & 0x4000 else 0
        fragmented = 1 if (frag & 0x2000) or (frag & 0x1fff) else 0
        proto = pkt[9]
        if proto == 17:
            # The WireGuard message type: the first payload byte of a datagram or its first
            # fragment (0 for a path MTU probe), "-" for a later fragment.
            first = not (frag & 0x1fff) and len(pkt) > ihl + 8
            kind = str(pkt[ihl + 8]) if first else "-"
            return "udp %d df=%d frag=%d wg=%s" % (total, df, fragmented, kind)
        if proto == 6 and not fragmented:
            return tcp_syn(pkt[ihl:total], "v4")
    elif ver == 6 and len(pkt) >= 40 and pkt[6] == 6:
        return tcp_syn(pkt[40:], "v6")
    return None


def main():
    ifname, seconds, stop = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    if len(sys.argv) > 4:
        open(sys.argv[4], "w").close()
    end = time.monotonic() + seconds
    while time.monotonic() < end and not os.path.exists(stop):
        try:
            data, addr = s.recvfrom(65535)
        except socket.timeout:
            continue
        line = describe(data)
        if line:
            # PACKET_OUTGOING (4): sent by this host; anything else arrived on the interface.
            print(("out " if addr[2] == 4 else "in ") + line, flush=True)


if __name__ == "__main__":
    main()
