"""The listener's edges: the DNS-rebinding rule (a loopback listener answers only loopback Host
names), strict request lines and Host headers, the absolute form of the target, an empty
VORN_BIND_HOST, a listener on another address, and stray signals that must not end the daemon."""

import signal
import socket
import time
import unittest

import harness

QUIET = {
    "VORN_ACTIVE_REFRESH_SEC": "600",
    "VORN_IDLE_REFRESH_SEC": "600",
    "VORN_HOLDOVER_RETRY_SEC": "600",
}


def raw_exchange(port, payload, host=harness.LOOPBACK, timeout=5.0):
    """Sends payload and reads until the daemon closes or a whole first answer is in. Returns
    (status, lower-cased headers, closed by the daemon, seconds taken)."""
    started = time.monotonic()
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        data = b""
        closed = False
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                headers = dict(line.decode("latin-1").lower().split(": ", 1)
                               for line in head.split(b"\r\n")[1:] if b": " in line)
                if len(body) >= int(headers.get("content-length", "0")) and \
                        headers.get("connection") != "close":
                    break
    elapsed = time.monotonic() - started
    if not data:
        return None, {}, closed, elapsed
    head = data.partition(b"\r\n\r\n")[0]
    headers = dict(line.decode("latin-1").lower().split(": ", 1)
                   for line in head.split(b"\r\n")[1:] if b": " in line)
    return int(data.split()[1]), headers, closed, elapsed


def listening_addresses(port):
    """The local addresses of sockets listening on port, from /proc/net/tcp and tcp6."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            address, hex_port = fields[1].split(":")
            if fields[3] == "0A" and int(hex_port, 16) == port:
                found.append(address)
    return found


class HostRuleTest(unittest.TestCase):
    """A loopback listener: Host must name the loopback."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = harness.Standin(api_key="k", tls=False).start()
        # Active and idle intervals differ, so that /health shows whether a client counted.
        cls.daemon = harness.Daemon(cls.upstream.daemon_env(
            **{**QUIET, "VORN_ACTIVE_REFRESH_SEC": "300"})).start()
        harness.wait_until(lambda: cls.daemon.get("/health").body["last_sync"], timeout=20,
                           message="the first fetch")

    @classmethod
    def tearDownClass(cls):
        cls.daemon._cleanup(failing=False)
        cls.upstream._cleanup(failing=False)

    def get(self, path, host):
        return raw_exchange(self.daemon.port,
                            f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())

    def test_loopback_names_are_served_and_others_get_421(self):
        port = self.daemon.port
        cases = [
            ("localhost", 200), (f"localhost:{port}", 200), ("LocalHost", 200),
            ("localhost.", 200), ("app.localhost", 200), (f"app.localhost.:{port}", 200),
            ("127.0.0.1", 200), (f"127.0.0.1:{port}", 200), ("127.9.8.7:80", 200),
            ("[::1]", 200), (f"[::1]:{port}", 200),
            ("evil.example", 421), (f"evil.example:{port}", 421), ("127.0.0.1.evil.example", 421),
            ("localhost.evil.example", 421), ("evillocalhost", 421), ("[::2]", 421),
            ("10.0.0.1", 421), ("127.1", 421), ("localhost:http", 421), ("", 421),
        ]
        for host, expected in cases:
            with self.subTest(host=host):
                status, headers, closed, _ = self.get("/health", host)
                self.assertEqual(status, expected)
                if expected != 200:
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(closed, "an error answer leaves the connection open")

    def test_a_refused_now_is_no_client_activity(self):
        before = self.upstream.stats()["requests"]
        for _ in range(3):
            self.assertEqual(self.get("/now", "evil.example")[0], 421)
        health = self.daemon.get("/health").body
        self.assertEqual(health["poll_interval_seconds"], 600.0)
        # A /now that is let through wakes the refresher at once; the refused ones did not.
        self.assertEqual(self.upstream.stats()["requests"], before)
        # (A /now that lands before the refresher has finished its first cycle is forgotten
        # by design, so it is sent again until one finds the refresher asleep.)
        def accepted_now():
            self.assertEqual(self.get("/now", "localhost")[0], 200)
        harness.wake_until(accepted_now, lambda: self.upstream.stats()["requests"] > before,
                           timeout=30, message="the wake of an accepted /now")


class StrictHttpTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon({"VORN_API_KEY": None, **QUIET}).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon._cleanup(failing=False)

    def test_bad_requests_get_400_at_once_and_the_connection_closes(self):
        cases = [
            ("two Host headers", b"GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n"),
            ("HTTP/1.1 without Host", b"GET /health HTTP/1.1\r\n\r\n"),
            ("without Host, a body announced", b"POST /now HTTP/1.1\r\nContent-Length: 100\r\n\r\n"),
            ("no version", b"GET / \r\n\r\n"),
            ("no version, no blank", b"GET /now\r\n\r\n"),
            ("a version that is not one", b"GET /now HTTP/1\r\n\r\n"),
        ]
        for name, payload in cases:
            with self.subTest(name):
                status, headers, closed, seconds = raw_exchange(self.daemon.port, payload)
                self.assertEqual(status, 400)
                self.assertEqual(headers.get("connection"), "close")
                self.assertTrue(closed)
                self.assertLess(seconds, 4.0, "the daemon waited for more")

    def test_http10_without_host_is_served(self):
        status, _, _, _ = raw_exchange(self.daemon.port, b"GET /health HTTP/1.0\r\n\r\n")
        self.assertEqual(status, 200)

    def test_the_absolute_form_is_routed_for_the_daemons_own_authority(self):
        port = self.daemon.port
        other = harness.free_port()
        cases = [
            (f"http://127.0.0.1:{port}/health", 200),
            (f"HTTP://localhost:{port}/status?x=1", 200),
            (f"http://[::1]:{port}/health", 200),
            (f"http://127.0.0.1:{port}/nope", 404),
            (f"http://127.0.0.1:{port}", 404),
            (f"http://evil.example:{port}/health", 421),
            (f"http://127.0.0.1:{other}/health", 421),
            ("http://127.0.0.1/health", 421),
            (f"https://127.0.0.1:{port}/health", 421),
            (f"http://user@127.0.0.1:{port}/health", 400),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                status, _, _, _ = raw_exchange(
                    port, f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                self.assertEqual(status, expected)


class BindHostTest(unittest.TestCase):

    def test_an_empty_bind_host_is_loopback(self):
        with harness.Daemon({"VORN_API_KEY": None, "VORN_BIND_HOST": "", "VORN_BIND_PORT": "0",
                             **QUIET}, bind=False, host=harness.LOOPBACK, port=0) as d:
            self.assertEqual(listening_addresses(d.port), ["0100007F"])
            self.assertEqual(d.get("/health").status, 200)
            self.assertNotIn("loopback", d.stderr_text())

    def test_a_listener_on_another_address_says_so_and_checks_no_host(self):
        with harness.Daemon({"VORN_API_KEY": None, "VORN_BIND_HOST": "0.0.0.0",
                             "VORN_BIND_PORT": "0", **QUIET}, bind=False,
                            host=harness.LOOPBACK, port=0) as d:
            port = d.port
            lines = [l for l in d.stderr_text().splitlines() if "not a loopback address" in l]
            self.assertEqual(len(lines), 1, d.stderr_text())
            status, _, _, _ = raw_exchange(port, b"GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n")
            self.assertEqual(status, 200)


class StraySignalTest(unittest.TestCase):

    def test_hup_usr1_usr2_and_alrm_leave_the_daemon_running(self):
        with harness.Daemon({"VORN_API_KEY": None, **QUIET}) as d:
            for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
                with self.subTest(signal=sig.name):
                    d.send_signal(sig)
                    # An answer after the signal shows that the daemon handled it and lives on.
                    self.assertEqual(d.get("/health").status, 200)
                    self.assertTrue(d.running())
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
