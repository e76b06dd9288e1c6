"""Bounded memory under many connections: /now answers share the reading's text instead of
copying it, and large answers are paced by what their readers take, so 3,000 slow readers of a
1 MB reading stay within a small ceiling, in the daemon and in the kernel's socket buffers,
while readers that keep up, or start reading late, get their whole answers; and the listener
holds at most its cap of connections while a fresh /now is still answered."""

import json
import os
import re
import resource
import socket
import time
import unittest

import harness

READERS = 3000
READING_BYTES = 1_000_000
# Sanitizers keep freed memory in quarantine and shadow every byte; their builds get more room.
HWM_BOUND_KIB = (512 if os.environ.get("VORND_SANITIZED") == "1" else 64) * 1024
MAX_CONNECTIONS = 4096
# Kernel socket memory that 3,000 slow readers may pin at most, and the readers that show it:
# the per-reader figure must leave a fifth of the bound spare.
SOCKET_BOUND_BYTES = 256 * 1024 * 1024
SOCKET_MARGIN = 0.8
SOCKET_READERS = 300
# No fetch but the first: a /now wakes nothing, so the readers share one reading's text, not
# one per fetch their flood would wake (each an install of another megabyte).
QUIET = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
         "VORN_HOLDOVER_RETRY_SEC": "600", "VORN_MIN_FETCH_INTERVAL_SEC": "600"}


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class MemoryTest(unittest.TestCase):

    def setUp(self):
        if raise_nofile(MAX_CONNECTIONS + 1000) < MAX_CONNECTIONS + 1000:
            self.skipTest("not enough descriptors for the test")
        self.upstream = harness.Standin(api_key="k", tls=False).start()
        self.upstream.configure({"padding_bytes": READING_BYTES})
        self.daemon = harness.Daemon(self.upstream.daemon_env(**QUIET)).start()
        harness.wait_until(lambda: self.daemon.get("/health").body["last_sync"], timeout=30,
                           message="the first fetch")
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.daemon._cleanup(failing=not self.daemon.running())
        self.upstream._cleanup(failing=False)

    def test_slow_readers_of_a_large_reading_share_its_text(self):
        d = self.daemon
        self.assertGreater(len(d.get("/now").raw), READING_BYTES)
        for _ in range(READERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # A small receive window keeps most of each answer in the daemon's hands.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect((harness.LOOPBACK, d.port))
            s.sendall(b"GET /now HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.sockets.append(s)
        # Each reader takes the first bytes only: every answer has been made and is in flight.
        for s in self.sockets:
            self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))
        hwm = kib(d.pid, "VmHWM")
        print(f"\n  {READERS} slow readers of a {READING_BYTES}-byte reading: peak RSS "
              f"{hwm / 1024:.1f} MiB", flush=True)
        self.assertLess(hwm, HWM_BOUND_KIB)
        for s in self.sockets:
            s.close()
        self.sockets = []
        self.assertEqual(d.get("/now").status, 200)

    def test_slow_readers_pin_little_kernel_memory(self):
        # Each reader takes the first bytes only, so whatever of its answer the daemon has
        # handed over sits in the kernel, at both ends. A reader with the system's default
        # receive buffer would take a window of over 100 KiB; pacing keeps what each holds
        # small, so 3,000 such readers stay within 256 MiB, both ends counted; fewer readers
        # here show the same per-reader figure at less cost.
        d = self.daemon
        for receive_buffer in (None, 4096):
            with self.subTest(receive_buffer=receive_buffer or "the system's default"):
                sockets, firsts = harness.slow_now_readers(d.port, SOCKET_READERS,
                                                           receive_buffer)
                self.sockets += sockets
                self.assertEqual(harness.answered_200(firsts), SOCKET_READERS)
                # The daemon's writes fill what pacing allows at once; a moment more lets any
                # write still under way and the first probes go out.
                time.sleep(1)
                total, counted, daemon_side = harness.connection_socket_memory(d.port)
                # Closed before anything is asserted, so that the next case counts its own.
                for s in sockets:
                    s.close()
                self.sockets = []
                self.assertGreaterEqual(counted, 2 * SOCKET_READERS)
                per_reader = total / SOCKET_READERS
                print(f"\n  {SOCKET_READERS} slow readers (receive buffer "
                      f"{receive_buffer or 'default'}) of a {READING_BYTES}-byte reading: "
                      f"{per_reader / 1024:.1f} KiB of socket memory a reader (daemon's end "
                      f"{daemon_side / SOCKET_READERS / 1024:.1f} KiB), "
                      f"{per_reader * 3000 / 2**20:.0f} MiB for 3,000", flush=True)
                self.assertLess(per_reader * 3000, SOCKET_BOUND_BYTES * SOCKET_MARGIN)

    def test_fast_and_late_readers_get_their_whole_answers(self):
        # Pacing must not cost the readers that read: one that keeps up gets its answer whole
        # while slow readers are held; slow readers that start reading long after their
        # answers paused (past many probe waits) get the rest, byte for byte, and their
        # connections serve the next request.
        d = self.daemon
        slow, firsts = harness.slow_now_readers(d.port, 50)
        self.sockets += slow
        self.assertEqual(harness.answered_200(firsts), 50)

        def check_whole(head, body, what):
            self.assertEqual(len(body), int(re.search(r"(?im)^content-length: *(\d+)", head)[1]),
                             what)
            answer = json.loads(body)
            self.assertEqual(answer["padding"], "p" * READING_BYTES, what)
            self.assertIn("vorn_time", answer, what)

        with socket.create_connection((harness.LOOPBACK, d.port), timeout=30) as fast:
            fast.sendall(harness.NOW_REQUEST)
            status, head, body = harness.read_answer(fast)
        self.assertEqual(status, 200)
        check_whole(head, body, "the fast reader")
        # Long enough for each slow reader's probe waits to have grown well past the first.
        time.sleep(1)
        for index, (s, first) in enumerate(zip(slow[:5], firsts)):
            _, head, body = harness.read_answer(s, first)
            check_whole(head, body, f"late reader {index}")
            s.sendall(harness.NOW_REQUEST)
            status, head, body = harness.read_answer(s)
            self.assertEqual(status, 200)
            check_whole(head, body, f"late reader {index}, its next answer")

    def test_readers_that_hold_back_lose_their_answers_after_ten_seconds(self):
        # The whole answer must be out within 10 s, paced or not: a reader that never reads,
        # or reads a byte a second, must not keep its connection by taking the probes. Many
        # readers at once, as a single one was often cut in time by chance; both kinds side
        # by side, each of them told apart by what its own end sees.
        d = self.daemon
        held_before = len(os.listdir(f"/proc/{d.pid}/fd"))
        kinds = {"never reads": 0, "a byte a second": 1}
        readers = {name: [] for name in kinds}
        for _ in range(300):
            for name in kinds:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.connect((harness.LOOPBACK, d.port))
                s.sendall(harness.NOW_REQUEST)
                s.setblocking(False)
                readers[name].append(s)
                self.sockets.append(s)
        started = time.monotonic()
        # Up to 10 s for the answer, up to 1 s for the probe wait then under way.
        while time.monotonic() - started < 14:
            held = len(os.listdir(f"/proc/{d.pid}/fd")) - held_before
            if held <= 0 and time.monotonic() - started > 1:
                break
            for s in readers["a byte a second"]:
                try:
                    s.recv(1)
                except (BlockingIOError, ConnectionError):
                    pass
            time.sleep(1)
        if held > 0:
            # Which kind the daemon still holds: a connection it closed reads to its end.
            def still_open(s):
                try:
                    while s.recv(65536):
                        pass
                    return False
                except BlockingIOError:
                    return True
                except ConnectionError:
                    return False
            open_ends = {name: sum(map(still_open, sockets)) for name, sockets in readers.items()}
            self.fail(f"connections the daemon still holds after "
                      f"{time.monotonic() - started:.0f} s: {held} ({open_ends} of 300 each "
                      f"still open at the readers' end)")
        for s in self.sockets:
            s.close()
        self.sockets = []

    def test_connections_beyond_the_cap_wait_and_a_fresh_now_is_answered(self):
        d = self.daemon
        for _ in range(MAX_CONNECTIONS + 500):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((harness.LOOPBACK, d.port))
            except BlockingIOError:
                pass
            self.sockets.append(s)

        def held():
            return sum(1 for name in os.listdir(f"/proc/{d.pid}/fd")
                       if os.readlink(f"/proc/{d.pid}/fd/{name}").startswith("socket:"))
        harness.wait_until(lambda: held() >= MAX_CONNECTIONS, timeout=30,
                           message="the daemon at its connection cap")
        time.sleep(0.5)
        # The listener, the cap's connections, and few others (the notify socket and the like).
        self.assertLessEqual(held(), MAX_CONNECTIONS + 4)
        # The idle ones are closed at their 10 s request time-out; the fresh one gets its turn.
        started = time.monotonic()
        self.assertEqual(d.get("/now", timeout=60).status, 200)
        print(f"\n  fresh /now past {MAX_CONNECTIONS + 500} idle connections answered after "
              f"{time.monotonic() - started:.1f} s", flush=True)


if __name__ == "__main__":
    unittest.main()
