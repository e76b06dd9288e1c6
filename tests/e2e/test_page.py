"""The model page through the real daemon and the pure-Python reader: a reader's time agrees
with /now; after kill -9 under readers the first time served (by /now and by the page) is never
below anything a reader computed; a stopped daemon's readers get "expired", never a time; a
page that is not the daemon's gives a clear status; without the setting there is no page.

VORND_PAGE_KILLS sets the number of kills (default 5); the kill moments come from a seeded
generator whose seed is printed, VORND_PAGE_SEED=<seed> replays them."""

import json
import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import page_file

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent.parent / "libvornclient" / "python"
sys.path.insert(0, str(PYTHON_DIR))
import vornclient  # noqa: E402

KILLS = int(os.environ.get("VORND_PAGE_KILLS", "5"))
READERS = 3
def fresh_reading(path):
    """One reading of the page by a reader that has seen no time before (the module keeps the
    highest time it handed out, which would hide a time that went back)."""
    vornclient._highest = None
    page = vornclient.open(path)
    try:
        return page.now()
    finally:
        page.close()


def micros(now):
    return now.vorn_sec * 1_000_000 + now.vorn_nsec // 1000


class PageTest(unittest.TestCase):

    def test_a_reader_agrees_with_now(self):
        with harness.Standin(api_key="page-key", offset=3.5) as upstream:
            # One reading at start, none after: each /now would otherwise fetch, and a reading
            # landing between an answer and a page read moves the bound under the comparison.
            env = upstream.daemon_env(VORN_SHM_FILE="page", VORN_MIN_FETCH_INTERVAL_SEC="3600")
            with harness.Daemon(env) as d:
                path = d.path("page")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
                harness.wait_until(lambda: d.get("/now").body.get("daemon_mode") == "live",
                                   message="a live answer")
                page = vornclient.open(path)
                harness.wait_until(lambda: page.now().status == "ok", message="a page time")
                for _ in range(20):
                    before = page.now()
                    body = d.get("/now").body
                    after = page.now()
                    self.assertEqual((before.status, after.status), ("ok", "ok"))
                    served = harness.micros_from_iso(body["vorn_time"])
                    # The answer was made between the two readings (a few ms of slack for
                    # the answer's microseconds and a reading installed in between).
                    self.assertLessEqual(micros(before), served + 5000, body)
                    self.assertLessEqual(served, micros(after) + 5000, body)
                    offset = harness.micros_from_iso(body["vorn_time"]) - \
                        harness.micros_from_iso(body["utc_time"])
                    self.assertAlmostEqual((after.vorn - after.utc) * 1e6, offset, delta=2)
                    self.assertEqual(after.mode, body["daemon_mode"])
                    self.assertAlmostEqual(after.error_bound, body["daemon_error_bound_sec"],
                                           delta=0.005)
                # The C library, through vornctl, reads the daemon's page as the module does:
                # its time lies between two of the module's (to the microsecond of the text).
                before = page.now()
                shown = subprocess.run([os.environ["VORNCTL_BIN"], "--port", str(d.port), "now",
                                        "--shm", path], capture_output=True, text=True,
                                       timeout=30)
                after = page.now()
                self.assertEqual(shown.returncode, 0, shown.stderr)
                from_c = harness.micros_from_iso(shown.stdout.strip())
                self.assertLessEqual(micros(before), from_c + 1, shown.stdout)
                self.assertLessEqual(from_c, micros(after) + 1, shown.stdout)
                page.close()
                d.stop()
                self.assertFalse(os.path.exists(path), "a clean exit takes the page away")

    def test_kill_9_under_readers_never_serves_below_a_reader(self):
        seed = int(os.environ.get("VORND_PAGE_SEED") or random.SystemRandom().randrange(2**32))
        print(f"\n  kill moments from VORND_PAGE_SEED={seed}", flush=True)
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="vornd-page-") as workdir, \
                harness.Standin(api_key="page-key", offset=12.5) as upstream:
            env = upstream.daemon_env(VORN_SHM_FILE="page", VORN_ACTIVE_REFRESH_SEC="0.2",
                                      VORN_IDLE_REFRESH_SEC="0.2", VORN_HTTP_TIMEOUT="2")
            path = os.path.join(workdir, "page")
            highest, read = None, 0
            for kill in range(KILLS):
                with harness.Daemon(env, workdir=workdir) as d:
                    if highest is not None:
                        first_page = fresh_reading(path)
                        self.assertEqual(first_page.status, "ok")
                        self.assertGreaterEqual(micros(first_page), highest,
                                                f"restart {kill}: the page went back")

                    def first_answer():
                        body = d.get("/now").body
                        return body if "vorn_time" in body else None
                    first = harness.wait_until(first_answer, message="a time")
                    if highest is not None:
                        self.assertGreaterEqual(harness.micros_from_iso(first["vorn_time"]),
                                                highest, f"restart {kill}: /now went back")
                    with harness.PageReaders(path, READERS) as readers:
                        time.sleep(rng.uniform(0.05, 0.6))  # the kill moment, not a wait
                        d.send_signal(signal.SIGKILL)
                        self.assertEqual(d.wait_exit(5), -signal.SIGKILL)
                        # The readers go on over the dead daemon's page until it expires.
                        seen, times = readers.stop()
                    read += times
                    highest = max(highest or 0, seen or 0)
            with harness.Daemon(dict(env, VORN_API_KEY=None), workdir=workdir) as d:
                final = harness.micros_from_iso(d.get("/now").body["vorn_time"])
                self.assertGreaterEqual(final, highest)
            print(f"  {KILLS} kills, {read} page readings, none undercut", flush=True)
            self.assertGreater(read, 0)

    def test_a_stopped_daemon_leaves_readers_expired(self):
        reserve = 0.3
        with harness.Standin(api_key="page-key") as upstream:
            env = upstream.daemon_env(VORN_SHM_FILE="page", VORN_SHM_RESERVE_SEC=str(reserve))
            with harness.Daemon(env) as d:
                page = vornclient.open(d.path("page"))
                harness.wait_until(lambda: page.now().status == "ok", message="a time")
                d.send_signal(signal.SIGSTOP)
                stopped = time.monotonic()
                try:
                    harness.wait_until(lambda: page.now().status == "expired",
                                       message="expired")
                    self.assertLessEqual(time.monotonic() - stopped, reserve + 5.0)
                    statuses = {page.now().status for _ in range(2000)}
                    self.assertEqual(statuses, {"expired"})
                finally:
                    d.send_signal(signal.SIGCONT)
                harness.wait_until(lambda: page.now().status == "ok", message="renewed")

    def test_without_the_settings_there_is_no_page(self):
        seed = {"cache": {"vorn_time": harness.z_text(int(time.time() * 1e6))}, "last_ok": None}
        with tempfile.TemporaryDirectory(prefix="vornd-page-") as workdir:
            with open(os.path.join(workdir, "vorn_cache.json"), "w") as f:
                json.dump(seed, f)
            with harness.Daemon({"VORN_API_KEY": None}, workdir=workdir) as d:
                self.assertIn("vorn_time", d.get("/now").body)
                self.assertNotIn("reserved_floor_epoch", d.cache())
                self.assertEqual([n for n in os.listdir(workdir) if "page" in n], [])


class ReaderStatusTest(unittest.TestCase):
    """Pages that are not the daemon's: a clear status, no time, no exception."""

    def page_bytes(self, **changes):
        header = dict(magic=vornclient.MAGIC, version=1, size=256)
        header.update(changes)
        data = bytearray(256)
        struct.pack_into("=QII", data, 0, header["magic"], header["version"], header["size"])
        return bytes(data)

    def test_statuses(self):
        with tempfile.TemporaryDirectory(prefix="vornd-reader-") as folder:
            os.chmod(folder, 0o755)
            path = os.path.join(folder, "page")
            cases = [
                ("missing", None, 0o644, None, "no page"),
                ("warming", self.page_bytes(), 0o644, None, "warming"),
                ("truncated", self.page_bytes()[:12], 0o644, None, "wrong version"),
                ("short of its version", self.page_bytes()[:200], 0o644, None, "wrong version"),
                ("wrong magic", self.page_bytes(magic=1), 0o644, None, "not the daemon's file"),
                ("newer version", self.page_bytes(version=2, size=512), 0o644, None,
                 "wrong version"),
                ("writable by others", self.page_bytes(), 0o666, None, "not the daemon's file"),
                ("another user's", self.page_bytes(), 0o644, 65534, "not the daemon's file"),
            ]
            for name, data, mode, owner, status in cases:
                with self.subTest(name):
                    if os.path.exists(path):
                        os.remove(path)
                    if data is not None:
                        with open(path, "wb") as f:
                            f.write(data)
                        os.chmod(path, mode)
                        if owner is not None:
                            if os.geteuid() != 0:
                                continue  # only root can give a file away
                            os.chown(path, owner, -1)
                    now = vornclient.open(path).now()
                    self.assertEqual(now.status, status)
                    self.assertIsNone(now.vorn)

    def test_members_no_daemon_writes_give_no_time(self):
        """As the C library: a time from them would be nonsense, which the mark then holds."""
        nan = float("nan")
        cases = [
            ("an anchor that is not a number", dict(anchor_vorn=nan), "not the daemon's file"),
            ("a rate that runs the clock backwards", dict(rate=-2.0), "not the daemon's file"),
            ("a floor past the year 9999",
             dict(floor_vorn=1e300), "not the daemon's file"),
            ("a bound below zero", dict(bound_base_sec=-1.0), "not the daemon's file"),
            ("a limit that is not a number", dict(valid_until_mono=nan), "expired"),
            ("a slew steeper than the clock", dict(flags=page_file.HAS_MODEL | page_file.HAS_SLEW,
                                                   slew_rate=-2.0), "ok"),
        ]
        with tempfile.TemporaryDirectory(prefix="vornd-reader-") as folder:
            os.chmod(folder, 0o755)
            path = os.path.join(folder, "page")
            for name, changes, status in cases:
                with self.subTest(name):
                    page_file.write_page(path, page_file.live_members(**changes))
                    now = vornclient.open(path).now()
                    self.assertEqual(now.status, status)
                    self.assertEqual(now.vorn is None, status != "ok")

    def test_a_symlink_is_not_followed(self):
        with tempfile.TemporaryDirectory(prefix="vornd-reader-") as folder:
            target = os.path.join(folder, "target")
            with open(target, "wb") as f:
                f.write(self.page_bytes())
            os.symlink(target, os.path.join(folder, "page"))
            self.assertEqual(vornclient.open(os.path.join(folder, "page")).now().status,
                             "not the daemon's file")


if __name__ == "__main__":
    unittest.main()
