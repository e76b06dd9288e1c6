"""A host wall clock stepped into next month and back, through the real daemon (a preloaded shim
moves its CLOCK_REALTIME): each upstream request counts in the month the clock shows when it
goes out, the month stepped back into resumes its own count, and a restart during the step back
forgets neither month."""

import datetime
import os
import shutil
import tempfile
import unittest

import harness

QUIET = {
    "VORN_ACTIVE_REFRESH_SEC": "600",
    "VORN_IDLE_REFRESH_SEC": "600",
    "VORN_HOLDOVER_RETRY_SEC": "600",
    "VORN_REQUESTS_LIMIT": "10",
}


def month_start(moment):
    return moment.strftime("%Y-%m-01T00:00:00+00:00")


class ClockStepTest(unittest.TestCase):
    def setUp(self):
        # The daemon's clock runs from the middle of this month, so that the host's own month
        # can't end during the test; one step takes it 31 days on, into the next month.
        now = datetime.datetime.now(datetime.timezone.utc)
        mid_month = now.replace(day=15, hour=12, minute=0, second=0, microsecond=0)
        self.this_month = month_start(mid_month)
        self.next_month = month_start(mid_month + datetime.timedelta(days=31))
        self.in_this_month = (mid_month - now).total_seconds()
        self.in_next_month = self.in_this_month + 31 * 86400
        self.workdir = tempfile.mkdtemp(prefix="vornd-e2e-clock-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.offset_file = os.path.join(self.workdir, "..",
                                        os.path.basename(self.workdir) + ".offset")
        self.addCleanup(lambda: os.path.exists(self.offset_file) and os.remove(self.offset_file))
        self.step_clock(self.in_this_month)
        self.upstream = harness.Standin(tls=False).start()
        self.addCleanup(self.upstream._cleanup, False)
        self.env = self.upstream.daemon_env(**QUIET, **{
            "LD_PRELOAD": os.environ["VORND_CLOCK_SHIM"],
            "VORND_CLOCK_OFFSET_FILE": self.offset_file,
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "verify_asan_link_order=0"]))})

    def step_clock(self, seconds):
        with open(self.offset_file, "w") as f:
            f.write(str(int(seconds)))

    def sent(self):
        return self.upstream.stats()["requests"]

    def usage_in(self, daemon, period, earlier=0):
        """The usage file once it counts in period and every request sent is counted: in the
        file's months, or among the earlier ones' requests, which the file leaves out."""
        usage = daemon.usage()
        if not usage or usage["period_start"] != period:
            return None
        later = sum(p["requests_used"] for p in usage.get("later_periods", []))
        return usage if usage["requests_used"] + later + earlier == self.sent() else None

    def wake_into(self, daemon, period, earlier=0):
        return harness.wake_until(lambda: daemon.get("/now"),
                                  lambda: self.usage_in(daemon, period, earlier),
                                  message=f"a request counted in {period}", timeout=30)[0]

    def test_a_month_stepped_into_and_back_keeps_each_count(self):
        this_month, next_month = self.this_month, self.next_month
        with harness.Daemon(self.env, workdir=self.workdir) as daemon:
            first = harness.wait_until(lambda: self.usage_in(daemon, this_month), timeout=30,
                                       message="the first request counted in this month")
            self.step_clock(self.in_next_month)
            there = self.wake_into(daemon, next_month, earlier=first["requests_used"])
            self.assertNotIn("later_periods", there)
            self.step_clock(self.in_this_month)
            back = self.wake_into(daemon, this_month)
            self.assertGreater(back["requests_used"], first["requests_used"])
            # This month's own count went on; next month's waits in the file.
            self.assertEqual(back["later_periods"],
                             [{"period_start": next_month,
                               "requests_used": there["requests_used"]}])
            self.assertEqual(back["quota_status"], "ok")
            status = daemon.get("/status").body
            self.assertEqual(status["usage_period_start"], this_month)
            self.assertEqual(status["requests_used"], back["requests_used"])

        # A restart while the clock is back: both months come back from the file.
        before = self.sent()
        with harness.Daemon(self.env, workdir=self.workdir) as daemon:
            again = harness.wait_until(lambda: self.sent() > before and
                                       self.usage_in(daemon, this_month), timeout=30,
                                       message="the first request after the restart")
            self.assertEqual(again["requests_used"],
                             back["requests_used"] + self.sent() - before)
            self.step_clock(self.in_next_month)
            before = self.sent()
            resumed = self.wake_into(daemon, next_month, earlier=again["requests_used"])
            self.assertEqual(resumed["requests_used"],
                             there["requests_used"] + self.sent() - before)


if __name__ == "__main__":
    unittest.main()
