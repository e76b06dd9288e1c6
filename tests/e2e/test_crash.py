"""Crash consistency: the daemon serves /now to concurrent clients and is killed with SIGKILL at
random moments, then restarted on the same files. After every kill both files hold one whole
snapshot, a temporary file left behind does not trip the next start, and the first /now after
the restart never answers less than the highest vorn time any client was given before the kill.

VORND_CRASH_KILLS sets the number of kills per scenario (default 50)."""

import datetime
import json
import os
import random
import re
import signal
import tempfile
import threading
import time
import unittest
import http.client

import harness
from harness import file_text

KILLS = int(os.environ.get("VORND_CRASH_KILLS", "50"))
CLIENTS = 4
KILL_DELAY_SEC = (0.020, 0.300)

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def micros_from_iso(text):
    """Whole microseconds since the epoch of a Z-form or offset-form text."""
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (moment - _EPOCH) // datetime.timedelta(microseconds=1)


def z_text(micros):
    moment = _EPOCH + datetime.timedelta(microseconds=micros)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def whole_object(path):
    """The file's parsed JSON object, or None when there is no file; fails the test on a
    partial, empty or non-object file."""
    text = harness.read_text(path)
    if text is None:
        return None
    if not text:
        raise AssertionError(f"{os.path.basename(path)} is empty")
    try:
        value = json.loads(text)
    except ValueError as e:
        raise AssertionError(f"{os.path.basename(path)} is not whole JSON ({e}): {text[:200]!r}")
    if not isinstance(value, dict):
        raise AssertionError(f"{os.path.basename(path)} is not an object: {text[:200]!r}")
    return value


class Clients:
    """CLIENTS threads asking /now on keep-alive connections as fast as they can, each
    remembering the highest vorn time it was answered."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.highest = [None] * CLIENTS
        self.answers = [0] * CLIENTS
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                        for i in range(CLIENTS)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)
        return False

    def _run(self, index):
        conn = None
        while not self.stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(harness.LOOPBACK, self.port, timeout=2)
                conn.request("GET", "/now")
                resp = conn.getresponse()
                raw = resp.read()
            except (OSError, http.client.HTTPException):
                # The daemon was killed (or not up yet): try again until told to stop.
                if conn is not None:
                    conn.close()
                    conn = None
                time.sleep(0.002)
                continue
            if resp.status != 200:
                continue
            body = json.loads(raw)
            if "vorn_time" in body:
                served = micros_from_iso(body["vorn_time"])
                if self.highest[index] is None or served > self.highest[index]:
                    self.highest[index] = served
                self.answers[index] += 1
        if conn is not None:
            conn.close()

    def highest_served(self):
        seen = [v for v in self.highest if v is not None]
        return max(seen) if seen else None


class CrashConsistencyTest(unittest.TestCase):

    def run_kills(self, env, workdir, on_kill=None):
        """Starts, serves, kills, checks; KILLS times. Returns figures for the report."""
        cache_path = os.path.join(workdir, "vorn_cache.json")
        usage_path = os.path.join(workdir, "vorn_usage.json")
        highest = None  # highest vorn time (micros) answered to any client so far
        rng = random.Random(os.environ.get("VORND_CRASH_SEED"))
        answers = 0
        leftovers = 0
        for kill in range(KILLS):
            with harness.Daemon(env, workdir=workdir) as d:
                # The first answer after the restart: never below what was served before.
                if highest is None:
                    # A first start without a cache file answers once a reading is in.
                    harness.wait_until(lambda: "vorn_time" in d.get("/now", timeout=5).body,
                                       message="a first reading")
                first = d.get("/now", timeout=5).body
                self.assertIn("vorn_time", first, f"restart {kill}: {first}")
                if highest is not None:
                    self.assertGreaterEqual(
                        micros_from_iso(first["vorn_time"]), highest,
                        f"restart {kill}: first /now {first['vorn_time']} below the highest "
                        f"served before the kill {z_text(highest)}")
                highest = max(highest or 0, micros_from_iso(first["vorn_time"]))
                error = d.get("/health", timeout=5).body["last_error"] or ""
                self.assertFalse(error.startswith(("cache_load_error", "usage_load_error")),
                                 f"restart {kill}: {error}")

                with Clients(d.port) as clients:
                    delay = rng.uniform(*KILL_DELAY_SEC)
                    time.sleep(max(0.0, d.started_at + delay - time.monotonic()))
                    d.send_signal(signal.SIGKILL)
                    self.assertEqual(d.wait_exit(5), -signal.SIGKILL)
                served = clients.highest_served()
                if served is not None:
                    highest = max(highest, served)
                answers += sum(clients.answers)

            # Between the kill and the next start: whole snapshots only.
            cache = whole_object(cache_path)
            self.assertIsNotNone(cache, f"kill {kill}: the cache file is gone")
            self.assertIn("cache", cache)
            usage = whole_object(usage_path)
            if on_kill is not None:
                on_kill(kill, cache, usage)
            temporary = re.compile(r"vorn_(cache|usage)\.json(\.synced)?\.tmp\.[0-9a-f]{16}")
            leftovers += sum(bool(temporary.fullmatch(name)) for name in os.listdir(workdir))
            stray = [name for name in os.listdir(workdir)
                     if name not in ("vorn_cache.json", "vorn_usage.json", "vorn_cache.json.lock",
                                     "vorn_usage.json.lock", "vorn_cache.json.synced")
                     and not temporary.fullmatch(name)]
            self.assertEqual(stray, [], f"kill {kill}: unexpected files")

        # One last start on what the last kill left: it still works and answers no less.
        with harness.Daemon(env, workdir=workdir) as d:
            final = d.get("/now", timeout=5).body
            self.assertGreaterEqual(micros_from_iso(final["vorn_time"]), highest)
            d.stop()
        whole_object(cache_path)
        whole_object(usage_path)
        print(f"\n  {KILLS} kills survived, {answers} /now answers served between kills, "
              f"{leftovers} temporary files seen after kills", flush=True)
        return answers

    def test_kills_while_serving_from_a_seeded_cache(self):
        with tempfile.TemporaryDirectory(prefix="vornd-crash-") as workdir:
            now = int(time.time() * 1_000_000)
            seed = {"schema": "vornd_v2_test", "saved_at": None, "last_ok": None,
                    "last_error": None, "backoff": 0.0,
                    "cache": {"vorn_time": z_text(now + 37_000_000), "utc_time": z_text(now),
                              "source": "seeded"},
                    "anchor_vorn_epoch": None, "anchor_utc_epoch": None,
                    "last_served_epoch": None, "last_live_vorn_epoch": None,
                    "last_live_utc_epoch": None}
            with open(os.path.join(workdir, "vorn_cache.json"), "w") as f:
                f.write(file_text(seed))
            # No key: nothing is ever fetched or counted, only /now saves the cache file.
            answers = self.run_kills({"VORN_API_KEY": None}, workdir)
            self.assertGreater(answers, KILLS, "the clients were hardly ever answered")
            self.assertFalse(os.path.exists(os.path.join(workdir, "vorn_usage.json")))

    def test_kills_while_the_refresher_saves_both_files(self):
        with tempfile.TemporaryDirectory(prefix="vornd-crash-") as workdir, \
                harness.Standin(api_key="crash-key", offset=12.5) as upstream:
            env = upstream.daemon_env(VORN_ACTIVE_REFRESH_SEC="0.05",
                                      VORN_IDLE_REFRESH_SEC="0.05",
                                      VORN_HOLDOVER_RETRY_SEC="0.05",
                                      VORN_HTTP_TIMEOUT="2")
            counts = []

            def usage_never_falls(kill, cache, usage):
                self.assertIsNotNone(usage, f"kill {kill}: no usage file")
                self.assertIsInstance(usage["requests_used"], int)
                if counts:
                    self.assertGreaterEqual(usage["requests_used"], counts[-1],
                                            f"kill {kill}: the request count went down")
                counts.append(usage["requests_used"])

            # The first start fetches before anything is served: seed no file at all.
            answers = self.run_kills(env, workdir, usage_never_falls)
            self.assertGreater(answers, KILLS)
            fetched = upstream.stats()["authorized"]
            print(f"  {fetched} upstream requests; usage count after the last kill "
                  f"{counts[-1]}", flush=True)
            # Every request the stand-in saw was counted on disk before it was sent.
            self.assertGreaterEqual(whole_object(os.path.join(workdir, "vorn_usage.json"))
                                    ["requests_used"], fetched)
            self.assertGreater(fetched, KILLS, "the refresher hardly fetched")


if __name__ == "__main__":
    unittest.main()
