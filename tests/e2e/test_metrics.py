"""GET /metrics of the built daemon against the stand-in: a live answer that promtool accepts,
counters that move with what the daemon does (local answers, upstream requests by outcome, file
saves and their failures) and a scrape that is no client activity, wakes nothing and sends
nothing upstream; and the example alert rules, checked and unit-tested with promtool."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
ALERT_RULES = SOURCE_ROOT / "contrib" / "prometheus" / "vornd-alerts.yml"
ALERT_TESTS = pathlib.Path(__file__).resolve().parent / "vornd_alerts_test.yml"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# The refresher sleeps long after each attempt, so that only a /now wakes it, and the poll
# interval in force tells whether a client counts as active (5 s) or not (3600 s).
QUIET = {"VORN_ACTIVE_REFRESH_SEC": "5", "VORN_IDLE_REFRESH_SEC": "3600",
         "VORN_HOLDOVER_RETRY_SEC": "3600"}
OUTCOMES = ("ok", "http_error", "request_error", "bad_reading")

_SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$")


def promtool(*args, text=None):
    if shutil.which("promtool") is None:
        raise AssertionError("promtool is missing: scripts/bootstrap installs it (Debian's "
                             "prometheus package)")
    return subprocess.run(["promtool", *args], input=text, capture_output=True, text=True,
                          timeout=120)


def samples_of(text):
    """name{labels} -> value of every sample line."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        samples[m.group(1)] = float(m.group(2))
    return samples


def answers(path, status):
    return f'vornd_http_requests_total{{path="{path}",status="{status}"}}'


def upstream(outcome):
    return f'vornd_upstream_requests_total{{outcome="{outcome}"}}'


class MetricsTestCase(unittest.TestCase):
    maxDiff = None

    def start(self, process):
        process.__enter__()
        self.addCleanup(process.__exit__, None, None, None)
        return process

    def scrape(self, d):
        resp = d.get("/metrics")
        self.assertEqual(resp.status, 200, resp.raw)
        self.assertEqual(resp.headers["Content-Type"], CONTENT_TYPE)
        return resp.raw.decode("utf-8")

    def assert_promtool_accepts(self, text):
        done = promtool("check", "metrics", text=text)
        self.assertEqual(done.returncode, 0, f"{done.stdout}{done.stderr}\n{text}")

    def upstream_total(self, samples):
        return sum(samples.get(upstream(o), 0) for o in OUTCOMES)


class LiveMetrics(MetricsTestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="vornd-e2e-metrics-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.state = os.path.join(folder, "state")
        os.mkdir(self.state)
        # The usage file's folder is missing, so that its saves fail from the start.
        env = {"VORN_CACHE_FILE": os.path.join(self.state, "vorn_cache.json"),
               "VORN_USAGE_FILE": os.path.join(folder, "missing", "vorn_usage.json"), **QUIET}
        self.upstream = self.start(harness.Standin(tls=False))
        self.d = self.start(harness.Daemon(self.upstream.daemon_env(**env)))
        harness.wait_until(lambda: self.d.get("/health").body["status"] == "live", timeout=30,
                           message="the daemon live")

    def settled(self):
        """The samples once every request the stand-in has seen is counted, by outcome and in
        the duration histogram."""
        found = {}

        def check():
            found["s"] = samples_of(self.scrape(self.d))
            s = found["s"]
            # Each request's attempt saves the usage file twice, before the request and after
            # its outcome; the second comes after the request is counted.
            saves = s.get("vornd_usage_saves_total", 0) + s.get("vornd_usage_save_errors_total", 0)
            return (self.upstream_total(s) == self.upstream.stats()["requests"]
                    and s["vornd_upstream_request_duration_seconds_count"]
                    == self.upstream_total(s)
                    and saves == 2 * self.upstream_total(s))
        harness.wait_until(check, timeout=30, interval=0.1, message="the counters settled")
        return found["s"]

    def test_a_scrape_is_no_client_activity_and_sends_nothing_upstream(self):
        first = self.settled()
        self.assertEqual(first["vornd_poll_interval_seconds"], 3600, "idle: no client yet")
        sent = self.upstream.stats()["requests"]
        for _ in range(5):
            self.scrape(self.d)
        last = samples_of(self.scrape(self.d))
        scrapes = answers("/metrics", 200)
        self.assertEqual(last[scrapes] - first.get(scrapes, 0), 6,
                         "each scrape counted once, before the next")
        self.assertEqual(self.upstream_total(last), self.upstream_total(first))
        self.assertEqual(self.upstream.stats()["requests"], sent)
        self.assertEqual(last["vornd_poll_interval_seconds"], 3600, "still idle")
        self.assertNotIn(answers("/now", 200), last)

    def test_counters_follow_answers_requests_and_saves_and_promtool_accepts_them(self):
        d, standin = self.d, self.upstream
        s = self.settled()
        self.assert_promtool_accepts(self.scrape(d))
        self.assertGreaterEqual(s[upstream("ok")], 1)
        self.assertEqual(s["vornd_usage_saves_total"], 0, "every usage save fails")
        self.assertGreaterEqual(s["vornd_usage_save_errors_total"], 2, "before and after")
        self.assertGreaterEqual(s["vornd_cache_saves_total"], 1)
        self.assertEqual(s["vornd_cache_save_errors_total"], 0)
        self.assertEqual(s["vornd_mode{mode=\"live\"}"], 1)

        # N answers of /now: exactly N more in the /now 200 counter; the client is now active.
        before = s
        for _ in range(7):
            self.assertEqual(d.get("/now").status, 200)
        # The wake's fetch may not have reached the stand-in yet when the answers are back.
        harness.wait_until(lambda: self.settled()[upstream("ok")] > before[upstream("ok")],
                           timeout=30, message="the wakes fetched")
        s = self.settled()
        self.assertEqual(s[answers("/now", 200)] - before.get(answers("/now", 200), 0), 7)
        self.assertEqual(s["vornd_poll_interval_seconds"], 5, "active after /now")
        self.assertGreater(s["vornd_cache_saves_total"], before["vornd_cache_saves_total"])

        # Each kind of failing upstream answer shows under its outcome; the fault is for one
        # request, and a /now wakes the refresher for it (again, should a wake land while the
        # refresher is still busy with the previous cycle and be forgotten).
        faults = [("http_error", {"status": 503}), ("request_error", {"drop": True}),
                  ("bad_reading", {"body": "not json"}),
                  ("bad_reading", {"body": '{"source": "no vorn_time"}'})]
        for outcome, fault in faults:
            with self.subTest(outcome=outcome, fault=fault):
                before = self.settled()
                standin.set_faults({**fault, "count": 1})

                def grew():
                    d.get("/now")
                    s = samples_of(self.scrape(d))
                    return s.get(upstream(outcome), 0) > before.get(upstream(outcome), 0)
                harness.wait_until(grew, timeout=30, interval=0.3,
                                   message=f"an upstream request counted as {outcome}")
                s = self.settled()
                self.assertEqual(s[upstream(outcome)] - before.get(upstream(outcome), 0), 1)
                for other in set(OUTCOMES) - {outcome, "ok"}:
                    self.assertEqual(s.get(upstream(other), 0), before.get(upstream(other), 0),
                                     other)

        # Cache saves fail while the folder is gone and succeed again once it is back.
        before = self.settled()
        shutil.rmtree(self.state)
        self.assertEqual(d.get("/now").status, 200, "the answer goes out all the same")
        harness.wait_until(
            lambda: samples_of(self.scrape(d))["vornd_cache_save_errors_total"]
            > before["vornd_cache_save_errors_total"], timeout=30,
            message="a failed cache save counted")
        os.mkdir(self.state)
        failed = samples_of(self.scrape(d))
        d.get("/now")
        harness.wait_until(
            lambda: samples_of(self.scrape(d))["vornd_cache_saves_total"]
            > failed["vornd_cache_saves_total"], timeout=30, message="a cache save again")
        # Every save is timed once. The synced copy's writer may be between its two counts at a
        # scrape, so the sums are compared once the saves have come to rest.
        def timed_once():
            s = self.settled()
            return (s["vornd_cache_save_duration_seconds_count"]
                    == s["vornd_cache_saves_total"] + s["vornd_cache_save_errors_total"])
        harness.wait_until(timed_once, timeout=30, message="each cache save timed once")

        # Answers of the request checks and of unknown paths count under "other", a refused
        # method under its path.
        before = samples_of(self.scrape(d))
        self.assertEqual(d.request("GET", "/now", headers={"Host": "evil.example"}).status, 421)
        self.assertEqual(d.get("/nowhere").status, 404)
        self.assertEqual(d.request("POST", "/metrics").status, 405)
        s = samples_of(self.scrape(d))
        for key in (answers("other", 421), answers("other", 404), answers("/metrics", 405)):
            self.assertEqual(s[key] - before.get(key, 0), 1, key)
        self.assertEqual(s.get(answers("/now", 421), 0), 0)

        # The whole exposition after fetches, failures and saves still passes the check.
        self.assert_promtool_accepts(self.scrape(d))


class AlertRules(MetricsTestCase):
    def test_the_example_alert_rules_pass_promtool_check_and_their_unit_tests(self):
        done = promtool("check", "rules", str(ALERT_RULES))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = promtool("test", "rules", str(ALERT_TESTS))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
