"""What a fleet costs etcd, and whether it holds under contention: real etcd, the stand-in and N
daemons on loopback, each with a client asking /now every 0.05 s.

    python3 bench/fleet_cost.py VORND STANDIN [seconds] [fleet sizes, comma-separated]

Two runs per fleet size:
  cost        the default settings (shared readings on, the guard off): etcd requests per
              upstream fetch, etcd requests per daemon per second, and the sockets in TIME_WAIT
              towards etcd at a third, two thirds and the end of the run;
  contention  VORN_FLEET_SHARED_READINGS=0 and a poll interval of 0.2 s, so that every daemon
              claims all the time: requests sent unclaimed, requests sent against the limit,
              claim conflicts, and whether any daemon ever showed etcd as down.

etcd's requests are its gRPC server's received messages (the JSON gateway goes through it), the
difference over the run; upstream fetches are the stand-in's authorized requests. Each line ends
with the targets it meets or misses: at most 4 etcd requests per upstream fetch whatever the
fleet size, at most 1 per daemon per second, TIME_WAIT that does not grow over the run; under
contention 0 unclaimed, no more sent than the limit, etcd never shown down.
"""
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ["VORND_BIN"] = os.path.abspath(sys.argv[1])
os.environ["STANDIN_BIN"] = os.path.abspath(sys.argv[2])
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
SIZES = [int(n) for n in (sys.argv[4] if len(sys.argv) > 4 else "5,20").split(",")]
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def time_wait(etcd):
    ports = {endpoint.rsplit(":", 1)[1] for endpoint in etcd.endpoints}
    out = subprocess.run(["ss", "-Htan", "state", "time-wait"], capture_output=True, text=True,
                         check=True).stdout
    return sum(1 for line in out.splitlines()
               if any(re.search(rf":{p}\s", line + " ") for p in ports))


def metric(daemon, name):
    text = daemon.get("/metrics")[2]
    text = text if isinstance(text, str) else text.decode()
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return 0.0


class PacedClients:
    """One client per daemon asking /now every interval seconds; it also samples /health's
    fleet.etcd, remembering whether any answer said "unreachable"."""

    def __init__(self, daemons, interval=0.05):
        self.daemons, self.interval = daemons, interval
        self.stop = threading.Event()
        self.etcd_down_seen = 0
        self.threads = [threading.Thread(target=self._run, args=(d,), daemon=True)
                        for d in daemons]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(10)

    def _run(self, daemon):
        n = 0
        while not self.stop.wait(self.interval):
            try:
                daemon.get("/now", timeout=5)
                n += 1
                if n % 10 == 0:
                    fleet = daemon.get("/health", timeout=5)[2].get("fleet", {})
                    if fleet.get("etcd") != "reachable":
                        self.etcd_down_seen += 1
            except (OSError, AttributeError):
                pass


def run(size, contention):
    settings = dict(VORN_FLEET_ETCD=None)
    if contention:
        settings.update(VORN_FLEET_SHARED_READINGS=0, VORN_ACTIVE_REFRESH_SEC=0.2,
                        VORN_HOLDOVER_RETRY_SEC=0.2, VORN_REQUESTS_LIMIT=2000)
    with harness.Standin(tls=False) as upstream, harness.EtcdCluster(1) as etcd:
        settings["VORN_FLEET_ETCD"] = etcd.etcd_setting()
        env = upstream.daemon_env(**{k: str(v) for k, v in settings.items()})
        daemons = [harness.Daemon(env) for _ in range(size)]
        try:
            for d in daemons:
                d.start()
            with PacedClients(daemons) as clients:
                time.sleep(5)  # every daemon past its first fetch
                etcd_before = etcd.requests_received()
                fetched_before = upstream.stats()["authorized"]
                waits = []
                for third in range(3):
                    time.sleep(SECONDS / 3)
                    waits.append(time_wait(etcd))
                etcd_requests = etcd.requests_received() - etcd_before
                fetched = upstream.stats()["authorized"] - fetched_before
            offline = sum(metric(d, "vornd_fleet_offline_requests_total") for d in daemons)
            conflicts = sum(metric(d, "vornd_fleet_claim_conflicts_total") for d in daemons)
            total_sent = upstream.stats()["authorized"]
        finally:
            for d in daemons:
                d._cleanup(False)
    if contention:
        targets = verdicts(("0 unclaimed", offline == 0), ("sent <= limit", total_sent <= 2000),
                           ("etcd shown up", clients.etcd_down_seen == 0))
        print(f"contention {size:3d} daemons: sent {total_sent} of limit 2000, "
              f"unclaimed {int(offline)}, conflicts {int(conflicts)}, "
              f"etcd shown down in {clients.etcd_down_seen} health answers; {targets}")
    else:
        per_fetch = etcd_requests / fetched if fetched else float("inf")
        per_daemon = etcd_requests / size / SECONDS
        targets = verdicts(("<= 4 per fetch", per_fetch <= 4),
                           ("<= 1 per daemon per second", per_daemon <= 1),
                           ("TIME_WAIT flat", waits[-1] <= waits[0] + 2))
        print(f"cost       {size:3d} daemons: {fetched} fetches, {int(etcd_requests)} etcd "
              f"requests in {SECONDS:.0f} s: {per_fetch:.1f} per fetch, "
              f"{per_daemon:.2f} per daemon per second; "
              f"TIME_WAIT at 1/3, 2/3, end: {waits}; {targets}")


def verdicts(*targets):
    return ", ".join(f"{name}: {'met' if held else 'MISSED'}" for name, held in targets)


if __name__ == "__main__":
    for size in SIZES:
        run(size, contention=False)
        run(size, contention=True)
