"""Fleet mode over real sockets: daemons under one key share the month's request counter and
their readings through a real etcd process, against the stand-in; and what only a real etcd
can show, TLS with the fleet's CA and client certificates. Members that die, outages, logins,
lost and hostile answers and hostile streams, and published readings that can't be used run
in-process on an in-memory etcd (tests/fleet/fleet_members_test.cpp,
tests/upstream/fleet_readings_test.cpp, tests/upstream/shared_fetch_test.cpp)."""
import contextlib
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


# The poll interval of daemons that share readings.
READING_INTERVAL = 2.0


def reading_env(upstream, etcd):
    """A daemon of the fleet that shares readings. The quota guard keeps the busy clients' wakes
    to two a second per daemon: without shared readings that alone would be some 6 requests a
    second between three."""
    return fleet_env(upstream, etcd, VORN_FLEET_SHARED_READINGS=1,
                     VORN_ACTIVE_REFRESH_SEC=READING_INTERVAL, VORN_HOLDOVER_RETRY_SEC=0.5,
                     VORN_MIN_FETCH_INTERVAL_SEC=0.5)


def watches_started(etcd):
    """The watch streams etcd's first member has seen started."""
    text = etcd._request(0, "GET", "/metrics", None, timeout=5.0).raw.decode()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("grpc_server_started_total{") and 'grpc_method="Watch"' in line)


def health(daemon):
    return daemon.get("/health")[2]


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

    def test_etcd_over_tls_is_trusted_through_the_named_ca_and_a_client_certificate(self):
        # One cluster that asks for client certificates: the daemon with the CA and a
        # certificate logs in (its watch's stream too); the one without a certificate is
        # refused at the handshake; the one without the CA does not trust etcd. Both go on on
        # their offline allowance instead of stopping, and the counter never sees them.
        folder = tempfile.mkdtemp(prefix="vornd-client-certs-")
        self.addCleanup(shutil.rmtree, folder, True)
        certs = harness.make_certs(folder, server_also_client=True)
        client = harness.make_client_cert(certs, "vornd-fleet")
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1, certs=certs, client_cert=client))
            with_cert = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_CA_FILE=certs.ca_file,
                VORN_FLEET_CERT_FILE=client.cert_file, VORN_FLEET_KEY_FILE=client.key_file,
                VORN_FLEET_SHARED_READINGS=1)))
            without_cert = stack.enter_context(harness.Daemon(fleet_env(
                upstream, etcd, VORN_FLEET_CA_FILE=certs.ca_file)))
            # The system's store does not know the test CA.
            without_ca = stack.enter_context(harness.Daemon(fleet_env(upstream, etcd)))
            daemons = (with_cert, without_cert, without_ca)
            harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                               timeout=30, message="every daemon fetched")
            answer = health(with_cert)["fleet"]
            self.assertEqual((answer["etcd"], answer["pending_requests"]), ("reachable", 0), answer)
            self.assertIn("vornd_fleet_etcd_up 1\n", with_cert.get("/metrics")[2])
            harness.wait_until(lambda: watches_started(etcd) >= 1, timeout=30,
                               message="the daemon's watch")
            # Under TLS 1.3 the refusal may come after the client's side of the handshake, as
            # a connection the peer drops.
            for d, said in ((without_cert, "(?i)certificate|SSL|alert|handshake|peer|reset|"
                                           "not connected"),
                            (without_ca, "(?i)certificate|SSL")):
                answer = health(d)["fleet"]
                self.assertEqual((answer["etcd"], answer["pending_requests"]), ("unreachable", 1))
                self.assertRegex(answer["last_error"], said)
                self.assertIn("vornd_fleet_etcd_up 0\n", d.get("/metrics")[2])
                self.assertIn("fleet etcd failing:", d.stderr_text())
            # vornctl status tells the operator.
            done = subprocess.run([os.environ["VORNCTL_BIN"], "--port", str(without_ca.port),
                                   "status"], capture_output=True, text=True, timeout=60)
            self.assertRegex(done.stdout, r'(?m)^fleet: +"vornd", etcd unreachable, 1 '
                             r'request\(s\) to add to its count, last reading from the upstream; '
                             r"etcd error: ")
            self.assertEqual(etcd.fleet_count(), 1)
            self.assertEqual(upstream.stats()["authorized"], 3)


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
    INTERVAL = READING_INTERVAL

    def test_three_active_daemons_cost_about_one_request_per_interval(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(1))
            daemons = [stack.enter_context(harness.Daemon(reading_env(upstream, etcd)))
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


if __name__ == "__main__":
    unittest.main()
