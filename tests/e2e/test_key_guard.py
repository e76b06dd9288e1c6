"""The key stays inside the daemon: a plain-http loopback upstream never goes through a proxy, an
https one only through a CONNECT tunnel; SSLKEYLOGFILE writes nothing; the key can come from a
systemd credential and is then gone from the environment; a crash leaves no core file holding it."""

import os
import resource
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness

SECRET = "k3y-Guard-5d1e2"
QUIET = {
    "VORN_ACTIVE_REFRESH_SEC": "600",
    "VORN_IDLE_REFRESH_SEC": "600",
    "VORN_HOLDOVER_RETRY_SEC": "600",
    "VORN_HTTP_TIMEOUT": "5",
}
FORGED = (b'{"vorn_time": "2031-01-01T00:00:00.000000Z", "utc_time": "2031-01-01T00:00:00.000000Z",'
          b' "source": "forged"}')


class RecordingProxy:
    """A forward proxy on loopback that records every byte it is sent. A CONNECT is tunnelled to
    its target; any other request gets a forged reading, as a hostile proxy would send."""

    def __init__(self):
        self.server = socket.create_server((harness.LOOPBACK, 0))
        self.port = self.server.getsockname()[1]
        self.url = f"http://{harness.LOOPBACK}:{self.port}"
        self.received = bytearray()
        self.first_lines = []
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _record(self, data):
        with self.lock:
            self.received += data

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(65536)
                if not chunk:
                    return
                self._record(chunk)
                head += chunk
            line = head.split(b"\r\n", 1)[0]
            with self.lock:
                self.first_lines.append(line)
            if not line.startswith(b"CONNECT "):
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(FORGED)
                               + FORGED)
                return
            host, port = line.split()[1].decode().rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=10) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                self._pump(client, upstream)

    def _pump(self, client, upstream):
        def copy(src, dst, record):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if record:
                        self._record(data)
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        back = threading.Thread(target=copy, args=(upstream, client, False), daemon=True)
        back.start()
        copy(client, upstream, True)
        back.join(10)

    def close(self):
        self.stopping = True
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_for_sync(d, timeout=20):
    return harness.wait_until(lambda: (lambda h: h if h["last_sync"] else None)(
        d.get("/health").body), timeout=timeout, message="a successful fetch")


def proxy_env(url):
    names = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")
    return {name: url for name in names}


class ProxyTest(unittest.TestCase):

    def test_plain_http_loopback_upstream_never_goes_through_a_proxy(self):
        with RecordingProxy() as proxy, harness.Standin(api_key=SECRET, tls=False) as upstream, \
                harness.Daemon(upstream.daemon_env(**QUIET, **proxy_env(proxy.url))) as d:
            health = wait_for_sync(d)
            self.assertIsNone(health["last_error"])
            now = d.get("/now").body
            self.assertEqual(now["source"], "vorn-standin|daemon_live")
            self.assertFalse(now["vorn_time"].startswith("2031"), now)
            self.assertGreaterEqual(upstream.stats()["authorized"], 1)
        self.assertEqual(bytes(proxy.received), b"", "the proxy saw the request")

    def test_https_upstream_goes_through_a_connect_tunnel_only(self):
        with RecordingProxy() as proxy, harness.Standin(api_key=SECRET) as upstream, \
                harness.Daemon(upstream.daemon_env(**QUIET, **proxy_env(proxy.url))) as d:
            wait_for_sync(d)
            self.assertEqual(d.get("/now").body["source"], "vorn-standin|daemon_live")
            self.assertGreaterEqual(upstream.stats()["authorized"], 1)
        self.assertTrue(proxy.first_lines, "the https_proxy setting was not used")
        for line in proxy.first_lines:
            self.assertTrue(line.startswith(b"CONNECT 127.0.0.1:"), line)
        self.assertNotIn(SECRET.encode(), bytes(proxy.received))

    def test_sslkeylogfile_is_not_honoured(self):
        with tempfile.TemporaryDirectory(prefix="vornd-keylog-") as folder:
            keylog = os.path.join(folder, "keys.log")
            with harness.Standin(api_key=SECRET) as upstream, \
                    harness.Daemon(upstream.daemon_env(**QUIET, SSLKEYLOGFILE=keylog)) as d:
                wait_for_sync(d)
                self.assertEqual(d.stop(), 0)
            self.assertEqual(os.listdir(folder), [], "a TLS key log was written")


def write_credential(folder, content):
    path = os.path.join(folder, "vorn_api_key")
    with open(path, "wb") as f:
        f.write(content)
    return path


class CredentialTest(unittest.TestCase):

    def setUp(self):
        self.creds = tempfile.mkdtemp(prefix="vornd-creds-")

    def tearDown(self):
        for name in os.listdir(self.creds):
            os.unlink(os.path.join(self.creds, name))
        os.rmdir(self.creds)

    def test_the_key_comes_from_the_credential_and_wins_over_the_environment(self):
        cases = [
            ("newline", SECRET.encode() + b"\n", {"VORN_API_KEY": None}),
            ("crlf", SECRET.encode() + b"\r\n", {"VORN_API_KEY": None}),
            ("bare", SECRET.encode(), {"VORN_API_KEY": None}),
            ("both set", SECRET.encode() + b"\n", {"VORN_API_KEY": "wrong-key"}),
        ]
        for name, content, env in cases:
            with self.subTest(name):
                write_credential(self.creds, content)
                with harness.Standin(api_key=SECRET) as upstream, harness.Daemon(
                        upstream.daemon_env(**QUIET, **env, CREDENTIALS_DIRECTORY=self.creds)) as d:
                    health = wait_for_sync(d)
                    self.assertIsNone(health["last_error"])
                    self.assertTrue(upstream.stats()["last_key_ok"])

    def test_an_unusable_credential_ends_start_up(self):
        fifo = os.path.join(self.creds, "vorn_api_key")
        cases = [
            ("fifo", lambda: os.mkfifo(fifo), "not a regular file"),
            ("too large", lambda: write_credential(self.creds, b"k" * 5000), "larger than"),
            ("a folder", lambda: os.mkdir(fifo), "not a regular file"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                make()
                try:
                    with harness.Daemon({"VORN_API_KEY": SECRET, "CREDENTIALS_DIRECTORY":
                                         self.creds, **QUIET}, wait=False) as d:
                        self.assertEqual(d.wait_exit(timeout=10), 2)
                        self.assertIn("vorn_api_key", d.stderr_text())
                        self.assertIn(message, d.stderr_text())
                finally:
                    if os.path.isdir(fifo):
                        os.rmdir(fifo)
                    elif os.path.lexists(fifo):
                        os.unlink(fifo)

    def test_the_key_is_not_in_the_process_environment(self):
        with harness.Standin(api_key=SECRET) as upstream, \
                harness.Daemon(upstream.daemon_env(**QUIET)) as d:
            wait_for_sync(d)
            with open(f"/proc/{d.pid}/environ", "rb") as f:
                environ = f.read()
            self.assertIn(b"VORN_API_URL=", environ, "not the daemon's environment")
            self.assertNotIn(SECRET.encode(), environ)


def core_destination():
    """Where a core file of a process in cwd would go: (folder or None for cwd, or None when the
    kernel pipes cores to a handler that this test can't look into)."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    if pattern.startswith("|"):
        return None
    return os.path.dirname(pattern) if os.path.isabs(pattern) else ""


class CrashTest(unittest.TestCase):

    def test_a_crash_leaves_no_file_holding_the_key(self):
        # With core_pattern a plain file name (as on this machine: "core"), a process killed by
        # SIGSEGV or SIGABRT with RLIMIT_CORE unlimited dumps its memory, key included, into its
        # working folder; a non-dumpable process dumps nothing. A piped core_pattern hands the
        # core to a handler this test can't look into, so there the test proves nothing.
        destination = core_destination()
        if destination is None:
            self.skipTest("core_pattern pipes cores to a handler")

        def unlimited_core():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                      resource.RLIM_INFINITY))

        for sig in (signal.SIGSEGV, signal.SIGABRT):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory(
                    prefix="vornd-crash-") as workdir, harness.Standin(api_key=SECRET) as upstream:
                # Port 0: the daemon binds what the kernel gives it, so no port is guessed.
                env = harness._clean_env(upstream.daemon_env(
                    **QUIET, VORN_BIND_HOST=harness.LOOPBACK, VORN_BIND_PORT="0"))
                before = set(os.listdir(destination)) if destination else set()
                proc = subprocess.Popen([os.environ["VORND_BIN"]], cwd=workdir, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=unlimited_core)
                try:
                    # The key has been read, used and sent once the stand-in has seen it.
                    harness.wait_until(lambda: upstream.stats()["authorized"] >= 1, timeout=30,
                                       message="the key sent")
                    proc.send_signal(sig)
                    code = proc.wait(timeout=30)
                    if os.environ.get("VORND_SANITIZED") == "1":
                        # A sanitizer runtime catches the signal, reports and exits on its own
                        # (and dumps no core by default); what follows must hold all the same.
                        self.assertNotEqual(code, 0)
                    else:
                        self.assertEqual(code, -sig)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                folders = [workdir] + ([destination] if destination else [])
                for folder in folders:
                    new = set(os.listdir(folder)) - (before if folder == destination else set())
                    for name in new:
                        path = os.path.join(folder, name)
                        if not stat.S_ISREG(os.lstat(path).st_mode):
                            continue
                        with open(path, "rb") as f:
                            data = f.read()
                        self.assertNotIn(SECRET.encode(), data, f"the key is in {path}")
                        self.assertFalse(name.startswith("core"), f"a core file: {path}")


if __name__ == "__main__":
    unittest.main()
