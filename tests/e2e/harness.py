"""Helpers for end-to-end tests: the built daemon and the stand-in service as real processes.

Stdlib only. Every process started here is stopped when its context manager ends, when the
test fails, and (as a last resort) when the interpreter exits.

    with harness.Standin(api_key="k") as upstream, harness.Daemon(upstream.daemon_env()) as d:
        status, headers, body = d.get("/now")
"""

import atexit
import bisect
import collections
import datetime
import errno
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
DEFAULT_PORT = 9095

# Whatever is still running when the interpreter exits is killed.
_live = set()


def _kill_leftovers():
    for proc in list(_live):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    _live.clear()


atexit.register(_kill_leftovers)

# Variables passed through to the started processes besides what the test gives: the search
# path and the sanitizers' settings. Nothing else of the caller's environment leaks in (not
# the developer's VORN_* nor a proxy setting).
_PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

# Lines that sanitizers print when they find a fault.
_SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                    "WARNING: ThreadSanitizer")


def _clean_env(extra):
    env = {name: os.environ[name] for name in _PASSED_THROUGH if name in os.environ}
    env.setdefault("PATH", "/usr/bin:/bin")
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


def _binary(variable):
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set: run the end-to-end tests through ctest")
    return path


def free_port(host=LOOPBACK):
    """A TCP port on host that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_ports(count, host=LOOPBACK):
    """count different free ports: each socket is held until all are chosen, so that the
    system cannot hand the same port out twice (as free_port() called count times can)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(s)
            s.bind((host, 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def port_accepts(host, port, timeout=0.2):
    """Whether something accepts TCP connections on host:port."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def port_is_free(host, port):
    """Whether a listener could bind host:port now (SO_REUSEADDR, as the daemon binds)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError as e:
            if e.errno in (errno.EADDRINUSE, errno.EACCES):
                return False
            raise


def read_text(path):
    """The file's text, or None when there is no such file."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return None


class ProcessError(AssertionError):
    """A started process did not behave: ended early, or would not end."""


class _Process:
    """A child process with its stderr in a file (or, with stderr_pipe, on a pipe that nobody
    reads until the process has ended), stopped for sure on exit."""

    def __init__(self, argv, env, cwd, name, stderr_pipe=False):
        self.name = name
        self.argv = argv
        self.env = env
        self.cwd = cwd
        self.stderr_pipe = stderr_pipe
        self._piped_text = None
        self.proc = None
        self._logdir = tempfile.mkdtemp(prefix=f"{name}-log-")
        self.stderr_path = os.path.join(self._logdir, "stderr.txt")
        self.stdout_path = os.path.join(self._logdir, "stdout.txt")

    def _spawn(self):
        with open(self.stderr_path, "wb") as err, open(self.stdout_path, "wb") as out:
            # A session of its own: a Ctrl-C at the terminal reaches the test, not the child.
            self.proc = subprocess.Popen(self.argv, cwd=self.cwd, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.PIPE if self.stderr_pipe else err,
                                         start_new_session=True)
        _live.add(self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr_text(self):
        if not self.stderr_pipe:
            return read_text(self.stderr_path) or ""
        # The pipe is read only once the process has ended: until then nobody reads it.
        if self._piped_text is None:
            if self.running():
                return ""
            self._piped_text = self.proc.stderr.read().decode("utf-8", errors="replace")
            self.proc.stderr.close()
        return self._piped_text

    def send_signal(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def wait_exit(self, timeout=15.0):
        """Waits for the process to end; returns its exit code (negative: killed by a signal)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ProcessError(f"{self.name} still running after {timeout} s") from None

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        """Sends sig and waits for the end; returns the exit code. Kills it if it won't end."""
        if not self.running():
            return self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._kill()
            raise ProcessError(f"{self.name} did not end within {timeout} s of signal {sig}")

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    # Subclasses give start() and _cleanup(failing); a failed start cleans up as well.
    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self._cleanup(failing=True)
            raise

    def __exit__(self, exc_type, exc, tb):
        self._cleanup(failing=exc_type is not None)
        return False

    def _finish(self, failing):
        self._kill()
        _live.discard(self.proc)
        text = self.stderr_text()
        report = any(mark in text for mark in _SANITIZER_MARKS)
        if failing or report:
            sys.stderr.write(f"--- {self.name} stderr ({' '.join(self.argv)}) ---\n{text}"
                             f"--- end of {self.name} stderr ---\n")
        shutil.rmtree(self._logdir, ignore_errors=True)
        if report and not failing:
            raise ProcessError(f"{self.name} reported a sanitizer finding (stderr above)")


class Response(tuple):
    """(status, headers, body): body is the parsed JSON, or the text when it isn't JSON.
    The raw bytes are in .raw; headers look up names without regard to case."""

    def __new__(cls, status, headers, body, raw):
        self = super().__new__(cls, (status, headers, body))
        self.raw = raw
        return self

    status = property(lambda self: self[0])
    headers = property(lambda self: self[1])
    body = property(lambda self: self[2])


def _decode(raw):
    text = raw.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


def http_request(host, port, method, path, body=None, headers=None, timeout=10.0):
    """One request on a fresh connection; returns a Response."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        raw = resp.read()
        return Response(resp.status, resp.msg, _decode(raw), raw)
    finally:
        conn.close()


# The start-up log line that names the bound address, in either form of the log:
# "2026-12-16T21:30:00.123Z info: listening on HOST:PORT" or, for the journal,
# "<6>listening on HOST:PORT".
_LISTENING = re.compile(r"^(?:\S+ info: |<6>)listening on (\S+):(\d+)$", re.M)


def _wait_bound_port(process, timeout):
    """The port named by the daemon's start-up line "... listening on HOST:PORT"."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = _LISTENING.search(process.stderr_text())
        if found:
            return int(found.group(2))
        if not process.running():
            raise ProcessError(f"{process.name} ended with status {process.proc.returncode} "
                               f"before listening:\n{process.stderr_text()}")
        time.sleep(0.01)
    raise ProcessError(f"{process.name} named no listening address after {timeout} s")


def _wait_listening(process, host, port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process.running():
            raise ProcessError(f"{process.name} ended with status {process.proc.returncode} "
                               f"before listening on {host}:{port}:\n{process.stderr_text()}")
        if port_accepts(host, port):
            return
        time.sleep(0.01)
    raise ProcessError(f"{process.name} not listening on {host}:{port} after {timeout} s")


class Daemon(_Process):
    """The built vornd ($VORND_BIN) in a fresh working folder (or the given one).

    env: the daemon's environment besides PATH; a value of None removes the variable.
    bind: when true (the default), VORN_BIND_HOST/VORN_BIND_PORT are set to host and port unless
    env sets them; without a port the daemon binds port 0 and the port it names in its start-up
    line ("... info: listening on HOST:PORT") is used, so no port is picked in advance and raced
    for. When false, neither is set, and host and port (default 127.0.0.1:9095) only say where
    to wait for the listener.
    wait: wait until the port accepts connections (and fail if the daemon ends first).
    stderr_pipe: stderr goes to a pipe that nobody reads while the daemon runs (stderr_text()
    reads it once the daemon has ended); give a port, since the start-up line can't be read.
    """

    def __init__(self, env=None, *, workdir=None, bind=True, host=LOOPBACK, port=None, wait=True,
                 start_timeout=15.0, stderr_pipe=False):
        env = dict(env or {})
        if bind:
            env.setdefault("VORN_BIND_HOST", host)
            env.setdefault("VORN_BIND_PORT", port if port is not None else 0)
            host = env["VORN_BIND_HOST"]
            try:
                port = int(env["VORN_BIND_PORT"])
            except ValueError:  # a test of an unreadable port: nothing to wait for
                port = None
        else:
            port = DEFAULT_PORT if port is None else port
        self.host = host
        self._port = port
        self._own_workdir = workdir is None
        self.workdir = workdir if workdir is not None else tempfile.mkdtemp(prefix="vornd-e2e-")
        self.wait_for_listener = wait
        self.start_timeout = start_timeout
        super().__init__([_binary("VORND_BIN")], _clean_env(env), self.workdir, "vornd",
                         stderr_pipe=stderr_pipe)

    def start(self):
        self._spawn()
        self.started_at = time.monotonic()
        if self.wait_for_listener:
            _wait_listening(self, self.host, self.port, self.start_timeout)
        return self

    @property
    def port(self):
        """The listener's port; for port 0, the one the daemon's start-up line names (waited
        for up to the start time-out)."""
        if self._port == 0:
            self._port = _wait_bound_port(self, self.start_timeout)
        return self._port

    def _cleanup(self, failing):
        try:
            self._finish(failing)
        finally:
            if self._own_workdir and not os.environ.get("VORND_E2E_KEEP"):
                shutil.rmtree(self.workdir, ignore_errors=True)

    # -- HTTP ----------------------------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, timeout=10.0):
        return http_request(self.host, self.port, method, path, body, headers, timeout)

    def get(self, path, timeout=10.0):
        """GET path; returns (status, headers, parsed JSON or text)."""
        return self.request("GET", path, timeout=timeout)

    # -- files ---------------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.workdir, name)

    @property
    def cache_path(self):
        return self.path(self.env.get("VORN_CACHE_FILE", "vorn_cache.json"))

    @property
    def usage_path(self):
        return self.path(self.env.get("VORN_USAGE_FILE", "vorn_usage.json"))

    def cache_text(self):
        """The cache file's text, or None when there is none."""
        return read_text(self.cache_path)

    def usage_text(self):
        """The usage file's text, or None when there is none."""
        return read_text(self.usage_path)

    def cache(self):
        text = self.cache_text()
        return None if text is None else json.loads(text)

    def usage(self):
        text = self.usage_text()
        return None if text is None else json.loads(text)

    def files(self):
        """Names in the working folder, besides the lock files that the daemon keeps there."""
        return sorted(name for name in os.listdir(self.workdir) if not name.endswith(".lock"))


# -- the tests' own loopback servers ------------------------------------------------------------


class LoopbackServer:
    """A plain-HTTP server on a free loopback port, in threads of this process, for a test that
    plays a service itself: answer(handler) answers every GET and POST (the handler's command,
    path, headers and rfile tell them apart; send_answer() writes a whole answer). A client
    that hangs up mid-answer is no error. requests counts the requests.

        with harness.LoopbackServer(lambda h: harness.send_answer(h, 200, b"{}")) as server:
            ... server.port, server.url("/time"), server.requests
    """

    def __init__(self, answer):
        self.answer = answer
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def serve(self):
                outer.requests += 1
                try:
                    outer.answer(self)
                except OSError:
                    pass  # the client hung up

            do_GET = do_POST = serve

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]

    def url(self, path="/"):
        return f"http://{LOOPBACK}:{self.port}{path}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


def send_answer(handler, status, body, content_type="application/json"):
    """Writes a whole answer with a Content-Length through a LoopbackServer's handler."""
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def listening_socket(host=LOOPBACK, backlog=16):
    """A socket listening on a free port of host that never accepts: connections to it complete
    and then hang, like a service that takes a request and never answers, and nothing else can
    bind its port. accept() on it shows whether anything connected."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((host, 0))
        s.listen(backlog)
    except BaseException:
        s.close()
        raise
    return s


# -- certificates ------------------------------------------------------------------------------


class Certs:
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost signed by it."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_file = os.path.join(folder, "ca.pem")
        self.ca_key = os.path.join(folder, "ca.key")
        self.cert_file = os.path.join(folder, "server.pem")
        self.key_file = os.path.join(folder, "server.key")


def make_certs(folder=None, *, days=2, server_also_client=False):
    """Makes a CA and a server certificate (EC P-256) with the openssl command into folder (a
    new temporary folder when None). Returns Certs. server_also_client: the server certificate
    serves as a client one too, as etcd's gateway shows its own to etcd under
    --client-cert-auth."""
    folder = folder or tempfile.mkdtemp(prefix="vornd-certs-")
    certs = Certs(folder)
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                f"extendedKeyUsage=serverAuth{',clientAuth' if server_also_client else ''}\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    csr = os.path.join(folder, "server.csr")

    def openssl(*args):
        subprocess.run(("openssl",) + args, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *ec, "-keyout", certs.ca_key, "-out", certs.ca_file, "-days",
            str(days), "-subj", "/CN=vornd test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", certs.key_file, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", certs.ca_file, "-CAkey", certs.ca_key,
            "-CAcreateserial", "-out", certs.cert_file, "-days", str(days), "-extfile", ext)
    return certs


class ClientCert:
    """A client certificate signed by a Certs' CA, for a server that asks clients for one."""

    def __init__(self, folder, name):
        self.cert_file = os.path.join(folder, f"{name}.pem")
        self.key_file = os.path.join(folder, f"{name}.key")


def make_client_cert(certs, name="client", *, days=2):
    """Makes a client certificate (EC P-256, CN name) signed by certs' CA, next to its files."""
    client = ClientCert(certs.folder, name)
    ext = os.path.join(certs.folder, f"{name}.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=clientAuth\n")
    csr = os.path.join(certs.folder, f"{name}.csr")
    for args in (("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", client.key_file, "-out", csr, "-subj", f"/CN={name}"),
                 ("x509", "-req", "-in", csr, "-CA", certs.ca_file, "-CAkey", certs.ca_key,
                  "-CAcreateserial", "-out", client.cert_file, "-days", str(days),
                  "-extfile", ext)):
        subprocess.run(("openssl",) + args, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return client


_shared_certs = None


def shared_certs():
    """One set of Certs for the whole test run, made on first use and removed at exit."""
    global _shared_certs
    if _shared_certs is None:
        _shared_certs = make_certs()
        atexit.register(shutil.rmtree, _shared_certs.folder, True)
    return _shared_certs


# -- the stand-in time service -----------------------------------------------------------------


class Standin(_Process):
    """The stand-in time service ($STANDIN_BIN) on free loopback ports.

    tls: serve /time over HTTPS with certs (shared_certs() by default), else plain HTTP.
    api_key: the key it wants (None: leave it to the stand-in's default).
    offset: vorn time minus UTC, seconds. extra_args: more command-line options.
    The control API (plain HTTP on control_port) sets faults and configuration and reads stats.
    """

    def __init__(self, *, api_key="test-key", tls=True, certs=None, offset=None, port=0,
                 control_port=0, extra_args=(), env=None, start_timeout=15.0):
        self.api_key = api_key
        self.tls = tls
        self.certs = (certs or shared_certs()) if tls else None
        self.start_timeout = start_timeout
        self._folder = tempfile.mkdtemp(prefix="vorn-standin-")
        self.port_file = os.path.join(self._folder, "ports")
        argv = [_binary("STANDIN_BIN"), "--port", str(port), "--control-port", str(control_port),
                "--port-file", self.port_file]
        if self.tls:
            argv += ["--cert", self.certs.cert_file, "--key", self.certs.key_file]
        if api_key is not None:
            argv += ["--api-key", api_key]
        if offset is not None:
            argv += ["--offset", repr(float(offset))]
        argv += list(extra_args)
        self.port = None
        self.control_port = None
        super().__init__(argv, _clean_env(env), self._folder, "vorn-standin")

    def start(self):
        self._spawn()
        deadline = time.monotonic() + self.start_timeout
        while True:
            text = read_text(self.port_file) or ""
            if text.endswith("\n"):
                self.port, self.control_port = (int(p) for p in text.split())
                break
            if not self.running():
                raise ProcessError(f"vorn-standin ended with status {self.proc.returncode}:\n"
                                   f"{self.stderr_text()}")
            if time.monotonic() > deadline:
                raise ProcessError(f"vorn-standin wrote no ports within {self.start_timeout} s")
            time.sleep(0.01)
        _wait_listening(self, LOOPBACK, self.control_port, self.start_timeout)
        return self

    def _cleanup(self, failing):
        try:
            self._finish(failing)
        finally:
            shutil.rmtree(self._folder, ignore_errors=True)

    @property
    def url(self):
        """The /time URL that the daemon is to poll."""
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{LOOPBACK}:{self.port}/time"

    def daemon_env(self, **more):
        """The VORN_* settings that point a daemon at this stand-in, plus more."""
        env = {"VORN_API_URL": self.url}
        if self.api_key is not None:
            env["VORN_API_KEY"] = self.api_key
        if self.tls:
            env["VORN_CA_FILE"] = self.certs.ca_file
        env.update(more)
        return env

    # -- control API ---------------------------------------------------------------------------

    def control(self, method, path, body=None, timeout=10.0):
        """A request to the control API; raises unless it answers 2xx. Returns the body."""
        resp = http_request(LOOPBACK, self.control_port, method, path, body, timeout=timeout)
        if not 200 <= resp.status < 300:
            raise ProcessError(f"stand-in control {method} {path} answered {resp.status}: "
                               f"{resp.raw!r}")
        return resp.body

    def set_faults(self, faults):
        """Scripts faults (POST /faults with the given JSON)."""
        return self.control("POST", "/faults", faults)

    def clear_faults(self):
        return self.control("DELETE", "/faults")

    def configure(self, settings):
        """Changes the stand-in's settings (POST /config with the given JSON)."""
        return self.control("POST", "/config", settings)

    def stats(self):
        """What the stand-in has seen (GET /stats), parsed."""
        return self.control("GET", "/stats")

    def model(self):
        """The stand-in's true vorn time (GET /model): {"mono", "vorn", "rate", "segments",
        the delays, ...}; at monotonic instant x (time.monotonic()) vorn time is
        vorn + (x - mono) * rate epoch seconds, until the next change."""
        return self.control("GET", "/model")

    def truth(self, mono, model=None):
        """The true vorn time, epoch seconds, at monotonic instant mono (by a fresh /model
        unless one is given)."""
        return truth_at(model if model is not None else self.model(), mono)

    def set_path(self, delay_in_ms=0.0, delay_out_ms=0.0, jitter_in_ms=0.0, jitter_out_ms=0.0):
        """Sets the delays of each /time request's path: in (before the reading is stamped) and
        out (after), each plus a uniform jitter of up to jitter_* ms."""
        return self.configure({"delay_in_ms": delay_in_ms, "delay_out_ms": delay_out_ms,
                               "jitter_in_ms": jitter_in_ms, "jitter_out_ms": jitter_out_ms})

    def get_time(self, key=None, timeout=10.0):
        """A GET /time straight to the stand-in (plain HTTP only), for checking the stand-in."""
        if self.tls:
            raise ValueError("get_time talks plain HTTP only")
        headers = {"x-api-key": key if key is not None else self.api_key or ""}
        return http_request(LOOPBACK, self.port, "GET", "/time", headers=headers,
                            timeout=timeout)


def truth_at(model, mono):
    """The true vorn time, epoch seconds, at monotonic instant mono by a /model answer: on the
    piece of its "segments" in force then (the first piece, extended back, before it)."""
    pieces = model.get("segments") or [model]
    monos = [piece["mono"] for piece in pieces]
    piece = pieces[max(0, bisect.bisect_right(monos, mono) - 1)]
    return piece["vorn"] + (mono - piece["mono"]) * piece["rate"]


def wait_until(predicate, timeout=10.0, interval=0.02, message="condition"):
    """Polls predicate until it returns a true value (which is returned) or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} not reached within {timeout} s")
        time.sleep(interval)


# How soon wake_until sends its /now again. A forgotten /now is the rule, not the exception,
# when the predicate follows a fetch: the fetch's effect shows before its cycle has cleared the
# event, so the next /now often lands in that tail. A wake costs the daemon one answer.
WAKE_RETRY_SEC = 0.2


def wake_until(send, predicate, message, timeout=10.0, retry=WAKE_RETRY_SEC):
    """Calls send (a /now to the daemon) and waits for predicate. A /now that lands while the
    refresher is still finishing its cycle (before it clears the event for its wait) is
    forgotten by design, so send is called again after retry seconds without the predicate;
    returns the predicate's value and the seconds from the send that did it."""
    deadline = time.monotonic() + timeout
    while True:
        sent = time.monotonic()
        send()
        try:
            value = wait_until(predicate, timeout=max(0.0, min(retry, deadline - sent)),
                               message=message)
            return value, time.monotonic() - sent
        except AssertionError:
            if time.monotonic() >= deadline:
                raise


# -- the daemon's text forms -------------------------------------------------------------------

# utcnow_iso() and iso_from_epoch() texts.
OFFSET_FORM = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00")
Z_FORM = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

# How far apart two answers' vorn - UTC differences may lie when the daemon keeps one
# difference: each of the four texts is rounded to the microsecond (2 us in all at the most),
# and each is read into a double near 1.8e9, a quarter of a microsecond wide.
OFFSET_PAIR_DELTA = 3e-6


def file_text(value):
    """The exact text of the daemon's files for value: ", " and ": " separators, no
    indentation, no final newline, non-ASCII as itself, integers as integers and doubles as
    the shortest text that reads back the same (30.0, 1e-05, 1e+16)."""
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "), allow_nan=False)


def epoch_from_iso(text):
    """Epoch seconds of a Z-form or offset-form text, read as the daemon reads it: the whole
    microseconds since the epoch divided by 1,000,000."""
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if moment.tzinfo is None:
        raise ValueError(f"no offset in {text!r}")
    return ((moment - _EPOCH) // datetime.timedelta(microseconds=1)) / 1_000_000


def micros_from_iso(text):
    """Whole microseconds since the epoch of a Z-form or offset-form text."""
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (moment - _EPOCH) // datetime.timedelta(microseconds=1)


def z_text(micros):
    """The Z-form text of micros since the epoch ("none" for None), for messages."""
    if micros is None:
        return "none"
    return (_EPOCH + datetime.timedelta(microseconds=micros)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class NowClients:
    """count threads asking /now on keep-alive connections as fast as they can, across kills
    and restarts of the daemon (a refused or cut request is tried again). Each keeps the
    (arrival, vorn time in micros) of every answer that raised its own highest vorn time.

        with harness.NowClients(d.port, 3) as clients:
            ...
        clients.highest_served(), clients.highest_before(moment), clients.answers
    """

    def __init__(self, port, count, timeout=5.0):
        self.port = port
        self.timeout = timeout
        self.stop = threading.Event()
        self.raised = [[] for _ in range(count)]
        self.counts = [0] * count
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(count)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)
        return False

    @property
    def answers(self):
        """How many answers carried a vorn time."""
        return sum(self.counts)

    def _run(self, index):
        conn = None
        mine = self.raised[index]
        while not self.stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=self.timeout)
                conn.request("GET", "/now")
                resp = conn.getresponse()
                raw = resp.read()
                arrived = time.monotonic()
            except (OSError, http.client.HTTPException):
                # The daemon was killed (or is not up yet): try again until told to stop.
                if conn is not None:
                    conn.close()
                    conn = None
                time.sleep(0.002)
                continue
            body = json.loads(raw) if resp.status == 200 else {}
            if "vorn_time" in body:
                served = micros_from_iso(body["vorn_time"])
                if not mine or served > mine[-1][1]:
                    mine.append((arrived, served))
                self.counts[index] += 1
        if conn is not None:
            conn.close()

    def highest_served(self):
        """The highest vorn time any client received, or None."""
        seen = [raised[-1][1] for raised in self.raised if raised]
        return max(seen) if seen else None

    def highest_before(self, moment):
        """The highest vorn time any client received before moment (monotonic), or None."""
        best = None
        for raised in self.raised:
            for arrived, served in raised:
                if arrived < moment and (best is None or served > best):
                    best = served
        return best


# One /now answer that carried a time: the monotonic clock before and after the request, the
# served vorn time in whole microseconds, daemon_error_bound_sec (NO_BOUND when the answer has no
# such member, None when the daemon could not bound it) and daemon_mode.
Sample = collections.namedtuple("Sample", "before after served_us bound mode")
NO_BOUND = "no daemon_error_bound_sec"


class NowSampler:
    """A thread asking /now every interval seconds on one keep-alive connection and keeping
    each answer that carries a time as a Sample, in order. Set port to the daemon's (None while
    it is down: the sampler waits); a refused or cut request is dropped and tried again.

        with harness.NowSampler(d.port) as sampler:
            ...
        sampler.samples, sampler.between(start, end)
    """

    def __init__(self, port=None, interval=0.05, timeout=5.0):
        self.port = port
        self.interval = interval
        self.timeout = timeout
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)
        return False

    def between(self, start, end):
        """The samples whose request was sent in [start, end) of the monotonic clock."""
        return [s for s in self.samples if start <= s.before < end]

    def _run(self):
        conn, conn_port = None, None
        next_at = time.monotonic()
        while not self.stop.is_set():
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            next_at = max(next_at + self.interval, time.monotonic())
            port = self.port
            if port is None:
                continue
            try:
                if conn is None or conn_port != port:
                    if conn is not None:
                        conn.close()
                    conn, conn_port = http.client.HTTPConnection(LOOPBACK, port,
                                                                 timeout=self.timeout), port
                before = time.monotonic()
                conn.request("GET", "/now")
                resp = conn.getresponse()
                raw = resp.read()
                after = time.monotonic()
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
                continue
            body = json.loads(raw) if resp.status == 200 else {}
            if "vorn_time" in body:
                self.samples.append(Sample(before, after, micros_from_iso(body["vorn_time"]),
                                           body.get("daemon_error_bound_sec", NO_BOUND),
                                           body.get("daemon_mode")))
        if conn is not None:
            conn.close()


def period_start_now():
    """The month-start text of the current UTC month, as the usage file names its period."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return f"{now.year:04d}-{now.month:02d}-01T00:00:00+00:00"


# -- the service manager's notify socket -------------------------------------------------------


class NotifySocket:
    """An AF_UNIX datagram socket standing in for the service manager's notify socket.

    Pass env() to the daemon; recv() gives one message as (arrival on the monotonic clock,
    {field: value}, raw text)."""

    def __init__(self):
        self._folder = tempfile.mkdtemp(prefix="vornd-notify-")
        self.path = os.path.join(self._folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def env(self):
        return {"NOTIFY_SOCKET": self.path}

    def recv(self, timeout):
        """The next message, or None when none arrives within timeout seconds."""
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        arrived = time.monotonic()
        text = data.decode("utf-8", errors="replace")
        fields = {}
        for line in text.split("\n"):
            if "=" in line:
                name, value = line.split("=", 1)
                fields[name] = value
        return arrived, fields, text

    def close(self):
        self.sock.close()
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# -- etcd, the store a fleet of daemons shares ---------------------------------------------------


def etcd_binary():
    """The etcd server binary (Debian's etcd-server), or None when it is not installed."""
    return shutil.which("etcd") or (os.path.exists("/usr/bin/etcd") and "/usr/bin/etcd") or None


class EtcdCluster:
    """size etcd members on free loopback ports, each in its own folder under one temporary
    folder, as real processes. kill(i) ends member i at once, start_member(i) brings it back
    with its data. The client URLs are in endpoints; FLEET_ETCD text in etcd_setting().

        with harness.EtcdCluster(3) as etcd:
            env = upstream.daemon_env(VORN_FLEET_ETCD=etcd.etcd_setting())
    """

    def __init__(self, size=1, start_timeout=60.0, certs=None, client_cert=None):
        self.size = size
        self.start_timeout = start_timeout
        # With certs, clients talk https to a server certificate for 127.0.0.1 signed by its CA.
        self.certs = certs
        # With client_cert as well, etcd lets in only clients with a certificate of that CA;
        # the harness's own requests show client_cert.
        self.client_cert = client_cert
        self._folder = tempfile.mkdtemp(prefix="vornd-etcd-")
        ports = free_ports(2 * size)
        self.client_ports, self.peer_ports = ports[:size], ports[size:]
        self.members = [None] * size
        scheme = "https" if certs else "http"
        self.endpoints = [f"{scheme}://{LOOPBACK}:{p}" for p in self.client_ports]
        self._cluster = ",".join(f"n{i}=http://{LOOPBACK}:{p}"
                                 for i, p in enumerate(self.peer_ports))

    def etcd_setting(self):
        return ",".join(self.endpoints)

    def _argv(self, i):
        return [etcd_binary(), "--name", f"n{i}", "--data-dir",
                os.path.join(self._folder, f"n{i}"),
                "--listen-client-urls", self.endpoints[i],
                "--advertise-client-urls", self.endpoints[i],
                "--listen-peer-urls", f"http://{LOOPBACK}:{self.peer_ports[i]}",
                "--initial-advertise-peer-urls", f"http://{LOOPBACK}:{self.peer_ports[i]}",
                "--initial-cluster", self._cluster, "--initial-cluster-state", "new",
                "--initial-cluster-token", os.path.basename(self._folder)] + (
                    ["--cert-file", self.certs.cert_file, "--key-file", self.certs.key_file]
                    if self.certs else []) + (
                    ["--client-cert-auth", "--trusted-ca-file", self.certs.ca_file]
                    if self.client_cert else [])

    def start_member(self, i):
        member = _Process(self._argv(i), _clean_env({}), self._folder, f"etcd-n{i}")
        member._spawn()
        self.members[i] = member

    def start(self):
        if etcd_binary() is None:
            raise ProcessError("etcd is not installed (scripts/bootstrap installs etcd-server)")
        for i in range(self.size):
            self.start_member(i)
        self.wait_healthy()
        return self

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self._cleanup(failing=True)
            raise

    def __exit__(self, exc_type, exc, tb):
        self._cleanup(failing=exc_type is not None)
        return False

    def _cleanup(self, failing):
        try:
            for member in self.members:
                if member is not None:
                    member._finish(failing)
        finally:
            shutil.rmtree(self._folder, ignore_errors=True)

    def kill(self, i):
        """Ends member i with SIGKILL and waits for it."""
        member = self.members[i]
        member._kill()
        _live.discard(member.proc)

    def running(self, i):
        return self.members[i] is not None and self.members[i].running()

    def wait_healthy(self, timeout=None):
        """Waits until every running member answers /health with a leader."""
        def healthy():
            for i, endpoint in enumerate(self.endpoints):
                if not self.running(i):
                    if self.members[i] is not None and self.members[i].proc.poll() is not None \
                            and self.members[i].proc.returncode > 0:
                        raise ProcessError(f"etcd n{i} ended:\n{self.members[i].stderr_text()}")
                    continue
                try:
                    resp = self._request(i, "GET", "/health", None, timeout=2.0)
                except OSError:
                    return False
                if resp.status != 200 or not isinstance(resp.body, dict) or \
                        resp.body.get("health") != "true":
                    return False
            return True
        wait_until(healthy, timeout=timeout or self.start_timeout, interval=0.1,
                   message="etcd healthy")

    def requests_received(self):
        """The gRPC messages etcd's running members have received, summed over their methods:
        what the daemons asked of etcd, the JSON gateway's requests included."""
        total = 0.0
        for i in range(self.size):
            if not self.running(i):
                continue
            text = self._request(i, "GET", "/metrics", None, timeout=5.0).raw.decode()
            for line in text.splitlines():
                if line.startswith("grpc_server_msg_received_total{"):
                    total += float(line.rsplit(" ", 1)[1])
        return total

    def call(self, path, body, timeout=5.0):
        """POSTs body to path on the first running member that answers; the parsed answer."""
        last = None
        for i in range(self.size):
            if not self.running(i):
                continue
            try:
                resp = self._request(i, "POST", path, body, timeout=timeout)
            except OSError as e:
                last = e
                continue
            if resp.status == 200:
                return resp.body
            last = resp
        raise ProcessError(f"no etcd member answered {path}: {last!r}")

    def _request(self, i, method, path, body, timeout):
        if not self.certs:
            return http_request(LOOPBACK, self.client_ports[i], method, path, body,
                                timeout=timeout)
        import ssl
        context = ssl.create_default_context(cafile=self.certs.ca_file)
        if self.client_cert:
            context.load_cert_chain(self.client_cert.cert_file, self.client_cert.key_file)
        conn = http.client.HTTPSConnection(LOOPBACK, self.client_ports[i], timeout=timeout,
                                           context=context)
        try:
            data = json.dumps(body) if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            raw = resp.read()
            return Response(resp.status, resp.msg, _decode(raw), raw)
        finally:
            conn.close()

    @staticmethod
    def _b64(text):
        import base64
        return base64.b64encode(text.encode()).decode()

    def get(self, key):
        """The value of key as text, or None when it is absent."""
        import base64
        answer = self.call("/v3/kv/range", {"key": self._b64(key)})
        kvs = answer.get("kvs") or []
        return base64.b64decode(kvs[0].get("value", "")).decode() if kvs else None

    def put(self, key, value):
        self.call("/v3/kv/put", {"key": self._b64(key), "value": self._b64(value)})

    def fleet_count(self, name="vornd", period=None):
        """The fleet's counter for period (the current month by default); 0 when absent."""
        text = self.get(f"/vornd/fleet/{name}/quota/{period or period_start_now()}")
        return 0 if text is None else json.loads(text)["count"]

    def set_fleet_count(self, count, name="vornd", period=None):
        self.put(f"/vornd/fleet/{name}/quota/{period or period_start_now()}",
                 json.dumps({"count": count, "recent": []}))


_SKMEM = re.compile(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+)")


def connection_socket_memory(port, host=LOOPBACK):
    """Kernel memory charged to the sockets of the established connections to host:port, as
    `ss -tm` shows it (receive queue, forward allocation and send queue of each socket):
    (bytes of both ends, sockets counted, bytes of the listening side's ends alone)."""
    text = subprocess.run(
        ["ss", "-tnmH", "state", "established", f"( sport = :{port} or dport = :{port} )"],
        check=True, capture_output=True, text=True).stdout
    total = listening_side = count = 0
    # A socket's line starts with its queues and addresses; its skmem may follow on a line of its
    # own, indented.
    for entry in re.split(r"\n(?=\S)", text.strip()) if text.strip() else []:
        match = _SKMEM.search(entry)
        if not match:
            continue
        charged = sum(int(group) for group in match.groups())
        total += charged
        count += 1
        if entry.split()[2] == f"{host}:{port}":
            listening_side += charged
    return total, count, listening_side


NOW_REQUEST = b"GET /now HTTP/1.1\r\nHost: localhost\r\n\r\n"


def slow_now_readers(port, count, receive_buffer=None, timeout=30.0):
    """count connections that each ask for /now and then read only the first bytes of the
    answer, so that the rest sits in the kernel's hands: (the sockets, the bytes each has read).
    receive_buffer: the readers' SO_RCVBUF, or None for the system's default."""
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(timeout)
        s.connect((LOOPBACK, port))
        s.sendall(NOW_REQUEST)
        sockets.append(s)
    return sockets, [s.recv(64) for s in sockets]


def answered_200(firsts):
    """How many of the answers that begin so are 200s."""
    return sum(1 for first in firsts if first.startswith(b"HTTP/1.1 200"))


def read_answer(sock, already=b""):
    """Reads one whole answer with a Content-Length off sock (already: its first bytes, read
    before): (status, the head's text, the body's bytes). The body stops short when the
    connection ends early."""
    data = bytearray(already)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"the connection ended in the head: {bytes(data[:200])!r}")
        data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    head_text = head.decode("latin-1")
    length = int(re.search(r"(?im)^content-length:\s*(\d+)", head_text).group(1))
    body = bytearray(body)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        body += chunk
    return int(head_text.split()[1]), head_text, bytes(body)


# -- the model page's readers ------------------------------------------------------------------

_PYTHON_READER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                  "libvornclient", "python")

# A reader process: reads the page as fast as it can, says "ready" after its first time, and
# when its stdin closes prints the highest vorn time it computed (micros) and its count.
_PAGE_READER = f"""
import sys, threading
sys.path.insert(0, {str(_PYTHON_READER_DIR)!r})
import vornclient
page = vornclient.open(sys.argv[1])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
highest, times, told = None, 0, False
while not done.is_set():
    now = page.now()
    if now.status != "ok":
        continue
    micros = now.vorn_sec * 1_000_000 + now.vorn_nsec // 1000
    highest = micros if highest is None else max(highest, micros)
    times += 1
    if not told:
        print("ready", flush=True)
        told = True
print(highest, times, flush=True)
"""



class PageReaders:
    """count processes reading the model page at path with the pure-Python reader as fast as
    they can, started and ready (each has computed a time) on entry; stop() ends them and
    returns the highest vorn time any of them computed (micros, or None) and how many times
    they computed."""

    def __init__(self, path, count):
        self.path = path
        self.count = count
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", _PAGE_READER, self.path],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               text=True))
        for proc in self.procs:
            line = proc.stdout.readline()
            if line.strip() != "ready":
                raise AssertionError(f"a reader never computed a time: {line!r}")
        return self

    def stop(self):
        highest, times = None, 0
        for proc in self.procs:
            out, _ = proc.communicate(timeout=30)
            value, count = out.split()
            times += int(count)
            if value != "None":
                highest = max(highest or 0, int(value))
        self.procs = []
        return highest, times

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        return False
