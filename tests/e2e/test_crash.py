"""Crash consistency: the daemon serves /now to concurrent clients and is killed with SIGKILL at
random moments, then restarted on the same files. After every kill both files hold one whole
snapshot, a temporary file left behind does not trip the next start, and the first /now after
the restart never answers less than the highest vorn time any client was given before the kill.

VORND_CRASH_KILLS sets the number of kills per scenario (default 50). The kill moments come from a
seeded generator whose seed is printed; VORND_CRASH_SEED=<seed> replays a run."""

import json
import os
import random
import re
import signal
import tempfile
import time
import unittest

import harness
from harness import file_text

KILLS = int(os.environ.get("VORND_CRASH_KILLS", "50"))
CLIENTS = 4
KILL_DELAY_SEC = (0.020, 0.300)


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


class CrashConsistencyTest(unittest.TestCase):

    def run_kills(self, env, workdir, on_kill=None):
        """Starts, serves, kills, checks; KILLS times. Returns figures for the report."""
        cache_path = os.path.join(workdir, "vorn_cache.json")
        usage_path = os.path.join(workdir, "vorn_usage.json")
        highest = None  # highest vorn time (micros) answered to any client so far
        seed = int(os.environ.get("VORND_CRASH_SEED") or random.SystemRandom().randrange(2**32))
        print(f"\n  kill moments from VORND_CRASH_SEED={seed}", flush=True)
        rng = random.Random(seed)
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
                        harness.micros_from_iso(first["vorn_time"]), highest,
                        f"restart {kill}: first /now {first['vorn_time']} below the highest "
                        f"served before the kill {harness.z_text(highest)}")
                highest = max(highest or 0, harness.micros_from_iso(first["vorn_time"]))
                error = d.get("/health", timeout=5).body["last_error"] or ""
                self.assertFalse(error.startswith(("cache_load_error", "usage_load_error")),
                                 f"restart {kill}: {error}")

                with harness.NowClients(d.port, CLIENTS, timeout=2) as clients:
                    delay = rng.uniform(*KILL_DELAY_SEC)
                    time.sleep(max(0.0, d.started_at + delay - time.monotonic()))
                    d.send_signal(signal.SIGKILL)
                    self.assertEqual(d.wait_exit(5), -signal.SIGKILL)
                served = clients.highest_served()
                if served is not None:
                    highest = max(highest, served)
                answers += clients.answers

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
                                     "vorn_usage.json.lock", "vorn_cache.json.synced",
                                     "vorn_cache.json.synced.lock")
                     and not temporary.fullmatch(name)]
            self.assertEqual(stray, [], f"kill {kill}: unexpected files")

        # One last start on what the last kill left: it still works and answers no less.
        with harness.Daemon(env, workdir=workdir) as d:
            final = d.get("/now", timeout=5).body
            self.assertGreaterEqual(harness.micros_from_iso(final["vorn_time"]), highest)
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
                    "cache": {"vorn_time": harness.z_text(now + 37_000_000), "utc_time": harness.z_text(now),
                              "source": "seeded"},
                    "anchor_vorn_epoch": None, "anchor_utc_epoch": None,
                    "last_served_epoch": None, "last_live_vorn_epoch": None,
                    "last_live_utc_epoch": None}
            with open(os.path.join(workdir, "vorn_cache.json"), "w") as f:
                f.write(file_text(seed))
            # No key: nothing is ever fetched or counted, only /now saves the cache file.
            answers = self.run_kills({"VORN_API_KEY": None}, workdir)
            # How many answers fit between kills depends on the machine; none at all would mean
            # the test proved nothing.
            self.assertGreater(answers, 0, "the clients were never answered")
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
            self.assertGreater(answers, 0, "the clients were never answered")
            fetched = upstream.stats()["authorized"]
            print(f"  {fetched} upstream requests; usage count after the last kill "
                  f"{counts[-1]}", flush=True)
            # Every request the stand-in saw was counted on disk before it was sent.
            self.assertGreaterEqual(whole_object(os.path.join(workdir, "vorn_usage.json"))
                                    ["requests_used"], fetched)
            # A slow machine fetches less often between kills; the checks above need only that the
            # refresher fetched at all.
            self.assertGreater(fetched, 0, "the refresher never fetched")


if __name__ == "__main__":
    unittest.main()
