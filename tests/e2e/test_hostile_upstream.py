"""Hostile upstream answers through the built daemon and the stand-in: huge, non-UTF-8, deeply
nested and out-of-range bodies, vorn_time of every JSON kind, a reset mid-body and a server that
never answers. Each records its last_error, leaves the model, the reading and last_sync as they
were (the served time runs on from the previous reading) and the daemon answering."""

import os
import json
import time
import unittest

import harness
from harness import epoch_from_iso

SANITIZED = os.environ.get("VORND_SANITIZED") == "1"
# The refresher sleeps 30 s after every attempt: it fetches only when /now wakes it. Under the
# sanitizers the stand-in alone needs seconds to produce a 50 MB body.
ON_DEMAND = {
    "VORN_ACTIVE_REFRESH_SEC": "30",
    "VORN_IDLE_REFRESH_SEC": "30",
    "VORN_HOLDOVER_RETRY_SEC": "30",
    # Room for a TLS exchange on a busy machine: a good answer is never cut.
    "VORN_HTTP_TIMEOUT": "8" if SANITIZED else "3",
}
# Sanitizers keep freed memory in quarantine and shadow every byte; their builds get more room.
RSS_BOUND_KIB = (256 if SANITIZED else 64) * 1024
OFFSET = 1000.0  # the stand-in's vorn time minus UTC


def z_now(shift=0.0):
    epoch = time.time() + shift
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(epoch)) + \
        f".{int(epoch % 1 * 1e6):06d}Z"


def reading_with(vorn_time):
    return json.dumps({"vorn_time": vorn_time, "utc_time": z_now(), "source": "hostile"})


# (name, fault, test of last_error)
BODY_LIMIT = "req_error: upstream body larger than 1048576 bytes"
CASES = [
    ("50 MB body", {"body_bytes": 50 * 1024 * 1024}, lambda e: e == BODY_LIMIT),
    ("50 MB of raw bytes", {"body_bytes": 50 * 1024 * 1024, "garbage": True},
     lambda e: e == BODY_LIMIT),
    ("non-UTF-8 bytes", {"body_bytes": 4096, "garbage": True},
     lambda e: e.startswith("req_error: ")),
    ("a few non-UTF-8 bytes", {"body_bytes": 60, "garbage": True},
     lambda e: e.startswith("req_error: ") and "nested" not in e),
    ("10^5 levels of [", {"body": "[" * 100_000},
     lambda e: e == "req_error: JSON nested deeper than 512 levels"),
    ("10^5 levels of {\"a\":", {"body": '{"a":' * 100_000},
     lambda e: e == "req_error: JSON nested deeper than 512 levels"),
    ("vorn_time 1e999", {"body": '{"vorn_time": 1e999}'}, lambda e: e.startswith("req_error: ")),
    ("another member -1e999", {"body": '{"vorn_time": "%s", "x": -1e999}' % z_now()},
     lambda e: e.startswith("req_error: ")),
    ("a 400-digit integer", {"body": '{"vorn_time": "%s", "x": 1%s}' % (z_now(), "0" * 400)},
     lambda e: e.startswith("req_error: ")),
    ("a time text out of range", {"body": reading_with("99999-01-01T00:00:00Z")},
     lambda e: e.startswith("req_error: ")),
    ("reset mid-body", {"reset_mid_body": True}, lambda e: e.startswith("req_error: ")),
    ("dropped connection", {"drop": True}, lambda e: e.startswith("req_error: ")),
    ("never answers", {"hang": True}, lambda e: e.startswith("req_error: ")),
    ("answers too late", {"delay_sec": 10 if SANITIZED else 6},
     lambda e: e.startswith("req_error: ")),
    ("empty body", {"body": ""}, lambda e: e.startswith("req_error: ")),
    ("array body", {"body": "[]"}, lambda e: e.startswith("req_error: ")),
] + [
    (f"vorn_time {kind}", {"body": '{"vorn_time": %s, "utc_time": "%s"}' % (kind, z_now())},
     lambda e: e.startswith("req_error: "))
    for kind in ("null", "true", "false", "0", "1.5", '""', '"garbage"', "[]", "{}",
                 '["%s"]' % z_now(), '{"t": "%s"}' % z_now())
] + [
    ("no vorn_time", {"body": '{"utc_time": "%s"}' % z_now()},
     lambda e: e.startswith("req_error: ")),
    ("utc_time garbage", {"body": '{"vorn_time": "%s", "utc_time": "garbage"}' % z_now()},
     lambda e: e.startswith("req_error: ")),
]


class HostileUpstreamTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.upstream = harness.Standin(api_key="hostile-key", offset=OFFSET).start()
        cls.daemon = harness.Daemon(cls.upstream.daemon_env(**ON_DEMAND)).start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon._cleanup(failing=not cls.daemon.running())
        cls.upstream._cleanup(failing=False)

    def health(self):
        return self.daemon.get("/health").body

    def attempt(self, predicate, message, timeout=40.0 if SANITIZED else 25.0):
        """Wakes the refresher with /now until predicate(/health) holds (a /now that lands
        while the refresher finishes a cycle is forgotten, so it is sent again)."""
        return harness.wake_until(lambda: self.daemon.get("/now"),
                                  lambda: (lambda h: h if predicate(h) else None)(self.health()),
                                  message, timeout=timeout)[0]

    def fresh_success(self):
        """A success with no fault queued; returns its last_sync."""
        before = self.health()["last_sync"]
        self.upstream.clear_faults()
        return self.attempt(lambda h: h["last_error"] is None and h["last_sync"] != before,
                            "a successful fetch")["last_sync"]

    def test_each_hostile_answer_is_recorded_and_changes_nothing(self):
        for name, fault, error_ok in CASES:
            with self.subTest(name):
                self.fresh_success()
                self.upstream.set_faults({**fault, "count": -1})
                h = self.attempt(lambda h: h["last_error"] is not None, f"{name}: an error")
                # A success already under way when the fault was queued may land first; from
                # the first failure on, further failures must change nothing.
                last_sync = h["last_sync"]
                harness.wait_until(lambda: self.daemon.cache()["last_ok"] == last_sync,
                                   message="the last success in the cache file")
                index = self.daemon.cache()["cache"]["epoch_index"]
                used = h["requests_used"]
                h = self.attempt(lambda h: h["requests_used"] > used
                                 and h["last_error"] is not None, f"{name}: another error")
                # The fault stays queued until the checks are done: the /now below wakes the
                # refresher again.
                self.assertTrue(error_ok(h["last_error"]), f"{name}: {h['last_error']}")
                self.assertEqual(h["last_sync"], last_sync, name)
                self.assertEqual(h["status"], "live", name)
                # The same reading, and the served time runs on from it: OFFSET ahead of UTC.
                model = self.upstream.model()
                asked = time.monotonic()
                after = self.daemon.get("/now").body
                answered = time.monotonic()
                self.assertEqual(after["epoch_index"], index, name)
                # The model lags the service by the good reading's own delivery time, which a
                # machine busy with 50 MB answers can stretch to a few tenths of a second; a
                # reading that had been taken over, or a model that stood still, is far outside.
                # The answer is stamped between the asking and the answer, which may wait for a
                # save on a busy disk; the service's time is its own on the monotonic clock, as
                # the daemon's model runs, so a step of the host's wall clock changes nothing.
                served = epoch_from_iso(after["vorn_time"])
                behind = self.upstream.truth(asked, model) - served
                ahead = served - self.upstream.truth(answered, model)
                self.assertLess(behind, 1.0, f"{name}: {behind} s behind the service")
                self.assertLess(ahead, 1.0, f"{name}: {ahead} s ahead of the service")
                # The file stays valid UTF-8 whatever bytes the upstream sent, or the next start
                # could not read it back.
                raw = self.daemon.cache_text().encode("utf-8", "surrogateescape")
                raw.decode("utf-8")
                cache = self.daemon.cache()
                self.assertEqual(cache["last_ok"], last_sync, name)
                self.assertEqual(cache["cache"]["epoch_index"], index, name)
                self.assertTrue(self.daemon.running(), name)
                self.upstream.clear_faults()
                print(f"\n  {name}: {h['last_error']}", end="", flush=True)
        print(flush=True)
        self.assertLess(harness_rss_peak(self.daemon.pid), RSS_BOUND_KIB)
        self.fresh_success()

    def test_duplicate_members_the_last_one_wins(self):
        self.fresh_success()
        first, last = z_now(OFFSET - 1000.0), z_now(OFFSET + 0.5)
        self.upstream.set_faults({"body": '{"vorn_time": "%s", "source": "dup", "vorn_time": '
                                          '"%s", "utc_time": "%s"}' % (first, last, z_now()),
                                  "count": -1})
        h = self.attempt(lambda h: self.daemon.cache()["cache"].get("source") == "dup",
                         "the duplicate reading installed")
        self.upstream.clear_faults()
        self.assertIsNone(h["last_error"])
        pairs = json.loads(self.daemon.cache_text(), object_pairs_hook=lambda p: p)
        reading = dict(pairs)["cache"]
        self.assertEqual([k for k, _ in reading].count("vorn_time"), 1)
        self.assertEqual(dict(reading)["vorn_time"], last)
        self.assertEqual(self.daemon.cache()["last_live_vorn_epoch"], epoch_from_iso(last))
        self.fresh_success()


def harness_rss_peak(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


if __name__ == "__main__":
    unittest.main()
