#!/usr/bin/env python3
"""Peak memory of vornd under many connections.

    bench/memory [--readers N] [--reading-bytes B] [--idle N] [--build DIR]

Starts the built daemon against the stand-in serving readings padded to B bytes (default
1,000,000), then:
  1. N (default 3,000) concurrent slow /now readers: each sends its request and reads only the
     first bytes of the answer, so every answer is in flight at once; prints the daemon's peak
     RSS (VmHWM) and RSS afterwards.
  2. --idle (default 15,000) idle connections that send nothing; checks that a fresh /now is
     answered meanwhile (at once while under the connection cap, else once the idle ones time
     out at 10 s) and prints the connections the daemon held and its peak RSS.
"""

import argparse
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def slow_connection(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small receive buffer keeps the answer in the daemon's hands, as a slow reader does.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect((harness.LOOPBACK, port))
    return s


def slow_readers(d, count):
    """count slow /now readers at once; returns (VmHWM KiB, RSS KiB while held, answers seen)."""
    sockets = []
    try:
        for _ in range(count):
            s = slow_connection(d.port)
            s.sendall(b"GET /now HTTP/1.1\r\nHost: localhost\r\n\r\n")
            sockets.append(s)
        answered = 0
        for s in sockets:
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                answered += 1
        return kib(d.pid, "VmHWM"), kib(d.pid, "VmRSS"), answered
    finally:
        for s in sockets:
            s.close()


def fresh_now_seconds(d, timeout=60.0):
    started = time.monotonic()
    while True:
        try:
            if d.get("/now", timeout=timeout).status == 200:
                return time.monotonic() - started
        except OSError:
            if time.monotonic() - started > timeout:
                raise
            time.sleep(0.2)


def idle_connections(d, count):
    """count idle connections; returns (connections the daemon held, seconds to a fresh /now,
    VmHWM KiB)."""
    sockets = []
    held = 0
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((harness.LOOPBACK, d.port))
            except BlockingIOError:
                pass
            sockets.append(s)
        time.sleep(2)
        held = open_fds(d.pid)
        seconds = fresh_now_seconds(d)
        return held, seconds, kib(d.pid, "VmHWM")
    finally:
        for s in sockets:
            s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readers", type=int, default=3000)
    parser.add_argument("--reading-bytes", type=int, default=1_000_000)
    parser.add_argument("--idle", type=int, default=15000)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("VORND_BIN", os.path.join(args.build, "vornd"))
    os.environ.setdefault("STANDIN_BIN", os.path.join(args.build, "vorn-standin"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    quiet = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
             "VORN_HOLDOVER_RETRY_SEC": "600"}
    with harness.Standin(api_key="k", tls=False) as upstream:
        upstream.configure({"padding_bytes": args.reading_bytes})
        with harness.Daemon(upstream.daemon_env(**quiet)) as d:
            harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30,
                               message="the first fetch")
            base = kib(d.pid, "VmHWM")
            size = len(d.get("/now").raw)
            hwm, rss, answered = slow_readers(d, args.readers)
            time.sleep(1)
            after = kib(d.pid, "VmRSS")
            print(f"/now answer {size} bytes; {args.readers} slow readers ({answered} answered): "
                  f"peak RSS (VmHWM) {hwm / 1024:.1f} MiB (before {base / 1024:.1f} MiB), "
                  f"RSS while held {rss / 1024:.1f} MiB, afterwards {after / 1024:.1f} MiB",
                  flush=True)
            held, seconds, hwm2 = idle_connections(d, args.idle)
            print(f"{args.idle} idle connections: daemon held {held} descriptors; a fresh /now "
                  f"answered after {seconds:.1f} s; peak RSS {hwm2 / 1024:.1f} MiB, afterwards "
                  f"{kib(d.pid, 'VmRSS') / 1024:.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
