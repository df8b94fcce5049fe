#!/usr/bin/env python3
"""Plays systemd's side of the service notification protocol for a test.

Usage: notify_listener.py SOCKET OUT [COMMAND...]

Binds a datagram socket at SOCKET (a path, or "@name" for the abstract namespace), writes
every message it receives to OUT, one line per assignment ("READY=1"), and stops after
STOPPING=1 or when terminated. When a message holds READY=1 and COMMAND is given, the command
runs at once and its exit status is written as "CHECK=<status>", so a test can tell what was
true at the moment the daemon said it was ready.
"""
import os
import signal
import socket
import subprocess
import sys


def main():
    path, out_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    address = "\0" + path[1:] if path.startswith("@") else path
    sock.bind(address)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(out_path, "a", buffering=1) as out:
        out.write("LISTENING\n")
        while True:
            data = sock.recv(4096).decode("utf-8", "replace")
            lines = [l for l in data.split("\n") if l]
            for line in lines:
                out.write(line + "\n")
            if "READY=1" in lines and command:
                status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                out.write("CHECK=%d\n" % status)
            if "STOPPING=1" in lines:
                return


if __name__ == "__main__":
    main()
