"""GET /now through the built daemon: the answer before any reading, the time resumed from a
cache file with every member of the answer, the served floor kept on disk in the file's exact
text form, restarts that never answer less than before, and cache files that can't be used."""

import datetime
import http.client
import json
import os
import random
import shutil
import signal
import tempfile
import threading
import time
import unittest

import harness
from harness import epoch_from_iso, file_text

# A reading from a fixed past instant, with members of its own that must pass through.
READING = {
    "vorn_time": "2024-03-10T12:00:00.123456Z",
    "utc_time": "2024-03-10T11:59:30.654321Z",
    "source": "hand-made",
    "epoch_index": 7,
    "station": {"name": "Zürich \"north\"", "levels": [1, 2.5, None, True], "note": "tab\there"},
    # Numbers and texts that must come back exactly as they were.
    "counts": [0, -1, 9007199254740993, 18446744073709551615, -9223372036854775808],
    "doubles": [0.1, 2.0, -0.0, 1e-07, 0.0001, 1e+300, 1e16, 123456789012345.6],
    "texts": ["\u0001\u001f\u007f", "\b\f\n\r\\/", "😀 \u2028 日本"],
}
VORN = epoch_from_iso(READING["vorn_time"])
UTC = epoch_from_iso(READING["utc_time"])
OFFSET = VORN - UTC  # the model keeps this vorn - UTC difference
SERVED = VORN + 10.0  # the file's served floor, 10 s ahead of its reading

# A used-up quota and no key: the refresher never makes an attempt, so whatever the daemon
# restored (last_error included) stands, and only /now writes the cache file.
FROZEN_ENV = {
    "VORN_API_KEY": None,
    "VORN_REQUESTS_LIMIT": "3",
    "VORN_ACTIVE_REFRESH_SEC": "3600",
    "VORN_IDLE_REFRESH_SEC": "3600",
    "VORN_HOLDOVER_RETRY_SEC": "3600",
}
FROZEN_BACKOFF = 3600.0  # backoff before any attempt: ACTIVE_REFRESH_SEC


def used_up_usage():
    return {"period_start": harness.period_start_now(), "requests_used": 3, "requests_limit": 3,
            "quota_status": "exhausted"}


def utc_iso(seconds_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc)
    return (moment + datetime.timedelta(seconds=seconds_from_now)).isoformat(
        timespec="microseconds")


def cache_payload(reading=READING, **members):
    """A cache file as the daemon writes it; members replace the defaults (which include
    members that are written but never read back, holding values the daemon must ignore)."""
    payload = {
        "schema": "some_older_schema",
        "saved_at": "2024-03-10T12:00:05.000000+00:00",
        "last_ok": None,
        "last_error": "http_503",
        "backoff": 12.5,
        "cache": reading,
        "anchor_vorn_epoch": VORN - 100.0,
        "anchor_utc_epoch": UTC - 100.0,
        "last_served_epoch": SERVED,
        "last_live_vorn_epoch": VORN,
        "last_live_utc_epoch": UTC,
    }
    payload.update(members)
    return payload


def served_epochs(body):
    return epoch_from_iso(body["vorn_time"]), epoch_from_iso(body["utc_time"])


class NowTestCase(unittest.TestCase):
    maxDiff = None

    def workdir(self, cache=None, usage=None):
        """A working folder holding the given cache and usage files (objects are written in the
        file text form; str and bytes as they are)."""
        folder = tempfile.mkdtemp(prefix="vornd-e2e-now-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, content in (("vorn_cache.json", cache), ("vorn_usage.json", usage)):
            if content is None:
                continue
            if isinstance(content, (dict, list)):
                content = file_text(content)
            if isinstance(content, str):
                content = content.encode("utf-8")
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        return folder

    def now_answer(self, d):
        status, headers, body = d.get("/now")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_content_type(), "application/json")
        self.assertIsInstance(body, dict, f"not a JSON object: {body!r}")
        return body

    def assert_no_cache_yet(self, d):
        before = time.time()
        body = self.now_answer(d)
        after = time.time()
        self.assertEqual(set(body), {"status", "now"})
        self.assertEqual(body["status"], "no_cache_yet")
        self.assertRegex(body["now"], harness.OFFSET_FORM)
        self.assertGreaterEqual(epoch_from_iso(body["now"]), before - 0.001)
        self.assertLessEqual(epoch_from_iso(body["now"]), after + 0.001)


class BeforeAnyReading(NowTestCase):
    def test_answers_no_cache_yet_marks_the_client_and_writes_no_file(self):
        env = {"VORN_API_KEY": None, "VORN_ACTIVE_REFRESH_SEC": "0.5",
               "VORN_IDLE_REFRESH_SEC": "1", "VORN_HOLDOVER_RETRY_SEC": "0.3"}
        with harness.Daemon(env) as d:
            health = d.get("/health").body
            self.assertEqual(health["status"], "warming")
            self.assertEqual(health["poll_interval_seconds"], 1.0)  # no client yet: idle
            for path in ("/health", "/status") * 3:
                self.assertEqual(d.get(path).status, 200)
            # Neither counts as client activity.
            self.assertEqual(d.get("/status").body["poll_interval_seconds"], 1.0)
            for _ in range(5):
                self.assert_no_cache_yet(d)
            # The request counted as client activity: the interval is now the active one.
            self.assertEqual(d.get("/health").body["poll_interval_seconds"], 0.5)
            # After the refresher's attempts too (no key): still nothing on disk.
            harness.wait_until(lambda: d.get("/health").body["last_error"] == "missing_api_key",
                               message="a first attempt")
            self.assert_no_cache_yet(d)
            self.assertEqual(d.files(), [])


class ResumedFromCacheFile(NowTestCase):
    CASES = [
        # name, payload members, reading, expected mode, source, daemon_last_ok
        ("recent last_ok: live", {"last_ok": utc_iso(-2.0)}, READING, "live",
         "hand-made|daemon_live"),
        ("no last_ok: holdover", {"last_ok": None}, READING, "holdover",
         "hand-made|daemon_holdover"),
        ("reading without source", {"last_ok": utc_iso(-2.0)},
         {k: v for k, v in READING.items() if k != "source"}, "live", "unknown|daemon_live"),
        ("empty source", {"last_ok": None}, {**READING, "source": ""}, "holdover",
         "unknown|daemon_holdover"),
        # Restored members of any kind stand and are written back as they were; a last_ok
        # that is not text gives no age, which leaves the mode live.
        ("odd kinds restored as they stand",
         {"last_ok": 12345, "last_error": {"code": 7, "why": ["a", "ü"]},
          "last_live_vorn_epoch": None, "last_live_utc_epoch": "not a number"},
         READING, "live", "hand-made|daemon_live"),
    ]

    def test_serves_the_resumed_time_with_every_member_and_keeps_the_floor_on_disk(self):
        for name, members, reading, mode, source in self.CASES:
            with self.subTest(name):
                payload = cache_payload(reading, **members)
                self.check_resumed(payload, mode, source)

    def check_resumed(self, payload, mode, source):
        folder = self.workdir(cache=payload, usage=used_up_usage())
        spawned = time.monotonic()
        with harness.Daemon(FROZEN_ENV, workdir=folder) as d:
            # /health and /status write nothing.
            for path in ("/health", "/status"):
                self.assertEqual(d.get(path).status, 200)
            self.assertEqual(d.cache_text(), file_text(payload))
            answers = []
            for _ in range(20):
                before = time.monotonic()
                answers.append(self.now_answer(d))
                # The model started at the floor when the daemon started, not earlier.
                vorn, _ = served_epochs(answers[-1])
                self.assertLessEqual(vorn, SERVED + (time.monotonic() - spawned) + 0.001)
                self.assertGreaterEqual(time.monotonic(), before)
            text = d.cache_text()
            self.assertTrue(d.running())

        first = answers[0]
        last_ok = payload["last_ok"]
        reading = payload["cache"]
        # The reading's own members reach the client unchanged; the table's members are set.
        for member, value in reading.items():
            if member not in ("vorn_time", "utc_time", "source"):
                self.assertEqual(first[member], value, member)
        expected_members = set(reading) | {
            "vorn_time", "utc_time", "daemon_mode", "daemon_last_ok", "daemon_cache_age_sec",
            "daemon_slew_remaining_sec", "quota_status", "requests_used", "requests_limit",
            "confidence", "source",
            # beyond the rules' members
            "daemon_error_bound_sec"}
        self.assertEqual(set(first), expected_members)
        self.assertRegex(first["vorn_time"], harness.Z_FORM)
        self.assertRegex(first["utc_time"], harness.Z_FORM)
        self.assertEqual(first["daemon_mode"], mode)
        self.assertEqual(first["daemon_last_ok"], last_ok)
        self.assertEqual(first["daemon_slew_remaining_sec"], 0.0)
        self.assertEqual(first["quota_status"], "exhausted")
        self.assertEqual(first["requests_used"], 3)
        self.assertIs(type(first["requests_used"]), int)
        self.assertEqual(first["requests_limit"], 3)
        self.assertIs(type(first["requests_limit"]), int)
        self.assertEqual(first["confidence"], 1.0 if mode == "live" else 0.5)
        self.assertEqual(first["source"], source)
        age = first["daemon_cache_age_sec"]
        if isinstance(last_ok, str):
            # About 2 s old, rounded to 3 decimals.
            self.assertGreater(age, 1.9)
            self.assertLess(age, 60.0)
            self.assertAlmostEqual(age * 1000, round(age * 1000), places=6)
        else:
            self.assertIsNone(age)

        # Never below the file's floor, strictly increasing, and the model's vorn - UTC kept.
        previous = None
        for body in answers:
            vorn, utc = served_epochs(body)
            self.assertGreaterEqual(vorn, SERVED)
            self.assertAlmostEqual(vorn - utc, OFFSET, delta=2e-6)
            if previous is not None:
                self.assertGreater(vorn, previous)
            previous = vorn

        # The file holds the floor of the last answer, in the exact text form; what was
        # restored stands, and what is never read back is written afresh.
        on_disk = json.loads(text)
        self.assertRegex(on_disk["saved_at"], harness.OFFSET_FORM)
        self.assertAlmostEqual(on_disk["last_served_epoch"], previous, delta=1e-6)
        expected = {
            "schema": "vornd_v2_test",
            "saved_at": on_disk["saved_at"],
            "last_ok": last_ok,
            "last_error": payload["last_error"],
            "backoff": FROZEN_BACKOFF,
            "cache": reading,
            "anchor_vorn_epoch": SERVED,
            "anchor_utc_epoch": SERVED - (VORN - UTC),
            "last_served_epoch": on_disk["last_served_epoch"],
            "last_live_vorn_epoch": payload["last_live_vorn_epoch"],
            "last_live_utc_epoch": payload["last_live_utc_epoch"],
        }
        self.assertEqual(text, file_text(expected))

    def test_the_resumed_floor_is_the_largest_of_reading_live_and_served(self):
        no_utc = {k: v for k, v in READING.items() if k != "utc_time"}
        for name, payload, floor, offset in [
            ("served behind the reading", cache_payload(last_served_epoch=VORN - 50.0), VORN,
             OFFSET),
            ("live vorn ahead of both", cache_payload(last_live_vorn_epoch=VORN + 20.0),
             VORN + 20.0, OFFSET),
            ("served null", cache_payload(last_served_epoch=None), VORN, OFFSET),
            ("bare reading, no members of the snapshot", READING, VORN, OFFSET),
            # Without utc_time the vorn time stands in for it.
            ("reading without utc_time", cache_payload(no_utc), SERVED, 0.0),
            ("reading with empty utc_time", cache_payload({**READING, "utc_time": ""}), SERVED,
             0.0),
        ]:
            with self.subTest(name):
                folder = self.workdir(cache=payload, usage=used_up_usage())
                spawned = time.monotonic()
                with harness.Daemon(FROZEN_ENV, workdir=folder) as d:
                    body = self.now_answer(d)
                    elapsed = time.monotonic() - spawned
                vorn, utc = served_epochs(body)
                self.assertGreaterEqual(vorn, floor)
                self.assertLessEqual(vorn, floor + elapsed + 0.001)
                self.assertAlmostEqual(vorn - utc, offset, delta=2e-6)
                if payload is READING:
                    # No last_ok in a bare reading: holdover until a fetch succeeds.
                    self.assertEqual(body["daemon_mode"], "holdover")


class LocalTime(NowTestCase):
    def test_a_reading_without_an_offset_is_read_in_the_hosts_zone(self):
        reading = {"vorn_time": "2024-03-10T12:00:00.5", "source": "hand-made"}
        noon_utc = epoch_from_iso("2024-03-10T12:00:00.500000Z")
        cases = [("no TZ: UTC", None, 0.0), ("two hours ahead", "UTC-2", -7200.0),
                 ("five hours behind", "UTC+5", 18000.0)]
        if os.path.exists("/usr/share/zoneinfo/Europe/Berlin"):
            cases.append(("named zone, winter time", "Europe/Berlin", -3600.0))
        for name, tz, shift in cases:
            with self.subTest(name):
                folder = self.workdir(cache=reading, usage=used_up_usage())
                spawned = time.monotonic()
                with harness.Daemon({**FROZEN_ENV, "TZ": tz}, workdir=folder) as d:
                    vorn, utc = served_epochs(self.now_answer(d))
                    elapsed = time.monotonic() - spawned
                self.assertGreaterEqual(vorn, noon_utc + shift)
                self.assertLessEqual(vorn, noon_utc + shift + elapsed + 0.001)
                self.assertEqual(vorn, utc)  # no utc_time: the vorn time stands in


class Restart(NowTestCase):
    def run_and_stop(self, env, folder, calls=10):
        with harness.Daemon(env, workdir=folder) as d:
            answers = [served_epochs(self.now_answer(d))[0] for _ in range(calls)]
            self.assertEqual(d.stop(signal.SIGTERM), 0)
        return answers

    def test_a_restart_never_answers_less_than_the_last_answer_before_it(self):
        folder = self.workdir(cache=cache_payload(last_ok=utc_iso(-1.0)), usage=used_up_usage())
        last = self.run_and_stop(FROZEN_ENV, folder)[-1]
        for run in range(2):  # twice: the second restart starts from a file the daemon wrote
            with self.subTest(restart=run + 1):
                on_disk = json.loads(harness.read_text(os.path.join(folder,
                                                                            "vorn_cache.json")))
                self.assertAlmostEqual(on_disk["last_served_epoch"], last, delta=1e-6)
                spawned = time.monotonic()
                with harness.Daemon(FROZEN_ENV, workdir=folder) as d:
                    first = served_epochs(self.now_answer(d))[0]
                    elapsed = time.monotonic() - spawned
                    answers = [first] + [served_epochs(self.now_answer(d))[0] for _ in range(5)]
                    self.assertEqual(d.stop(), 0)
                self.assertGreaterEqual(first, last)
                # The time that passed while the daemon was down is not added.
                self.assertLessEqual(first, last + elapsed + 0.001)
                self.assertEqual(answers, sorted(set(answers)))
                last = answers[-1]

    def test_a_restart_onto_a_reading_behind_the_floor_slews_without_going_back(self):
        # Every /now wakes the refresher, so fetches come often anyway; intervals of 5 s keep
        # the daemon live (holdover after 7.5 s without a success) on a machine slow enough
        # that one fetch takes most of a second.
        env = {"VORN_ACTIVE_REFRESH_SEC": "5", "VORN_IDLE_REFRESH_SEC": "5",
               "VORN_HOLDOVER_RETRY_SEC": "0.3", "VORN_HTTP_TIMEOUT": "5"}
        folder = self.workdir()
        with harness.Standin(offset=100.0) as upstream:
            with harness.Daemon(upstream.daemon_env(**env), workdir=folder) as d:
                harness.wait_until(lambda: d.get("/health").body["status"] == "live",
                                   message="live")
                answers = [served_epochs(self.now_answer(d)) for _ in range(10)]
                self.assertEqual(d.stop(), 0)
            last_vorn = answers[-1][0]
            self.assertAlmostEqual(answers[-1][0] - answers[-1][1], 100.0, delta=0.01)
            offset = answers[-1][0] - answers[-1][1]

            # The service now reads 3 s behind what the daemon served: the restarted daemon
            # resumes at its floor and works the difference off by a negative slew.
            upstream.configure({"offset_sec": 97.0})
            requests_before = upstream.stats()["requests"]
            with harness.Daemon(upstream.daemon_env(**env), workdir=folder) as d:
                timeline = []

                def sample():
                    before = time.monotonic()
                    body = self.now_answer(d)
                    timeline.append((before, time.monotonic(), served_epochs(body)))
                    return body

                def slewing():
                    sample()
                    return (upstream.stats()["requests"] > requests_before
                            and d.get("/health").body["slew_active"])

                harness.wait_until(slewing, message="a slew after the first fetch")
                slew_start = len(timeline)
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    sample()
                health = d.get("/health").body
        self.assertTrue(health["slew_active"])
        self.assertEqual(health["status"], "live")
        previous = last_vorn
        for _, _, (vorn, utc) in timeline:
            self.assertGreaterEqual(vorn, previous)
            # The first anchor's vorn - UTC difference is carried through the new reading.
            self.assertAlmostEqual(vorn - utc, offset, delta=harness.OFFSET_PAIR_DELTA)
            previous = vorn
        # While the negative slew runs, the served time advances at 1 - 0.25 s per second.
        (start_before, start_after, (v0, _)) = timeline[slew_start]
        (end_before, end_after, (v1, _)) = timeline[-1]
        self.assertLessEqual(v1 - v0, 0.75 * (end_after - start_before) + 0.002)
        self.assertGreaterEqual(v1 - v0, 0.75 * (end_before - start_after) - 0.002)


class Concurrent(NowTestCase):
    @staticmethod
    def hammer(d, threads, until):
        """Asks /now from several threads until until() is true or the daemon goes away;
        returns each thread's served vorn times in the order it got them."""
        results = [[] for _ in range(threads)]

        def client(mine):
            while not until():
                try:
                    body = d.get("/now", timeout=10).body
                except (OSError, http.client.HTTPException):
                    return  # the daemon was killed
                mine.append(served_epochs(body)[0])

        workers = [threading.Thread(target=client, args=(r,)) for r in results]
        for w in workers:
            w.start()
        return workers, results

    def test_concurrent_answers_never_go_back_and_the_file_keeps_the_newest_floor(self):
        folder = self.workdir(cache=cache_payload(last_ok=utc_iso(-1.0)), usage=used_up_usage())
        with harness.Daemon(FROZEN_ENV, workdir=folder) as d:
            # A second of storm at the least, and on until every thread has had several
            # answers, however slowly a busy machine gives them (the cap only ends a hang).
            ends = time.monotonic() + 1.0
            cap = time.monotonic() + 60.0
            results = []
            workers, results[:] = self.hammer(
                d, 6, lambda: time.monotonic() > cap or (
                    time.monotonic() > ends and all(len(r) > 5 for r in results)))
            for w in workers:
                w.join()
            on_disk = d.cache()
        for answers in results:
            self.assertGreater(len(answers), 5)
            self.assertEqual(answers, sorted(answers))
            self.assertGreaterEqual(answers[0], SERVED)
        newest = max(max(answers) for answers in results)
        self.assertAlmostEqual(on_disk["last_served_epoch"], newest, delta=1e-6)

    def test_a_kill_at_any_instant_leaves_a_whole_file_with_every_answer_given(self):
        folder = self.workdir(cache=cache_payload(last_ok=utc_iso(-1.0)), usage=used_up_usage())
        path = os.path.join(folder, "vorn_cache.json")
        given = SERVED
        chance = random.Random(4)
        for run in range(6):
            with self.subTest(run=run), harness.Daemon(FROZEN_ENV, workdir=folder) as d:
                self.assertGreaterEqual(served_epochs(self.now_answer(d))[0], given)
                stop = threading.Event()
                workers, results = self.hammer(d, 4, stop.is_set)
                # Kill at some instant of the storm, once it is under way.
                harness.wait_until(lambda: any(results), timeout=30, interval=0.001,
                                   message="a first answer of the storm")
                time.sleep(chance.uniform(0.02, 0.3))
                d.send_signal(signal.SIGKILL)
                self.assertEqual(d.wait_exit(), -signal.SIGKILL)
                stop.set()
                for w in workers:
                    w.join()
                answers = [v for r in results for v in r]
                self.assertTrue(answers, "no answer before the kill")
                # Each answer went out after its floor was saved: the file, whole, holds them.
                on_disk = json.loads(harness.read_text(path))
                self.assertGreaterEqual(on_disk["last_served_epoch"] + 1e-6, max(answers))
                self.assertEqual(json.loads(harness.read_text(os.path.join(
                    folder, "vorn_usage.json")))["requests_used"], 3)
                given = max(answers)


class UnderTheReservedFloor(NowTestCase):

    def test_an_answer_that_owes_no_save_still_wakes_the_refresher(self):
        # Only a /now wakes the refresher; a reservation of 30 s covers the answers of the next
        # 15 s at least, so that they go out without a save and wake it only once on their way.
        env = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
               "VORN_HOLDOVER_RETRY_SEC": "600", "VORN_HTTP_TIMEOUT": "5",
               "VORN_FLOOR_RESERVATION_SEC": "30"}
        with harness.Standin(tls=False) as upstream:
            with harness.Daemon(upstream.daemon_env(**env)) as d:
                harness.wait_until(lambda: d.get("/health").body["has_cache"],
                                   message="the first reading")
                # The first answer asks for the reservation; the ones after it lie below it.
                self.now_answer(d)
                time.sleep(0.3)
                before = upstream.stats()["requests"]
                harness.wake_until(lambda: self.now_answer(d),
                                   lambda: upstream.stats()["requests"] > before,
                                   message="the wake of a reserved /now")


class UnusableCacheFile(NowTestCase):
    def test_bad_files_give_cache_load_error_and_start_warming(self):
        good = file_text(cache_payload(last_ok=utc_iso(-1.0)))
        cases = [
            ("not JSON", "{not json"),
            ("truncated", good[:-25]),
            ("not UTF-8", b'{"cache": {"vorn_time": "2024-03-10T12:00:00Z", "x": "\xff\xfe"}}'),
            ("not an object", "[1, 2]"),
            ("empty file", ""),
            ("unreadable vorn_time", file_text(cache_payload({**READING, "vorn_time": "noon"}))),
            ("unreadable utc_time", file_text(cache_payload({**READING, "utc_time": 5}))),
            ("served floor as text", file_text(cache_payload(last_served_epoch="10"))),
            ("live vorn as array", file_text(cache_payload(last_live_vorn_epoch=[1.0]))),
            ("deeply nested", "[" * 200000),
            ("larger than the file limit", b" " * (5 * 1024 * 1024) + good.encode()),
        ]
        for name, content in cases:
            with self.subTest(name):
                error = self.check_no_seed(content)
                self.assertRegex(error, r"^cache_load_error: \S")

    def test_files_without_a_usable_reading_seed_nothing_silently(self):
        cases = [
            ("cache null", cache_payload(None)),
            ("cache not an object", cache_payload("reading")),
            ("vorn_time missing", cache_payload({"utc_time": READING["utc_time"]})),
            ("vorn_time empty", cache_payload({**READING, "vorn_time": ""})),
            ("vorn_time null", cache_payload({**READING, "vorn_time": None})),
        ]
        for name, content in cases:
            with self.subTest(name):
                self.assertIsNone(self.check_no_seed(content))

    def check_no_seed(self, content):
        """Starts on the cache file content; checks that nothing was seeded and that the file
        is left alone; returns /health's last_error."""
        folder = self.workdir(cache=content, usage=used_up_usage())
        path = os.path.join(folder, "vorn_cache.json")
        with open(path, "rb") as f:
            original = f.read()
        with harness.Daemon(FROZEN_ENV, workdir=folder) as d:
            health = d.get("/health").body
            self.assertEqual(health["status"], "warming")
            self.assertFalse(health["has_cache"])
            self.assertIsNone(health["last_served_epoch"])
            self.assert_no_cache_yet(d)
            self.assertTrue(d.running())
            with open(path, "rb") as f:
                self.assertEqual(f.read(), original, "the cache file was rewritten")
        return health["last_error"]


if __name__ == "__main__":
    unittest.main()
