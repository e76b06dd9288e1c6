"""Hostile HTTP clients against the built daemon: slowloris, thousands of idle keep-alive
connections, oversized headers, URIs and bodies, random bytes, unfinished and pipelined requests
and other methods. Meanwhile /now on a fresh connection stays fast and the daemon's memory stays
bounded; afterwards it answers as before and holds no connection it was given.

The daemon's limits: a request must arrive whole within 10 s (after which the connection is
closed, so idle keep-alive and slowloris connections go too), 16 KiB of request line and
headers (431), 16 KiB of body (413)."""

import os
import resource
import select
import shutil
import socket
import statistics
import tempfile
import threading
import time
import unittest

import harness
from harness import file_text

SLOWLORIS = 300
IDLE = 2000
REQUEST_TIMEOUT_SEC = 10.0
# /now must be served on while hostile connections are held: a daemon held up behind them would
# answer only as they time out (seconds). The bound is far above what a busy 2-core machine
# needs for one /now and far below the request time-out; the measured figures are printed.
LATENCY_BOUND_SEC = 1.0
# Sanitizers keep freed memory in quarantine and shadow every byte; their builds get more room.
RSS_BOUND_KIB = (256 if os.environ.get("VORND_SANITIZED") == "1" else 64) * 1024
MIB = 1024 * 1024


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def seeded_workdir():
    workdir = tempfile.mkdtemp(prefix="vornd-hostile-")
    now = time.time()
    reading = {"vorn_time": harness_z(now + 5.0), "utc_time": harness_z(now), "source": "seed"}
    with open(os.path.join(workdir, "vorn_cache.json"), "w") as f:
        f.write(file_text({"cache": reading, "last_ok": None, "last_error": None}))
    return workdir


def harness_z(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(epoch)) + \
        f".{int(epoch % 1 * 1e6):06d}Z"


def connect(port, timeout=5.0):
    s = socket.create_connection((harness.LOOPBACK, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads HTTP/1.1 answers with a Content-Length off one socket, in order."""

    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def answer(self):
        line = self.file.readline(65536)
        if not line:
            return None
        status = int(line.split()[1])
        headers = {}
        while True:
            line = self.file.readline(65536).rstrip(b"\r\n")
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        body = self.file.read(int(headers.get("content-length", "0")))
        return status, headers, body


def exchange(port, payload, timeout=5.0):
    """Sends payload (as far as the daemon takes it) and reads until the daemon closes.
    Returns (status of the first answer or None, seconds until the close). Fails on a hang."""
    started = time.monotonic()
    with connect(port, timeout) as s:
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        except socket.timeout:
            raise AssertionError(f"no close within {timeout} s after {payload[:40]!r}...")
    status = int(data.split()[1]) if data.startswith(b"HTTP/1.1 ") else None
    return status, time.monotonic() - started


def now_latency(port):
    """Seconds for a /now on a fresh connection, connect to last byte; checks the answer."""
    started = time.monotonic()
    with connect(port) as s:
        s.sendall(b"GET /now HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        status, _, body = Reader(s).answer()
    elapsed = time.monotonic() - started
    assert status == 200 and b'"vorn_time"' in body, (status, body)
    return elapsed


# Hostile single requests: what is sent, the statuses allowed (None: closed with no answer).
HOSTILE_REQUESTS = [
    ("1 MB header",
     b"GET /now HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * MIB + b"\r\n\r\n", {431, None}),
    ("1 MB URI", b"GET /now?" + b"a" * MIB + b" HTTP/1.1\r\nHost: localhost\r\n\r\n", {431, 414, None}),
    ("10,000 header lines",
     b"GET /now HTTP/1.1\r\n" + b"X-A: b\r\n" * 10000 + b"\r\n", {431, None}),
    ("1 MB body", b"POST /now HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n" +
     b"z" * MIB, {413, 405, None}),
    ("announced 1 TB body",
     b"POST /now HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1099511627776\r\n\r\n", {413, None}),
    ("random bytes", os.urandom(8192), {400, None}),
    ("NUL bytes", b"\0" * 4096, {400, None}),
    ("bad version", b"GET /now HTTP/9.9\r\n\r\n", {400, 505, None}),
    ("header without colon", b"GET /now HTTP/1.1\r\nHost x\r\n\r\n", {400, None}),
]


class HostileHttpTest(unittest.TestCase):

    def setUp(self):
        raise_nofile(IDLE + SLOWLORIS + 500)
        self.workdir = seeded_workdir()
        self.daemon = harness.Daemon({"VORN_API_KEY": None}, workdir=self.workdir)
        self.daemon.start()
        self.assertEqual(self.daemon.get("/now").status, 200)

    def tearDown(self):
        # A daemon that died under attack shows its stderr.
        self.daemon._cleanup(failing=not self.daemon.running())
        shutil.rmtree(self.workdir, ignore_errors=True)

    def test_under_attack_now_stays_fast_and_memory_bounded(self):
        d = self.daemon
        pid = d.pid
        fds_before = open_fds(pid)
        held = []
        try:
            # 2,000 idle keep-alive connections, each answered once.
            idle = [connect(d.port) for _ in range(IDLE)]
            held += idle
            for s in idle:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            for s in idle:
                status, headers, _ = Reader(s).answer()
                self.assertEqual(status, 200)
                self.assertNotEqual(headers.get("connection", "").lower(), "close")
            idle_since = time.monotonic()

            # 300 slowloris connections, each a request line that never ends, a byte at a time;
            # and one request that stops before its blank line.
            slow = [connect(d.port) for _ in range(SLOWLORIS)]
            held += slow
            unfinished = connect(d.port)
            held.append(unfinished)
            unfinished.sendall(b"GET /now HTTP/1.1\r\nHost: localhost\r\n")
            slow_since = time.monotonic()
            slow_closed = {}
            stop = threading.Event()

            def trickle():
                step = b"GET /now?"
                index = 0
                while not stop.is_set():
                    byte = step[index:index + 1] or b"a"
                    index += 1
                    for s in slow:
                        if s in slow_closed:
                            continue
                        try:
                            s.send(byte)
                        except OSError:
                            slow_closed[s] = time.monotonic()
                    stop.wait(0.5)

            trickler = threading.Thread(target=trickle, daemon=True)
            trickler.start()

            # Hostile single requests from another thread while /now is measured.
            outcomes = {}

            def hostile():
                for name, payload, allowed in HOSTILE_REQUESTS:
                    try:
                        outcomes[name] = exchange(d.port, payload) + (allowed,)
                    except AssertionError as e:
                        outcomes[name] = (str(e), None, allowed)

            attacker = threading.Thread(target=hostile, daemon=True)
            attacker.start()

            latencies = []
            rss = []
            while time.monotonic() - slow_since < REQUEST_TIMEOUT_SEC - 2:
                latencies.append(now_latency(d.port))
                rss.append(proc_status_kib(pid, "VmRSS"))
                time.sleep(0.1)
            attacker.join(30)
            self.assertFalse(attacker.is_alive(), "the hostile requests hung")

            # Past the request time-out the daemon has let go of every connection that had no
            # whole request: the slowloris ones, the unfinished one and the idle ones.
            def closed_by_daemon(s):
                poller = select.poll()
                poller.register(s, select.POLLIN)
                if not poller.poll(0):
                    return False
                try:
                    return s.recv(4096) == b""
                except ConnectionResetError:
                    return True

            harness.wait_until(lambda: len(slow_closed) == SLOWLORIS, timeout=15,
                               message="every slowloris connection closed by the daemon")
            slow_close = sorted(t - slow_since for t in slow_closed.values())
            stop.set()
            trickler.join(5)
            harness.wait_until(lambda: closed_by_daemon(unfinished), timeout=15,
                               message="the unfinished request closed")
            harness.wait_until(lambda: all(closed_by_daemon(s) for s in idle), timeout=15,
                               message="the idle keep-alive connections closed")
            idle_close = time.monotonic() - idle_since
            hwm = proc_status_kib(pid, "VmHWM")
        finally:
            for s in held:
                s.close()

        print(f"\n  /now under attack: {len(latencies)} samples, median "
              f"{statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms;"
              f" RSS max {max(rss) / 1024:.1f} MiB, peak (VmHWM) {hwm / 1024:.1f} MiB;"
              f" slowloris closed after {slow_close[0]:.1f}-{slow_close[-1]:.1f} s;"
              f" idle keep-alive all closed within {idle_close:.1f} s", flush=True)
        for name, (status, seconds, allowed) in outcomes.items():
            print(f"  {name}: {status} in {seconds if seconds is None else round(seconds, 3)} s",
                  flush=True)
            self.assertIn(status, allowed, name)
        self.assertLess(statistics.median(latencies), LATENCY_BOUND_SEC)
        self.assertLess(max(latencies), REQUEST_TIMEOUT_SEC / 2)
        self.assertLess(hwm, RSS_BOUND_KIB)
        self.assertGreaterEqual(slow_close[0], REQUEST_TIMEOUT_SEC - 1.0,
                                "slowloris connections closed before the request time-out")

        # Afterwards: every descriptor given back, and the answers as before.
        harness.wait_until(lambda: open_fds(pid) <= fds_before + 2, timeout=10,
                           message=f"the daemon's descriptors back to {fds_before}")
        self.assertLess(now_latency(d.port), LATENCY_BOUND_SEC)
        self.assertEqual(d.get("/health").body["service"], "vornd")

    def test_pipelined_requests_are_answered_in_order(self):
        d = self.daemon
        with connect(d.port) as s:
            paths = ["/health", "/now", "/status", "/nope", "/now", "/health?x=1"]
            s.sendall(b"".join(f"GET {p} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
                               for p in paths))
            reader = Reader(s)
            answers = [reader.answer() for _ in paths]
        self.assertEqual([a[0] for a in answers], [200, 200, 200, 404, 200, 200])
        self.assertIn(b'"service"', answers[0][2])
        self.assertIn(b'"vorn_time"', answers[1][2])
        self.assertIn(b'"version"', answers[2][2])
        self.assertIn(b'"vorn_time"', answers[4][2])
        self.assertIn(b'"service"', answers[5][2])

    def test_other_methods(self):
        d = self.daemon
        for path in ("/now", "/health", "/status"):
            for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE"):
                with self.subTest(method=method, path=path):
                    answer = d.request(method, path)
                    self.assertEqual(answer.status, 405)
                    self.assertEqual(answer.headers["Allow"], "GET")
        for path in ("/", "/nope", "/now/", "/NOW", "/now/x", "//now"):
            for method in ("GET", "POST", "HEAD"):
                with self.subTest(method=method, path=path):
                    self.assertEqual(d.request(method, path).status, 404)

    def test_head_answer_leaves_a_keep_alive_connection_usable(self):
        # An answer to HEAD carries no body; a body sent anyway would be read as the next answer.
        d = self.daemon
        with connect(d.port) as s:
            s.sendall(b"HEAD /now HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head = s.recv(65536)
            self.assertTrue(head.startswith(b"HTTP/1.1 405"), head)
            self.assertTrue(head.endswith(b"\r\n\r\n"), f"HEAD answer has a body: {head!r}")
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(Reader(s).answer()[0], 200)

    def test_hostile_requests_one_by_one(self):
        d = self.daemon
        for name, payload, allowed in HOSTILE_REQUESTS:
            with self.subTest(name):
                status, seconds = exchange(d.port, payload)
                self.assertIn(status, allowed)
                # Answered at once, not when the request time-out ends the connection.
                self.assertLess(seconds, REQUEST_TIMEOUT_SEC / 2)
        self.assertLess(proc_status_kib(d.pid, "VmHWM"), RSS_BOUND_KIB)
        self.assertLess(now_latency(d.port), LATENCY_BOUND_SEC)


if __name__ == "__main__":
    unittest.main()
