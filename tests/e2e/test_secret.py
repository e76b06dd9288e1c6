"""The API key never leaves the daemon except in the x-api-key header: after a run through every
fetch outcome (success, a wrong key, 503, an array, not JSON, a time-out, a reset, a refused
connection, an untrusted certificate) it is in neither file, no answer and not in stderr."""

import os
import tempfile
import time
import unittest

import harness

SECRET = "k3y-Secret-7f0c9"
ON_DEMAND = {
    "VORN_ACTIVE_REFRESH_SEC": "30",
    "VORN_IDLE_REFRESH_SEC": "30",
    "VORN_HOLDOVER_RETRY_SEC": "30",
    # Room for a TLS exchange on a busy machine: a good answer is never cut.
    "VORN_HTTP_TIMEOUT": "3",
}


class SecretTest(unittest.TestCase):

    def setUp(self):
        self.seen = []  # every text the daemon gave out: answers, files, stderr

    def answers(self, d):
        for method, path in (("GET", "/now"), ("GET", "/health"), ("GET", "/status"),
                             ("GET", "/nope"), ("POST", "/now"), ("HEAD", "/health")):
            answer = d.request(method, path)
            self.seen.append((f"{method} {path}", answer.raw, str(dict(answer.headers))))
        return d.get("/health").body

    def collect_files(self, workdir):
        for name in os.listdir(workdir):
            with open(os.path.join(workdir, name), "rb") as f:
                self.seen.append((name, f.read(), ""))

    def wake_until_error(self, d, test, message):
        deadline = time.monotonic() + 30
        while True:
            d.get("/now")
            try:
                return harness.wait_until(
                    lambda: (lambda h: h if test(h["last_error"]) else None)(d.get("/health").body),
                    timeout=5, message=message)
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def run_daemon(self, env, workdir, outcomes):
        """Runs a daemon on workdir through outcomes: (fault or None, test of last_error)."""
        with harness.Daemon({**env, **ON_DEMAND}, workdir=workdir) as d:
            errors = []
            for setup, test in outcomes:
                if setup is not None:
                    setup()
                # Each outcome's text differs from the one before it.
                h = self.wake_until_error(
                    d, lambda e: test(e) and (not errors or e != errors[-1]),
                    f"outcome after {errors}")
                errors.append(h["last_error"])
                self.answers(d)
            d.stop()
            self.seen.append(("stderr", d.stderr_text().encode(), ""))
        return errors

    def test_key_appears_nowhere_after_every_outcome(self):
        with tempfile.TemporaryDirectory(prefix="vornd-secret-") as workdir, \
                harness.Standin(api_key=SECRET) as right, \
                harness.Standin(api_key="another-key") as wrong:
            env = right.daemon_env()
            self.assertEqual(env["VORN_API_KEY"], SECRET)

            def fault(**f):
                return lambda: (right.clear_faults(), right.set_faults({**f, "count": -1}))

            req = lambda e: (e or "").startswith("req_error: ")
            # The first outcome waits for the start-up's request: a last_error of None alone
            # holds before any request too.
            first_request = lambda: harness.wait_until(
                lambda: right.stats()["authorized"] >= 1, timeout=30, message="the first request")
            errors = self.run_daemon(env, workdir, [
                (first_request, lambda e: e is None),
                (fault(status=503), lambda e: e == "http_503"),
                (fault(status=401), lambda e: e == "http_401"),
                (fault(body="[1, 2]"), req),
                (fault(body="not json " + SECRET), req),
                (fault(hang=True), req),
                (fault(reset_mid_body=True), req),
                (fault(body_bytes=2 * 1024 * 1024), req),
                (right.clear_faults, lambda e: e is None),
            ])
            self.assertGreaterEqual(right.stats()["authorized"], 9)
            # A wrong key: the service refuses it.
            errors += self.run_daemon(wrong.daemon_env(VORN_API_KEY=SECRET), workdir,
                                      [(None, lambda e: e == "http_401")])
            self.assertEqual(wrong.stats()["authorized"], 0)
            self.assertGreaterEqual(wrong.stats()["requests"], 1)
            # A certificate nobody trusts, and a port that refuses the connection; the key sits
            # in the URL's query too, where a careless description would show it.
            untrusted = {**env, "VORN_CA_FILE": None}
            errors += self.run_daemon(untrusted, workdir, [(None, req)])
            closed = harness.free_port()
            errors += self.run_daemon(
                {**env, "VORN_API_URL": f"https://127.0.0.1:{closed}/time?k={SECRET}"}, workdir,
                [(None, req)])
            self.collect_files(workdir)
            print("\n  outcomes: " + "; ".join(map(str, errors)), flush=True)

        self.assertGreater(len(self.seen), 50)
        for where, raw, headers in self.seen:
            for text in (raw, headers.encode()):
                self.assertNotIn(SECRET.encode(), text, f"the key is in {where}")
                self.assertNotIn(SECRET.lower().encode(), text.lower(), f"the key is in {where}")


if __name__ == "__main__":
    unittest.main()
