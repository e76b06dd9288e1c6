#!/usr/bin/env python3
"""Kernel socket memory of vornd under slow /now readers of a large reading, and what a fast
reader of such an answer takes meanwhile.

    bench/socket_memory [--readers N] [--reading-bytes B] [--receive-buffer BYTES]
                        [--baseline VORND] [--baseline-readers N] [--build DIR]

Starts the built daemon against the stand-in serving readings padded to B bytes (default
1,000,000), then opens N (default 3,000) slow /now readers at once: each sends its request with
the system's default receive buffer (or --receive-buffer) and reads only the first bytes of the
answer, so every answer sits in the kernel's hands. Prints the TCP memory the readers pinned,
two ways:
  - the growth of "TCP: ... mem" in /proc/net/sockstat (pages, for every socket of the network
    namespace: the daemon's ends and the readers' ends; other traffic on the host adds noise);
  - the sum over the connections' own sockets (both ends) of what `ss -tm` shows charged to
    each one (receive queue, send queue and forward allocation): exact, and free of that noise.
It also times a fast reader of the whole answer (the median of several), on the idle daemon and
while the slow readers are held.
With --baseline, the same run first for another vornd binary (say a build of an older commit),
and the ratios of the two.

Careful with a baseline that does not bound its send buffers: at 3,000 readers it pins GBs of
TCP memory, past the host's pressure line, which makes TCP stall for every process on the host.
Give such a baseline fewer readers (--baseline-readers) and compare per reader.
"""

import argparse
import contextlib
import os
import resource
import socket
import statistics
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


def fast_read_sec(port):
    """The time a reader that keeps up takes for a whole /now answer."""
    with socket.create_connection((harness.LOOPBACK, port), timeout=30) as s:
        started = time.monotonic()
        s.sendall(harness.NOW_REQUEST)
        status, _, _ = harness.read_answer(s)
        if status != 200:
            raise RuntimeError(f"/now answered {status}")
        return time.monotonic() - started


def fast_reader_sec(port, times=15):
    """The median of several fast reads."""
    return statistics.median(fast_read_sec(port) for _ in range(times))


def started_daemon(stack, binary, upstream):
    os.environ["VORND_BIN"] = binary
    d = stack.enter_context(harness.Daemon(upstream.daemon_env(**QUIET)))
    harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30,
                       message="the first fetch")
    return d


def fast_reader_medians(binaries, reading_bytes, times=60):
    """Both daemons up at once, fast reads of each in turn, so that the host's other load falls
    on both alike: the median time of each."""
    with contextlib.ExitStack() as stack:
        upstream = stack.enter_context(harness.Standin(api_key="k", tls=False))
        upstream.configure({"padding_bytes": reading_bytes})
        daemons = [started_daemon(stack, binary, upstream) for binary in binaries]
        spans = [[] for _ in daemons]
        for _ in range(times):
            for d, taken in zip(daemons, spans):
                taken.append(fast_read_sec(d.port))
        return [statistics.median(taken) for taken in spans]


def measure(binary, readers, reading_bytes, receive_buffer):
    """Runs one daemon binary; returns a dict of its figures."""
    with contextlib.ExitStack() as stack:
        upstream = stack.enter_context(harness.Standin(api_key="k", tls=False))
        upstream.configure({"padding_bytes": reading_bytes})
        d = started_daemon(stack, binary, upstream)
        figures = {"size": len(d.get("/now").raw), "readers": readers,
                   "fast_idle": fast_reader_sec(d.port)}
        before = sockstat_tcp_bytes()
        sockets, firsts = harness.slow_now_readers(d.port, readers, receive_buffer)
        figures["answered"] = harness.answered_200(firsts)
        try:
            # Let the daemon's writes fill what the kernel takes of each answer.
            time.sleep(2)
            figures["grown"] = sockstat_tcp_bytes() - before
            (figures["total"], figures["seen"],
             figures["daemon_side"]) = harness.connection_socket_memory(d.port)
            figures["fast_busy"] = fast_reader_sec(d.port)
        finally:
            for s in sockets:
                s.close()
        return figures


def report(label, f):
    mib = 1024 * 1024
    readers = f["readers"]
    print(f"{label}: /now answer {f['size']} bytes; {readers} slow readers ({f['answered']} "
          f"answered): sockstat TCP mem grew {f['grown'] / mib:.1f} MiB "
          f"({f['grown'] / readers / 1024:.1f} KiB a reader); the connections' {f['seen']} "
          f"sockets hold {f['total'] / mib:.1f} MiB ({f['total'] / readers / 1024:.1f} KiB a "
          f"reader, daemon's ends {f['daemon_side'] / readers / 1024:.1f} KiB); a fast reader "
          f"takes {f['fast_idle'] * 1000:.1f} ms (idle), {f['fast_busy'] * 1000:.1f} ms (with "
          f"the slow readers)", flush=True)
    return f["total"] / readers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readers", type=int, default=3000)
    parser.add_argument("--reading-bytes", type=int, default=1_000_000)
    parser.add_argument("--receive-buffer", type=int, default=None,
                        help="the slow readers' SO_RCVBUF (default: the system's)")
    parser.add_argument("--baseline", help="another vornd binary to measure first")
    parser.add_argument("--baseline-readers", type=int, default=300)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("STANDIN_BIN", os.path.join(args.build, "vorn-standin"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base = None
    if args.baseline:
        base = measure(args.baseline, args.baseline_readers, args.reading_bytes,
                       args.receive_buffer)
        report("baseline", base)
    this_binary = os.path.join(args.build, "vornd")
    this = measure(this_binary, args.readers, args.reading_bytes, args.receive_buffer)
    per_reader = report("this build", this)
    print(f"  {args.readers} readers at this build's rate: {per_reader * args.readers / 2**20:.1f}"
          f" MiB", flush=True)
    if base is not None:
        base_per_reader = base["total"] / base["readers"]
        print(f"  per reader: this build / baseline = {per_reader / base_per_reader:.3f}; "
              f"{args.readers} readers at the baseline's rate: "
              f"{base_per_reader * args.readers / 2**20:.1f} MiB", flush=True)
        print(f"  fast reader: this build / baseline = "
              f"{this['fast_idle'] / base['fast_idle']:.2f} (idle), "
              f"{this['fast_busy'] / base['fast_busy']:.2f} (with the slow readers)", flush=True)
        base_sec, this_sec = fast_reader_medians([args.baseline, this_binary],
                                                 args.reading_bytes)
        print(f"  fast reader, both daemons up and read in turn: baseline "
              f"{base_sec * 1000:.1f} ms, this build {this_sec * 1000:.1f} ms, this build / "
              f"baseline = {this_sec / base_sec:.2f}", flush=True)


if __name__ == "__main__":
    main()
