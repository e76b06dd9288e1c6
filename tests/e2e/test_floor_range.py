"""The served floor and the restart, through the built daemon and the stand-in: a reading in
year 10000 is refused when it arrives, a model that runs past the end of 9999 holds there and its
file loads again; a restored last_ok ahead of the wall clock is holdover without a bound; with
VORN_MAX_CORRECTION_SEC a single reading a year ahead never reaches the model or the restart."""

import json
import math
import time
import unittest

import harness

LAST_TEXT = "9999-12-31T23:59:59.999969Z"  # the latest instant the daemon serves
YEAR = 365 * 86400


def z_now(shift=0.0):
    return harness.z_text(int((time.time() + shift) * 1e6))


def offset_now(shift=0.0):
    return z_now(shift)[:-1] + "+00:00"


def reading_body(vorn_time):
    return json.dumps({"vorn_time": vorn_time, "utc_time": z_now(), "source": "hostile"})


# No attempt but the first, unless a /now wakes the refresher.
ON_WAKE = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
           "VORN_HOLDOVER_RETRY_SEC": "600", "VORN_HTTP_TIMEOUT": "5"}
# No attempt but the first at all: a /now wakes nothing.
QUIET = {**ON_WAKE, "VORN_MIN_FETCH_INTERVAL_SEC": "600"}


def health(d):
    return d.get("/health").body


class YearRange(unittest.TestCase):

    def test_a_reading_in_year_10000_is_refused_and_the_restart_loads(self):
        with harness.Standin(tls=False) as upstream:
            # 23:59:59 on the last day of 9999, 23 h 59 min behind UTC: year 10000 in UTC.
            upstream.set_faults({"body": reading_body("9999-12-31T23:59:59-23:59"), "count": 1})
            env = upstream.daemon_env(**ON_WAKE)
            with harness.Daemon(env) as d:
                refused = harness.wait_until(
                    lambda: (h := health(d))["requests_used"] >= 1 and h["last_error"] and h,
                    message="the first attempt recorded")
                self.assertTrue(refused["last_error"].startswith("req_error: vorn_time: "),
                                refused)
                self.assertIn("outside the years 0001 to 9999", refused["last_error"])
                self.assertEqual(refused["status"], "warming")
                # The next attempt brings a reading of today.
                harness.wake_until(lambda: d.get("/now"), lambda: health(d)["has_cache"],
                                   message="a good reading")
                served = d.get("/now").body["vorn_time"]
                self.assertFalse(served.startswith("1000"), served)
                workdir = d.workdir
                d._own_workdir = False
            with harness.Daemon(env, workdir=workdir) as again:
                again._own_workdir = True
                answer = again.get("/now").body
                self.assertIn("vorn_time", answer, answer)
                self.assertGreaterEqual(harness.micros_from_iso(answer["vorn_time"]),
                                        harness.micros_from_iso(served))
                self.assertFalse((health(again)["last_error"] or "").startswith(
                    "cache_load_error"))

    def test_a_model_running_past_9999_holds_at_its_end_and_its_file_loads_again(self):
        with harness.Standin(tls=False) as upstream:
            upstream.set_faults({"body": reading_body("9999-12-31T23:59:58Z"), "count": -1})
            env = upstream.daemon_env(**QUIET)
            with harness.Daemon(env) as d:
                harness.wait_until(lambda: health(d)["has_cache"], message="the reading")
                # Two seconds on, the model has run past the end of 9999.
                harness.wait_until(lambda: d.get("/now").body["vorn_time"] == LAST_TEXT,
                                   message="the last instant served")
                texts = [d.get("/now").body["vorn_time"] for _ in range(3)]
                self.assertEqual(texts, [LAST_TEXT] * 3)
                self.assertEqual(d.cache()["last_served_epoch"], math.nextafter(253402300800, 0))
                workdir = d.workdir
                d._own_workdir = False
            with harness.Daemon(env, workdir=workdir) as again:
                again._own_workdir = True
                self.assertEqual(again.get("/now").body["vorn_time"], LAST_TEXT)
                error = health(again)["last_error"] or ""
                self.assertFalse(error.startswith("cache_load_error"), error)


class ClockBehindAtStart(unittest.TestCase):
    """A cache file whose last_ok is a day ahead of the wall clock, as a host without a battery
    clock or a VM restored from a snapshot finds it."""

    def write_cache(self, workdir):
        """Writes the cache file; returns its last_ok."""
        last_ok = offset_now(86400)
        cache = {"schema": "vornd_v2_test", "saved_at": last_ok, "last_ok": last_ok,
                 "last_error": None, "backoff": 30.0,
                 "cache": {"vorn_time": z_now(37), "utc_time": z_now(), "source": "restored"},
                 "anchor_vorn_epoch": None, "anchor_utc_epoch": None, "last_served_epoch": None,
                 "last_live_vorn_epoch": None, "last_live_utc_epoch": None}
        with open(f"{workdir}/vorn_cache.json", "w") as out:
            out.write(json.dumps(cache))
        return last_ok

    def check_holdover_without_bound(self, d):
        answer = d.get("/now").body
        self.assertEqual(answer["daemon_mode"], "holdover", answer)
        self.assertEqual(answer["confidence"], 0.5)
        self.assertIsNone(answer["daemon_error_bound_sec"])
        h = health(d)
        self.assertEqual(h["status"], "holdover")
        self.assertIsNone(h["error_bound_sec"])
        harness.wait_until(lambda: "lies ahead of the wall clock" in d.stderr_text(),
                           message="the warning line")

    def test_without_a_key_and_with_the_upstream_failing_it_is_holdover_without_a_bound(self):
        with harness.Standin(tls=False) as upstream:
            upstream.set_faults({"status": 503, "count": -1})
            cases = [("no key", {"VORN_API_KEY": None}),
                     ("upstream failing", upstream.daemon_env(VORN_HOLDOVER_RETRY_SEC="0.2"))]
            for name, env in cases:
                with self.subTest(name):
                    d = harness.Daemon(env)
                    self.write_cache(d.workdir)
                    with d:
                        # A few failed attempts change nothing.
                        harness.wait_until(lambda: health(d)["last_error"], message="an attempt")
                        time.sleep(1.0)
                        self.check_holdover_without_bound(d)

    def test_the_first_reading_ends_it(self):
        with harness.Standin(tls=False) as upstream:
            d = harness.Daemon(upstream.daemon_env(**QUIET))
            restored = self.write_cache(d.workdir)
            with d:
                h = harness.wait_until(lambda: (h := health(d))["last_sync"] != restored and h,
                                       message="a reading")
                self.assertIsNone(h["last_error"])
                self.assertEqual(h["status"], "live")
                self.assertIsNotNone(h["error_bound_sec"])
                self.assertEqual(d.get("/now").body["confidence"], 1.0)


class MaxCorrection(unittest.TestCase):

    def test_a_single_reading_a_year_ahead_reaches_neither_the_model_nor_the_restart(self):
        with harness.Standin(tls=False) as upstream:
            env = upstream.daemon_env(**ON_WAKE, VORN_MAX_CORRECTION_SEC="3600")
            with harness.Daemon(env) as d:
                harness.wait_until(lambda: health(d)["has_cache"], message="a first reading")
                upstream.set_faults({"body": reading_body(z_now(YEAR)), "count": 1})
                # A /now wakes the refresher; one that lands while it finishes a cycle is
                # forgotten, so it is sent again until the attempt is in.
                h, _ = harness.wake_until(lambda: d.get("/now"),
                                       lambda: (h := health(d))["requests_used"] >= 2
                                       and h["last_error"] and h,
                                       message="the attempt")
                self.assertTrue((h["last_error"] or "").startswith(
                    "correction_unconfirmed: reading +315"), h)
                self.assertFalse(h["slew_active"], h)
                workdir = d.workdir
                d._own_workdir = False
            with harness.Daemon(env, workdir=workdir) as again:
                again._own_workdir = True
                served = harness.epoch_from_iso(again.get("/now").body["vorn_time"])
                self.assertLess(abs(served - time.time()), 60.0)

    def test_a_year_ahead_goes_in_as_a_slew_once_two_more_readings_agree(self):
        with harness.Standin(tls=False) as upstream:
            env = upstream.daemon_env(**{**ON_WAKE, "VORN_HOLDOVER_RETRY_SEC": "0.3"},
                                      VORN_MAX_CORRECTION_SEC="3600")
            with harness.Daemon(env) as d:
                harness.wait_until(lambda: health(d)["has_cache"], message="a first reading")
                used = health(d)["requests_used"]
                before = harness.epoch_from_iso(d.get("/now").body["vorn_time"])
                upstream.configure({"step_sec": YEAR})
                # The /now above wakes a fetch that may reach the stand-in before the step;
                # only a request the stand-in counts from here on carries the year.
                seen = upstream.stats()["requests"]
                # The held attempts are failures: each retried 0.3 s on, the third goes in.
                harness.wake_until(lambda: d.get("/now"),
                                   lambda: upstream.stats()["requests"] > seen,
                                   message="the first attempt after the step")
                # Waiting for the year's own slew: an ordinary reading just before the step
                # (the /now above wakes a fetch) starts a small slew of its own.
                # Three exchanges and their retries: on a loaded machine they take seconds.
                h = harness.wait_until(
                    lambda: (h := health(d))["slew_active"] and h["slew_remaining_sec"] > YEAR
                    and h, timeout=40, message="the year worked in")
                self.assertGreaterEqual(h["requests_used"], used + 3)
                self.assertIsNone(h["last_error"])
                self.assertGreater(h["slew_remaining_sec"], 4 * YEAR * 0.99)
                served = harness.epoch_from_iso(d.get("/now").body["vorn_time"])
                self.assertLess(served - before, 60.0, "never stepped to")


if __name__ == "__main__":
    unittest.main()
