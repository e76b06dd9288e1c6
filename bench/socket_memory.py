#!/usr/bin/env python3
"""Kernel socket memory of vornd under slow /now readers of a large reading.

    bench/socket_memory [--readers N] [--reading-bytes B] [--baseline VORND] [--build DIR]

Starts the built daemon against the stand-in serving readings padded to B bytes (default
1,000,000), then opens N (default 3,000) slow /now readers at once: each sends its request with
a small receive buffer and reads only the first bytes of the answer, so every answer sits in the
kernel's hands. Prints the TCP memory the readers pinned, two ways:
  - the growth of "TCP: ... mem" in /proc/net/sockstat (pages, for every socket of the network
    namespace: the daemon's ends and the readers' ends; other traffic on the host adds noise);
  - the sum over the connections' own sockets (both ends) of what `ss -tm` shows charged to
    each one (receive queue, send queue and forward allocation): exact, and free of that noise.
With --baseline, the same run first for another vornd binary (say a build of an older commit),
and the ratio of the two.

Careful with a baseline that does not bound its send buffers: at 3,000 readers it pins GBs of
TCP memory, past the host's pressure line, which makes TCP stall for every process on the host.
Give such a baseline fewer readers (--baseline-readers) and compare per reader.
"""

import argparse
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
QUIET = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
         "VORN_HOLDOVER_RETRY_SEC": "600"}


def sockstat_tcp_bytes():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * PAGE
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def slow_readers(port, count):
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer keeps the answer in the daemon's hands, as a slow reader does.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect((harness.LOOPBACK, port))
        s.sendall(b"GET /now HTTP/1.1\r\nHost: localhost\r\n\r\n")
        sockets.append(s)
    answered = sum(1 for s in sockets if s.recv(64).startswith(b"HTTP/1.1 200"))
    return sockets, answered


def measure(binary, readers, reading_bytes):
    """Runs one daemon binary; returns (answer bytes, answered, sockstat growth, ss sum, ss
    daemon side, sockets seen)."""
    os.environ["VORND_BIN"] = binary
    with harness.Standin(api_key="k", tls=False) as upstream:
        upstream.configure({"padding_bytes": reading_bytes})
        with harness.Daemon(upstream.daemon_env(**QUIET)) as d:
            harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30,
                               message="the first fetch")
            size = len(d.get("/now").raw)
            before = sockstat_tcp_bytes()
            sockets, answered = slow_readers(d.port, readers)
            try:
                # Let the daemon's writes fill what the kernel takes of each answer.
                time.sleep(2)
                grown = sockstat_tcp_bytes() - before
                total, seen, daemon_side = harness.connection_socket_memory(d.port)
            finally:
                for s in sockets:
                    s.close()
            return size, answered, grown, total, daemon_side, seen


def report(label, readers, figures):
    size, answered, grown, total, daemon_side, seen = figures
    mib = 1024 * 1024
    print(f"{label}: /now answer {size} bytes; {readers} slow readers ({answered} answered): "
          f"sockstat TCP mem grew {grown / mib:.1f} MiB ({grown / readers / 1024:.1f} KiB a "
          f"reader); the connections' {seen} sockets hold {total / mib:.1f} MiB "
          f"({total / readers / 1024:.1f} KiB a reader, daemon's ends "
          f"{daemon_side / readers / 1024:.1f} KiB)", flush=True)
    return total / readers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readers", type=int, default=3000)
    parser.add_argument("--reading-bytes", type=int, default=1_000_000)
    parser.add_argument("--baseline", help="another vornd binary to measure first")
    parser.add_argument("--baseline-readers", type=int, default=300)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("STANDIN_BIN", os.path.join(args.build, "vorn-standin"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base = None
    if args.baseline:
        base = report("baseline", args.baseline_readers,
                      measure(args.baseline, args.baseline_readers, args.reading_bytes))
    this = report("this build", args.readers,
                  measure(os.path.join(args.build, "vornd"), args.readers, args.reading_bytes))
    print(f"  {args.readers} readers at this build's rate: {this * args.readers / 2**20:.1f} MiB",
          flush=True)
    if base is not None:
        print(f"  per reader: this build / baseline = {this / base:.3f}; {args.readers} readers "
              f"at the baseline's rate: {base * args.readers / 2**20:.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
