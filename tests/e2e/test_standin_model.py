"""The stand-in's true vorn time and its path delays, which the accuracy tests and bench/accuracy
measure the daemon against: /model agrees with the readings, the delays show where they are
meant to (before and after the stamp), a rate change bends the line without a jump, a step or a
new offset steps it, and a refused /config changes nothing."""

import os
import pathlib
import re
import socket
import subprocess
import time
import unittest

import harness

# The control server's source, whose POST /config members the help must list.
SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent / "tools/vorn-standin/control.cpp"

# A reading's text has whole microseconds (cut, not rounded), /model's numbers are doubles of
# epoch seconds: they agree to a couple of microseconds.
SLACK = 3e-6


class StandinTestCase(unittest.TestCase):
    def start_standin(self, **options):
        upstream = harness.Standin(tls=False, **options)
        upstream.__enter__()
        self.addCleanup(upstream.__exit__, None, None, None)
        return upstream

    def reading(self, upstream):
        """One /time straight from the stand-in: (monotonic at send, at return, the reading)."""
        sent = time.monotonic()
        resp = upstream.get_time()
        returned = time.monotonic()
        self.assertEqual(resp.status, 200, resp.raw)
        return sent, returned, resp.body

    def assert_stamped_between(self, upstream, earliest, latest, reading, model=None):
        """The reading's vorn time is the truth at some instant in [earliest, latest]."""
        model = model if model is not None else upstream.model()
        vorn = harness.epoch_from_iso(reading["vorn_time"])
        self.assertGreaterEqual(vorn, harness.truth_at(model, earliest) - SLACK)
        self.assertLessEqual(vorn, harness.truth_at(model, latest) + SLACK)


class Truth(StandinTestCase):
    def test_readings_follow_the_model_on_this_hosts_monotonic_clock(self):
        for name, options, rate in [
            ("no rate error", {}, 1.0),
            ("300 ppm fast", {"extra_args": ["--rate-error", "300"]}, 1.0003),
            ("20 % slow, 37 s ahead", {"offset": 37.0, "extra_args": ["--rate-error", "-2e5"]},
             0.8),
        ]:
            with self.subTest(name):
                upstream = self.start_standin(**options)
                before = time.monotonic()
                model = upstream.model()
                after = time.monotonic()
                # The same clock as Python's time.monotonic().
                self.assertGreaterEqual(model["mono_now"], before)
                self.assertLessEqual(model["mono_now"], after)
                self.assertAlmostEqual(model["rate"], rate, delta=1e-12)
                self.assertEqual(len(model["segments"]), 1)
                for _ in range(5):
                    sent, returned, reading = self.reading(upstream)
                    self.assert_stamped_between(upstream, sent, returned, reading, model)
                    time.sleep(0.1)

    def test_at_start_vorn_time_is_the_wall_clock_plus_the_offset(self):
        upstream = self.start_standin(offset=-12.5)
        _, _, reading = self.reading(upstream)
        vorn = harness.epoch_from_iso(reading["vorn_time"])
        utc = harness.epoch_from_iso(reading["utc_time"])
        # Both are read at the stamp, a few microseconds apart.
        self.assertAlmostEqual(vorn - utc, -12.5, delta=1e-3)
        self.assertEqual(upstream.stats()["offset_sec"], -12.5)


class Changes(StandinTestCase):
    def test_each_change_starts_a_piece_where_the_old_line_is_plus_its_step(self):
        upstream = self.start_standin(offset=10.0)
        for name, change, step, rate in [
            ("a faster rate", {"rate_error_ppm": 1e5}, 0.0, 1.1),
            ("a slower rate", {"rate_error_ppm": -3e5}, 0.0, 0.7),
            ("a step forward", {"step_sec": 3.25}, 3.25, 0.7),
            ("a step back", {"step_sec": -7.5}, -7.5, 0.7),
            ("a new offset steps by the difference", {"offset_sec": 15.0}, 15.0 - (10 - 4.25),
             0.7),
            ("a step and a rate at once", {"step_sec": 1.0, "rate_error_ppm": 500}, 1.0, 1.0005),
            ("the offset in force again", {"offset_sec": 16.0}, 0.0, 1.0005),
            ("the rate in force again", {"rate_error_ppm": 500}, 0.0, 1.0005),
        ]:
            with self.subTest(name):
                old = upstream.model()
                before = time.monotonic()
                upstream.configure(change)
                after = time.monotonic()
                new = upstream.model()
                self.assertAlmostEqual(new["rate"], rate, delta=1e-12)
                if step == 0.0 and new["rate"] == old["rate"]:
                    self.assertEqual(new["segments"], old["segments"])  # nothing to bend
                    continue
                self.assertEqual(new["segments"][:-1], old["segments"])
                self.assertGreaterEqual(new["mono"], before)
                self.assertLessEqual(new["mono"], after)
                # Where the old line was at the change, plus the step: no other jump.
                on_old_line = harness.truth_at(old, new["mono"])
                self.assertAlmostEqual(new["vorn"] - on_old_line, step, delta=SLACK)
        self.assertAlmostEqual(upstream.stats()["offset_sec"], 16.0, delta=1e-9)

    def test_readings_across_a_rate_change_keep_to_the_line_in_force_when_stamped(self):
        upstream = self.start_standin()
        samples = []
        for ppm in (0, 2e5, -2e5, 0):
            upstream.configure({"rate_error_ppm": ppm})
            for _ in range(3):
                samples.append(self.reading(upstream))
                time.sleep(0.05)
        model = upstream.model()
        self.assertEqual(len(model["segments"]), 4)
        for sent, returned, reading in samples:
            self.assert_stamped_between(upstream, sent, returned, reading, model)
        vorn = [harness.micros_from_iso(r["vorn_time"]) for _, _, r in samples]
        self.assertEqual(vorn, sorted(vorn))  # a rate change never sends it back

    def test_a_step_shows_in_the_next_reading(self):
        upstream = self.start_standin()
        for step in (30.0, -45.0):
            with self.subTest(step=step):
                first = self.reading(upstream)
                upstream.configure({"step_sec": step})
                second = self.reading(upstream)
                gap = (harness.epoch_from_iso(second[2]["vorn_time"])
                       - harness.epoch_from_iso(first[2]["vorn_time"]))
                # The step plus the (positive) time between the two stamps.
                self.assertGreater(gap, step)
                self.assertLess(gap, step + (second[1] - first[0]) + SLACK)
                self.assert_stamped_between(upstream, second[0], second[1], second[2])
                # utc_time is the wall clock still, whatever vorn time does.
                self.assertAlmostEqual(harness.epoch_from_iso(second[2]["utc_time"]),
                                       time.time(), delta=5.0)

    def test_a_refused_config_changes_nothing(self):
        upstream = self.start_standin()
        upstream.configure({"delay_in_ms": 1.0, "padding_bytes": 0})
        before = upstream.model()
        for name, change in [
            ("negative delay in", {"delay_in_ms": -1}),
            ("negative delay out", {"delay_out_ms": -0.001}),
            ("negative jitter in", {"jitter_in_ms": -5}),
            ("negative jitter out", {"jitter_out_ms": -1e9}),
            ("delay as text", {"delay_out_ms": "20"}),
            ("jitter as a boolean", {"jitter_in_ms": True}),
            ("delay null", {"delay_in_ms": None}),
            ("an hour and more", {"delay_in_ms": 3600e3 + 1}),
            ("time running backwards", {"rate_error_ppm": -1e6}),
            ("step as text", {"step_sec": "1"}),
            ("a good member beside a bad one", {"step_sec": 5, "rate_error_ppm": 7,
                                                "delay_out_ms": 20, "jitter_out_ms": -1}),
            ("negative padding", {"step_sec": 5, "padding_bytes": -1}),
        ]:
            with self.subTest(name):
                resp = harness.http_request(harness.LOOPBACK, upstream.control_port, "POST",
                                            "/config", change)
                self.assertEqual(resp.status, 400, resp.raw)
                self.assertIn("error", resp.body)
                after = upstream.model()
                for member in ("segments", "rate_error_ppm", "offset_sec", "delay_in_ms",
                               "delay_out_ms", "jitter_in_ms", "jitter_out_ms"):
                    self.assertEqual(after[member], before[member], member)


class PathDelays(StandinTestCase):
    def test_the_reading_is_stamped_after_the_way_in_and_before_the_way_out(self):
        upstream = self.start_standin(extra_args=["--rate-error", "1e5"])  # 10 % fast
        for delay_in, delay_out in [(150, 30), (30, 150), (0, 120), (120, 0)]:
            with self.subTest(delay_in=delay_in, delay_out=delay_out):
                upstream.set_path(delay_in, delay_out)
                model = upstream.model()
                self.assertEqual((model["delay_in_ms"], model["delay_out_ms"]),
                                 (delay_in, delay_out))
                for _ in range(3):
                    sent, returned, reading = self.reading(upstream)
                    # A wait is never shorter than asked; a busy machine only makes it longer.
                    self.assertGreaterEqual(returned - sent, (delay_in + delay_out) / 1000)
                    # At 10 % fast, a stamp 30 ms off its place is 33 ms of vorn time off.
                    self.assert_stamped_between(upstream, sent + delay_in / 1000,
                                                returned - delay_out / 1000, reading, model)

    def test_jitter_varies_each_request_on_top_of_the_delay(self):
        upstream = self.start_standin()
        upstream.set_path(20, 10, jitter_in_ms=60, jitter_out_ms=60)
        trips = []
        for _ in range(10):
            sent, returned, reading = self.reading(upstream)
            self.assert_stamped_between(upstream, sent + 0.020, returned - 0.010, reading)
            trips.append(returned - sent)
        self.assertGreaterEqual(min(trips), 0.030)
        # Ten uniform draws of up to 120 ms in all span less than 10 ms about once in 10^8.
        self.assertGreater(max(trips) - min(trips), 0.010, trips)

    def test_scripted_faults_still_play_after_the_path(self):
        upstream = self.start_standin()
        upstream.set_path(80, 40)
        upstream.set_faults({"status": 503, "count": 1})
        upstream.set_faults({"status": 200, "count": 1})  # a reading made by the fault
        upstream.set_faults({"delay_sec": 0.3, "count": 1})  # a slow answer: a late reading
        sent = time.monotonic()
        resp = upstream.get_time()
        self.assertEqual(resp.status, 503)
        self.assertEqual(resp.body, {"error": "scripted fault"})
        self.assertGreaterEqual(time.monotonic() - sent, 0.120)
        for slow in (0.0, 0.3):
            sent = time.monotonic()
            resp = upstream.get_time()
            returned = time.monotonic()
            self.assertEqual(resp.status, 200)
            self.assert_stamped_between(upstream, sent + 0.080 + slow, returned - 0.040,
                                        resp.body)
        self.assertEqual(upstream.stats()["faults_queued"], 0)
        upstream.set_path()
        self.assertEqual(self.reading(upstream)[2]["server"], "vorn-standin/1")

    def test_the_key_is_still_checked(self):
        upstream = self.start_standin(api_key="right")
        upstream.set_path(10, 10)
        self.assertEqual(upstream.get_time(key="wrong").status, 401)
        self.assertEqual(upstream.get_time().status, 200)


class SizedBodies(StandinTestCase):
    def raw_answer(self, upstream):
        """One GET /time read to the end: (its Content-Length, its body bytes)."""
        with socket.create_connection((harness.LOOPBACK, upstream.port), timeout=30) as conn:
            conn.sendall(b"GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: test-key\r\n\r\n")
            data = b""
            while chunk := conn.recv(1 << 20):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^content-length: *(\d+)\r?$", head)
        return int(length.group(1)), body

    def test_a_sized_body_is_all_its_bytes_however_it_is_written(self):
        string = lambda n: b'"' + b"x" * (n - 2) + b'"'
        raw = lambda n: (b"\xff{[\"<\x01" * (n // 6 + 1))[:n]
        mib = 1024 * 1024
        upstream = self.start_standin()
        for name, fault, length, body in [
            ("3 MiB string: many pieces, the last one short", {"body_bytes": 3 * mib + 7},
             3 * mib + 7, string(3 * mib + 7)),
            ("64 KiB string: one whole piece", {"body_bytes": 65536}, 65536, string(65536)),
            ("two-byte string", {"body_bytes": 2}, 2, b'""'),
            ("one byte is raw", {"body_bytes": 1}, 1, raw(1)),
            ("no bytes", {"body_bytes": 0}, 0, b""),
            ("raw bytes", {"body_bytes": 200_003, "garbage": True}, 200_003, raw(200_003)),
            ("cut halfway, promising 1000 more", {"body_bytes": 300_001, "reset_mid_body": True},
             301_001, string(300_001)[:150_000]),
        ]:
            with self.subTest(name):
                upstream.set_faults({**fault, "count": 1})
                got_length, got_body = self.raw_answer(upstream)
                self.assertEqual(got_length, length)
                self.assertEqual(len(got_body), len(body))
                self.assertEqual(got_body, body)


class Help(unittest.TestCase):
    def test_help_names_every_config_member(self):
        done = subprocess.run([os.environ["STANDIN_BIN"], "--help"], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        members = set(re.findall(r'number\("([a-z_]+)"', SOURCE.read_text()))
        self.assertGreaterEqual(len(members), 7)
        for member in sorted(members | {"padding_bytes"}):
            self.assertRegex(done.stdout, rf"(?m)^\s+{member}\s", f"{member} missing")
        self.assertIn("GET /model", done.stdout)


if __name__ == "__main__":
    unittest.main()
