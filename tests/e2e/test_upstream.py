"""Upstream polling through the built daemon against the stand-in time service over real
sockets: the first fetch, every outcome of an attempt with its count and files, the key
header, redirects, plain http, the quota, the wake from /now, holdover and the slew back."""

import json
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

import harness
from harness import epoch_from_iso, file_text

FAST = {
    "VORN_ACTIVE_REFRESH_SEC": "0.5",
    "VORN_IDLE_REFRESH_SEC": "1",
    "VORN_HOLDOVER_RETRY_SEC": "0.3",
    "VORN_HTTP_TIMEOUT": "5",
}
# Polls that come by themselves, yet seconds apart: the daemon stays live (holdover only 7.5 s
# after the last success while a client is active, 15 s while idle) on a machine so busy that
# one fetch takes most of a second.
STEADY = {
    "VORN_ACTIVE_REFRESH_SEC": "5",
    "VORN_IDLE_REFRESH_SEC": "10",
    "VORN_HOLDOVER_RETRY_SEC": "0.3",
    "VORN_HTTP_TIMEOUT": "5",
}
# Every sleep of the refresher is 30 s: it makes one attempt at start-up and then one for each
# /now that finds it asleep, so counts are exact.
ON_DEMAND = {
    "VORN_ACTIVE_REFRESH_SEC": "30",
    "VORN_IDLE_REFRESH_SEC": "30",
    "VORN_HOLDOVER_RETRY_SEC": "30",
    "VORN_HTTP_TIMEOUT": "5",
}
# Longer than the HTTP time-out: a held answer is cut by it.
PAST_THE_TIME_OUT = 10.0


def usage_text(used, limit=None, status="unlimited"):
    """The usage file's exact text for this month."""
    return file_text({"period_start": harness.period_start_now(), "requests_used": used,
                      "requests_limit": limit, "quota_status": status})


def health(d):
    return d.get("/health").body


def health_if(d, test):
    """The /health answer when test(answer) holds, else None."""
    answer = health(d)
    return answer if test(answer) else None


def health_when(d, test, message, timeout=10.0):
    """Polls /health until test(answer) holds; returns that answer."""
    return harness.wait_until(lambda: health_if(d, test), timeout=timeout, message=message)


def wake_until(d, predicate, message, timeout=10.0, retry=harness.WAKE_RETRY_SEC):
    """harness.wake_until with /now to d."""
    return harness.wake_until(lambda: d.get("/now"), predicate, message, timeout, retry)


def settle_after_success(d, last_sync):
    """Waits until the refresher has finished the cycle of the success at last_sync: its reading
    is in the cache file, and then only the usage file is saved before it sleeps."""
    harness.wait_until(lambda: (d.cache() or {}).get("last_ok") == last_sync,
                       message="the cache file of the success")
    time.sleep(0.05)


def non_loopback_address():
    """An address of this host that is not loopback, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent for a UDP connect
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") else address


class UpstreamTestCase(unittest.TestCase):
    maxDiff = None

    def standin(self, **options):
        upstream = harness.Standin(**options)
        upstream.__enter__()
        self.addCleanup(upstream.__exit__, None, None, None)
        return upstream

    def daemon(self, env, workdir=None):
        d = harness.Daemon(env, workdir=workdir)
        d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        return d

    def assert_usage_file(self, d, used, limit=None, status="unlimited"):
        # The refresher writes the file after the state changed: give it a moment.
        expected = usage_text(used, limit, status)
        try:
            harness.wait_until(lambda: d.usage_text() == expected, timeout=5,
                               message="the usage file")
        except AssertionError:
            self.assertEqual(d.usage_text(), expected)


class FirstFetch(UpstreamTestCase):
    def test_the_first_fetch_turns_warming_into_live(self):
        upstream = self.standin(offset=3600.0)
        # The first answer is held back two seconds, so the daemon is seen warming first.
        upstream.set_faults({"delay_sec": 2.0})
        d = self.daemon(upstream.daemon_env(**{**STEADY, "VORN_HTTP_TIMEOUT": "10"}))
        h = health(d)
        self.assertEqual(h["status"], "warming")
        self.assertFalse(h["has_cache"])
        self.assertIsNone(h["last_sync"])
        self.assertIsNone(h["cache_age_sec"])
        self.assertEqual(h["slew_remaining_sec"], 0.0)
        self.assertIsNone(d.cache_text())

        h = health_when(d, lambda h: h["status"] == "live", message="live", timeout=20)
        self.assertIsNone(h["last_error"])
        self.assertRegex(h["last_sync"], harness.OFFSET_FORM)
        self.assertTrue(h["has_cache"])
        self.assertFalse(h["slew_active"])  # the first reading anchors without a slew
        # No client has asked yet: the success proposed the idle interval.
        self.assertEqual(h["backoff_sec"], 10.0)
        self.assertEqual(h["poll_interval_seconds"], 10.0)
        self.assertEqual(d.get("/status").body["next_poll_seconds"], 10.0)
        self.assertGreaterEqual(h["requests_used"], 1)
        # The first reading's own vorn - UTC: the stand-in reads its two clocks one after the
        # other, so on a busy machine it can be off 3600 s by more than a microsecond.
        first = harness.wait_until(d.cache, message="the first cache save")["cache"]
        offset = epoch_from_iso(first["vorn_time"]) - epoch_from_iso(first["utc_time"])
        self.assertAlmostEqual(offset, 3600.0, delta=0.05)

        before = time.time()
        body = d.get("/now").body
        after = time.time()
        self.assertEqual(body["daemon_mode"], "live")
        self.assertEqual(body["source"], "vorn-standin|daemon_live")
        self.assertEqual(body["server"], "vorn-standin/1")  # the reading's own members
        self.assertIsNone(body["requests_limit"])  # no limit configured
        self.assertEqual(body["quota_status"], "unlimited")
        vorn = epoch_from_iso(body["vorn_time"])
        utc = epoch_from_iso(body["utc_time"])
        self.assertAlmostEqual(vorn - utc, offset, delta=2e-6)
        self.assertGreater(utc, before - 1.0)
        self.assertLess(utc, after + 1.0)

        on_disk = d.cache()
        self.assertEqual(on_disk["cache"]["source"], "vorn-standin")
        self.assertEqual(on_disk["last_ok"], h["last_sync"])
        stats = upstream.stats()
        self.assertEqual(stats["authorized"], stats["requests"])


class FetchOutcomes(UpstreamTestCase):
    # name, stand-in fault, last_error (a text, or a prefix ending in ": ")[, settings
    # besides ON_DEMAND]
    CASES = [
        ("429", {"status": 429}, "http_429"),
        ("503", {"status": 503}, "http_503"),
        ("array body", {"body": "[1, 2, 3]"}, "req_error: "),
        ("not JSON", {"body": "the time is now"}, "req_error: "),
        ("missing vorn_time", {"body": '{"utc_time": "2024-01-01T00:00:00Z", "source": "x"}'},
         "req_error: "),
        ("unreadable vorn_time", {"body": '{"vorn_time": "soon"}'}, "req_error: "),
        ("vorn_time not text", {"body": '{"vorn_time": 1700000000}'}, "req_error: "),
        ("unreadable utc_time",
         {"body": '{"vorn_time": "2024-01-01T00:00:00Z", "utc_time": "later"}'}, "req_error: "),
        ("empty body", {"body": ""}, "req_error: "),
        ("deeply nested body", {"body": "[" * 100000}, "req_error: "),
        ("body over 1 MiB", {"body_bytes": 2 * 1024 * 1024}, "req_error: "),
        ("dropped connection", {"drop": True}, "req_error: "),
        ("cut mid-body", {"reset_mid_body": True}, "req_error: "),
        # Cut at a time-out of 2 s, not ON_DEMAND's 5: each of its two failures waits it out.
        ("time-out", {"delay_sec": PAST_THE_TIME_OUT}, "req_error: ", {"VORN_HTTP_TIMEOUT": "2"}),
    ]

    def assert_error(self, text, expected):
        if expected.endswith(": "):
            self.assertRegex(text or "", "^" + expected + r"\S")
        else:
            self.assertEqual(text, expected)

    def test_each_failed_attempt_is_counted_and_recorded_and_leaves_the_model(self):
        for name, fault, expected, *env in self.CASES:
            with self.subTest(name):
                self.check_outcome(fault, expected, *env)

    def check_outcome(self, fault, expected, env=None):
        with harness.Standin() as upstream:
            upstream.set_faults(fault)  # for the first attempt only
            with harness.Daemon(upstream.daemon_env(**{**ON_DEMAND, **(env or {})})) as d:
                self.fail_warming_then_live(upstream, d, fault, expected)

    def fail_warming_then_live(self, upstream, d, fault, expected):
        # Failing while warming: counted, recorded, usage file written, no cache file.
        h = health_when(d, lambda h: h["last_error"], message="the first attempt", timeout=30)
        self.assert_error(h["last_error"], expected)
        self.assertEqual(h["status"], "warming")
        self.assertFalse(h["has_cache"])
        self.assertEqual(h["requests_used"], 1)
        self.assertEqual(h["backoff_sec"], 30.0)
        self.assert_usage_file(d, 1)
        self.assertIsNone(d.cache_text())
        self.assertEqual(upstream.stats()["requests"], 1)

        # A /now wakes the refresher; this attempt succeeds.
        h, _ = wake_until(d, lambda: health_if(d, lambda h: h["status"] == "live"),
                          message="a successful attempt", timeout=30)
        self.assertIsNone(h["last_error"])
        self.assertEqual(h["requests_used"], 2)
        self.assert_usage_file(d, 2)
        last_sync = h["last_sync"]
        settle_after_success(d, last_sync)
        good = d.cache()

        # Failing while live: counted and recorded; the reading, last_ok and mode stay.
        upstream.set_faults(fault)
        h, _ = wake_until(d, lambda: health_if(d, lambda h: h["last_error"]),
                          message="a second failed attempt", timeout=30)
        self.assert_error(h["last_error"], expected)
        self.assertEqual(h["requests_used"], 3)
        self.assertEqual(h["last_sync"], last_sync)
        self.assertEqual(h["status"], "live")
        self.assertFalse(h["slew_active"])
        self.assertEqual(h["backoff_sec"], 30.0)
        self.assert_usage_file(d, 3)
        self.assertEqual(upstream.stats()["requests"], 3)
        on_disk = d.cache()
        for member in ("cache", "last_ok", "anchor_vorn_epoch", "last_live_vorn_epoch"):
            self.assertEqual(on_disk[member], good[member], member)
        body = d.get("/now").body
        self.assertEqual(body["daemon_mode"], "live")
        self.assertEqual(body["epoch_index"], good["cache"]["epoch_index"])

    def test_the_count_is_on_disk_before_the_request_goes_out(self):
        upstream = self.standin()
        upstream.set_faults({"delay_sec": 3.0})  # holds the answer while the file is read
        d = self.daemon(upstream.daemon_env(**{**ON_DEMAND, "VORN_HTTP_TIMEOUT": "10"}))
        harness.wait_until(lambda: upstream.stats()["requests"] == 1, message="the request",
                           interval=0.005)
        self.assertEqual(d.usage_text(), usage_text(1))
        self.assertIsNone(health(d)["last_sync"])  # still waiting for the answer

    def test_without_a_key_nothing_is_sent_counted_or_written(self):
        upstream = self.standin()
        d = self.daemon(upstream.daemon_env(**FAST, VORN_API_KEY=None))
        harness.wait_until(lambda: health(d)["last_error"] == "missing_api_key",
                           message="a first attempt")
        # Several retry cycles, some of them woken by /now.
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            self.assertEqual(d.get("/now").body["status"], "no_cache_yet")
            time.sleep(0.1)
        h = health(d)
        self.assertEqual(h["last_error"], "missing_api_key")
        self.assertEqual(h["requests_used"], 0)
        self.assertEqual(h["backoff_sec"], 0.3)
        self.assertEqual(upstream.stats()["requests"], 0)
        self.assertEqual(d.files(), [])

    def test_a_tls_failure_with_the_wrong_ca_is_a_counted_request_error(self):
        upstream = self.standin()
        other_ca = harness.make_certs()
        self.addCleanup(shutil.rmtree, other_ca.folder, True)
        d = self.daemon(upstream.daemon_env(**ON_DEMAND, VORN_CA_FILE=other_ca.ca_file))
        h = health_when(d, lambda h: h["last_error"], message="the first attempt")
        self.assertRegex(h["last_error"], r"^req_error: \S")
        self.assertEqual(h["requests_used"], 1)
        self.assertEqual(h["status"], "warming")
        self.assert_usage_file(d, 1)
        self.assertIsNone(d.cache_text())
        self.assertEqual(upstream.stats()["requests"], 0)  # no request got through

    def test_a_redirect_is_not_followed(self):
        upstream = self.standin(tls=False)

        def redirect(handler):
            handler.send_response(301)
            handler.send_header("Location", upstream.url)
            handler.send_header("Content-Length", "0")
            handler.end_headers()

        with harness.LoopbackServer(redirect) as redirector:
            d = self.daemon({**upstream.daemon_env(**ON_DEMAND),
                             "VORN_API_URL": redirector.url("/time")})
            h = health_when(d, lambda h: h["last_error"], message="the first attempt")
            self.assertEqual(h["last_error"], "http_301")
            self.assertEqual(h["requests_used"], 1)
            self.assertEqual(redirector.requests, 1)
        self.assertEqual(upstream.stats()["requests"], 0)
        self.assert_usage_file(d, 1)

    def test_the_time_out_bounds_the_whole_exchange(self):
        # A byte every 0.2 s: no single wait is long, the whole answer would take 60 s. A
        # time-out of 2 s cuts it long before that, however busy the machine.
        def trickle(handler):
            handler.send_response(200)
            handler.send_header("Content-Length", "300")
            handler.end_headers()
            for _ in range(300):
                handler.wfile.write(b" ")
                handler.wfile.flush()
                time.sleep(0.2)

        with harness.LoopbackServer(trickle) as service:
            d = self.daemon({**ON_DEMAND, "VORN_HTTP_TIMEOUT": "2", "VORN_API_KEY": "k",
                             "VORN_API_URL": service.url("/time")})
            started = time.monotonic()
            h = health_when(d, lambda h: h["last_error"], timeout=30,
                            message="the attempt cut at the time-out")
            self.assertLess(time.monotonic() - started, 30)
            self.assertRegex(h["last_error"], r"^req_error: \S")
            self.assertEqual(service.requests, 1)

    def test_plain_http_to_another_host_is_refused_without_sending(self):
        address = non_loopback_address()
        if address is None:
            self.skipTest("this host has no address besides loopback")
        with harness.listening_socket(address) as listener:
            listener.setblocking(False)
            env = {**ON_DEMAND, "VORN_API_KEY": "k",
                   "VORN_API_URL": f"http://{address}:{listener.getsockname()[1]}/time"}
            d = self.daemon(env)
            h = health_when(d, lambda h: h["last_error"], message="the first attempt")
            self.assertRegex(h["last_error"], r"^req_error: \S")
            self.assertEqual(h["requests_used"], 1)  # counted like any attempt
            self.assert_usage_file(d, 1)
            with self.assertRaises(BlockingIOError, msg="the daemon connected"):
                listener.accept()


class ApiKey(UpstreamTestCase):
    def test_the_key_reaches_the_service_and_nothing_else(self):
        key = "k3y-that-must-stay-secret"
        upstream = self.standin(api_key=key)
        d = self.daemon(upstream.daemon_env(**ON_DEMAND))
        harness.wait_until(lambda: health(d)["status"] == "live", message="live")
        # Each /now that finds the refresher asleep wakes it for another poll.
        harness.wait_until(lambda: d.get("/now") and upstream.stats()["requests"] >= 3,
                           message="more polls", interval=0.05, timeout=30)
        stats = upstream.stats()
        self.assertEqual(stats["authorized"], stats["requests"])
        self.assertTrue(stats["last_key_ok"])
        for text in (d.cache_text(), d.usage_text(), d.get("/health").raw.decode(),
                     d.get("/status").raw.decode(), d.get("/now").raw.decode(), d.stderr_text()):
            self.assertNotIn(key, text)

    def test_a_wrong_key_gives_http_401(self):
        upstream = self.standin(api_key="right")
        d = self.daemon(upstream.daemon_env(**ON_DEMAND, VORN_API_KEY="wrong"))
        h = health_when(d, lambda h: h["last_error"], message="the first attempt")
        self.assertEqual(h["last_error"], "http_401")
        self.assertEqual(h["requests_used"], 1)
        stats = upstream.stats()
        self.assertEqual((stats["requests"], stats["authorized"]), (1, 0))


class Quota(UpstreamTestCase):
    def test_fetching_stops_at_exhaustion_while_now_keeps_serving_and_a_restart_keeps_it(self):
        upstream = self.standin()
        env = upstream.daemon_env(**STEADY, VORN_REQUESTS_LIMIT="3")
        folder = tempfile.mkdtemp(prefix="vornd-e2e-quota-")
        self.addCleanup(shutil.rmtree, folder, True)
        with harness.Daemon(env, workdir=folder) as d:
            # Each /now that finds the refresher asleep wakes it: polls until the quota is used
            # up. (Live for 7.5 s after the last success: long enough to look at it.)
            harness.wait_until(lambda: d.get("/now") and health(d)["requests_used"] >= 3,
                               message="three requests", interval=0.1, timeout=30)
            # The request that used the quota up was still sent, and its reading installed.
            settle_after_success(d, harness.wait_until(
                lambda: (d.cache() or {}).get("cache", {}).get("epoch_index") == 3
                and health(d)["last_sync"], message="the third reading"))
            h = health(d)
            self.assertEqual(h["requests_used"], 3)
            self.assertEqual(h["quota_status"], "exhausted")
            self.assertEqual(h["requests_limit"], 3)
            self.assertIsNone(h["last_error"])
            self.assertEqual(h["status"], "live")
            self.assert_usage_file(d, 3, 3, "exhausted")
            mtime = os.stat(d.usage_path).st_mtime_ns

            # Two seconds of /now calls, each one waking the refresher: none of them fetches,
            # every answer carries a time, and each woken cycle rewrites the usage file.
            previous = 0.0
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                body = d.get("/now").body
                vorn = epoch_from_iso(body["vorn_time"])
                self.assertGreater(vorn, previous)
                previous = vorn
                self.assertEqual(body["quota_status"], "exhausted")
                self.assertEqual(body["requests_used"], 3)
                time.sleep(0.1)
            self.assertEqual(upstream.stats()["requests"], 3)
            self.assertGreater(os.stat(d.usage_path).st_mtime_ns, mtime)
            status = d.get("/status").body
            self.assertEqual(status["quota_status"], "exhausted")
            self.assertEqual(status["usage_period_start"], harness.period_start_now())
            self.assertIsNone(status["last_error"])
            self.assertEqual(d.stop(), 0)

        # The month's count survives the restart: still exhausted, nothing sent.
        with harness.Daemon(env, workdir=folder) as d:
            h = health(d)
            self.assertEqual((h["requests_used"], h["quota_status"]), (3, "exhausted"))
            body = d.get("/now").body
            self.assertGreaterEqual(epoch_from_iso(body["vorn_time"]), previous)
            harness.wait_until(lambda: d.usage_text() == usage_text(3, 3, "exhausted"),
                               message="the usage file rewritten")
            self.assertEqual(upstream.stats()["requests"], 3)

    def test_the_usage_file_read_at_start_up(self):
        now = harness.period_start_now()
        year, month = int(now[:4]), int(now[5:7])
        last_month = f"{year - 1:04d}-12" if month == 1 else f"{year:04d}-{month - 1:02d}"
        last_month += now[7:]
        cases = [
            # name, period_start, requests_used, requests sent, count afterwards
            ("this month, used up", now, 3, 0, 3),
            ("last month: a new count", last_month, 3, 1, 1),
            ("this month in Z form: another period", now.replace("+00:00", "Z"), 3, 1, 1),
            ("a text count", now, "2", 1, 3),
            ("a fractional count cut toward zero", now, 2.9, 1, 3),
        ]
        for name, period, used, sent, after in cases:
            folder = tempfile.mkdtemp(prefix="vornd-e2e-usage-")
            self.addCleanup(shutil.rmtree, folder, True)
            with open(os.path.join(folder, "vorn_usage.json"), "w") as f:
                # Not in the daemon's text form, so that its first save shows.
                json.dump({"period_start": period, "requests_used": used}, f, indent=2)
            with self.subTest(name), harness.Standin() as upstream, harness.Daemon(
                    upstream.daemon_env(**ON_DEMAND, VORN_REQUESTS_LIMIT="3"),
                    workdir=folder) as d:
                status = "exhausted" if after >= 3 else "ok"
                self.assert_usage_file(d, after, 3, status)
                if sent:
                    harness.wait_until(lambda: health(d)["last_sync"], message="a success")
                self.assertEqual(upstream.stats()["requests"], sent)
                h = health(d)
                self.assertEqual((h["requests_used"], h["quota_status"]), (after, status))

    def test_a_restart_goes_on_counting_from_the_usage_file(self):
        upstream = self.standin()
        env = upstream.daemon_env(**ON_DEMAND)
        folder = tempfile.mkdtemp(prefix="vornd-e2e-count-")
        self.addCleanup(shutil.rmtree, folder, True)
        last_sync = None
        for run in (1, 2):
            with self.subTest(run=run), harness.Daemon(env, workdir=folder) as d:
                # The count is saved before the request goes out; then the reading arrives.
                harness.wait_until(lambda: upstream.stats()["requests"] == run
                                   and d.get("/status").body["last_sync"] != last_sync
                                   and d.usage_text() == usage_text(run),
                                   message=f"request {run} counted and answered")
                self.assertEqual(health(d)["requests_used"], run)
                last_sync = d.get("/status").body["last_sync"]
                self.assertEqual(d.stop(), 0)


class SaveFailures(UpstreamTestCase):
    def test_a_failing_save_is_recorded_and_the_daemon_serves_on(self):
        cases = [
            ("cache file", {"VORN_CACHE_FILE": "missing-folder/cache.json"},
             "cache_save_error: "),
            ("usage file", {"VORN_USAGE_FILE": "missing-folder/usage.json"},
             "usage_save_error: "),
        ]
        for name, env, prefix in cases:
            with self.subTest(name), harness.Standin() as upstream, \
                    harness.Daemon(upstream.daemon_env(**ON_DEMAND, **env)) as d:
                h = health_when(d, lambda h: h["last_sync"], message="a success")
                # The success's own failing save stands in last_error.
                h = health_when(d, lambda h: h["last_error"],
                                message="the failed save recorded")
                self.assertRegex(h["last_error"], "^" + prefix + r"\S")
                self.assertEqual(h["status"], "live")
                self.assertEqual(h["requests_used"], 1)
                body = d.get("/now").body
                self.assertEqual(body["daemon_mode"], "live")
                self.assertRegex(body["vorn_time"], harness.Z_FORM)
                # Besides the working files, a save under way may show its temporary file; the
                # synced copy of the cache file follows its save within a fraction of a second.
                expected = (["vorn_usage.json"] if "CACHE" in str(env) else
                            ["vorn_cache.json", "vorn_cache.json.synced"])

                def working_files():
                    return [n for n in d.files() if not re.search(r"\.tmp\.[0-9a-f]{16}$", n)]
                harness.wait_until(lambda: working_files() == expected, timeout=10,
                                   message=f"the files {expected}")
                self.assertEqual(working_files(), expected)


class LateRestart(UpstreamTestCase):
    def test_a_restart_an_hour_late_resumes_behind_and_catches_up_by_a_slew(self):
        upstream = self.standin()
        hour_ago = time.time() - 3600.0
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(hour_ago))
        reading = {"vorn_time": stamp + ".000000Z", "utc_time": stamp + ".000000Z",
                   "source": "vorn-standin"}
        folder = tempfile.mkdtemp(prefix="vornd-e2e-late-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "vorn_cache.json"), "w") as f:
            f.write(file_text({"schema": "vornd_v2_test", "last_ok": stamp + ".000000+00:00",
                               "last_error": None, "cache": reading,
                               "last_served_epoch": epoch_from_iso(reading["vorn_time"])}))
        spawned = time.monotonic()
        d = self.daemon(upstream.daemon_env(**ON_DEMAND), workdir=folder)
        h = health_when(d, lambda h: h["slew_active"], message="the first fetch")
        self.assertEqual(h["status"], "live")
        # An hour at 0.25 s per second: four hours of slew.
        self.assertAlmostEqual(h["slew_remaining_sec"], 14400.0, delta=5.0)
        # Served from where the file left off, with no jump to the service's time.
        served = epoch_from_iso(d.get("/now").body["vorn_time"])
        floor = epoch_from_iso(reading["vorn_time"])
        self.assertGreaterEqual(served, floor)
        self.assertLessEqual(served, floor + 1.25 * (time.monotonic() - spawned) + 0.001)


class Slew(UpstreamTestCase):
    def test_a_small_step_is_slewed_in_a_second_and_health_folds_the_ended_slew(self):
        upstream = self.standin()
        spawned = time.monotonic()
        d = self.daemon(upstream.daemon_env(**ON_DEMAND))
        last_sync = harness.wait_until(lambda: health(d)["last_sync"], message="live")
        # The reading was made after the spawn and installed before it showed: its latency,
        # which the model lags the service by, is at most the time in between.
        lag = time.monotonic() - spawned
        settle_after_success(d, last_sync)
        # The stand-in runs on this host's clock: the model follows it to within the latency
        # of one answer.
        woken = time.monotonic()
        self.assert_follows_the_service(d, upstream, lag)  # its /now wakes the refresher
        last_sync = harness.wait_until(
            lambda: (lambda s: s != last_sync and s)(health(d)["last_sync"]),
            message="the fetch woken by that /now")
        lag = time.monotonic() - woken
        settle_after_success(d, last_sync)
        # That reading differs from the first by their latencies only: its small slew is over
        # before the next step, so the model lags the service by that reading's latency.
        health_when(d, lambda h: not h["slew_active"], timeout=20,
                    message="the small slew of the woken fetch over")

        # 0.2 s ahead: worked off at 0.2 s per second in the minimum duration of one second.
        # (The step is 0.2 s less the new reading's latency plus the old one's: on a busy
        # machine it may pass 0.25 s, and take longer at 0.25 s per second.)
        upstream.configure({"offset_sec": 0.2})
        requests = upstream.stats()["requests"]
        woken = time.monotonic()
        h, _ = wake_until(d, lambda: health_if(d, lambda h: h["last_sync"] != last_sync),
                          message="a new reading")
        self.assertEqual(upstream.stats()["requests"], requests + 1)
        self.assertTrue(h["slew_active"])
        self.assertGreater(h["slew_remaining_sec"], 0.0)
        self.assertLessEqual(h["slew_remaining_sec"], max(1.0, (0.2 + lag) / 0.25))
        lag = time.monotonic() - woken
        # Only /health from here on: no reading and no /now comes to fold the slew in. The
        # slew began after the /now that woke the fetch, and lasts at least a second.
        h = health_when(d, lambda h: not h["slew_active"], timeout=20,
                        message="the slew folded in by /health")
        self.assertGreaterEqual(time.monotonic() - woken, 1.0)
        self.assertEqual(h["slew_remaining_sec"], 0.0)
        self.assert_follows_the_service(d, upstream, lag)

    def assert_follows_the_service(self, d, upstream, lag):
        """The served vorn time is the stand-in's, less the latency of the reading it came from
        (at most lag; never less than a tenth of a second allowed). The stand-in's time runs on
        the monotonic clock, as the daemon's model does: a step of the wall clock is no fault."""
        model = upstream.model()
        before = time.monotonic()
        served = epoch_from_iso(d.get("/now").body["vorn_time"])
        after = time.monotonic()
        self.assertLessEqual(served, upstream.truth(after, model) + 0.001)
        self.assertGreaterEqual(served, upstream.truth(before, model) - max(0.1, lag))


class Wake(UpstreamTestCase):
    def test_a_now_wakes_the_sleeping_refresher_at_once(self):
        upstream = self.standin()
        d = self.daemon(upstream.daemon_env(**ON_DEMAND))
        last_sync = harness.wait_until(lambda: health(d)["last_sync"], message="live")
        # Asleep for 30 s after each attempt; each /now that finds it asleep causes a request
        # at once.
        for expected in (2, 3, 4):
            settle_after_success(d, last_sync)
            self.assertEqual(upstream.stats()["requests"], expected - 1)
            # At once: seconds at most on a busy machine, not the 30 s of the sleep.
            _, took = wake_until(d, lambda: upstream.stats()["requests"] >= expected,
                                 message=f"request {expected}", timeout=20, retry=5.0)
            self.assertLess(took, 5.0)
            self.assertEqual(upstream.stats()["requests"], expected)
            previous = last_sync
            last_sync = harness.wait_until(
                lambda: (lambda s: s != previous and s)(health(d)["last_sync"]),
                message=f"success {expected}")
            self.assertEqual(health(d)["requests_used"], expected)


class HoldoverAndBack(UpstreamTestCase):
    def test_an_outage_gives_holdover_and_the_next_success_slews_back_to_live(self):
        upstream = self.standin()
        # Live intervals of 4 s: a busy machine's slow fetch does not age the last success past
        # 1.5 x 4 s while the service is up, and three retries at the holdover pace of 0.3 s
        # stay far apart from three at the live pace (12 s).
        interval = 4.0
        d = self.daemon(upstream.daemon_env(**{**FAST, "VORN_ACTIVE_REFRESH_SEC": "4",
                                               "VORN_IDLE_REFRESH_SEC": "4"}))
        harness.wait_until(lambda: health(d)["status"] == "live", message="live", timeout=20)

        # Outage: holdover once the last success is 1.5 x 4 s old.
        upstream.set_faults({"status": 503, "count": -1})
        seen = []

        def in_holdover():
            h = health(d)
            seen.append(h)
            return h["status"] == "holdover" and h

        h = harness.wait_until(in_holdover, message="holdover", timeout=30)
        for earlier in seen[:-1]:
            if earlier["cache_age_sec"] is not None and earlier["status"] == "live":
                self.assertLessEqual(earlier["cache_age_sec"], 1.5 * interval + 0.0005)
        self.assertGreaterEqual(h["cache_age_sec"], 1.5 * interval - 0.0005)
        self.assertEqual(h["holdover_since"], h["last_sync"])
        self.assertIsNotNone(h["last_sync"])
        self.assertTrue(h["holdover_active"])
        self.assertEqual(h["poll_interval_seconds"], 0.3)
        self.assertEqual(h["last_error"], "http_503")
        status = d.get("/status").body
        self.assertEqual(status["status"], "holdover")
        self.assertEqual(status["poll_interval_seconds"], 0.3)
        body = d.get("/now").body
        self.assertEqual(body["daemon_mode"], "holdover")
        self.assertEqual(body["confidence"], 0.5)
        self.assertEqual(body["source"], "vorn-standin|daemon_holdover")
        # Retries every 0.3 s in holdover (the live pace would take 12 s for three).
        count = upstream.stats()["requests"]
        started = time.monotonic()
        harness.wait_until(lambda: upstream.stats()["requests"] >= count + 3, timeout=20,
                           message="retries at the holdover pace")
        self.assertLess(time.monotonic() - started, 2 * interval)

        # The service comes back 5 s ahead of the daemon's model.
        upstream.configure({"offset_sec": 5.0})
        timeline = []

        def sample():
            before = time.monotonic()
            body = d.get("/now").body
            timeline.append((before, time.monotonic(), epoch_from_iso(body["vorn_time"]),
                             epoch_from_iso(body["utc_time"]), body["daemon_mode"]))

        sample()
        cleared = time.monotonic()
        upstream.clear_faults()

        def back_live():
            sample()
            return timeline[-1][4] == "live"

        harness.wait_until(back_live, message="live again", timeout=20)
        h = health(d)
        self.assertEqual(h["status"], "live")
        self.assertIsNone(h["last_error"])
        self.assertFalse(h["holdover_active"])
        self.assertIsNone(h["holdover_since"])
        self.assertTrue(h["slew_active"])
        # 5 s at 0.25 s per second: about 20 s of slew, a little of it worked off. The step is
        # 5 s give or take the latencies of the last answer before the outage and of the first
        # after it (the model lags the service by its reading's latency): up to half a second
        # each on a busy machine, 2 s of slew.
        self.assertGreater(h["slew_remaining_sec"], 18.0 - (time.monotonic() - cleared))
        self.assertLess(h["slew_remaining_sec"], 22.0)
        live_from = len(timeline) - 1
        deadline = time.monotonic() + 0.6
        while time.monotonic() < deadline:
            sample()

        # No jump anywhere: between two answers the served vorn time advanced by at most
        # 1.25 times the time between them.
        for (b0, a0, v0, u0, _), (b1, a1, v1, u1, _) in zip(timeline, timeline[1:]):
            self.assertGreater(v1, v0)
            self.assertLessEqual(v1 - v0, 1.25 * (a1 - b0) + 0.002)
            # The first offset is kept.
            self.assertAlmostEqual(v1 - u1, v0 - u0, delta=harness.OFFSET_PAIR_DELTA)
        # And once live, it advanced at 1.25 s per second: the slew is running.
        b0, a0, v0 = timeline[live_from][:3]
        b1, a1, v1 = timeline[-1][:3]
        self.assertGreaterEqual(v1 - v0, 1.25 * (b1 - a0) - 0.002)
        self.assertLess(v1 - v0, 5.0)


if __name__ == "__main__":
    unittest.main()
