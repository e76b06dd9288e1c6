"""The daemon's log on stderr: the start-up lines, each event of a failing, recovering and
exhausting upstream told once, the rate limit of a long failure, what start-up says can never
work, the journal's form, the level setting, and neither the key nor the URL's query anywhere."""

import fcntl
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

import harness

KEY = "log-test-key-5f3a9c"
QUERY_SECRET = "query-secret-7b2e41"

# Fast polling: a poll every 3 s, live for 4.5 s after a success (room for a slow attempt on a
# busy machine), and a failure retried after half a second.
FAST = {
    "VORN_ACTIVE_REFRESH_SEC": "3",
    "VORN_IDLE_REFRESH_SEC": "3",
    "VORN_HOLDOVER_RETRY_SEC": "0.5",
    "VORN_HTTP_TIMEOUT": "5",
}
# Faster still, for tests that look at no mode line: a poll every half second.
BRISK = {"VORN_ACTIVE_REFRESH_SEC": "0.5", "VORN_IDLE_REFRESH_SEC": "0.5"}

# A plain line: "2026-12-16T21:30:00.123Z info: text".
PLAIN_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug): (.*)$")
JOURNAL_LINE = re.compile(r"^<([3-7])>(.*)$")


class Daemon(harness.Daemon):
    """A daemon whose whole stderr is kept once it has ended (the harness removes its file)."""

    final_stderr = None

    def _finish(self, failing):
        self._kill()
        self.final_stderr = self.stderr_text()
        super()._finish(failing)


def log_lines(d):
    """The (level, text) of every line the daemon wrote to stderr; fails on any other line."""
    lines = []
    for line in d.stderr_text().splitlines():
        found = PLAIN_LINE.match(line)
        if not found:
            raise AssertionError(f"not a log line: {line!r}")
        lines.append((found.group(1), found.group(2)))
    return lines


def texts(d):
    return [text for _, text in log_lines(d)]


class LogTest(unittest.TestCase):
    """Every daemon a test starts goes through self.daemon: at the end of the test, every line
    of its stderr is searched for the key and the URL's query."""

    def setUp(self):
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            text = d.final_stderr if d.final_stderr is not None else d.stderr_text()
            self.assertTrue(text or d.proc is None, "no stderr kept")
            self.assertNotIn(KEY, text)
            self.assertNotIn(QUERY_SECRET, text)
            self.assertNotIn("token=", text)

    def daemon(self, env, **kwargs):
        d = Daemon(env, **kwargs)
        self.daemons.append(d)
        return d

    @staticmethod
    def standin():
        return harness.Standin(api_key=KEY)

    @staticmethod
    def env_for(upstream, **more):
        return upstream.daemon_env(**{"VORN_API_URL": f"{upstream.url}?token={QUERY_SECRET}",
                                      **FAST, **more})

    def wait_line(self, d, pattern, timeout=30.0):
        """The first line whose text matches pattern, waited for."""
        def find():
            return next((t for t in texts(d) if re.search(pattern, t)), None)
        return harness.wait_until(find, timeout=timeout, interval=0.05,
                                  message=f"a line matching {pattern!r}")

    def assert_once(self, d, pattern):
        matching = [t for t in texts(d) if re.search(pattern, t)]
        self.assertEqual(len(matching), 1, f"{pattern!r} in {texts(d)}")
        return matching[0]


class StartAndExit(LogTest):
    def test_start_names_version_address_files_origin_key_and_limit_and_exit_its_signal(self):
        with self.standin() as upstream, \
                self.daemon(self.env_for(upstream, VORN_REQUESTS_LIMIT="500",
                                         VORN_IDLE_REFRESH_SEC="60")) as d:
            start = self.assert_once(d, r"^vornd \S+ starting: ")
            version = d.get("/status")[2]["version"]
            self.assertTrue(start.startswith(f"vornd {version} starting: "), start)
            self.assertIn(f"upstream https://127.0.0.1:{upstream.port}, key present", start)
            self.assertIn("cache file vorn_cache.json, usage file vorn_usage.json", start)
            self.assertIn("limit 500 requests a month", start)
            self.assertIn(f"listening on 127.0.0.1:{d.port}", texts(d))
            self.assert_once(d, r"^state at start-up: mode warming, no reading yet; quota ok: "
                                r"0 of 500 requests used")
            self.wait_line(d, r"^mode warming -> live$")
            self.assertEqual(d.stop(signal.SIGINT), 0)
            self.assertEqual(log_lines(d)[-1], ("info", "exiting on SIGINT"))
            for level, text in log_lines(d):
                self.assertIn(level, ("info",), text)

    def test_a_restart_names_the_mode_it_resumes_in(self):
        workdir = tempfile.mkdtemp(prefix="vornd-log-")
        try:
            with self.standin() as upstream:
                # Polls a second apart: the success ages past 1.5 x the idle interval soon.
                env = self.env_for(upstream, VORN_ACTIVE_REFRESH_SEC="1",
                                   VORN_IDLE_REFRESH_SEC="1")
                with self.daemon(env, workdir=workdir) as first:
                    self.wait_line(first, r"^mode warming -> live$")
                    harness.wait_until(lambda: first.cache_text(), message="a cache file")
                    self.assertEqual(first.stop(), 0)
                    self.assertEqual(texts(first)[-1], "exiting on SIGTERM")
                    last_ok = harness.epoch_from_iso(first.cache()["last_ok"])
                # Once the success is older than 1.5 x the idle interval: a start in holdover.
                harness.wait_until(lambda: time.time() > last_ok + 1.5 * 1 + 0.5,
                                   message="the last success aged past the live interval")
                with self.daemon(env, workdir=workdir) as second:
                    resumed = self.assert_once(second, r"^state at start-up: ")
                    self.assertRegex(resumed, r"^state at start-up: mode holdover, last success "
                                              + harness.OFFSET_FORM.pattern)
                    self.wait_line(second, r"^mode holdover -> live, correction [+-]\d+\.\d{3} s$")
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class FailingRecoveringExhausting(LogTest):
    def test_a_failure_is_told_once_then_its_recovery_holdover_and_a_large_correction(self):
        # In holdover, a failure is retried after a tenth of a second.
        with self.standin() as upstream, \
                self.daemon(self.env_for(upstream, VORN_HOLDOVER_RETRY_SEC="0.1")) as d:
            self.wait_line(d, r"^mode warming -> live$")
            upstream.set_faults({"status": 503, "count": -1})
            self.wait_line(d, r"^upstream failing: http_503$")
            holdover = self.wait_line(d, r"^mode live -> holdover")
            self.assertRegex(holdover, r"^mode live -> holdover, last success "
                                       + harness.OFFSET_FORM.pattern + "$")
            # Over twenty failed attempts in holdover: one line, no summary yet (a summary
            # comes a minute after the first line at the soonest).
            before = upstream.stats()["requests"]
            harness.wait_until(lambda: upstream.stats()["requests"] - before >= 20,
                               timeout=60, interval=0.1, message="twenty failed attempts")
            # The upstream moves 3 s ahead meanwhile: the recovery brings a large correction.
            upstream.configure({"offset_sec": 3.0})
            upstream.clear_faults()
            recovered = self.wait_line(d, r"^upstream recovered")
            self.assertRegex(recovered, r"^upstream recovered after \d+ failed attempts in \d+ s$")
            attempts = int(re.search(r"after (\d+) failed", recovered).group(1))
            self.assertGreaterEqual(attempts, 20)
            self.wait_line(d, r"^mode holdover -> live, correction \+[23]\.\d{3} s$")
            self.wait_line(d, r"^large correction of \+[23]\.\d{3} s to the upstream reading, "
                              r"worked in over \d+\.\d s$")
            for pattern in (r"^upstream failing", r"^upstream still failing", r"^upstream recovered",
                            r"^mode live -> holdover", r"^mode holdover -> live",
                            r"^large correction"):
                with self.subTest(line=pattern):
                    expected = 0 if "still" in pattern else 1
                    found = [t for t in texts(d) if re.search(pattern, t)]
                    self.assertEqual(len(found), expected, texts(d))
            levels = {text: level for level, text in log_lines(d)}
            self.assertEqual(levels["upstream failing: http_503"], "warning")
            self.assertEqual(levels[holdover], "warning")
            self.assertEqual(levels[recovered], "info")

    def test_each_quota_grade_and_the_exhaustion_are_told_once(self):
        with self.standin() as upstream, \
                self.daemon(self.env_for(upstream, VORN_REQUESTS_LIMIT="10",
                                         VORN_ACTIVE_REFRESH_SEC="0.2",
                                         VORN_IDLE_REFRESH_SEC="0.2")) as d:
            exhausted = self.wait_line(d, r"^quota exhausted", timeout=60)
            period = harness.period_start_now()
            self.assertEqual(exhausted, f"quota exhausted: 10 of 10 requests used in the period "
                                        f"from {period}; no upstream request until "
                                        + exhausted.rsplit(" ", 1)[1])
            # Waiting out the quota, the mode turns to holdover with time alone (after the
            # exhaustion: a slow attempt on a busy machine may have turned it once before).
            harness.wait_until(
                lambda: any(t.startswith("mode live -> holdover")
                            for t in texts(d)[texts(d).index(exhausted):]),
                timeout=60, interval=0.05, message="holdover after the exhaustion")
            self.assert_once(d, r"^quota warning: 8 of 10 requests used")
            self.assert_once(d, r"^quota critical: 9 of 10 requests used")
            self.assert_once(d, r"^quota exhausted")
            levels = dict((text, level) for level, text in log_lines(d))
            self.assertEqual(levels[exhausted], "error")


class CanNeverWork(LogTest):
    def test_start_up_names_each_setting_that_can_never_work_and_still_serves(self):
        folder = tempfile.mkdtemp(prefix="vornd-log-")
        try:
            cases = [
                ({"VORN_API_URL": f"ftp://127.0.0.1/time?token={QUERY_SECRET}"},
                 r'^unsupported upstream URL scheme "ftp" \(https or http only\): no upstream '
                 r"request can ever be made$"),
                ({"VORN_API_URL": f"http://vorn.example/time?token={QUERY_SECRET}"},
                 r'^plain http is refused for non-loopback host "vorn\.example"; use https: no '
                 r"upstream request can ever be made$"),
                ({"VORN_API_URL": "https://[/time"}, r"^bad upstream URL: "),
                ({"VORN_CA_FILE": os.path.join(folder, "missing.pem")},
                 r"missing\.pem.*: every upstream attempt fails$"),
                ({"VORN_CACHE_FILE": os.path.join(folder, "nowhere", "vorn_cache.json")},
                 r"^the folder \S+nowhere of VORN_CACHE_FILE \(\S+\) does not exist: nothing can "
                 r"be saved there$"),
                ({"VORN_USAGE_FILE": os.path.join(folder, "nowhere", "vorn_usage.json")},
                 r"^the folder \S+nowhere of VORN_USAGE_FILE"),
            ]
            env = {"VORN_API_URL": "https://127.0.0.1:9/time", "VORN_API_KEY": KEY,
                   "VORN_HOLDOVER_RETRY_SEC": "3600"}
            for more, pattern in cases:
                with self.subTest(setting=more), self.daemon({**env, **more}) as d:
                    # Told at start-up, before the listener opens; the daemon serves on.
                    line = self.assert_once(d, pattern)
                    lines = log_lines(d)
                    self.assertIn(("error", line), lines)
                    listening = next(i for i, (_, t) in enumerate(lines)
                                     if t.startswith("listening on"))
                    self.assertLess(lines.index(("error", line)), listening)
                    self.assertEqual(d.get("/health").status, 200)
                    self.assertTrue(d.running())
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_missing_key_is_a_warning_and_no_failure_run(self):
        with self.daemon({"VORN_API_URL": "https://127.0.0.1:9/time", **FAST}) as d:
            self.assert_once(d, r"^no API key .*: no upstream request is ever made")
            harness.wait_until(lambda: d.get("/health").body.get("last_error"),
                               message="a first attempt")
            time.sleep(1.5)  # a few attempts, each of them missing_api_key
            self.assertFalse([t for t in texts(d) if "failing" in t], texts(d))


class CaptureRisk(LogTest):
    def test_plain_http_on_a_loopback_port_any_user_may_bind_is_a_warning(self):
        with harness.Standin(api_key=KEY, tls=False) as upstream, \
                self.daemon(self.env_for(upstream)) as d:
            line = self.assert_once(d, r"^the upstream is plain http on this machine's port ")
            self.assertIn(f"port {upstream.port}, which any local user may bind", line)
            self.assertIn("sees the key", line)
            self.assertIn(("warning", line), log_lines(d))
        # https, like the start-up test's daemon, is told nothing of the kind; nor is a daemon
        # that has no key to lose.
        with self.daemon({"VORN_API_URL": f"http://127.0.0.1:{harness.free_port()}/time"}) as d:
            self.assertFalse([t for t in texts(d) if "plain http" in t], texts(d))


class BlockedStderr(LogTest):
    def test_a_stderr_that_nobody_reads_stops_neither_attempts_nor_answers_nor_the_exit(self):
        # Every interval 0: attempts follow one another at once, each with a line or two, so
        # that the pipe (made as small as it goes) and the log's queue fill within seconds.
        env = {"VORN_ACTIVE_REFRESH_SEC": "0", "VORN_IDLE_REFRESH_SEC": "0",
               "VORN_HOLDOVER_RETRY_SEC": "0", "VORN_LOG_LEVEL": "debug",
               "VORN_HTTP_TIMEOUT": "5"}
        # The attempts' pace is the pace of the usage file's syncs: in memory they come fast.
        workdir = None
        if os.path.isdir("/dev/shm"):
            workdir = tempfile.mkdtemp(prefix="vornd-e2e-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, workdir, True)
        with harness.Standin(api_key=KEY, tls=False) as upstream, \
                self.daemon(self.env_for(upstream, **env), port=harness.free_port(),
                            workdir=workdir, stderr_pipe=True) as d:
            try:
                fcntl.fcntl(d.proc.stderr.fileno(), fcntl.F_SETPIPE_SZ, 4096)
            except OSError:
                pass  # holding more already: it only takes longer to fill
            # Every other attempt fails, with an error text of some length.
            failing = {"body": '{"vorn_time": "' + "x" * 300, "count": 1}
            for _ in range(150):
                upstream.set_faults(failing)
                upstream.set_faults({"status": 200, "count": 1})

            def dropped():
                text = d.get("/metrics").raw.decode()
                found = re.search(r"(?m)^vornd_log_lines_dropped_total (\S+)$", text)
                return found and float(found.group(1)) > 0
            try:
                harness.wait_until(dropped, timeout=60, interval=0.1, message="a full log queue")
            except AssertionError as e:
                raise AssertionError(f"{e}; attempts: {upstream.stats()['requests']}") from None
            # The log is stuck; the attempts go on, and /now answers.
            sent = upstream.stats()["requests"]
            harness.wait_until(lambda: upstream.stats()["requests"] >= sent + 20, timeout=30,
                               message="attempts after the log stopped taking lines")
            status, _, body = d.get("/now")
            self.assertEqual(status, 200)
            self.assertIn("vorn_time", body)
            # The end waits a moment for the log (kExitLogWaitSec), not for good.
            asked = time.monotonic()
            self.assertEqual(d.stop(timeout=10), 0)
            self.assertLess(time.monotonic() - asked, 2.0)
        # What did get out is whole lines, the first of them the start line.
        lines = log_lines(d)
        self.assertTrue(lines[0][1].startswith("vornd "), lines[:3])


class SaveErrors(LogTest):
    def test_save_failures_are_told_once_each_and_their_recovery(self):
        with self.standin() as upstream:
            folder = tempfile.mkdtemp(prefix="vornd-log-state-")
            try:
                state = os.path.join(folder, "state")
                os.mkdir(state)
                env = self.env_for(upstream, **BRISK,
                                   VORN_CACHE_FILE=os.path.join(state, "vorn_cache.json"),
                                   VORN_USAGE_FILE=os.path.join(state, "vorn_usage.json"))
                with self.daemon(env) as d:
                    harness.wait_until(lambda: os.path.exists(env["VORN_USAGE_FILE"]),
                                       message="a usage file")
                    # The folder goes away under the daemon: every save fails from then on.
                    moved = os.path.join(folder, "moved")
                    os.rename(state, moved)
                    used = d.get("/health").body["requests_used"]
                    self.wait_line(d, r"^usage save failing: ")
                    self.wait_line(d, r"^cache save failing: ")
                    harness.wait_until(lambda: d.get("/health").body["requests_used"] >= used + 3,
                                       timeout=60, message="more failed saves")
                    os.rename(moved, state)
                    self.wait_line(d, r"^usage save recovered after \d+ failed attempts? in \d+ s$")
                    self.wait_line(d, r"^cache save recovered after \d+ failed attempts? in \d+ s$")
                    for what in ("usage save", "cache save"):
                        self.assert_once(d, rf"^{what} failing: ")
                        levels = [l for l, t in log_lines(d) if t.startswith(f"{what} failing")]
                        self.assertEqual(levels, ["error"])
            finally:
                shutil.rmtree(folder, ignore_errors=True)

    def test_a_load_error_is_one_line_at_start_up(self):
        with self.standin() as upstream:
            d = self.daemon(self.env_for(upstream, VORN_HOLDOVER_RETRY_SEC="3600"))
            for name in ("vorn_usage.json", "vorn_cache.json"):
                with open(d.path(name), "w") as f:
                    f.write("{not json")
            with d:
                self.wait_line(d, r"^listening on ")
                self.assert_once(d, r"^cache load failed, starting without a reading: "
                                    r"vorn_cache\.json: ")
                self.assert_once(d, r"^usage load failed, counting from 0: vorn_usage\.json: ")


class Forms(LogTest):
    def test_with_journal_stream_every_line_carries_a_priority_and_no_timestamp(self):
        with self.standin() as upstream:
            env = self.env_for(upstream, JOURNAL_STREAM="8:12345")
            with self.daemon(env) as d:
                self.assertGreater(d.port, 0)  # found through the journal's form of the line
                upstream.set_faults({"status": 500, "count": 1})
                harness.wait_until(lambda: "<4>upstream failing: http_500" in d.stderr_text(),
                                   timeout=30, message="the failure line")
                self.assertEqual(d.stop(), 0)
                lines = d.stderr_text().splitlines()
                for line in lines:
                    self.assertRegex(line, JOURNAL_LINE)
                    self.assertNotRegex(line, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning)")
                self.assertRegex(lines[0], r"^<6>vornd \S+ starting: ")
                self.assertIn(f"<6>listening on 127.0.0.1:{d.port}", lines)
                self.assertEqual(lines[-1], "<6>exiting on SIGTERM")

    def test_level_error_silences_info_and_warning_lines(self):
        folder = tempfile.mkdtemp(prefix="vornd-log-")
        try:
            port = harness.free_port()
            with self.standin() as upstream:
                env = self.env_for(upstream, **BRISK, VORN_LOG_LEVEL="error", VORN_BIND_PORT=port,
                                   VORN_USAGE_FILE=os.path.join(folder, "gone", "usage.json"))
                with self.daemon(env) as d:
                    harness.wait_until(lambda: d.get("/health").body.get("status") == "live",
                                       timeout=30, message="live")
                    upstream.set_faults({"status": 503, "count": 1})
                    self.wait_line(d, r"^usage save failing: ")
                    harness.wait_until(lambda: upstream.stats()["faults_queued"] == 0,
                                       message="the failing attempt")
                    self.assertEqual(d.stop(), 0)
                    lines = log_lines(d)
                    self.assertTrue(lines)
                    self.assertEqual({level for level, _ in lines}, {"error"}, lines)
                    self.assertTrue(any(t.startswith("the folder ") for _, t in lines))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_level_debug_adds_a_line_per_attempt(self):
        with self.standin() as upstream, \
                self.daemon(self.env_for(upstream, VORN_LOG_LEVEL="debug")) as d:
            line = self.wait_line(d, r"^upstream attempt succeeded, next in \d+\.\d s unless woken$")
            self.assertIn(("debug", line), log_lines(d))
            self.assertIn("info", {level for level, _ in log_lines(d)})

    def test_a_bad_level_ends_start_up_naming_the_variable(self):
        with self.daemon({"VORN_LOG_LEVEL": "verbose"}, wait=False) as d:
            self.assertEqual(d.wait_exit(10), 2)
            self.assertIn('VORN_LOG_LEVEL is not one of error, warning, info, debug: "verbose"',
                          d.stderr_text())
            self.assertEqual(d.files(), [])


if __name__ == "__main__":
    unittest.main()
