"""The daemon's files against what anything around it can do: names prepared beside them, a
FIFO as the CA bundle, a second daemon, one path for both files, a save that sticks, leftovers
of a crash, and a cache file that did not survive a power cut."""

import json
import os
import signal
import stat
import time
import unittest

import harness

READING = {"vorn_time": "2026-06-01T12:00:00.000000Z", "utc_time": "2026-06-01T11:59:23.000000Z",
           "source": "standin"}
FLOOR = harness.epoch_from_iso("2026-06-01T12:00:10.000000Z")
QUIET = {"VORN_IDLE_REFRESH_SEC": "600", "VORN_ACTIVE_REFRESH_SEC": "600",
         "VORN_HOLDOVER_RETRY_SEC": "600"}


def seeded_cache(floor=FLOOR):
    return harness.file_text({"cache": READING, "last_served_epoch": floor})


def vorn_epoch(daemon):
    return harness.epoch_from_iso(daemon.get("/now").body["vorn_time"])


def stall_env(workdir, pattern):
    """The daemon's environment for the stall shim: writes to files matching pattern stick while
    the returned control file exists."""
    control = os.path.join(workdir, "..", os.path.basename(workdir) + ".stall")
    env = {"LD_PRELOAD": os.environ["VORND_STALL_SHIM"], "VORND_STALL_PATTERN": pattern,
           "VORND_STALL_CONTROL": control,
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))}
    return env, control


class FilesTest(unittest.TestCase):
    def workdir(self):
        folder = harness.tempfile.mkdtemp(prefix="vornd-files-")
        self.addCleanup(harness.shutil.rmtree, folder, True)
        return folder

    def test_nothing_placed_at_guessable_names_is_written_blocks_or_gets_published(self):
        work = self.workdir()
        outside = os.path.join(self.workdir(), "precious")
        with open(outside, "w") as f:
            f.write("outside the state folder")
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        planted = []
        for target in ("vorn_cache.json", "vorn_usage.json", "vorn_cache.json.synced"):
            for suffix, make in ((".tmp", os.mkfifo),
                                 (".tmp.0000000000000000", lambda n: os.link(outside, n)),
                                 (".tmp.ffffffffffffffff", lambda n: os.symlink(outside, n)),
                                 (".tmp.1111111111111111", os.mkdir)):
                name = os.path.join(work, target + suffix)
                make(name)
                planted.append(name)
            foreign = os.path.join(work, target + ".tmp.2222222222222222")
            with open(foreign, "w") as f:
                f.write(seeded_cache(4102444800.0))  # a floor in the year 2100
            os.chown(foreign, 65534, 65534)
            os.chmod(foreign, 0o666)
            planted.append(foreign)
        with harness.Standin(tls=False) as upstream, \
                harness.Daemon(upstream.daemon_env(VORN_ACTIVE_REFRESH_SEC="0.2"),
                               workdir=work) as d:
            for _ in range(50):
                self.assertLess(vorn_epoch(d), 4102444800.0)
            harness.wait_until(lambda: upstream.stats()["requests"] >= 3, timeout=20,
                               message="three upstream requests")
            harness.wait_until(lambda: os.path.exists(d.cache_path + ".synced"),
                               message="the synced copy")
            self.assertIsNone(d.get("/health").body["last_error"])
            d.stop()
        with open(outside) as f:
            self.assertEqual(f.read(), "outside the state folder")
        for name in ("vorn_cache.json", "vorn_usage.json", "vorn_cache.json.synced"):
            info = os.lstat(os.path.join(work, name))
            self.assertTrue(stat.S_ISREG(info.st_mode), name)
            self.assertEqual(info.st_uid, os.geteuid(), f"{name}: a foreign file was published")
            self.assertEqual(info.st_nlink, 1, name)
            with open(os.path.join(work, name)) as f:
                self.assertNotEqual(json.load(f).get("last_served_epoch"), 4102444800.0)
        for name in planted:
            # A hard link of the daemon's naming to a file of its own user is one of its
            # leftovers to start-up: the name goes, what it linked to stays as it was.
            if not name.endswith(".tmp.0000000000000000"):
                self.assertTrue(os.path.lexists(name), f"{name} was removed")
        # Restarted, it still never serves the planted year 2100.
        with harness.Daemon(QUIET, workdir=work) as d:
            self.assertLess(vorn_epoch(d), 4102444800.0)

    def test_a_fifo_as_ca_file_fails_every_attempt_naming_it_and_blocks_nothing(self):
        work = self.workdir()
        fifo = os.path.join(work, "ca.pem")
        os.mkfifo(fifo)
        with harness.Standin() as upstream, \
                harness.Daemon(upstream.daemon_env(VORN_CA_FILE=fifo,
                                                   VORN_HOLDOVER_RETRY_SEC="0.2")) as d:
            error = harness.wait_until(lambda: d.get("/health").body["last_error"],
                                       message="a failed attempt")
            self.assertTrue(error.startswith("req_error: "), error)
            self.assertIn(fifo, error)
            harness.wait_until(lambda: d.get("/health").body["requests_used"] >= 2,
                               message="a second counted attempt")
            self.assertEqual(upstream.stats()["requests"], 0)
            self.assertEqual(d.stop(timeout=5), 0)

    def test_modes_are_kept_and_a_new_file_gets_0666_less_the_umask(self):
        for mode in (0o600, 0o640):
            with self.subTest(mode=oct(mode)):
                work = self.workdir()
                cache = os.path.join(work, "vorn_cache.json")
                with open(cache, "w") as f:
                    f.write(seeded_cache())
                os.chmod(cache, mode)
                with harness.Daemon(QUIET, workdir=work) as d:
                    for _ in range(20):
                        d.get("/now")
                        self.assertEqual(stat.S_IMODE(os.stat(cache).st_mode), mode)
        for umask in (0o022, 0o027):
            with self.subTest(umask=oct(umask)):
                work = self.workdir()
                with open(os.path.join(work, "vorn_cache.json"), "w") as f:
                    f.write(seeded_cache())
                os.unlink(os.path.join(work, "vorn_cache.json"))
                previous = os.umask(umask)
                try:
                    with harness.Standin(tls=False) as upstream, \
                            harness.Daemon(upstream.daemon_env(**QUIET), workdir=work) as d:
                        harness.wait_until(lambda: d.cache_text(), message="a cache file")
                        d.get("/now")
                finally:
                    os.umask(previous)
                for name in ("vorn_cache.json", "vorn_usage.json"):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, name)).st_mode),
                                     0o666 & ~umask, name)

    def test_a_second_daemon_on_the_same_files_ends_and_writes_nothing(self):
        work = self.workdir()
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        with harness.Daemon(QUIET, workdir=work) as first:
            first.get("/now")
            # The first daemon's last saves (the synced copy follows the cache file) are done.
            harness.wait_until(lambda: os.path.exists(first.cache_path + ".synced") and
                               not any(".tmp." in n for n in os.listdir(work)),
                               message="the first daemon's saves done")
            time.sleep(0.5)
            for env in ({}, {"VORN_USAGE_FILE": "other_usage.json"},
                        {"VORN_CACHE_FILE": "other_cache.json"}):
                with self.subTest(env=env):
                    before = {n: os.stat(os.path.join(work, n)).st_mtime_ns
                              for n in os.listdir(work)}
                    second = harness.Daemon({**QUIET, **env}, workdir=work, wait=False)
                    with second:
                        self.assertEqual(second.wait_exit(10), 3)
                        self.assertIn("in use by another vornd", second.stderr_text())
                    after = {n: os.stat(os.path.join(work, n)).st_mtime_ns
                             for n in os.listdir(work)
                             if n not in ("other_usage.json.lock", "other_cache.json.lock",
                                          "other_cache.json.synced.lock")}
                    self.assertEqual(after, before)
            self.assertTrue(first.running())

    def test_one_file_for_both_settings_ends_start_up(self):
        work = self.workdir()
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        os.symlink("vorn_cache.json", os.path.join(work, "link.json"))
        for usage in ("vorn_cache.json", "./vorn_cache.json", "link.json",
                      "vorn_cache.json.synced"):
            with self.subTest(usage=usage):
                d = harness.Daemon({**QUIET, "VORN_USAGE_FILE": usage}, workdir=work, wait=False)
                with d:
                    self.assertEqual(d.wait_exit(10), 3)
                    self.assertIn("name one file", d.stderr_text())
        with open(os.path.join(work, "vorn_cache.json")) as f:
            self.assertEqual(f.read(), seeded_cache())

    def test_own_leftovers_are_removed_at_start_up_and_nothing_else(self):
        work = self.workdir()
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        ours = ["vorn_cache.json.tmp.0123456789abcdef", "vorn_usage.json.tmp.fedcba9876543210",
                "vorn_cache.json.synced.tmp.00000000ffffffff"]
        kept = ["vorn_cache.json.tmp", "vorn_cache.json.tmp.0123456789ABCDEF", "notes.txt",
                "vorn_cache.json.tmp.1111111111111111"]
        for name in ours + kept[:3]:
            with open(os.path.join(work, name), "w") as f:
                f.write("x")
        os.symlink("notes.txt", os.path.join(work, kept[3]))
        with harness.Daemon(QUIET, workdir=work) as d:
            names = d.files()
            for name in ours:
                self.assertNotIn(name, names)
            for name in kept:
                self.assertIn(name, names)

    def test_start_up_falls_back_to_the_synced_copy(self):
        for torn in ("", seeded_cache()[:40], "\0" * 200):
            with self.subTest(torn=torn[:10]):
                work = self.workdir()
                with open(os.path.join(work, "vorn_cache.json"), "w") as f:
                    f.write(seeded_cache())
                with harness.Daemon(QUIET, workdir=work) as d:
                    served = max(vorn_epoch(d) for _ in range(20))
                    harness.wait_until(
                        lambda: json.loads(harness.read_text(d.cache_path + ".synced") or "{}")
                        .get("last_served_epoch", 0) >= served - 1e-6, message="the synced copy")
                with open(os.path.join(work, "vorn_cache.json"), "w") as f:
                    f.write(torn)
                with harness.Daemon(QUIET, workdir=work) as d:
                    self.assertGreaterEqual(vorn_epoch(d), served - 1e-6)
                    self.assertIn("vorn_cache.json.synced", d.stderr_text())
                    # The copy saved the day, and the operator still learns the file was bad
                    # (last_error too, until the first attempt: CacheFileTest).
                    self.assertIn("cache load failed, starting from the synced copy: vorn_cache.json: ",
                                  d.stderr_text())

    def test_a_corrupt_synced_copy_is_logged(self):
        for cache in (None, seeded_cache()):
            with self.subTest(cache=cache is not None):
                work = self.workdir()
                if cache is not None:
                    with open(os.path.join(work, "vorn_cache.json"), "w") as f:
                        f.write(cache)
                with open(os.path.join(work, "vorn_cache.json.synced"), "w") as f:
                    f.write(seeded_cache()[:40])
                with harness.Daemon(QUIET, workdir=work) as d:
                    # Only logged: last_error is the first attempt's (CacheFileTest for the
                    # record).
                    self.assertIn("the synced cache copy did not load: vorn_cache.json.synced: ",
                                  d.stderr_text())
                    if cache is not None:
                        self.assertGreaterEqual(vorn_epoch(d), FLOOR)


class OwnFilesTest(unittest.TestCase):
    """Only the daemon's own files, and no other daemon's, whatever the settings name."""

    def workdir(self, mode=0o700):
        folder = harness.tempfile.mkdtemp(prefix="vornd-own-")
        self.addCleanup(harness.shutil.rmtree, folder, True)
        os.chmod(folder, mode)
        return folder

    def refused(self, env, work, message):
        before = {n: os.lstat(os.path.join(work, n)).st_mtime_ns for n in os.listdir(work)}
        d = harness.Daemon({**QUIET, **env}, workdir=work, wait=False)
        with d:
            self.assertEqual(d.wait_exit(10), 3, d.stderr_text())
            self.assertIn(message, d.stderr_text())
        return before

    def test_no_setting_of_a_second_daemon_names_a_file_the_first_holds(self):
        work = self.workdir()
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        with harness.Daemon(QUIET, workdir=work) as first:
            first.get("/now")
            harness.wait_until(lambda: os.path.exists(first.cache_path + ".synced") and
                               not any(".tmp." in n for n in os.listdir(work)),
                               message="the first daemon's saves done")
            time.sleep(0.5)
            for env, message in (
                    ({"VORN_CACHE_FILE": "c2.json", "VORN_USAGE_FILE": "vorn_cache.json.synced"},
                     "in use by another vornd"),
                    ({"VORN_CACHE_FILE": "vorn_cache.json.synced", "VORN_USAGE_FILE": "u2.json"},
                     "in use by another vornd"),
                    ({"VORN_CACHE_FILE": "c3.json", "VORN_USAGE_FILE": "vorn_cache.json.lock"},
                     "is the lock file of another vornd"),
                    ({"VORN_CACHE_FILE": "vorn_usage.json.lock", "VORN_USAGE_FILE": "u4.json"},
                     "is the lock file of another vornd")):
                with self.subTest(env=env):
                    before = self.refused(env, work, message)
                    after = {n: os.lstat(os.path.join(work, n)).st_mtime_ns
                             for n in os.listdir(work) if n in before}
                    self.assertEqual(after, before)
            self.assertTrue(first.running())
            # The first one's files are as it keeps them: nothing else wrote there.
            self.assertIsNotNone(first.cache())
            self.assertIn("cache", json.loads(harness.read_text(first.cache_path + ".synced")))

    def test_anything_but_a_regular_file_at_a_lock_name_ends_start_up(self):
        for name in ("vorn_cache.json.lock", "vorn_usage.json.lock",
                     "vorn_cache.json.synced.lock"):
            with self.subTest(name=name):
                work = self.workdir()
                os.mkdir(os.path.join(work, name))
                self.refused({}, work, "is not a regular file")
                self.assertFalse(os.path.exists(os.path.join(work, "vorn_cache.json")))

    def test_a_device_at_a_files_name_ends_start_up_and_stays(self):
        for setting in ("VORN_CACHE_FILE", "VORN_USAGE_FILE"):
            with self.subTest(setting=setting):
                work = self.workdir()
                node = os.path.join(work, "node")
                try:
                    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                except PermissionError:
                    self.skipTest("cannot make a device node here")
                self.refused({setting: "node"}, work, "node) is not a regular file")
                self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
                self.assertEqual(sorted(os.listdir(work)), ["node"], "nothing was written")

    def test_a_copy_planted_by_another_user_in_a_sticky_folder_is_never_served(self):
        work = self.workdir(0o1777)
        with open(os.path.join(work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        planted = os.path.join(work, "vorn_cache.json.synced")
        with open(planted, "w") as f:
            f.write(seeded_cache(4102444800.0))  # a floor in the year 2100
        os.chown(planted, 65534, 65534)
        with harness.Daemon(QUIET, workdir=work) as d:
            for _ in range(20):
                self.assertLess(vorn_epoch(d), 4102444800.0)
            self.assertGreaterEqual(vorn_epoch(d), FLOOR)
            log = d.stderr_text()
            self.assertIn("owned by uid 65534", log)
            self.assertIn("can be written by other users", log)
            self.assertNotIn("cache_load_error", str(d.get("/health").body["last_error"]))


class StuckSaveTest(unittest.TestCase):
    """A save that sticks (the stall shim holds the cache file's writes)."""

    def start(self, extra=None):
        self.work = harness.tempfile.mkdtemp(prefix="vornd-stuck-")
        self.addCleanup(harness.shutil.rmtree, self.work, True)
        with open(os.path.join(self.work, "vorn_cache.json"), "w") as f:
            f.write(seeded_cache())
        env, self.control = stall_env(self.work, os.path.join(self.work, "vorn_cache.json.tmp.*"))
        self.addCleanup(lambda: os.path.exists(self.control) and os.unlink(self.control))
        d = harness.Daemon({**QUIET, **env, **(extra or {})}, workdir=self.work)
        d.__enter__()
        self.addCleanup(d.__exit__, None, None, None)
        d.get("/now")
        open(self.control, "w").close()
        return d

    def test_an_answer_goes_out_at_the_deadline_with_the_save_counted_as_failed(self):
        d = self.start()
        for _ in range(3):
            started = time.monotonic()
            body = d.get("/now", timeout=30).body
            self.assertIn("vorn_time", body)
            self.assertGreater(time.monotonic() - started, 1.0)  # it did wait for the save
        self.assertEqual(d.get("/health").body["last_error"],
                         "cache_save_error: save did not finish within 2 s")
        os.unlink(self.control)
        d.get("/now", timeout=30)
        # The log tells the stuck save once, and the save that goes through afterwards.
        harness.wait_until(lambda: "info: cache save recovered after " in d.stderr_text(),
                           timeout=30, message="the recovery line")
        lines = d.stderr_text().splitlines()
        failing = [l for l in lines if "cache save failing: " in l]
        self.assertEqual(len(failing), 1, lines)
        self.assertTrue(failing[0].endswith("error: cache save failing: save did not finish "
                                            "within 2 s"), failing)

    def test_sigterm_during_a_stuck_save_ends_the_process(self):
        d = self.start()
        d.get("/now", timeout=30)
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(10), 0)

    def test_the_watchdog_goes_quiet_while_a_save_is_stuck(self):
        with harness.NotifySocket() as notify:
            d = self.start({**notify.env(), "WATCHDOG_USEC": "400000"})
            d.get("/now", timeout=30)
            deadline = time.monotonic() + 40
            quiet_since = None
            while time.monotonic() < deadline:
                message = notify.recv(1.0)
                if message is not None and message[1].get("WATCHDOG") == "1":
                    quiet_since = None
                elif quiet_since is None:
                    quiet_since = time.monotonic()
                elif time.monotonic() - quiet_since > 3:
                    break
            self.assertIsNotNone(quiet_since, "pings went on while the save was stuck")
            self.assertGreater(time.monotonic() - quiet_since, 3, "pings went on")
            os.unlink(self.control)
            harness.wait_until(lambda: (m := notify.recv(1.0)) and m[1].get("WATCHDOG") == "1",
                               timeout=20, message="pings once the save went through")


if __name__ == "__main__":
    unittest.main()
