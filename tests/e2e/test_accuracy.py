"""How close the served vorn time stays to the true one over real sockets, against the
stand-in's truth (its /model, on this host's monotonic clock), with a daemon under the rules and
one compensating for the delay side by side: compensation takes the path's lag out, neither
serves a time that goes back or lies outside its own error bound, and /health tells the round
trip and the bound. The rest of the accuracy scenarios (an upstream of another rate through an
outage, the step at a restart, a correction held for confirmation, uneven paths) run on
simulated time in tests/upstream/accuracy_scenarios_test.cpp.

One run of about 20 s feeds every test: a stand-in at this host's rate, 20 ms each way."""

import statistics
import time
import unittest

import harness

# Each daemon's model settings.
DAEMONS = {
    "rules": {},
    "compensation": {"VORN_DELAY_COMPENSATION": "1"},
}
FAST = {"VORN_ACTIVE_REFRESH_SEC": "2", "VORN_IDLE_REFRESH_SEC": "2",
        "VORN_HOLDOVER_RETRY_SEC": "2", "VORN_MIN_FETCH_INTERVAL_SEC": "2",
        "VORN_HTTP_TIMEOUT": "5"}
PATH_MS = 20
LIVE_SEC = 16.0
SLACK = 2e-6  # the served text's whole microseconds and /model's doubles


class Accuracy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream, cls.daemons, cls.samplers = None, {}, {}
        try:
            cls.upstream = harness.Standin(tls=False, api_key="accuracy-key").start()
            cls.upstream.set_path(PATH_MS, PATH_MS)
            for name, settings in DAEMONS.items():
                cls.samplers[name] = harness.NowSampler().__enter__()
                d = harness.Daemon(cls.upstream.daemon_env(**FAST, **settings)).start()
                cls.daemons[name] = d
                cls.samplers[name].port = d.port
            harness.wait_until(lambda: all(s.samples for s in cls.samplers.values()),
                               timeout=30, message="a time from every daemon")
            cls.live = time.monotonic()
            time.sleep(LIVE_SEC)
            cls.end = time.monotonic()
            cls.health_live = {name: d.get("/health").body for name, d in cls.daemons.items()}
            cls.model = cls.upstream.model()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for sampler in cls.samplers.values():
            sampler.__exit__(None, None, None)
        for d in cls.daemons.values():
            d._cleanup(failing=d.proc is not None and d.proc.returncode not in (0, None))
        if cls.upstream is not None:
            cls.upstream._cleanup(failing=False)

    def median_error(self, name, start, end):
        """The median of served - true (s) of name's answers sent in [start, end), true at the
        request's midpoint."""
        errors = [s.served_us / 1e6 - harness.truth_at(self.model, (s.before + s.after) / 2)
                  for s in self.samplers[name].between(start, end)]
        self.assertGreaterEqual(len(errors), 10, f"{name}: answers in [{start}, {end})")
        return statistics.median(errors)

    def test_compensation_takes_the_path_lag_out(self):
        # The second half of the run: every start-up slew has long ended.
        start = self.live + LIVE_SEC / 2
        rules = self.median_error("rules", start, self.end)
        compensated = self.median_error("compensation", start, self.end)
        # The rules serve a reading as of its arrival: the way back (20 ms) behind.
        self.assertLess(rules, -0.012)
        self.assertLess(abs(compensated), 0.005)

    def test_no_setting_goes_back_or_leaves_its_error_bound(self):
        for name, sampler in self.samplers.items():
            with self.subTest(name):
                samples = sampler.samples
                self.assertGreater(len(samples), 50)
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
                    low = harness.truth_at(self.model, s.before) - s.bound - SLACK
                    high = harness.truth_at(self.model, s.after) + s.bound + SLACK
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


if __name__ == "__main__":
    unittest.main()
