"""The daemon tells the service manager about itself over NOTIFY_SOCKET: readiness once the
listener is open, a status line on every change of mode or quota status, watchdog pings from the
serving loop, and that it is stopping."""

import concurrent.futures
import os
import signal
import statistics
import time
import unittest

import harness

SECRET_KEY = "notify-test-secret-key-7f3a"

# Short intervals, so that holdover comes seconds after the first failure: with no /now
# requests the live interval is the idle one, and holdover begins 1.5 x 2 s after the last
# success. Long enough that a busy machine's slow fetch does not age a working daemon into
# holdover (and the status into "holdover since ...") while the service is up.
FAST = {
    "VORN_ACTIVE_REFRESH_SEC": "2",
    "VORN_IDLE_REFRESH_SEC": "2",
    "VORN_HOLDOVER_RETRY_SEC": "0.2",
    "VORN_HTTP_TIMEOUT": "5",
}


def collect(notify, seconds):
    """Every message that arrives within the next seconds."""
    messages = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        message = notify.recv(left)
        if message is not None:
            messages.append(message)
    return messages


class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.notify = harness.NotifySocket()
        self.addCleanup(self.notify.close)
        self.seen = []  # every message of the test, to check that none carries the key

    def tearDown(self):
        for _, _, text in self.seen:
            self.assertNotIn(SECRET_KEY, text)

    def recv(self, timeout, notify=None):
        message = (notify or self.notify).recv(timeout)
        if message is not None:
            self.seen.append(message)
        return message

    def wait_for(self, predicate, timeout, what, notify=None):
        """Receives (on notify, the test's socket by default) until a message satisfies
        predicate(fields); returns it and those before."""
        before = []
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            message = self.recv(left, notify)
            if message is None:
                break
            if predicate(message[1]):
                return message, before
            before.append(message)
        self.fail(f"no {what} within {timeout} s; got {[m[2] for m in before]}")

    def start_daemon(self, upstream, **env):
        settings = upstream.daemon_env(**FAST) if upstream else {}
        settings.update(self.notify.env())
        settings.update(env)
        daemon = harness.Daemon(settings, wait=False)
        daemon.__enter__()
        self.addCleanup(daemon.__exit__, None, None, None)
        return daemon

    def standin(self):
        upstream = harness.Standin(api_key=SECRET_KEY)
        upstream.__enter__()
        self.addCleanup(upstream.__exit__, None, None, None)
        return upstream

    def statuses(self, messages):
        return [fields["STATUS"] for _, fields, _ in messages if "STATUS" in fields]

    def test_ready_once_the_port_accepts_then_status_follows_the_mode(self):
        upstream = self.standin()
        daemon = self.start_daemon(upstream)

        (_, ready, _), before = self.wait_for(lambda f: "READY" in f, 20, "READY=1")
        # Checked the moment READY=1 arrives: the listener must already be open.
        self.assertTrue(harness.port_accepts(daemon.host, daemon.port),
                        "READY=1 came before the port accepted connections")
        self.assertEqual(ready["READY"], "1")
        self.assertEqual(before, [], "messages before READY=1")
        self.assertIn("STATUS", ready, "READY=1 carries the status at that moment")
        self.assertIn(ready["STATUS"], ("warming: no reading yet", "live"))

        history = [ready]
        if ready["STATUS"] != "live":
            message, between = self.wait_for(lambda f: f.get("STATUS") == "live", 20, "live")
            history += [m[1] for m in between] + [message[1]]

        # The stand-in fails from now on: the last success ages past 1.5 x the idle interval.
        last_sync = daemon.get("/health").body["last_sync"]
        upstream.set_faults({"status": 503, "count": -1})
        message, between = self.wait_for(
            lambda f: f.get("STATUS", "").startswith("holdover since "), 20, "holdover")
        history += [m[1] for m in between] + [message[1]]
        since = message[1]["STATUS"][len("holdover since "):]
        # The status names the last success, whichever one came before the faults took hold.
        self.assertRegex(since, harness.OFFSET_FORM)
        self.assertGreaterEqual(harness.epoch_from_iso(since), harness.epoch_from_iso(last_sync))
        self.assertEqual(since, daemon.get("/health").body["holdover_since"])

        upstream.clear_faults()
        message, between = self.wait_for(lambda f: f.get("STATUS") == "live", 20, "live again")
        history += [m[1] for m in between] + [message[1]]

        statuses = [f["STATUS"] for f in history if "STATUS" in f]
        for earlier, later in zip(statuses, statuses[1:]):
            self.assertNotEqual(earlier, later, f"a status repeated unchanged: {statuses}")
        self.assertTrue(all("READY" not in f for f in history[1:]), "READY=1 sent twice")

    def test_quota_exhausted_joins_the_mode(self):
        upstream = self.standin()
        self.start_daemon(upstream, VORN_REQUESTS_LIMIT="1")
        # The one request allowed brings a reading and uses the quota up ...
        self.wait_for(lambda f: f.get("STATUS") == "live; quota exhausted", 20,
                      "live; quota exhausted")
        # ... and with no more polls the reading ages into holdover, the quota still named.
        message, _ = self.wait_for(lambda f: f.get("STATUS", "").startswith("holdover"), 20,
                                   "holdover")
        self.assertRegex(message[1]["STATUS"],
                         "^holdover since " + harness.OFFSET_FORM.pattern + "; quota exhausted$")

    def test_warming_status_without_an_upstream(self):
        # No key: no reading ever comes, and the status stays the warming one.
        daemon = self.start_daemon(None, **FAST)
        (_, ready, _), _ = self.wait_for(lambda f: "READY" in f, 10, "READY=1")
        self.assertTrue(harness.port_accepts(daemon.host, daemon.port))
        self.assertEqual(ready.get("STATUS"), "warming: no reading yet")
        self.assertEqual(self.statuses(self.collect_for(1.5)), [], "status changed while warming")

    def collect_for(self, seconds):
        messages = collect(self.notify, seconds)
        self.seen += messages
        return messages

    def test_watchdog(self):
        # A watchdog interval of 2 s: pings every second, whose gaps a busy machine stretches
        # by a small part of the interval only.
        cases = [
            # (what, extra environment, pings expected)
            ("asked for this process", {"WATCHDOG_USEC": "2000000"}, True),
            ("asked for another process", {"WATCHDOG_USEC": "2000000", "WATCHDOG_PID": "1"},
             False),
            ("not asked for", {}, False),
        ]
        # The cases' daemons run side by side, each with a notify socket of its own.
        runs = []
        for what, env, pings_expected in cases:
            notify = harness.NotifySocket()
            self.addCleanup(notify.close)
            daemon = harness.Daemon({**notify.env(), **env}, wait=False)
            daemon.__enter__()
            self.addCleanup(daemon.__exit__, None, None, None)
            runs.append((notify, daemon, 6.0 if pings_expected else 3.0))
        for (what, _, _), (notify, _, _) in zip(cases, runs):
            self.wait_for(lambda f: "READY" in f, 20, f"READY=1 ({what})", notify)
        # Three pings' time at the least; each socket is read in a thread of its own, so that
        # each ping's arrival is taken as it comes.
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            collected = list(pool.map(lambda run: collect(run[0], run[2]), runs))
        for _, daemon, _ in runs:
            daemon.stop()
        for (what, _, pings_expected), messages in zip(cases, collected):
            self.seen += messages
            with self.subTest(what):
                pings = [arrived for arrived, fields, _ in messages
                         if fields.get("WATCHDOG") == "1"]
                if not pings_expected:
                    self.assertEqual(pings, [])
                    continue
                # Half of 2 s: about six pings in six seconds.
                self.assertGreaterEqual(len(pings), 4, pings)
                self.assertLessEqual(len(pings), 8, pings)
                gaps = [b - a for a, b in zip(pings, pings[1:])]
                self.assertAlmostEqual(statistics.median(gaps), 1.0, delta=0.25)
                self.assertLess(max(gaps), 2.0, "a gap as long as the whole watchdog interval")

    def test_watchdog_stops_when_the_serving_loop_stops(self):
        daemon = self.start_daemon(None, WATCHDOG_USEC="400000")
        self.wait_for(lambda f: f.get("WATCHDOG") == "1", 10, "a watchdog ping")
        daemon.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.1)
            self.collect_for(0.05)  # a ping already under way
            self.assertEqual(self.collect_for(1.0), [], "pings from a stopped process")
        finally:
            daemon.send_signal(signal.SIGCONT)
        self.wait_for(lambda f: f.get("WATCHDOG") == "1", 10, "pings after SIGCONT")

    def test_stopping_on_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                daemon = self.start_daemon(None)
                self.wait_for(lambda f: "READY" in f, 10, "READY=1")
                daemon.send_signal(sig)
                self.wait_for(lambda f: f.get("STOPPING") == "1", 5, "STOPPING=1")
                self.assertEqual(daemon.wait_exit(), 0)

    def test_no_ready_when_the_listener_cannot_open(self):
        with harness.listening_socket() as taken:
            daemon = self.start_daemon(None, VORN_BIND_PORT=str(taken.getsockname()[1]))
            self.assertNotEqual(daemon.wait_exit(), 0)
        self.assertEqual(self.collect_for(0.2), [], "a daemon that never listened spoke")

    @unittest.skip("silence without NOTIFY_SOCKET has no socket to observe it on")
    def test_nothing_without_notify_socket(self):
        pass


if __name__ == "__main__":
    unittest.main()
