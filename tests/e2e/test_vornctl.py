"""vornctl, the built command-line client, against a running daemon and the stand-in: each
command and each exit status, the address from options and environment, usage errors, and
answers that no daemon gives (from a fake server), which must end in a message, never a crash."""

import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

OK, UNREACHABLE, USAGE, NOT_LIVE = 0, 1, 2, 3

# The refresher sleeps long after its first fetch, so that only a /now (client activity) can
# change the poll interval in force from the idle value to the active one.
ACTIVE_SEC, IDLE_SEC = "5", "3600"
QUIET = {"VORN_ACTIVE_REFRESH_SEC": ACTIVE_SEC, "VORN_IDLE_REFRESH_SEC": IDLE_SEC,
         "VORN_HOLDOVER_RETRY_SEC": "3600"}
OFFSET = 37.0  # the stand-in's vorn - UTC

SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def vornctl(*args, env=None, timeout=60):
    """Runs the built vornctl; env holds its whole environment besides PATH."""
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or {})}
    return subprocess.run([os.environ["VORNCTL_BIN"], *args], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def at(port, *args):
    return ("--port", str(port), *args)


def summary_lines(text):
    """The "label: value" lines of `vornctl status` as a dict."""
    return dict(re.findall(r"(?m)^([a-z][a-zA-Z -]*[a-zA-Z]):\s+(.*)$", text))


class VornctlTestCase(unittest.TestCase):
    maxDiff = None

    def start(self, process):
        process.__enter__()
        self.addCleanup(process.__exit__, None, None, None)
        return process

    def live_daemon(self, **env):
        upstream = self.start(harness.Standin(tls=False, offset=OFFSET))
        d = self.start(harness.Daemon(upstream.daemon_env(**QUIET, **env)))
        harness.wait_until(lambda: d.get("/health").body["status"] == "live", timeout=30,
                           message="the daemon live")
        return upstream, d

    def assert_exit(self, done, status):
        self.assertEqual(done.returncode, status,
                         f"stdout: {done.stdout!r}\nstderr: {done.stderr!r}")


class AgainstALiveDaemon(VornctlTestCase):
    def test_status_summarizes_health_and_status_without_client_activity(self):
        upstream, d = self.live_daemon(VORN_REQUESTS_LIMIT="1000")
        requests_before = upstream.stats()["requests"]
        done = vornctl(*at(d.port, "status"))
        self.assert_exit(done, OK)
        self.assertEqual(done.stderr, "")
        health, status = d.get("/health").body, d.get("/status").body
        lines = summary_lines(done.stdout)
        self.assertTrue(done.stdout.startswith(
            f"vornd at 127.0.0.1:{d.port}, version {status['version']}\n"), done.stdout)
        self.assertEqual(lines["mode"], "live")
        self.assertRegex(lines["last sync"],
                         rf"^{re.escape(health['last_sync'])} \(\d+\.\d s ago\)$")
        self.assertEqual(lines["last error"], "none")
        self.assertEqual(lines["holdover since"], "not in holdover")
        self.assertRegex(lines["slew remaining"], r"^(none|\d+\.\d{3} s until)")
        floor = re.fullmatch(r"(\S+Z) vorn time \(epoch (\d+\.\d{6})\)", lines["served floor"])
        self.assertIsNotNone(floor, lines["served floor"])
        self.assertAlmostEqual(harness.epoch_from_iso(floor.group(1)), float(floor.group(2)),
                               delta=1e-5)
        self.assertEqual(lines["vorn - UTC"], f"{health['vorn_minus_utc_sec']:+.6f} s")
        self.assertAlmostEqual(health["vorn_minus_utc_sec"], OFFSET, delta=1.0)
        self.assertEqual(lines["quota"], f"{health['requests_used']} used of 1000 (ok)")
        self.assertEqual(lines["quota period"], f"the month from {harness.period_start_now()}")
        self.assertEqual(lines["poll interval"], f"{IDLE_SEC} s")
        self.assertTrue(lines["next poll"].startswith("3600 s after the last attempt"))
        # Neither a client (the poll interval stays idle) nor a wake of the refresher.
        self.assertEqual(d.get("/health").body["poll_interval_seconds"], float(IDLE_SEC))
        self.assertEqual(upstream.stats()["requests"], requests_before)

    def test_now_prints_the_served_time_and_counts_as_a_client(self):
        upstream, d = self.live_daemon()
        self.assertEqual(d.get("/health").body["poll_interval_seconds"], float(IDLE_SEC))
        done = vornctl(*at(d.port, "now"))
        self.assert_exit(done, OK)
        self.assertRegex(done.stdout, rf"^{harness.Z_FORM.pattern}\n$")
        self.assertEqual(done.stderr, "")
        served = harness.epoch_from_iso(done.stdout.strip())
        # The text is rounded to the microsecond.
        self.assertLessEqual(served, d.get("/health").body["last_served_epoch"] + 1e-6)
        self.assertEqual(d.get("/health").body["poll_interval_seconds"], float(ACTIVE_SEC))

    def test_now_json_is_the_daemons_answer(self):
        upstream, d = self.live_daemon()
        done = vornctl(*at(d.port, "now", "--json"))
        self.assert_exit(done, OK)
        answer = json.loads(done.stdout)
        self.assertRegex(answer["vorn_time"], harness.Z_FORM)
        self.assertEqual(answer["daemon_mode"], "live")
        self.assertEqual(answer["server"], "vorn-standin/1")
        vorn_minus_utc = (harness.epoch_from_iso(answer["vorn_time"]) -
                          harness.epoch_from_iso(answer["utc_time"]))
        self.assertAlmostEqual(vorn_minus_utc, OFFSET, delta=1.0)
        self.assertTrue(done.stdout.endswith("}\n"))

    def test_wait_live_returns_at_once_on_a_live_daemon(self):
        upstream, d = self.live_daemon()
        done = vornctl(*at(d.port, "wait-live", "--timeout", "30"))
        self.assert_exit(done, OK)
        self.assertEqual(done.stdout, f"vornd at 127.0.0.1:{d.port} is live\n")

    def test_the_address_from_options_then_environment(self):
        upstream, d = self.live_daemon()
        free = harness.free_port()
        cases = [
            ("environment", (), {"VORN_BIND_HOST": harness.LOOPBACK,
                                 "VORN_BIND_PORT": f" +{d.port} "}),
            ("an empty host counts as unset", (), {"VORN_BIND_HOST": "",
                                                   "VORN_BIND_PORT": str(d.port)}),
            ("--port wins", ("--port", str(d.port)), {"VORN_BIND_PORT": str(free)}),
            ("--host= and --port=", (f"--host={harness.LOOPBACK}", f"--port={d.port}"),
             {"VORN_BIND_HOST": "192.0.2.1", "VORN_BIND_PORT": "x"}),
            ("localhost", ("--host", "localhost", "--port", str(d.port)), {}),
            ("options after the command", ("wait-live", "--port", str(d.port)), {}),
        ]
        for name, args, env in cases:
            with self.subTest(name):
                if "wait-live" not in args:
                    args = (*args, "wait-live")
                self.assert_exit(vornctl(*args, "--timeout", "30", env=env), OK)


class NothingListening(VornctlTestCase):
    def test_every_command_reports_the_daemon_unreachable(self):
        port = harness.free_port()
        cases = [(("status",), UNREACHABLE), (("now",), UNREACHABLE),
                 (("now", "--json"), UNREACHABLE),
                 (("wait-live", "--timeout", "1"), NOT_LIVE)]
        for args, status in cases:
            with self.subTest(args=args):
                done = vornctl(*at(port, *args))
                self.assert_exit(done, status)
                self.assertEqual(done.stdout, "")
                self.assertIn(f"127.0.0.1:{port}", done.stderr)

    def test_the_default_address_is_loopback_9095(self):
        # Another test may hold a daemon on the default port meanwhile: either way, the
        # address that vornctl names is the default one.
        done = vornctl("status")
        if done.returncode == UNREACHABLE:
            self.assertIn("vornd at 127.0.0.1:9095/health", done.stderr)
        else:
            self.assertTrue(done.stdout.startswith("vornd at 127.0.0.1:9095,"), done.stdout)


class UpstreamUnreachable(VornctlTestCase):
    """A daemon pointed at a port where nothing listens: it never gets a reading."""

    def setUp(self):
        closed = harness.free_port()
        self.d = self.start(harness.Daemon({
            "VORN_API_URL": f"http://127.0.0.1:{closed}/time", "VORN_API_KEY": "k",
            "VORN_HOLDOVER_RETRY_SEC": "1"}))
        harness.wait_until(lambda: self.d.get("/health").body["last_error"], timeout=30,
                           message="a failed attempt")

    def test_wait_live_times_out_with_what_it_saw(self):
        done = vornctl(*at(self.d.port, "wait-live", "--timeout", "2"))
        self.assert_exit(done, NOT_LIVE)
        self.assertEqual(done.stdout, "")
        self.assertIn("not live after 2 s", done.stderr)
        self.assertIn("mode warming, last error req_error: ", done.stderr)

    def test_status_shows_warming_and_the_error(self):
        done = vornctl(*at(self.d.port, "status"))
        self.assert_exit(done, NOT_LIVE)
        lines = summary_lines(done.stdout)
        self.assertEqual(lines["mode"], "warming")
        self.assertEqual(lines["last sync"], "never")
        self.assertTrue(lines["last error"].startswith("req_error: "), lines["last error"])
        self.assertEqual(lines["served floor"], "none yet (no time served)")
        self.assertRegex(lines["quota"], r"^\d+ used, no limit \(unlimited\)$")

    def test_now_has_no_time_yet(self):
        done = vornctl(*at(self.d.port, "now"))
        self.assert_exit(done, NOT_LIVE)
        self.assertEqual(done.stdout, "")
        self.assertIn("no time served yet (no_cache_yet)", done.stderr)
        done = vornctl(*at(self.d.port, "now", "--json"))
        self.assert_exit(done, NOT_LIVE)
        self.assertEqual(json.loads(done.stdout)["status"], "no_cache_yet")


class WaitLive(VornctlTestCase):
    def test_wait_live_waits_through_failures_and_ends_once_live(self):
        upstream = self.start(harness.Standin(tls=False))
        upstream.set_faults({"status": 503, "count": -1})
        d = self.start(harness.Daemon(upstream.daemon_env(VORN_HOLDOVER_RETRY_SEC="1")))
        waiter = subprocess.Popen(
            [os.environ["VORNCTL_BIN"], *at(d.port, "wait-live", "--timeout", "120")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.addCleanup(waiter.kill)
        harness.wait_until(lambda: d.get("/health").body["last_error"] == "http_503",
                           timeout=30, message="a failed attempt")
        self.assertIsNone(waiter.poll(), "wait-live ended while the daemon was not live")
        upstream.clear_faults()
        out, err = waiter.communicate(timeout=120)
        self.assertEqual(waiter.returncode, OK, err)
        self.assertEqual(out, f"vornd at 127.0.0.1:{d.port} is live\n")
        self.assertEqual(d.get("/health").body["status"], "live")

    def test_a_live_mode_restored_at_start_up_is_waited_out_until_a_reading(self):
        # A first run gets a reading; the restart, seconds later, resumes "live" from the cache
        # file while the upstream fails, so the daemon has had no reading since it started.
        upstream = self.start(harness.Standin(tls=False))
        workdir = tempfile.mkdtemp(prefix="vornd-e2e-")
        self.addCleanup(shutil.rmtree, workdir, True)
        env = upstream.daemon_env(**{**QUIET, "VORN_HOLDOVER_RETRY_SEC": "1"})
        with harness.Daemon(env, workdir=workdir) as first:
            harness.wait_until(lambda: first.get("/health").body["reading_since_start"],
                               timeout=30, message="the first run's reading")
            self.assertEqual(first.stop(), 0)
        upstream.set_faults({"status": 503, "count": -1})
        d = self.start(harness.Daemon(env, workdir=workdir))
        health = d.get("/health").body
        self.assertEqual((health["status"], health["reading_since_start"]), ("live", False))
        done = vornctl(*at(d.port, "wait-live", "--timeout", "2"))
        self.assert_exit(done, NOT_LIVE)
        self.assertIn("last seen: mode live (restored at start-up, no reading since)",
                      done.stderr)
        upstream.clear_faults()
        done = vornctl(*at(d.port, "wait-live", "--timeout", "60"))
        self.assert_exit(done, OK)
        self.assertTrue(d.get("/health").body["reading_since_start"])

    def test_live_counts_only_with_a_reading_since_start_when_the_daemon_tells(self):
        cases = [({"status": "live", "reading_since_start": True}, OK),
                 ({"status": "live", "reading_since_start": False}, NOT_LIVE),
                 ({"status": "live", "reading_since_start": "yes"}, NOT_LIVE),
                 ({"status": "holdover", "reading_since_start": True}, NOT_LIVE),
                 # A vornd that does not have the member is taken at its mode.
                 ({"status": "live"}, OK)]
        for health, code in cases:
            with self.subTest(health=health), \
                    fake_daemon({"/health": (200, body(health))}) as fake:
                done = vornctl(*at(fake.port, "wait-live", "--timeout", "0"))
                self.assertEqual(done.returncode, code, done.stderr)


class CommandLine(unittest.TestCase):
    def test_help_and_version(self):
        done = vornctl("--help")
        self.assertEqual(done.returncode, 0)
        for text in ("status", "now [--json]", "wait-live [--timeout SEC]", "--host HOST",
                     "--port PORT", "client activity", "Exit status"):
            self.assertIn(text, done.stdout)
        self.assertEqual(vornctl("now", "-h").stdout, done.stdout)
        # The daemon's own version, as its --version prints it.
        daemon = subprocess.run([os.environ["VORND_BIN"], "--version"], capture_output=True,
                                text=True, timeout=60, check=True).stdout
        done = vornctl("--version")
        self.assertEqual((done.returncode, done.stdout),
                         (0, daemon.replace("vornd ", "vornctl ", 1)))

    def test_usage_errors_exit_2_before_any_request(self):
        cases = [
            ((), {}, "no command"),
            (("bogus",), {}, "unknown command bogus"),
            (("status", "extra"), {}, "unexpected argument extra"),
            (("--frobnicate", "status"), {}, "unknown option --frobnicate"),
            (("status", "--json"), {}, "--json goes with now only"),
            (("now", "--timeout", "1"), {}, "--timeout goes with wait-live only"),
            (("status", "--port"), {}, "--port needs a value"),
            (("--port", "0", "status"), {}, "--port is not a port"),
            (("--port", "65536", "status"), {}, "--port is not a port"),
            (("--port", "0x10", "status"), {}, "--port is not a port"),
            (("--host", "a/b", "status"), {}, "--host is not"),
            (("--host=", "status"), {}, "--host is not"),
            (("wait-live", "--timeout", "-1"), {}, "--timeout is not"),
            (("wait-live", "--timeout", "nan"), {}, "--timeout is not"),
            (("wait-live", "--timeout", "1e3"), {}, "--timeout is not"),
            (("status",), {"VORN_BIND_PORT": "abc"}, "VORN_BIND_PORT is not"),
            (("status",), {"VORN_BIND_PORT": "0"}, "VORN_BIND_PORT is not"),
            (("status",), {"VORN_BIND_HOST": "h@st"}, "VORN_BIND_HOST is not"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                done = vornctl(*args, env=env)
                self.assertEqual(done.returncode, USAGE, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith(f"vornctl: {message}"), done.stderr)


class ResetState(unittest.TestCase):
    """reset-state removes the floor of a stopped daemon, and nothing of a running one."""

    def reset_state(self, workdir):
        return subprocess.run([os.environ["VORNCTL_BIN"], "reset-state"], cwd=workdir,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_removes_both_files_only_while_no_daemon_holds_them(self):
        with harness.Standin(tls=False) as upstream:
            with harness.Daemon(upstream.daemon_env(**QUIET)) as d:
                workdir = d.workdir
                harness.wait_until(lambda: d.get("/health").body["status"] == "live",
                                   message="live")
                harness.wait_until(lambda: os.path.exists(d.cache_path + ".synced"),
                                   message="the synced copy")
                done = self.reset_state(workdir)
                self.assertEqual(done.returncode, NOT_LIVE, done.stderr)
                self.assertIn("in use by a running vornd", done.stderr)
                self.assertTrue(os.path.exists(d.cache_path))
                self.assertTrue(os.path.exists(d.cache_path + ".synced"))
                # Kept until the second start below has run.
                d._own_workdir = False
                self.addCleanup(harness.shutil.rmtree, workdir, True)
        done = self.reset_state(workdir)
        self.assertEqual(done.returncode, OK, done.stderr)
        self.assertEqual(done.stdout, "removed vorn_cache.json\nremoved vorn_cache.json.synced\n")
        names = os.listdir(workdir)
        self.assertNotIn("vorn_cache.json", names)
        self.assertNotIn("vorn_cache.json.synced", names)
        self.assertIn("vorn_usage.json", names, "the count stays")
        # With nothing to seed from, the next start is warming.
        with harness.Daemon(QUIET, workdir=workdir) as d:
            self.assertEqual(d.get("/health").body["status"], "warming")
        # Nothing left to remove is no error.
        self.assertEqual(self.reset_state(workdir).returncode, OK)


def fake_daemon(answers):
    """A loopback server that answers each path with a scripted (status, body bytes)."""
    return harness.LoopbackServer(
        lambda handler: harness.send_answer(handler, *answers.get(handler.path, (404, b"{}"))))


def body(value):
    return json.dumps(value).encode() if not isinstance(value, bytes) else value


class StrangeAnswers(unittest.TestCase):
    def test_answers_that_make_no_sense_are_reported_not_crashed_on(self):
        cases = [
            ("not JSON", b"hello", "is not JSON"),
            ("an array", b"[1, 2]", "is not a JSON object"),
            ("invalid UTF-8", b'{"status": "\xff"}', "is not JSON"),
            ("deep nesting", b"[" * 200000, "nested deeper"),
            ("too large", b'"' + b"x" * (5 * 1024 * 1024) + b'"', "larger than 4 MiB"),
            ("status 500", None, "answered with status 500"),
        ]
        for name, raw, message in cases:
            with self.subTest(name):
                status = 200 if raw is not None else 500
                answers = {path: (status, raw or b"{}") for path in ("/health", "/status", "/now")}
                with fake_daemon(answers) as fake:
                    for args, code in ((("status",), UNREACHABLE), (("now",), UNREACHABLE),
                                       (("now", "--json"), UNREACHABLE),
                                       (("wait-live", "--timeout", "0"), NOT_LIVE)):
                        done = vornctl(*at(fake.port, *args))
                        self.assertEqual(done.returncode, code, (args, done.stderr))
                        self.assertEqual(done.stdout, "")
                        self.assertIn(message, done.stderr)

    def test_members_of_the_wrong_kind_or_missing_read_as_what_they_are(self):
        odd_health = {"status": 5, "last_sync": [1], "requests_used": "x",
                      "last_served_epoch": 1e300, "slew_remaining_sec": "a",
                      "holdover_since": {"a": None}, "last_error": "\u001b[31mred\u009b\u0007"}
        with fake_daemon({"/health": (200, body(odd_health)),
                         "/status": (200, body({"status": "live"}))}) as fake:
            done = vornctl(*at(fake.port, "status"))
        self.assertEqual(done.returncode, OK, done.stderr)
        lines = summary_lines(done.stdout)
        self.assertEqual(lines["mode"], "live")  # /health's is no text: /status's
        self.assertEqual(lines["last sync"], "[1]")
        self.assertEqual(lines["last error"], "\\u001b[31mred\\u009b\\u0007")
        self.assertEqual(lines["holdover since"], '{"a":null}')
        self.assertEqual(lines["served floor"], "1e+300")
        self.assertEqual(lines["slew remaining"], "unknown")
        self.assertEqual(lines["quota"], "x used, limit unknown (unknown)")
        self.assertNotIn("\x1b", done.stdout)
        self.assertNotIn("\x07", done.stdout)

        with fake_daemon({"/health": (200, b"{}"), "/status": (200, b"{}")}) as fake:
            done = vornctl(*at(fake.port, "status"))
        self.assertEqual(done.returncode, NOT_LIVE, done.stderr)
        lines = summary_lines(done.stdout)
        for label in ("mode", "last sync", "last error", "holdover since", "slew remaining",
                      "served floor", "quota period", "poll interval", "next poll"):
            self.assertEqual(lines[label], "unknown", label)

    def test_now_needs_a_vorn_time_text(self):
        cases = [({"vorn_time": 12}, UNREACHABLE, "", "holds no vorn time text"),
                 ({"status": "no_cache_yet"}, NOT_LIVE, "", "no time served yet"),
                 ({"vorn_time": "2026-01-01T00:00:00.000000Z", "daemon_mode": "holdover"}, OK,
                  "2026-01-01T00:00:00.000000Z\n", "served in holdover (last sync unknown)")]
        for answer, code, out, message in cases:
            with self.subTest(answer=answer), fake_daemon({"/now": (200, body(answer))}) as fake:
                done = vornctl(*at(fake.port, "now"))
                self.assertEqual((done.returncode, done.stdout), (code, out), done.stderr)
                self.assertIn(message, done.stderr)

    def test_an_answer_that_never_comes_is_given_up(self):
        with harness.listening_socket() as silent:  # nothing is ever answered
            port = silent.getsockname()[1]
            cases = ((("status",), UNREACHABLE), (("now",), UNREACHABLE),
                     (("wait-live", "--timeout", "1"), NOT_LIVE))
            # Each waits out its own time-out: the three wait side by side.
            with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
                runs = [pool.submit(vornctl, *at(port, *args), timeout=120) for args, _ in cases]
                for (args, code), run in zip(cases, runs):
                    with self.subTest(args=args):
                        done = run.result()
                        self.assertEqual(done.returncode, code, done.stderr)
                        self.assertIn("timed out", done.stderr)


if __name__ == "__main__":
    unittest.main()
