"""libvornclient's calls on the real daemon's page never go back, from many threads in several
processes at once: while the stand-in steps its time back and forth, so that each reading slews
the model (backwards too, with VORN_MAX_SLEW_RATE above 1, a page whose time runs back), and
across kill -9 and restarts, after which the threads switch to the fresh page and open handles
on it while others still read the dead daemon's."""

import os
import signal
import subprocess
import tempfile
import unittest

import harness

PROCESSES = 3
THREADS = 4
LIVES = 3
STEPS = 4


class Readers:
    """PROCESSES page_reader processes of THREADS threads each, ready (each has had a time) on
    entry; stop() ends them and returns their result lines, split."""

    def __init__(self, path):
        self.path = path
        self.procs = []

    def __enter__(self):
        for _ in range(PROCESSES):
            self.procs.append(subprocess.Popen(
                [os.environ["PAGE_READER_BIN"], self.path, str(THREADS)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        for proc in self.procs:
            line = proc.stdout.readline()
            if line.strip() != "ready":
                raise AssertionError(f"a reader never had a time: {line!r}")
        return self

    def stop(self):
        results = []
        for proc in self.procs:
            out, _ = proc.communicate(timeout=60)
            if proc.returncode != 0:
                raise AssertionError(f"a reader ended with status {proc.returncode}")
            highest, returned, back, most = (int(x) for x in out.split())
            results.append((highest, returned, back, most))
        self.procs = []
        return results

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()


class PageOrderTest(unittest.TestCase):

    def test_calls_never_go_back_through_steps_and_restarts(self):
        cases = [("slews at the default rate", {}),
                 ("slews that run the time backwards", {"VORN_MAX_SLEW_RATE": "2"})]
        for name, extra in cases:
            with self.subTest(name), \
                    tempfile.TemporaryDirectory(prefix="vornd-order-") as workdir, \
                    harness.Standin(api_key="order-key", offset=5.0) as upstream:
                env = upstream.daemon_env(VORN_SHM_FILE="page", VORN_ACTIVE_REFRESH_SEC="0.1",
                                          VORN_IDLE_REFRESH_SEC="0.1", VORN_HTTP_TIMEOUT="2",
                                          **extra)
                path = os.path.join(workdir, "page")
                readers, results = Readers(path), []
                try:
                    for life in range(LIVES):
                        with harness.Daemon(env, workdir=workdir) as d:
                            if life == 0:
                                harness.wait_until(lambda: "vorn_time" in d.get("/now").body,
                                                   message="a time")
                                readers.__enter__()
                            for step in range(STEPS):
                                upstream.configure({"step_sec": -0.3 if step % 2 == 0 else 0.2})
                                seen = upstream.stats()["requests"]
                                # Two readings after the step: one under way at the step may
                                # carry the old time.
                                harness.wait_until(
                                    lambda: upstream.stats()["requests"] > seen + 1,
                                    timeout=30, message="readings after the step")
                            if life == LIVES - 1:
                                results = readers.stop()
                            else:
                                # The readers go on over the dead daemon's page, and over the
                                # fresh one as soon as the next daemon puts it in place.
                                d.send_signal(signal.SIGKILL)
                                self.assertEqual(d.wait_exit(5), -signal.SIGKILL)
                finally:
                    readers.__exit__(None, None, None)
                self.assertEqual(len(results), PROCESSES)
                for highest, returned, back, most in results:
                    self.assertGreater(returned, 0)
                    self.assertEqual(back, 0, f"{back} calls went back, by up to {most} ns")


if __name__ == "__main__":
    unittest.main()
