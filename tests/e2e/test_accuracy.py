"""How close the served vorn time stays to the true one, against the stand-in's truth (its
/model, on this host's monotonic clock), with daemons of different model settings side by
side: delay compensation takes the path's lag out, no setting ever serves a time that goes
back or lies outside its own error bound, the frequency estimate carries a fast upstream
through an outage, /health tells the round trip and the bound, and the step at start-up brings
a restarted daemon to the true time at once where the rules slew for a long while.

One run of about 65 s feeds every test: two stand-ins, 20 ms each way, one at this host's rate
and one 2000 ppm fast; 40 s live; then 20 s of outage of the fast one, while the rules and the
step daemons of the steady one are stopped, left 10 s down and started again on their state
folders."""

import statistics
import time
import unittest

import harness

COMPENSATION = {"VORN_DELAY_COMPENSATION": "1"}
FREQUENCY = {"VORN_FREQUENCY_ESTIMATE": "1"}
STEP = {"VORN_STEP_AT_START_SEC": "5"}
# Each daemon: the stand-in it polls and its model settings. "steady" runs at the rate of this
# host's clock, "fast" ahead of it, so that a model run at the monotonic rate falls behind in an
# outage by RATE_PPM * its length (40 ms in 20 s), far more than an estimate's error can make.
DAEMONS = {
    "rules": ("steady", {}),
    "compensation": ("steady", COMPENSATION),
    "step": ("steady", STEP),
    "rules, fast upstream": ("fast", {}),
    "frequency": ("fast", FREQUENCY),
}
RESTARTED = ("rules", "step")
FAST = {"VORN_ACTIVE_REFRESH_SEC": "2", "VORN_IDLE_REFRESH_SEC": "2",
        "VORN_HOLDOVER_RETRY_SEC": "2", "VORN_MIN_FETCH_INTERVAL_SEC": "2",
        "VORN_HTTP_TIMEOUT": "5"}
PATH_MS = 20
RATE_PPM = 2000
LIVE_SEC, OUTAGE_SEC, DOWN_SEC = 40.0, 20.0, 10.0
SLACK = 2e-6  # the served text's whole microseconds and /model's doubles


class Accuracy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstreams, cls.daemons, cls.samplers, cls.marks = {}, {}, {}, {}
        try:
            for key, ppm in (("steady", 0), ("fast", RATE_PPM)):
                cls.upstreams[key] = harness.Standin(
                    tls=False, api_key="accuracy-key",
                    extra_args=["--rate-error", str(ppm)]).start()
                cls.upstreams[key].set_path(PATH_MS, PATH_MS)
            cls.run_scenario()
            cls.models = {key: u.model() for key, u in cls.upstreams.items()}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_daemon(cls, name, workdir=None):
        key, settings = DAEMONS[name]
        d = harness.Daemon(cls.upstreams[key].daemon_env(**FAST, **settings),
                           workdir=workdir).start()
        cls.daemons[name] = d
        cls.samplers[name].port = d.port
        return d

    @classmethod
    def run_scenario(cls):
        for name in DAEMONS:
            cls.samplers[name] = harness.NowSampler().__enter__()
            cls.start_daemon(name)
        harness.wait_until(lambda: all(s.samples for s in cls.samplers.values()), timeout=30,
                           message="a time from every daemon")
        cls.marks["live"] = time.monotonic()
        time.sleep(LIVE_SEC)
        cls.health_live = {name: d.get("/health").body for name, d in cls.daemons.items()}
        # The fast upstream fails for OUTAGE_SEC; meanwhile two daemons of the steady one are
        # stopped, left down for DOWN_SEC and started again on their state folders.
        cls.marks["outage"] = time.monotonic()
        cls.upstreams["fast"].set_faults({"status": 503, "count": -1})
        folders = {}
        for name in RESTARTED:
            cls.samplers[name].port = None
            d = cls.daemons[name]
            status = d.stop()
            d._finish(failing=status != 0)
            if status != 0:
                raise AssertionError(f"{name}: vornd ended with status {status} on SIGTERM")
            folders[name] = d.workdir
        time.sleep(DOWN_SEC)
        cls.marks["restart"] = time.monotonic()
        restored = {}
        for name in RESTARTED:
            cls.start_daemon(name, workdir=folders[name])._own_workdir = True
            restored[name] = cls.daemons[name].get("/health").body["last_sync"]
        # The first reading after the restart comes at once; two seconds of answers after it.
        harness.wait_until(
            lambda: all(cls.daemons[n].get("/health").body["last_sync"] != restored[n]
                        and cls.after_restart(n, 2.0) for n in RESTARTED),
            timeout=30, message="a reading and two seconds of answers after the restart")
        cls.marks["end"] = time.monotonic()
        time.sleep(max(0.0, cls.marks["outage"] + OUTAGE_SEC - time.monotonic()))
        cls.marks["recovery"] = time.monotonic()
        cls.upstreams["fast"].clear_faults()

    @classmethod
    def after_restart(cls, name, seconds):
        """Whether name's sampler has answers for seconds since the first after the restart."""
        later = cls.samplers[name].between(cls.marks["restart"], float("inf"))
        return bool(later) and later[-1].before - later[0].before >= seconds

    @classmethod
    def tearDownClass(cls):
        for sampler in cls.samplers.values():
            sampler.__exit__(None, None, None)
        for d in cls.daemons.values():
            d._cleanup(failing=d.proc is not None and d.proc.returncode not in (0, None))
        for upstream in cls.upstreams.values():
            upstream._cleanup(failing=False)

    # -- measures ------------------------------------------------------------------------------

    def model(self, name):
        return self.models[DAEMONS[name][0]]

    def errors(self, name, start, end):
        """served - true (s) of name's answers sent in [start, end), true at the request's
        midpoint."""
        model = self.model(name)
        return [s.served_us / 1e6 - harness.truth_at(model, (s.before + s.after) / 2)
                for s in self.samplers[name].between(start, end)]

    def median_error(self, name, start, end):
        errors = self.errors(name, start, end)
        self.assertGreaterEqual(len(errors), 10, f"{name}: answers in [{start}, {end})")
        return statistics.median(errors)

    # -- the tests -----------------------------------------------------------------------------

    def test_compensation_takes_the_path_lag_out(self):
        # The second half of the live phase: every start-up slew has long ended.
        start = self.marks["live"] + LIVE_SEC / 2
        end = self.marks["outage"]
        rules = self.median_error("rules", start, end)
        compensated = self.median_error("compensation", start, end)
        # The rules serve a reading as of its arrival: the way back (20 ms) behind.
        self.assertLess(rules, -0.012)
        self.assertLess(abs(compensated), 0.005)

    def test_no_setting_goes_back_or_leaves_its_error_bound(self):
        for name, sampler in self.samplers.items():
            with self.subTest(name):
                samples = sampler.samples
                self.assertGreater(len(samples), 100)
                back = [(a.served_us, b.served_us) for a, b in zip(samples, samples[1:])
                        if b.served_us < a.served_us]
                self.assertEqual(back[:3], [], f"{len(back)} answers went back")
                outside = []
                for s in samples:
                    self.assertIsNot(s.bound, harness.NO_BOUND)
                    if s.bound is None:
                        continue
                    self.assertGreaterEqual(s.bound, 0.0)
                    served = s.served_us / 1e6
                    low = harness.truth_at(self.model(name), s.before) - s.bound - SLACK
                    high = harness.truth_at(self.model(name), s.after) + s.bound + SLACK
                    if not low <= served <= high:
                        outside.append((s, low, high))
                self.assertEqual(outside[:3], [], f"{len(outside)} of {len(samples)} answers "
                                 "outside [true(before) - bound, true(after) + bound]")

    def test_health_tells_the_round_trip_and_the_bound_while_live(self):
        for name, h in self.health_live.items():
            with self.subTest(name):
                self.assertEqual(h["status"], "live")
                # Both ways of the path at least, and within the time-out.
                self.assertGreaterEqual(h["last_round_trip_sec"], 2 * PATH_MS / 1000)
                self.assertLess(h["last_round_trip_sec"], 5.0)
                # Nothing tells the daemon how the round trip splits into the two ways, so an
                # honest bound is at least half of it.
                self.assertGreaterEqual(h["error_bound_sec"], PATH_MS / 1000)
                self.assertIn("frequency_estimate_ppm", h)

    def test_the_frequency_estimate_carries_a_fast_upstream_through_an_outage(self):
        live_end, outage_end = self.marks["outage"], self.marks["recovery"]
        # The estimate itself, after 40 s of readings two seconds apart.
        estimate = self.health_live["frequency"]["frequency_estimate_ppm"]
        self.assertLess(abs(estimate - RATE_PPM), RATE_PPM / 4)
        # How far each falls behind from the last seconds live to the last of the outage.
        drift = {name: self.median_error(name, outage_end - 2.0, outage_end)
                 - self.median_error(name, live_end - 2.0, live_end)
                 for name in ("frequency", "rules, fast upstream")}
        # At the monotonic rate: 2000 ppm of some 19 s, 38 ms.
        self.assertLess(drift["rules, fast upstream"], -0.025, drift)
        # At the estimated rate: what the estimate's error makes of the same time.
        self.assertLess(abs(drift["frequency"]), 0.010, drift)

    def test_the_step_brings_a_restarted_daemon_to_the_true_time_at_once(self):
        restart = self.marks["restart"]
        step = self.samplers["step"].between(restart, float("inf"))
        # The first reading comes at once; from there on the step daemon is within the
        # reading's lag of the true time, the rules daemon still about the time down behind.
        first_near = next((s for s in step if abs(
            s.served_us / 1e6 - harness.truth_at(self.model("step"), (s.before + s.after) / 2))
            < 0.5), None)
        self.assertIsNotNone(first_near, "the step daemon never came near the true time")
        self.assertLess(first_near.before - restart, 10.0)
        near_on = self.errors("step", first_near.before, self.marks["end"])
        self.assertLess(max(abs(e) for e in near_on), 0.5)
        rules = self.errors("rules", first_near.before, self.marks["end"])
        self.assertTrue(rules)
        self.assertLess(max(rules), -(DOWN_SEC - 3.0))


if __name__ == "__main__":
    unittest.main()
