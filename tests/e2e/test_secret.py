"""The API key never leaves the daemon except in the x-api-key header: after a run through every
fetch outcome (success, a wrong key, 503, an array, not JSON, a time-out, a reset, a refused
connection, an untrusted certificate) it is in neither file, no answer and not in stderr."""

import json
import os
import subprocess
import tempfile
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
        return harness.wake_until(
            lambda: d.get("/now"),
            lambda: (lambda h: h if test(h["last_error"]) else None)(d.get("/health").body),
            message, timeout=30)[0]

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


def pieces(secret, run=8):
    """Every run of `run` characters of secret (kSecretRunChars): none of them may show."""
    return {secret[i:i + run] for i in range(len(secret) - run + 1)}


class EchoedKeyTest(unittest.TestCase):
    """An upstream that echoes the key into its answer puts it into the readers' error texts;
    last_error, and with it /health, /status, vornctl status, the cache file and its synced copy,
    shows no piece of it."""

    def test_an_answer_that_echoes_the_key_leaves_it_in_no_answer_file_or_log_line(self):
        bodies = [
            '{"vorn_time": "%s"}' % SECRET,  # an unreadable time text, quoted
            '{"vorn_time": "%s' % SECRET,  # an unterminated string, quoted by the JSON reader
            '{"vorn_time": "%s%s"}' % ("p" * 52, SECRET),  # the quote cut inside the key
        ]
        seen = []
        with harness.Standin(api_key=SECRET) as up, \
                harness.Daemon(up.daemon_env(**ON_DEMAND)) as d:
            harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30,
                               message="the first reading")
            errors = [None]
            for body in bodies:
                # A good reading in between clears last_error, so that each body's own error
                # shows, also where two bodies come to the same text.
                up.clear_faults()
                harness.wake_until(lambda: d.get("/now"),
                                   lambda: d.get("/health").body["last_error"] is None,
                                   "a good reading in between", timeout=30)
                up.set_faults({"body": body, "count": -1})
                health, _ = harness.wake_until(
                    lambda: d.get("/now"),
                    lambda: (lambda h: h if h["last_error"] is not None else None)(
                        d.get("/health").body),
                    f"the error of {body!r}", timeout=30)
                self.assertTrue(health["last_error"].startswith("req_error: "), health)
                errors.append(health["last_error"])
                d.get("/now")  # an answer that carries a time writes the cache file
                status = subprocess.run([os.environ["VORNCTL_BIN"], "--port", str(d.port),
                                         "status"], capture_output=True, timeout=60)
                seen += [("/health", d.get("/health").raw), ("/status", d.get("/status").raw),
                         ("vornctl status", status.stdout + status.stderr)]
                for name in os.listdir(d.workdir):
                    with open(os.path.join(d.workdir, name), "rb") as f:
                        seen.append((name, f.read()))
            # The synced copy follows the cache file within a fraction of a second.
            synced = d.cache_path + ".synced"
            last_error = lambda text: text and json.loads(text)["last_error"]
            harness.wait_until(lambda: last_error(harness.read_text(synced)) == errors[-1],
                               timeout=10, message="the synced copy of the last error")
            seen.append(("the last synced copy", harness.read_text(synced).encode()))
            d.stop()
            seen.append(("stderr", d.stderr_text().encode()))
        print("\n  errors: " + "; ".join(map(str, errors[1:])), flush=True)
        self.assertIn("vorn_cache.json.synced", [name for name, _ in seen])
        for where, raw in seen:
            for piece in pieces(SECRET):
                self.assertNotIn(piece.lower().encode(), raw.lower(), f"the key is in {where}")


class FleetUrlTest(unittest.TestCase):
    """A user and password in an etcd URL would be logged, shown by /health and sent as Basic
    auth: start-up refuses them with exit status 2, naming the variable, never the password."""

    def test_an_etcd_url_with_a_password_ends_start_up_without_showing_it(self):
        port = harness.free_port()
        for urls in (f"http://user:{SECRET}@127.0.0.1:{port}",
                     f"http://127.0.0.1:{port},https://{SECRET}@127.0.0.1:{port}"):
            d = harness.Daemon({"VORN_FLEET_ETCD": urls, "VORN_API_KEY": "k"}, wait=False)
            with d:
                self.assertEqual(d.wait_exit(), 2)
                text = d.stderr_text()
            self.assertIn("VORN_FLEET_ETCD", text)
            self.assertNotIn(SECRET, text)
            self.assertNotIn("listening on", text)


if __name__ == "__main__":
    unittest.main()
