#!/usr/bin/env python3
"""Data checks for the TUN offload test: a TCP stream or UDP datagrams whose every byte is known.

  tcp-recv <bind addr> <port>               prints the SHA-256 and length of what arrives
  tcp-send <addr> <port> <MiB>              sends the stream, prints its SHA-256 and length
  udp-recv <bind addr> <port> <secs>        prints the count of datagrams that arrived intact
                                            and of those that did not
  udp-send <addr> <port> <count> <size>     sends datagrams, 32 KiB per system call (UDP GSO)
"""
import hashlib
import socket
import struct
import sys
import time

UDP_SEGMENT = 103


def stream_block(i):
    # 64 KiB of bytes that differ from block to block and within one
    seed = hashlib.sha256(struct.pack("!Q", i)).digest()
    return (seed * 2048)[:65536]


def datagram(seq, size):
    body = hashlib.sha256(struct.pack("!Q", seq)).digest() * (size // 32 + 1)
    return struct.pack("!Q", seq) + body[: size - 8]


def tcp_recv(addr, port):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    s.listen(1)
    s.settimeout(30)
    c, _ = s.accept()
    c.settimeout(30)
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(1 << 20)
        if not b:
            break
        h.update(b)
        n += len(b)
    print(h.hexdigest(), n)


def tcp_send(addr, port, mib):
    c = socket.create_connection((addr, int(port)), timeout=30)
    h, n = hashlib.sha256(), 0
    for i in range(int(mib) * 16):
        b = stream_block(i)
        c.sendall(b)
        h.update(b)
        n += len(b)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    print(h.hexdigest(), n)


def udp_recv(addr, port, secs):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((addr, int(port)))
    s.settimeout(float(secs))
    good = bad = 0
    try:
        while True:
            b = s.recv(65536)
            seq = struct.unpack("!Q", b[:8])[0]
            if b == datagram(seq, len(b)):
                good += 1
            else:
                bad += 1
            s.settimeout(2)
    except socket.timeout:
        pass
    print(good, bad)


def udp_send(addr, port, count, size):
    count, size = int(count), int(size)
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.connect((addr, int(port)))
    per_call = max(1, 32768 // size)
    seq = 0
    while seq < count:
        k = min(per_call, count - seq)
        buf = b"".join(datagram(seq + j, size) for j in range(k))
        s.sendmsg([buf], [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("H", size))])
        seq += k
        time.sleep(0.002)  # keep within what the tunnel carries, so little is lost
    print(seq)


if __name__ == "__main__":
    {"tcp-recv": tcp_recv, "tcp-send": tcp_send, "udp-recv": udp_recv,
     "udp-send": udp_send}[sys.argv[1]](*sys.argv[2:])
