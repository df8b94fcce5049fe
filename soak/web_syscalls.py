#!/usr/bin/env python3
"""System calls of the daemon's web server threads, from `strace -ff -yy -o PREFIX` files.

Usage: web_syscalls.py PREFIX PORT   (the trace taken with -yy in the daemon's namespace)

The daemon's other tasks (the WireGuard device, the prober, the monitor) make system calls of
their own meanwhile; only the web server's threads count here:
  - the I/O thread: the one that touches the API's TCP port (accept, read and write requests);
  - its workers: the threads that change the I/O thread's epoll set, which they do each time
    they hand a finished answer back to it (that is how the I/O thread is woken).
Prints "SYSCALLS THREADS": the system calls those threads made, and how many threads they were.
"""
import glob
import re
import sys

prefix, port = sys.argv[1], sys.argv[2]
traces = {}
for path in glob.glob(prefix + ".*"):
    with open(path, errors="replace") as f:
        # One system call a line; "resumed" halves of a call interrupted by another thread's
        # line, and the exit line, are not calls of their own.
        traces[path] = [l for l in f if l.strip() and "resumed>" not in l and not l.startswith(("+++", "---"))]

port_re = re.compile(r":%s[\]-]" % re.escape(port))
io = [p for p, lines in traces.items() if any(port_re.search(l) for l in lines)]
epolls = set()
for p in io:
    for l in traces[p]:
        m = re.match(r"epoll_wait\((\d+)<anon_inode:\[eventpoll\]>", l)
        if m:
            epolls.add(m.group(1))
wakes = re.compile(r"epoll_ctl\((%s)<anon_inode:\[eventpoll\]>" % "|".join(epolls)) if epolls else None
workers = [p for p, lines in traces.items()
           if p not in io and wakes and any(wakes.match(l) for l in lines)]
web = io + workers
print(sum(len(traces[p]) for p in web), len(web))
