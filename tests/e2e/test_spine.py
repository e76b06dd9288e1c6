"""The daemon's spine through the built binary: settings at start-up, the listener, the route
table, and the end on SIGTERM and SIGINT."""

import os
import re
import http.client
import shutil
import signal
import socket
import tempfile
import time
import unittest

import harness

# Settings that keep the refresher asleep for an hour after its first attempt, which without an
# API key sends nothing.
LONG_SLEEP = {
    "VORN_ACTIVE_REFRESH_SEC": "3600",
    "VORN_IDLE_REFRESH_SEC": "3600",
    "VORN_HOLDOVER_RETRY_SEC": "3600",
}


def time_wait_count(port):
    """TCP sockets in TIME_WAIT whose local port is port (IPv4 and IPv6)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == port and fields[3] == "06":
                        count += 1
        except FileNotFoundError:
            pass
    return count


def read_pipelined(sock, count, timeout=10.0):
    """Reads count HTTP/1.1 answers with Content-Length from sock; returns (status, body)s."""
    sock.settimeout(timeout)
    data = b""
    answers = []
    while len(answers) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1").split("\r\n")
            status = int(head[0].split()[1])
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            end = head_end + 4 + length
            if len(data) >= end:
                answers.append((status, data[head_end + 4:end].decode()))
                data = data[end:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {len(answers)} of {count} answers")
        data += chunk
    return answers


class Settings(unittest.TestCase):
    def test_unreadable_number_ends_start_up_before_anything_else(self):
        cases = [
            ("VORN_ACTIVE_REFRESH_SEC", ""),
            ("VORN_ACTIVE_REFRESH_SEC", "abc"),
            ("VORN_BIND_PORT", "http"),
            ("VORN_BIND_PORT", " "),
            ("VORN_REQUESTS_LIMIT", "1.5"),
            ("VORN_REQUESTS_LIMIT", "99999999999999999999"),
            ("VORN_HTTP_TIMEOUT", "10s"),
            ("VORN_MAX_SLEW_RATE", "inf"),
            ("VORN_IDLE_AFTER_SEC", "+-1"),
            ("VORN_FLOOR_RESERVATION_SEC", "soon"),
            ("VORN_FLEET_OFFLINE_REQUESTS", "many"),
            # Not numbers, but read the same way: a switch and a log level that are none.
            ("VORN_DELAY_COMPENSATION", "yes"),
            ("VORN_LOG_LEVEL", "verbose"),
            ("VORN_LOG_LEVEL", ""),
        ]
        for name, text in cases:
            with self.subTest(variable=name, text=text):
                # An upstream that records connections: start-up must stop before the
                # refresher could make its first attempt.
                upstream = harness.listening_socket()
                upstream.setblocking(False)
                port = harness.free_port()
                env = {
                    "VORN_BIND_PORT": str(port),
                    "VORN_API_KEY": "k",
                    "VORN_API_URL": f"http://127.0.0.1:{upstream.getsockname()[1]}/time",
                    name: text,
                }
                with upstream, harness.Daemon(env, wait=False) as d:
                    listened = False
                    deadline = time.monotonic() + 10
                    while d.running() and time.monotonic() < deadline:
                        listened = listened or harness.port_accepts(harness.LOOPBACK, port)
                        time.sleep(0.005)
                    code = d.wait_exit(5)
                    self.assertEqual(code, 2)
                    self.assertFalse(listened, "the listener opened")
                    message = d.stderr_text()
                    self.assertIn(name, message)
                    self.assertIn(f'"{text}"', message)
                    self.assertEqual(d.files(), [], "a file was written")
                    with self.assertRaises(BlockingIOError, msg="the upstream was contacted"):
                        upstream.accept()

    def test_empty_api_key_starts_like_an_unset_one(self):
        with harness.Daemon({"VORN_API_KEY": "", **LONG_SLEEP}) as d:
            error = harness.wait_until(lambda: d.get("/health").body.get("last_error"),
                                       message="a first fetch attempt")
            self.assertEqual(error, "missing_api_key")
            self.assertEqual(d.files(), [])


class Listener(unittest.TestCase):
    def assert_refused(self, env, address):
        with harness.Daemon(env, wait=False) as d:
            code = d.wait_exit(10)
            self.assertNotEqual(code, 0)
            self.assertIn(address, d.stderr_text())

    def test_taken_port_ends_with_a_message_naming_the_address(self):
        with harness.listening_socket() as taken:
            port = taken.getsockname()[1]
            self.assert_refused({"VORN_BIND_PORT": str(port)}, f"127.0.0.1:{port}")

    def test_unusable_addresses_end_with_a_message_naming_them(self):
        port = harness.free_port()
        cases = [
            ({"VORN_BIND_PORT": "70000"}, "127.0.0.1:70000"),
            ({"VORN_BIND_PORT": "65536"}, "127.0.0.1:65536"),
            ({"VORN_BIND_PORT": "-1"}, "127.0.0.1:-1"),
            ({"VORN_BIND_HOST": "192.0.2.1", "VORN_BIND_PORT": str(port)}, f"192.0.2.1:{port}"),
            ({"VORN_BIND_HOST": "not-an-address", "VORN_BIND_PORT": str(port)},
             f"not-an-address:{port}"),
        ]
        for env, address in cases:
            with self.subTest(env=env):
                self.assert_refused(env, address)

    def test_a_host_name_binds_the_address_it_resolves_to(self):
        with harness.Daemon({"VORN_BIND_HOST": "localhost", "VORN_BIND_PORT": "0",
                             **LONG_SLEEP}) as d:
            self.assertIn(f"listening on 127.0.0.1:{d.port}", d.stderr_text())
            self.assertEqual(d.get("/health").status, 200)
            self.assertEqual(d.stop(), 0)

    def test_second_daemon_on_the_same_port_fails_and_the_first_keeps_serving(self):
        with harness.Daemon(LONG_SLEEP) as first:
            env = {"VORN_BIND_PORT": str(first.port), **LONG_SLEEP}
            self.assert_refused(env, f"127.0.0.1:{first.port}")
            self.assertEqual(first.get("/health").status, 200)
            self.assertEqual(first.stop(), 0)

    def test_restart_rebinds_at_once_while_old_connections_are_in_time_wait(self):
        workdir = tempfile.mkdtemp(prefix="vornd-e2e-restart-")
        env = dict(LONG_SLEEP)
        try:
            with harness.Daemon(env, workdir=workdir) as first:
                # The second daemon asks for the very port the first one was given.
                port = first.port
                env["VORN_BIND_PORT"] = str(port)
                for _ in range(5):
                    # The server closes these first, which leaves its side in TIME_WAIT.
                    resp = first.request("GET", "/health", headers={"Connection": "close"})
                    self.assertEqual(resp.status, 200)
                idle = socket.create_connection((harness.LOOPBACK, port))
                idle.sendall(b"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_pipelined(idle, 1)[0][0], 200)
                self.assertEqual(first.stop(), 0)
                idle.close()
            self.assertGreater(time_wait_count(port), 0, "no connection left in TIME_WAIT")
            with harness.Daemon(env, workdir=workdir) as second:
                self.assertEqual(second.get("/health").status, 200)
                self.assertEqual(second.stop(), 0)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class Shutdown(unittest.TestCase):
    def assert_prompt_clean_exit(self, d, sig):
        started = time.monotonic()
        code = d.stop(sig, timeout=5)
        elapsed = time.monotonic() - started
        self.assertEqual(code, 0)
        # ThreadSanitizer's exit-time report pass alone takes about a second.
        bound = 3.0 if os.environ.get("VORND_SANITIZED") == "1" else 0.5
        self.assertLess(elapsed, bound, f"took {elapsed:.3f} s to end")
        # Nothing on stderr but the start-up lines (the one naming the bound address among
        # them) and the exit with its signal.
        lines = d.stderr_text().splitlines()
        self.assertRegex(lines[0], r"^\S+Z info: vornd \S+ starting: ")
        self.assertEqual(sum(bool(re.search(r"info: listening on 127\.0\.0\.1:\d+$", line))
                             for line in lines), 1, lines)
        self.assertRegex(lines[-1], rf"^\S+Z info: exiting on {sig.name}$")
        for line in lines:
            self.assertRegex(line, r"^\S+Z (info|warning): ")
        self.assertEqual(harness.read_text(d.stdout_path), "")

    def test_sigterm_and_sigint_end_at_once_with_status_0_while_the_refresher_sleeps(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), harness.Daemon(LONG_SLEEP) as d:
                # The first attempt has failed and the refresher is in its hour-long wait.
                harness.wait_until(lambda: d.get("/health").body.get("last_error"),
                                   message="a first fetch attempt")
                idle = socket.create_connection((d.host, d.port))  # an open client connection
                with idle:
                    self.assert_prompt_clean_exit(d, sig)

    def test_signal_ends_the_process_during_a_hanging_upstream_request(self):
        with harness.listening_socket() as upstream:
            env = {
                "VORN_API_KEY": "k",
                "VORN_API_URL": f"http://127.0.0.1:{upstream.getsockname()[1]}/time",
                "VORN_HTTP_TIMEOUT": "3600",
                **LONG_SLEEP,
            }
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(signal=sig.name), harness.Daemon(env) as d:
                    # The upstream request is sent and now waits for an answer that never comes.
                    conn, _ = upstream.accept()
                    with conn:
                        conn.settimeout(10)
                        self.assertIn(b"GET /time", conn.recv(65536))
                        self.assertEqual(d.get("/health").status, 200)
                        self.assert_prompt_clean_exit(d, sig)


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon(LONG_SLEEP)
        cls.daemon.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def test_the_three_routes_answer_json_objects(self):
        for path in ("/health", "/now", "/status"):
            with self.subTest(path=path):
                status, headers, body = self.daemon.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get_content_type(), "application/json")
                self.assertIsInstance(body, dict)

    def test_a_query_string_is_ignored(self):
        for path, member in (("/health?x=1", "service"), ("/status?", "version"),
                             ("/health?a=b&c=%20d", "service")):
            with self.subTest(path=path):
                status, _, body = self.daemon.get(path)
                self.assertEqual(status, 200)
                self.assertIn(member, body)

    def test_other_paths_are_not_found(self):
        for path in ("/", "/nowhere", "/now/", "/health/", "/HEALTH", "/status.json",
                     "//now", "/now/extra", "/%6eow"):
            with self.subTest(path=path):
                status, headers, body = self.daemon.get(path)
                self.assertEqual(status, 404)
                self.assertEqual(headers.get_content_type(), "application/json")
                self.assertIsInstance(body, dict)
        status, _, _ = self.daemon.request("POST", "/nowhere")
        self.assertEqual(status, 404)

    def test_other_methods_get_405_with_allow_get(self):
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"):
            for path in ("/health", "/now", "/status?x=1"):
                with self.subTest(method=method, path=path):
                    resp = self.daemon.request(method, path, body="" if method != "HEAD" else None)
                    self.assertEqual(resp.status, 405)
                    self.assertEqual(resp.headers["Allow"], "GET")
                    self.assertEqual(resp.headers.get_content_type(), "application/json")
        self.assertEqual(self.daemon.request("POST", "/health", body="{}").status, 405)

    def test_pipelined_requests_are_answered_in_order(self):
        with socket.create_connection((self.daemon.host, self.daemon.port)) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"POST /now HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
                      b"GET /health?again HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answers = read_pipelined(s, 5)
        self.assertEqual([status for status, _ in answers], [200, 404, 200, 405, 200])
        self.assertIn('"service": "vornd"', answers[0][1])
        self.assertIn('"version": ', answers[2][1])
        self.assertIn('"service": "vornd"', answers[4][1])

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection(self.daemon.host, self.daemon.port, timeout=10)
        try:
            for i in range(20):
                conn.request("GET", "/status" if i % 2 else "/health")
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, 200)
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
