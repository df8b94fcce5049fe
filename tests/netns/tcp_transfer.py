#!/usr/bin/env python3
"""One TCP transfer whose bytes are checked end to end: both sides print "<bytes> <sha256>" of
what they sent or received, so the caller compares the two lines.

  tcp_transfer.py sink <address> <port> [ready-file]   accepts one connection, reads to its end
  tcp_transfer.py source <address> <port> <bytes>      connects, sends that many bytes, closes

The bytes are random (one random MiB repeated), so a corrupted or misplaced segment shows.
"""
import hashlib
import os
import socket
import sys


def sink(address, port, ready):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, port))
    srv.listen(1)
    if ready:
        open(ready, "w").close()
    conn, _ = srv.accept()
    digest, total = hashlib.sha256(), 0
    while True:
        data = conn.recv(1 << 20)
        if not data:
            break
        digest.update(data)
        total += len(data)
    print(total, digest.hexdigest())


def source(address, port, count):
    block = os.urandom(1 << 20)
    digest, left = hashlib.sha256(), count
    with socket.create_connection((address, port), timeout=60) as conn:
        while left > 0:
            chunk = block[:left] if left < len(block) else block
            conn.sendall(chunk)
            digest.update(chunk)
            left -= len(chunk)
    print(count, digest.hexdigest())


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "sink":
        sink(address, port, sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        source(address, port, int(sys.argv[4]))


if __name__ == "__main__":
    main()
