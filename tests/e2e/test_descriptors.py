"""Descriptors under a flood of connections: on a low descriptor limit the daemon caps its
connections below the limit, so that every save and upstream exchange still finds a descriptor.
Idle clients then wait in the listen backlog; the cache file, its synced copy and the usage file
go on being saved, and after a SIGKILL the served time resumes at no less than any answer given
more than a second before the kill."""

import os
import resource
import signal
import socket
import tempfile
import time
import unittest

import harness

DESCRIPTOR_LIMIT = 1024
FLOOD = 1100  # idle connections: more than the limit
RESERVED = 64  # descriptors the daemon keeps for its files and exchanges
FAST = {"VORN_ACTIVE_REFRESH_SEC": "0.2", "VORN_IDLE_REFRESH_SEC": "0.2",
        "VORN_HOLDOVER_RETRY_SEC": "0.2", "VORN_HTTP_TIMEOUT": "2"}


def raise_nofile(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def held_sockets(pid):
    """Sockets the process holds: its connections, the listener and its own few."""
    held = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:")
        except FileNotFoundError:
            pass
    return held


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"no {name} in /metrics")


class DescriptorFloodTest(unittest.TestCase):

    def setUp(self):
        if raise_nofile(FLOOD + 500) < FLOOD + 500:
            self.skipTest("not enough descriptors for the flood")
        self.flood = []

    def tearDown(self):
        self.close_flood()

    def close_flood(self):
        for s in self.flood:
            s.close()
        self.flood = []

    def open_flood(self, port):
        for _ in range(FLOOD):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((harness.LOOPBACK, port))
            except BlockingIOError:
                pass
            self.flood.append(s)

    def test_saves_go_on_under_a_flood_beyond_the_descriptor_limit(self):
        with tempfile.TemporaryDirectory(prefix="vornd-fd-") as workdir, \
                harness.Standin(api_key="fd-key") as upstream:
            d = harness.Daemon(upstream.daemon_env(**FAST), workdir=workdir)
            d.argv = ["prlimit", f"--nofile={DESCRIPTOR_LIMIT}:{DESCRIPTOR_LIMIT}", "--"] + d.argv
            with d:
                harness.wait_until(lambda: "vorn_time" in d.get("/now").body,
                                   message="a first reading")
                # The clients connect before the flood and keep their connections: they are
                # answered throughout, and every answer waits for a cache save.
                with harness.NowClients(d.port, 2, timeout=5) as clients:
                    harness.wait_until(lambda: clients.answers > 10, message="answers")
                    self.open_flood(d.port)
                    cap = DESCRIPTOR_LIMIT - RESERVED
                    harness.wait_until(lambda: held_sockets(d.pid) >= cap - 10, timeout=20,
                                       message="the daemon near its connection cap")
                    # The flood is held for a few seconds of saves and fetches, well inside
                    # the idle connections' 10 s time-out.
                    counted = clients.answers
                    time.sleep(3)
                    self.assertGreater(clients.answers, counted, "no answers during the flood")
                    held = len(os.listdir(f"/proc/{d.pid}/fd"))
                    killed_at = time.monotonic()
                    d.send_signal(signal.SIGKILL)
                    self.assertEqual(d.wait_exit(5), -signal.SIGKILL)
                self.close_flood()
                log = d.stderr_text()
                self.assertNotIn("Too many open files", log)
                self.assertNotIn("save failing", log)
                self.assertIn(f"descriptor limit {DESCRIPTOR_LIMIT}: at most {cap} connections",
                              log)
                # The cap's connections, and the few descriptors of the daemon's own that were
                # open then: the reserve stayed free.
                self.assertLessEqual(held, cap + 24)
                settled = clients.highest_before(killed_at - 1.0)
                self.assertIsNotNone(settled)

            # The restart serves from the files alone (no key: nothing is fetched).
            with harness.Daemon({"VORN_API_KEY": None}, workdir=workdir) as again:
                first = again.get("/now").body
                self.assertGreaterEqual(
                    harness.micros_from_iso(first["vorn_time"]), settled,
                    f"after the kill {first['vorn_time']} is below "
                    f"{harness.z_text(settled)}, answered more than 1 s before it")
                error = again.get("/health").body["last_error"] or ""
                self.assertFalse(error.startswith(("cache_load_error", "usage_load_error")), error)

    def test_the_cap_follows_the_descriptor_limit(self):
        # The soft limit is raised to the hard one first; the cap is the limit less the reserve,
        # never above 4096 and never below 1.
        cases = [("512:512", "descriptor limit 512: at most 448 connections"),
                 ("256:4096", "descriptor limit 4096: at most 4032 connections"),
                 ("8192:8192", None),  # the cap stays 4096: no line
                 ("48:48", "descriptor limit 48: at most 1 connections")]
        for limits, line in cases:
            with self.subTest(limits=limits):
                d = harness.Daemon({"VORN_API_KEY": None})
                d.argv = ["prlimit", f"--nofile={limits}", "--"] + d.argv
                with d:
                    self.assertEqual(d.get("/now").status, 200)
                    log = d.stderr_text()
                    if line is None:
                        self.assertNotIn("descriptor limit", log)
                    else:
                        self.assertIn(line, log)
                    d.stop()


if __name__ == "__main__":
    unittest.main()
