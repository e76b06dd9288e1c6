"""Fleet mode: daemons under one key share the month's request counter through real etcd
processes, against the stand-in over real sockets."""
import base64
import contextlib
import hashlib
import hmac
import http.client
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness


def fleet_env(upstream, etcd, **more):
    """A daemon of the fleet: the stand-in over plain http, etcd's endpoints, fast retries,
    the quota shared but not the readings. Each /now that finds the refresher asleep starts an
    attempt."""
    env = upstream.daemon_env(VORN_FLEET_ETCD=etcd.etcd_setting(), VORN_ACTIVE_REFRESH_SEC=600,
                              VORN_IDLE_REFRESH_SEC=600, VORN_HOLDOVER_RETRY_SEC=0.2,
                              VORN_IDLE_AFTER_SEC=600, VORN_HTTP_TIMEOUT=5,
                              VORN_FLEET_SHARED_READINGS=0)
    env.update({name: str(value) for name, value in more.items()})
    return env


def fingerprint(upstream, api_key=None):
    """What the daemons of upstream publish and claim under: HMAC-SHA256 of the URL under the
    key, its first 16 bytes in hex."""
    key = (api_key if api_key is not None else upstream.api_key or "").encode()
    return hmac.new(key, b"vornd fleet\n" + upstream.url.encode(), hashlib.sha256).hexdigest()[:32]


def watches_started(etcd):
    """The watch streams etcd's first member has seen started."""
    text = etcd._request(0, "GET", "/metrics", None, timeout=5.0).raw.decode()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("grpc_server_started_total{") and 'grpc_method="Watch"' in line)


def health(daemon):
    return daemon.get("/health")[2]


def stable_value(read, still_for=2.0, timeout=60.0, message="value"):
    """Waits until read() gives the same value for still_for seconds; returns it."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= still_for:
            return value
    raise AssertionError(f"{message} still changing after {timeout} s (last {value!r})")


@unittest.skipIf(harness.etcd_binary() is None, "etcd is not installed (scripts/bootstrap)")
class FleetQuota(unittest.TestCase):
    def daemons(self, stack, count, env):
        return [stack.enter_context(harness.Daemon(env)) for _ in range(count)]

    def test_three_daemons_spend_the_limit_once_between_them(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            daemons = self.daemons(stack, 3, fleet_env(upstream, etcd, VORN_REQUESTS_LIMIT=20))
            clients = [stack.enter_context(harness.NowClients(d.port, 2)) for d in daemons]
            harness.wait_until(
                lambda: all(health(d)["quota_status"] == "exhausted" for d in daemons),
                timeout=90, interval=0.2, message="every daemon exhausted")
            # Busy clients go on waking the refreshers: nothing more may go out.
            time.sleep(2)
            seen = upstream.stats()["authorized"]
            for client in clients:
                client.stop.set()
            print(f"\nstand-in saw {seen} requests for a fleet limit of 20")
            self.assertEqual(seen, 20)
            self.assertEqual(etcd.fleet_count(), 20)
            for d in daemons:
                answer = health(d)
                self.assertEqual((answer["requests_used"], answer["requests_limit"]), (20, 20))
                self.assertEqual(answer["fleet"]["etcd"], "reachable")
                self.assertEqual(answer["fleet"]["pending_requests"], 0)
                now = d.get("/now")[2]
                self.assertEqual(now["quota_status"], "exhausted")
                # The usage file, the record for a restart, holds the fleet's count as well.
                usage = harness.wait_until(
                    lambda: (u := d.usage()) and u["quota_status"] == "exhausted" and u,
                    timeout=30, message="usage file exhausted")
                self.assertEqual((usage["requests_used"], usage["fleet_pending"]), (20, 0))

    def test_counting_goes_on_when_one_of_three_members_dies(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(3))
            # Every daemon tries the member that will die first.
            daemons = self.daemons(stack, 3, fleet_env(upstream, etcd))
            clients = [harness.NowClients(d.port, 1) for d in daemons]
            for client in clients:
                client.__enter__()
            try:
                harness.wait_until(lambda: etcd.fleet_count() >= 15, timeout=60,
                                   message="some requests counted")
                etcd.kill(0)
                at_kill = upstream.stats()["authorized"]
                harness.wait_until(lambda: upstream.stats()["authorized"] >= at_kill + 15,
                                   timeout=60, message="requests after the kill")
            finally:
                for client in clients:
                    client.__exit__(None, None, None)
            # Without clients the refreshers sleep; what is pending is added at once. A fetch
            # woken by the last /now may still be on its way after the stand-in's count stood
            # still a while (a claim waits out an election on a loaded machine): the two
            # counts are compared as they are, until they agree. A claim the dying member
            # committed but never answered is claimed again elsewhere: counted twice and sent
            # once, the safe way to be wrong, and at most once per daemon.
            slack = len(daemons)
            seen = stable_value(lambda: upstream.stats()["authorized"], message="requests")
            try:
                counted = harness.wait_until(
                    lambda: (c := etcd.fleet_count()) - upstream.stats()["authorized"]
                    in range(slack + 1) and c,
                    timeout=30, message="the fleet's count and the stand-in's agree")
                seen = upstream.stats()["authorized"]
            except AssertionError:
                self.fail(f"fleet count {etcd.fleet_count()}, stand-in saw "
                          f"{upstream.stats()['authorized']} requests "
                          f"({at_kill} before the kill); fleet in /health: "
                          f"{[health(d)['fleet'] for d in daemons]}")
            print(f"\nstand-in saw {seen} requests ({at_kill} before the kill); fleet count "
                  f"{counted}")
            self.assertGreaterEqual(counted, seen)
            self.assertLessEqual(counted, seen + slack)
            for d in daemons:
                self.assertEqual(health(d)["fleet"]["pending_requests"], 0)

    def test_all_of_etcd_down_overruns_within_the_bound_and_is_added_back(self):
        limit, allowance, hosts, preset = 20, 3, 3, 16
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            etcd.set_fleet_count(preset)
            env = fleet_env(upstream, etcd, VORN_REQUESTS_LIMIT=limit,
                            VORN_FLEET_OFFLINE_REQUESTS=allowance)
            daemons = self.daemons(stack, hosts, env)
            # Each daemon's first fetch is claimed: the fleet stands at 19 of 20. Each daemon has
            # heard its claim's answer once it holds the reading fetched after it (an answer
            # lost to the kill would make that claim pending, to be sorted out later).
            harness.wait_until(lambda: etcd.fleet_count() == preset + hosts and
                               all(health(d)["has_cache"] for d in daemons), timeout=60,
                               message="the first fetches counted")
            etcd.kill(0)
            clients = [stack.enter_context(harness.NowClients(d.port, 1)) for d in daemons]
            seen = stable_value(lambda: upstream.stats()["authorized"], still_for=3,
                                message="requests while etcd is down")
            offline = seen - hosts
            overrun = preset + seen - limit
            print(f"\netcd down: {offline} requests sent offline, stand-in saw {seen}; "
                  f"overrun {overrun} (bound {hosts * allowance})")
            self.assertGreater(offline, 0)
            self.assertLessEqual(overrun, hosts * allowance)
            pending = 0
            for d in daemons:
                answer = health(d)
                self.assertEqual(answer["fleet"]["etcd"], "unreachable")
                self.assertIsNotNone(answer["fleet"]["last_error"])
                pending += answer["fleet"]["pending_requests"]
                metrics = d.get("/metrics")[2]
                self.assertIn("vornd_fleet_etcd_up 0\n", metrics)
                # Nothing more goes out while etcd is down: /health's count still stands.
                self.assertIn("vornd_fleet_pending_requests "
                              f"{answer['fleet']['pending_requests']}\n", metrics)
                self.assertEqual(d.usage()["fleet_pending"], answer["fleet"]["pending_requests"])
            self.assertEqual(pending, offline)
            # vornctl status tells the operator.
            done = subprocess.run([os.environ["VORNCTL_BIN"], "--port", str(daemons[0].port),
                                   "status"], capture_output=True, text=True, timeout=60)
            self.assertRegex(done.stdout, r'(?m)^fleet: +"vornd", etcd unreachable, \d+ '
                             r'request\(s\) to add to its count, last reading from the upstream; '
                             r"etcd error: ")

            etcd.start_member(0)
            etcd.wait_healthy()
            harness.wait_until(lambda: etcd.fleet_count() == preset + seen, timeout=60,
                               message=f"fleet count == {preset + seen}")
            # Each daemon reads the fleet's count again at its next cycle (the clients wake it).
            harness.wait_until(
                lambda: all((h := health(d))["fleet"]["pending_requests"] == 0 and
                            h["quota_status"] == "exhausted" and
                            h["requests_used"] == preset + seen for d in daemons),
                timeout=30, message="pending added back, every daemon at the fleet's count")
            for client in clients:
                client.stop.set()
            self.assertEqual(upstream.stats()["authorized"], seen)
            self.assertEqual(etcd.fleet_count(), preset + seen)
            for d in daemons:
                self.assertIn("vornd_fleet_etcd_up 1\n", d.get("/metrics")[2])

    def test_a_user_and_password_log_in_and_the_password_shows_nowhere(self):
        password = "fleet-password-that-must-not-show"
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            for path, body in (("/v3/auth/role/add", {"name": "root"}),
                               ("/v3/auth/user/add", {"name": "root", "password": password}),
                               ("/v3/auth/user/grant", {"user": "root", "role": "root"}),
                               ("/v3/auth/enable", {})):
                etcd.call(path, body)
            good = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_USER="root", VORN_FLEET_PASSWORD=password)))
            bad = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_USER="root", VORN_FLEET_PASSWORD="wrong")))
            harness.wait_until(lambda: health(good)["has_cache"] and health(bad)["has_cache"],
                               timeout=30, message="both fetched")
            # The one that logged in claimed its request; the other could not and spent one of
            # its offline allowance.
            self.assertEqual(health(good)["fleet"]["etcd"], "reachable")
            self.assertEqual(health(good)["fleet"]["pending_requests"], 0)
            answer = health(bad)
            self.assertEqual(answer["fleet"]["etcd"], "unreachable")
            self.assertIn("authentication refused", answer["fleet"]["last_error"])
            self.assertEqual(answer["fleet"]["pending_requests"], 1)
            shown = [good.stderr_text(), bad.stderr_text(), good.usage_text()]
            shown += [good.get(path).raw.decode() for path in ("/health", "/status", "/metrics")]
            with open(f"/proc/{good.pid}/environ", "rb") as f:
                shown.append(f.read().decode(errors="replace"))
            for text in shown:
                self.assertNotIn(password, text)

    def test_etcd_over_https_is_trusted_only_through_the_named_ca(self):
        certs = harness.shared_certs()
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1, certs=certs))
            trusted = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_CA_FILE=certs.ca_file)))
            # The system's store does not know the test CA.
            untrusted = stack.enter_context(harness.Daemon(fleet_env(upstream, etcd)))
            harness.wait_until(lambda: health(trusted)["has_cache"] and
                               health(untrusted)["has_cache"], timeout=30,
                               message="both fetched")
            self.assertEqual(health(trusted)["fleet"]["etcd"], "reachable")
            self.assertEqual(etcd.fleet_count(), 1)
            answer = health(untrusted)["fleet"]
            self.assertEqual((answer["etcd"], answer["pending_requests"]), ("unreachable", 1))
            self.assertRegex(answer["last_error"], "(?i)certificate|SSL")

    def test_a_client_certificate_logs_in_and_without_one_etcd_refuses(self):
        folder = tempfile.mkdtemp(prefix="vornd-client-certs-")
        self.addCleanup(shutil.rmtree, folder, True)
        certs = harness.make_certs(folder, server_also_client=True)
        client = harness.make_client_cert(certs, "vornd-fleet")
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1, certs=certs, client_cert=client))
            # With shared readings, so that its watch's stream logs in as well.
            with_cert = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_CA_FILE=certs.ca_file,
                VORN_FLEET_CERT_FILE=client.cert_file, VORN_FLEET_KEY_FILE=client.key_file,
                VORN_FLEET_SHARED_READINGS=1)))
            without = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_CA_FILE=certs.ca_file)))
            harness.wait_until(lambda: health(with_cert)["has_cache"] and
                               health(without)["has_cache"], timeout=30,
                               message="both fetched")
            # The one with the certificate claimed its request in the fleet's counter.
            answer = health(with_cert)["fleet"]
            self.assertEqual((answer["etcd"], answer["pending_requests"]), ("reachable", 0), answer)
            self.assertIn("vornd_fleet_etcd_up 1\n", with_cert.get("/metrics")[2])
            self.assertEqual(etcd.fleet_count(), 1)
            harness.wait_until(lambda: watches_started(etcd) >= 1, timeout=30,
                               message="the daemon's watch")
            # The other was refused at the handshake, said so, and spent its offline allowance
            # instead of stopping; the counter never saw it.
            answer = health(without)["fleet"]
            self.assertEqual((answer["etcd"], answer["pending_requests"]), ("unreachable", 1))
            # Under TLS 1.3 the refusal may come after the client's side of the handshake, as
            # a connection the peer drops.
            self.assertRegex(answer["last_error"],
                             "(?i)certificate|SSL|alert|handshake|peer|reset|not connected")
            self.assertIn("vornd_fleet_etcd_up 0\n", without.get("/metrics")[2])
            self.assertIn("fleet etcd failing:", without.stderr_text())
            self.assertEqual(etcd.fleet_count(), 1)
            self.assertEqual(upstream.stats()["authorized"], 2)


class EtcdProxy:
    """A plain HTTP proxy in front of one etcd member that can spoil its answers: with
    drop_txn_answers, every other /v3/kv/txn is passed on to etcd but its answer is cut off (the
    write happens, the daemon never hears of it); with hostile, every /v3/kv/range is answered
    200 with that body instead; with hostile_watch, every /v3/watch is answered 200 with that
    body, then the connection is closed (watches counts them)."""

    def __init__(self, etcd_port):
        self.etcd_port = etcd_port
        self.drop_txn_answers = False
        self.hostile = None
        self.hostile_watch = None
        self.watches = 0
        self.dropped = 0
        self._txns = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if proxy.hostile is not None and self.path == "/v3/kv/range":
                    return self._answer(200, proxy.hostile)
                if self.path == "/v3/watch":
                    proxy.watches += 1
                    self.close_connection = True
                    return self._answer(200, proxy.hostile_watch or b"")
                conn = http.client.HTTPConnection(harness.LOOPBACK, proxy.etcd_port, timeout=5)
                try:
                    conn.request("POST", self.path, body,
                                 {"Content-Type": "application/json"})
                    resp = conn.getresponse()
                    status, answer = resp.status, resp.read()
                finally:
                    conn.close()
                if self.path == "/v3/kv/txn" and proxy.drop_txn_answers:
                    proxy._txns += 1
                    if proxy._txns % 2 == 0:
                        proxy.dropped += 1
                        self.close_connection = True
                        return  # etcd has applied it; the daemon gets no answer
                self._answer(status, answer)

            def _answer(self, status, answer):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = http.server.ThreadingHTTPServer((harness.LOOPBACK, 0), Handler)
        self.endpoint = f"http://{harness.LOOPBACK}:{self.server.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


@unittest.skipIf(harness.etcd_binary() is None, "etcd is not installed (scripts/bootstrap)")
class FleetEtcdFaults(unittest.TestCase):
    def test_a_hostile_watch_stream_is_made_again_and_reads_stand_in(self):
        # Each stream that can't be right is dropped and made again after a pause; meanwhile
        # the daemon reads the reading itself, and the fleet's count stays whole.
        cases = (("a line that is no JSON", b'{"result": {"created": true}}\nnot json\n',
                  "fleet watch failing: @: etcd stream:"),
                 ("a line past the bound", b"{" + b" " * 300_000, "a stream message longer than"),
                 ("an event of another key", json.dumps({"result": {"created": True, "events": [
                     {"kv": {"key": base64.b64encode(b"/elsewhere").decode(),
                             "mod_revision": "99", "value": ""}}]}}).encode() + b"\n",
                  "fleet watch failing: a watch event of another key"))
        for what, body, said in cases:
            with self.subTest(what=what), contextlib.ExitStack() as stack:
                upstream = stack.enter_context(harness.Standin(tls=False))
                etcd = stack.enter_context(harness.EtcdCluster(1))
                proxy = stack.enter_context(EtcdProxy(etcd.client_ports[0]))
                proxy.hostile_watch = body
                d = stack.enter_context(harness.Daemon(fleet_env(
                    upstream, etcd, VORN_FLEET_ETCD=proxy.endpoint,
                    VORN_FLEET_SHARED_READINGS=1)))
                harness.wait_until(lambda: proxy.watches >= 3, timeout=60,
                                   message="the stream made again")
                answer = health(d)
                self.assertTrue(answer["has_cache"])
                self.assertEqual(answer["fleet"]["etcd"], "reachable")
                self.assertIn(said.replace("@", proxy.endpoint), d.stderr_text())
                self.assertEqual(etcd.fleet_count(), upstream.stats()["authorized"])

    def test_a_watch_compacted_every_time_is_not_made_again_in_a_loop(self):
        # A proxy that answers every stream as compacted away, even one from the revision just
        # read: the daemon reads and makes the stream again after a growing pause, not as fast
        # as the proxy answers.
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            proxy = stack.enter_context(EtcdProxy(etcd.client_ports[0]))
            proxy.hostile_watch = json.dumps({"result": {
                "created": True, "canceled": True, "compact_revision": "999999999"}}).encode() + b"\n"
            d = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_ETCD=proxy.endpoint, VORN_FLEET_SHARED_READINGS=1)))
            harness.wait_until(lambda: proxy.watches >= 1, timeout=30, message="a stream")
            first = proxy.watches
            time.sleep(4)
            # Pauses of 0.5 s and more, each at least as long as the one before.
            self.assertLessEqual(proxy.watches - first, 8)
            self.assertEqual(health(d)["fleet"]["etcd"], "reachable")
            self.assertIn("the revision just read was compacted away", d.stderr_text())

    def test_writes_whose_answers_are_lost_are_counted_once(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            proxy = stack.enter_context(EtcdProxy(etcd.client_ports[0]))
            proxy.drop_txn_answers = True
            env = fleet_env(upstream, etcd, VORN_FLEET_ETCD=proxy.endpoint)
            daemons = [stack.enter_context(harness.Daemon(env)) for _ in range(2)]
            with contextlib.ExitStack() as busy:
                for d in daemons:
                    busy.enter_context(harness.NowClients(d.port, 1))
                harness.wait_until(lambda: proxy.dropped >= 10, timeout=60,
                                   message="answers cut off")
            seen = stable_value(lambda: upstream.stats()["authorized"], message="requests")
            counted = harness.wait_until(lambda: (c := etcd.fleet_count()) == seen and c,
                                         timeout=30, message=f"fleet count == {seen}")
            print(f"\n{proxy.dropped} txn answers cut off; stand-in saw {seen}, fleet count "
                  f"{counted}")
            for d in daemons:
                self.assertEqual(health(d)["fleet"]["pending_requests"], 0)

    def test_hostile_answers_are_recorded_and_the_daemon_goes_on_offline(self):
        def b64(text):
            return base64.b64encode(text.encode()).decode()

        key = f"/vornd/fleet/vornd/quota/{harness.period_start_now()}"
        cases = [
            ("no JSON", b"{", "parse"),
            ("not an object", b"[1]", "not a JSON object"),
            ("value no JSON", json.dumps({"kvs": [{"key": b64(key), "mod_revision": "3",
                                                   "value": b64("twelve")}]}).encode(),
             "counter value"),
            ("another key", json.dumps({"kvs": [{"key": b64("/x"), "mod_revision": "3",
                                                 "value": b64('{"count": 1}')}]}).encode(),
             "another key"),
            ("huge", b'{"kvs": "' + b"x" * 400_000 + b'"}', "Failed writing"),
        ]
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            proxy = stack.enter_context(EtcdProxy(etcd.client_ports[0]))
            d = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_ETCD=proxy.endpoint, VORN_FLEET_OFFLINE_REQUESTS=20)))
            harness.wait_until(lambda: health(d)["has_cache"], timeout=30, message="a reading")
            for what, body, error in cases:
                with self.subTest(what=what):
                    proxy.hostile = body
                    before = health(d)
                    harness.wake_until(
                        lambda: d.get("/now"),
                        lambda: health(d)["fleet"]["pending_requests"] >
                        before["fleet"]["pending_requests"],
                        message="a request on the allowance", timeout=30)
                    answer = health(d)
                    self.assertEqual(answer["fleet"]["etcd"], "unreachable")
                    self.assertIn(error, answer["fleet"]["last_error"])
                    self.assertLessEqual(len(answer["fleet"]["last_error"]), 4096)
                    self.assertEqual(answer["status"], "live")
            # Good answers again: what was sent meanwhile is added, nothing is lost.
            proxy.hostile = None
            harness.wake_until(lambda: d.get("/now"),
                               lambda: health(d)["fleet"]["pending_requests"] == 0,
                               message="pending added", timeout=30)
            seen = stable_value(lambda: upstream.stats()["authorized"], message="requests")
            self.assertEqual(etcd.fleet_count(), seen)


class ServedTimes:
    """One thread asking a daemon's /now in a loop, keeping (sent, received, vorn micros) of
    every answer with a time, to check that the served time never goes back."""

    def __init__(self, daemon):
        self.daemon = daemon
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

    def _run(self):
        while not self.stop.is_set():
            sent = time.monotonic()
            try:
                body = self.daemon.get("/now", timeout=5)[2]
            except OSError:
                continue
            if isinstance(body, dict) and "vorn_time" in body:
                self.samples.append((sent, time.monotonic(),
                                     harness.micros_from_iso(body["vorn_time"]), body["source"]))
            time.sleep(0.01)

    def check(self, test, max_slew_rate):
        """Never backwards; never faster than the clock plus the steepest slew allows between
        two answers (measured from the first's sending to the second's arrival, so load only
        loosens the bound)."""
        test.assertGreater(len(self.samples), 10)
        for (sent_a, _, served_a, _), (_, got_b, served_b, _) in zip(self.samples,
                                                                    self.samples[1:]):
            test.assertGreaterEqual(served_b, served_a, "the served time went back")
            allowed = (got_b - sent_a) * (1 + max_slew_rate) * 1e6 + 1000
            test.assertLessEqual(served_b - served_a, allowed, "the served time jumped")


@unittest.skipIf(harness.etcd_binary() is None, "etcd is not installed (scripts/bootstrap)")
class FleetReadings(unittest.TestCase):
    INTERVAL = 2.0

    def reading_env(self, upstream, etcd):
        # The quota guard keeps the busy clients' wakes to two a second per daemon: without
        # shared readings that alone would be some 6 requests a second between the three.
        return fleet_env(upstream, etcd, VORN_FLEET_SHARED_READINGS=1,
                         VORN_ACTIVE_REFRESH_SEC=self.INTERVAL, VORN_HOLDOVER_RETRY_SEC=0.5,
                         VORN_MIN_FETCH_INTERVAL_SEC=0.5)

    def test_three_active_daemons_cost_about_one_request_per_interval(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            daemons = [stack.enter_context(harness.Daemon(self.reading_env(upstream, etcd)))
                       for _ in range(3)]
            harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                               timeout=30, message="every daemon has a reading")
            watchers = [stack.enter_context(ServedTimes(d)) for d in daemons]
            start, began = upstream.stats()["authorized"], time.monotonic()
            origins = set()
            while time.monotonic() - began < 12:
                origins.update(health(d)["reading_origin"] for d in daemons)
                time.sleep(0.3)
            spent = upstream.stats()["authorized"] - start
            elapsed = time.monotonic() - began
            for w in watchers:
                w.stop.set()
            print(f"\nshared readings: {spent} upstream requests in {elapsed:.1f} s at a "
                  f"{self.INTERVAL} s interval, three daemons")
            self.assertLessEqual(spent, elapsed / self.INTERVAL * 1.5 + 2)
            self.assertGreaterEqual(spent, 2)
            self.assertEqual(origins, {"upstream", "fleet"})
            for w in watchers:
                w.__exit__(None, None, None)
                w.check(self, 0.25)
                # The reading's own source, whichever daemon fetched it.
                for _, _, _, source in w.samples:
                    self.assertRegex(source, r"^vorn-standin\|daemon_(live|holdover)$")

    def test_etcd_requests_per_fetch_do_not_grow_with_the_fleet(self):
        # Daemons that wait for another's fetch learn of its reading on their watch: etcd is
        # asked about as often per fetch with eight daemons as with two.
        def per_fetch(size, fetches=6):
            with contextlib.ExitStack() as stack:
                upstream = stack.enter_context(harness.Standin(tls=False))
                etcd = stack.enter_context(harness.EtcdCluster(1))
                daemons = [stack.enter_context(harness.Daemon(self.reading_env(upstream, etcd)))
                           for _ in range(size)]
                harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                                   timeout=60, message="every daemon has a reading")
                stop = threading.Event()

                def client(daemon):
                    while not stop.wait(0.1):
                        try:
                            daemon.get("/now", timeout=5)
                        except OSError:
                            pass
                clients = [threading.Thread(target=client, args=(d,), daemon=True)
                           for d in daemons]
                for thread in clients:
                    thread.start()
                try:
                    # Every daemon's watch made, and past the first fetches of the start.
                    harness.wait_until(lambda: upstream.stats()["authorized"] >= 3, timeout=60,
                                       message="the first fetches")
                    asked, fetched = etcd.requests_received(), upstream.stats()["authorized"]
                    harness.wait_until(
                        lambda: upstream.stats()["authorized"] >= fetched + fetches,
                        timeout=120, message=f"{fetches} fetches")
                    asked = etcd.requests_received() - asked
                    fetched = upstream.stats()["authorized"] - fetched
                finally:
                    stop.set()
                    for thread in clients:
                        thread.join(10)
                return asked / fetched

        small, large = per_fetch(2), per_fetch(8)
        print(f"\netcd requests per fetch: {small:.1f} with 2 daemons, {large:.1f} with 8")
        # Taking the turn, the claim and the publish, with room for a turn contested now and
        # then on a busy machine; a fleet that read per waiting daemon would cost 4 per daemon.
        self.assertLessEqual(small, 5)
        self.assertLessEqual(large, 5)

    def test_readings_go_on_with_a_member_and_the_leader_stopped_and_without_quorum(self):
        def leader(etcd):
            for i in range(etcd.size):
                if etcd.running(i):
                    status = etcd._request(i, "POST", "/v3/maintenance/status", {}, 5.0).body
                    if status.get("leader") == status.get("header", {}).get("member_id"):
                        return i
            return None

        def served_live(daemons):
            return all(d.get("/now")[2].get("daemon_mode") == "live" for d in daemons)

        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(3))
            daemons = [stack.enter_context(harness.Daemon(self.reading_env(upstream, etcd)))
                       for _ in range(3)]
            for d in daemons:
                stack.enter_context(harness.NowClients(d.port, 1))
            harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                               timeout=30, message="every daemon has a reading")
            # A follower stopped: the cluster goes on, and so do the shared readings.
            first = leader(etcd)
            follower = next(j for j in range(3) if j != first)
            etcd.kill(follower)
            etcd.wait_healthy(timeout=30)
            # Live within a few intervals (a sanitizer's slowdown included), not at one instant.
            harness.wait_until(lambda: served_live(daemons), timeout=30,
                               message="live with a follower stopped")
            for d in daemons:
                fleet = health(d)["fleet"]
                self.assertEqual(fleet["etcd"], "reachable", fleet["last_error"])
            # Then the leader: two of three stopped, quorum lost.
            etcd.kill(first)
            harness.wait_until(
                lambda: all(health(d)["fleet"]["etcd"] == "unreachable" for d in daemons),
                timeout=30, message="etcd shown unreachable")
            # Each exchange now waits out its time-out, longer than this test's short interval
            # allows for live: the daemons serve on, and fetch on their allowance.
            for d in daemons:
                self.assertIn("vorn_time", d.get("/now")[2])
            for i in (follower, first):
                etcd.start_member(i)
            etcd.wait_healthy(timeout=60)
            harness.wait_until(
                lambda: all(health(d)["fleet"]["etcd"] == "reachable" and
                            health(d)["fleet"]["pending_requests"] == 0 for d in daemons),
                timeout=60, message="etcd back and the pending requests added")
            origins = set()
            harness.wait_until(lambda: origins.update(health(d)["reading_origin"]
                                                      for d in daemons) or "fleet" in origins,
                               timeout=30, message="shared readings again")
            harness.wait_until(lambda: served_live(daemons), timeout=30, message="live again")

    def test_a_published_reading_that_cannot_be_used_is_refused_and_the_daemon_fetches(self):
        now = int(time.time() * 1e6)
        reading = {"vorn_time": harness.z_text(now), "utc_time": harness.z_text(now),
                   "source": "elsewhere"}
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            ours, theirs = fingerprint(upstream), fingerprint(upstream, "another-site-key")
            cases = [
                ("no JSON", "{not json", "shared reading"),
                ("no reading", json.dumps({"wall_micros": now, "by": "x"}), "lacks its reading"),
                ("unreadable time", json.dumps({"reading": {"vorn_time": "soon"}, "wall_micros": now,
                                                "by": "x", "fingerprint": ours}), "vorn_time"),
                ("from the future", json.dumps({"reading": reading, "wall_micros": now + 60_000_000,
                                                "by": "x", "fingerprint": ours}), "in the future"),
                # Two sites under the default fleet name: the other's reading is not installed.
                ("another upstream or key", json.dumps({"reading": reading, "wall_micros": now,
                                                        "by": "x", "fingerprint": theirs}),
                 "another upstream or key"),
                ("in year 10000", json.dumps({"reading": {**reading, "vorn_time":
                                                          "9999-12-31T23:59:59-23:59"},
                                              "wall_micros": now, "by": "x", "fingerprint": ours}),
                 "outside the years 0001 to 9999"),
            ]
            for what, value, error in cases:
                with self.subTest(what=what):
                    etcd.put("/vornd/fleet/vornd/reading", value)
                    before = upstream.stats()["authorized"]
                    with harness.Daemon(self.reading_env(upstream, etcd)) as d:
                        answer = harness.wait_until(
                            lambda: (h := health(d))["has_cache"] and h, timeout=30,
                            message="a reading")
                        self.assertEqual(answer["reading_origin"], "upstream")
                        self.assertIn(error, answer["fleet"]["reading_error"] or "")
                        self.assertEqual(d.get("/now")[2]["source"], "vorn-standin|daemon_live")
                    self.assertEqual(upstream.stats()["authorized"], before + 1)

    def test_a_published_reading_far_off_is_slewed_toward_never_stepped_to(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            d = stack.enter_context(harness.Daemon(self.reading_env(upstream, etcd)))
            harness.wait_until(lambda: health(d)["has_cache"], timeout=30, message="a reading")
            for what, offset_sec in (("ahead", 100.0), ("behind", -100.0)):
                with self.subTest(what=what), ServedTimes(d) as watcher:
                    first = int(time.time() * 1e6)
                    served = harness.micros_from_iso(d.get("/now")[2]["vorn_time"])
                    vorn = served + int(offset_sec * 1e6)

                    def publish():
                        # Put again until taken: the daemon may be fetching itself when it
                        # first goes in, and then publishes its own reading over it.
                        now = int(time.time() * 1e6)
                        etcd.put("/vornd/fleet/vornd/reading", json.dumps({
                            "reading": {"vorn_time": harness.z_text(vorn + now - first),
                                        "utc_time": harness.z_text(now),
                                        "source": "vorn-standin"},
                            "wall_micros": now, "round_trip_sec": 0.01, "by": f"other-{what}",
                            "fingerprint": fingerprint(upstream)}))

                    def installed():
                        h = health(d)
                        if h["reading_origin"] == "fleet" and h["slew_active"]:
                            return True
                        publish()
                        return False

                    publish()
                    harness.wait_until(installed, timeout=30, interval=1.0,
                                       message="the published reading installed")
                    time.sleep(1.5)
                watcher.check(self, 0.25)


if __name__ == "__main__":
    unittest.main()
