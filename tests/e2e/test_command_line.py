"""The command lines of the built daemon and the stand-in: vornd answers --help and --version
and refuses every other argument before it starts anything (no lock file, no listener); the
stand-in answers --help."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def project_version():
    """The version in the top CMakeLists.txt's project() call."""
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\s*vornd\s+VERSION\s+([0-9.]+)", text).group(1)


def settings_in_source():
    """Every VORN_* name that the daemon's code reads (as a string literal)."""
    names = set()
    for path in (SOURCE_ROOT / "vornd").rglob("*.cpp"):
        names.update(re.findall(r'"(VORN_[A-Z0-9_]+)"', path.read_text(encoding="utf-8")))
    return names


class Vornd(unittest.TestCase):
    """Each run in a folder of its own, with settings that would make a started daemon bind a
    port and take its lock files there: the folder must stay empty."""

    def run_vornd(self, *args, env=None):
        workdir = tempfile.mkdtemp(prefix="vornd-cli-")
        self.addCleanup(shutil.rmtree, workdir, True)
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VORN_BIND_PORT": "0",
                       "VORN_BIND_HOST": harness.LOOPBACK, **(env or {})}
        # A daemon that started anyway would run until killed: the time-out fails the test.
        done = subprocess.run([os.environ["VORND_BIN"], *args], cwd=workdir, env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(os.listdir(workdir), [], f"{args}: the daemon wrote files")
        # A daemon that started would have named the port it bound.
        self.assertNotIn("listening", done.stderr)
        return done

    def test_help_lists_every_setting_with_its_default_and_exits_0(self):
        settings = settings_in_source()
        self.assertIn("VORN_API_URL", settings)  # the search itself works
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                # An unreadable setting and a key in the environment change nothing.
                done = self.run_vornd(flag, env={"VORN_BIND_PORT": "not a port",
                                                 "VORN_API_KEY": "key-that-must-not-show"})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(done.stdout.startswith("usage: vornd"), done.stdout)
                for name in sorted(settings):
                    self.assertRegex(done.stdout, rf"(?m)^  {name} ", f"{name} missing")
                for default in ("[https://api.vorn.example/time]", "[127.0.0.1]", "[9095]",
                                "[vorn_cache.json]", "[vorn_usage.json]", "[30]", "[120]",
                                "[10]", "[60]", "[0]", "[0.25]", "[unset]"):
                    self.assertIn(default, done.stdout)
                self.assertIn("CREDENTIALS_DIRECTORY/vorn_api_key", done.stdout)
                self.assertIn("--version", done.stdout)
                self.assertNotIn("key-that-must-not-show", done.stdout)

    def test_version_prints_the_version_that_status_names_and_exits_0(self):
        done = self.run_vornd("--version")
        with harness.Daemon() as d:
            status = d.get("/status")[2]
        self.assertTrue(status["version"].startswith(project_version()), status)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"vornd {status['version']}\n", ""))

    def test_any_other_argument_is_refused_with_status_2(self):
        cases = [
            ("--hlep",),
            ("start",),
            ("-v",),
            ("",),
            ("--help", "extra"),
            ("--version", "--help"),
            ("--version=1",),
        ]
        for args in cases:
            with self.subTest(args=args):
                done = self.run_vornd(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("vornd: unexpected argument"), done.stderr)
                odd = next((a for a in args if a not in ("--help", "--version")), args[0])
                self.assertIn(f'"{odd}"', done.stderr)

    def test_help_goes_to_a_closed_stdout_as_an_error(self):
        with open("/dev/full", "w") as full:
            done = subprocess.run([os.environ["VORND_BIN"], "--help"], stdout=full,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot write", done.stderr)


class Standin(unittest.TestCase):
    def test_help_names_every_option_and_exits_0(self):
        done = subprocess.run([os.environ["STANDIN_BIN"], "--help"], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("usage: vorn-standin"))
        source = (SOURCE_ROOT / "tools" / "vorn-standin" / "options.cpp").read_text()
        options = set(re.findall(r'name == "(--[a-z-]+)"', source))
        self.assertGreaterEqual(len(options), 8)
        for option in sorted(options):
            self.assertRegex(done.stdout, rf"(?m)^  {option} ", f"{option} missing")

    def test_an_unknown_option_is_still_a_usage_error(self):
        done = subprocess.run([os.environ["STANDIN_BIN"], "--bogus", "1"], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 2)
        self.assertIn("unknown option --bogus", done.stderr)


if __name__ == "__main__":
    unittest.main()
