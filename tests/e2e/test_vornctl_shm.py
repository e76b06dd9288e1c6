"""vornctl now --shm, the built binary, reading pages written here as the daemon writes them:
the time it prints and each status's message and exit code. It asks no daemon: nothing
listens at the address it is given."""

import os
import shutil
import tempfile
import time
import unittest

import harness
import page_file
from test_vornctl import NOT_LIVE, OK, UNREACHABLE, USAGE, vornctl

OFFSET = 37.0


class VornctlShmTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vornctl-shm-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.page = os.path.join(self.folder, "page")
        # Nothing listens there: --shm must not ask.
        self.port = str(harness.free_port())

    def now(self, *args, env=None):
        return vornctl("--port", self.port, "now", *args, env=env)

    def test_prints_the_computed_time_as_now_does(self):
        page_file.write_page(self.page, page_file.live_members(offset=OFFSET))
        before = time.time() + OFFSET
        result = self.now("--shm", self.page)
        after = time.time() + OFFSET
        self.assertEqual(result.returncode, OK, result.stderr)
        self.assertEqual(result.stderr, "")
        line = result.stdout
        self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\n$")
        served = harness.epoch_from_iso(line.strip())
        # The page's anchor is the wall clock at writing: the computed time lies between the
        # two readings (to the microsecond the text keeps).
        self.assertGreaterEqual(served, before - 1e-3)
        self.assertLessEqual(served, after + 1e-3)

    def test_path_from_the_environment_and_as_option_value(self):
        page_file.write_page(self.page, page_file.live_members())
        for args, env in ((("--shm",), {"VORN_SHM_FILE": self.page}),
                          ((f"--shm={self.page}",), None)):
            with self.subTest(args=args):
                result = self.now(*args, env=env)
                self.assertEqual(result.returncode, OK, result.stderr)

    def test_holdover_is_noted_on_stderr(self):
        page_file.write_page(self.page,
                             page_file.live_members(live_until_mono=page_file.mono() - 1))
        result = self.now("--shm", self.page)
        self.assertEqual(result.returncode, OK, result.stderr)
        self.assertIn("holdover", result.stderr)
        self.assertNotEqual(result.stdout, "")

    def test_each_status_has_its_message_and_exit(self):
        cases = [
            ("warming", dict(members=page_file.live_members(flags=0)), NOT_LIVE, "warming"),
            ("expired",
             dict(members=page_file.live_members(valid_until_mono=page_file.mono() - 1)),
             UNREACHABLE, "expired"),
            ("no page", None, UNREACHABLE, "no page"),
            ("newer layout", dict(members=page_file.live_members(), version=2), UNREACHABLE,
             "wrong version"),
            ("wrong magic", dict(members=page_file.live_members(), magic=1), UNREACHABLE,
             "not the daemon's file"),
            ("writable by others", dict(members=page_file.live_members(), mode=0o666),
             UNREACHABLE, "not the daemon's file"),
        ]
        for name, page, code, text in cases:
            with self.subTest(name):
                if os.path.exists(self.page):
                    os.unlink(self.page)
                if page is not None:
                    page_file.write_page(self.page, **page)
                result = self.now("--shm", self.page)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stdout, "", "no time without ok")
                self.assertIn(text, result.stderr)
                self.assertIn(self.page, result.stderr)

    def test_usage_errors(self):
        for args in (("status", "--shm"), ("now", "--shm", "--json"), ("now", "--shm=")):
            with self.subTest(args=args):
                result = vornctl(*args)
                self.assertEqual(result.returncode, USAGE, result.stderr)


if __name__ == "__main__":
    unittest.main()
