"""Runs wrk against nginx (the baseline) and vornd's endpoints, interleaved, and prints ratios.
A second daemon with VORN_FLOOR_RESERVATION_SEC=1 gives the "/now resv" rows: /now answers
that a durably reserved floor covers, which wait for no save of their own."""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

VORND, SECONDS, ROUNDS = os.path.abspath(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
SHAPES = [("keep-alive", 1), ("keep-alive", 16), ("keep-alive", 64), ("close", 16)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"port {port} never opened")


def wrk(url, connections, close):
    cmd = ["wrk", "-t", "1" if connections == 1 else "2", "-c", str(connections),
           "-d", f"{max(1, round(SECONDS))}s", "--latency", url]
    if close:
        cmd[1:1] = ["-H", "Connection: close"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct, value, unit in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        lat[pct] = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, lat.get("50", float("nan")), lat.get("99", float("nan")), errors is not None


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    work = tempfile.mkdtemp(prefix="vornd-bench-")
    os.chmod(work, 0o755)  # nginx workers run unprivileged
    vport, nport, rport = free_port(), free_port(), free_port()
    epoch = time.time()
    reading = {"vorn_time": time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(epoch)),
               "utc_time": time.strftime("%Y-%m-%dT%H:%M:%S.000000Z", time.gmtime(epoch)),
               "source": "bench", "epoch_index": 1}
    with open(os.path.join(work, "vorn_cache.json"), "w") as f:
        json.dump({"cache": reading, "last_ok": None}, f)
    env = {"PATH": os.environ["PATH"], "VORN_BIND_PORT": str(vport)}
    daemon = subprocess.Popen([VORND], cwd=work, env=env, stderr=subprocess.DEVNULL)
    wait_port(vport)
    reserved_work = os.path.join(work, "reserved")
    os.mkdir(reserved_work)
    shutil.copy(os.path.join(work, "vorn_cache.json"), reserved_work)
    reserved = subprocess.Popen(
        [VORND], cwd=reserved_work, stderr=subprocess.DEVNULL,
        env=dict(env, VORN_BIND_PORT=str(rport), VORN_FLOOR_RESERVATION_SEC="1"))
    wait_port(rport)
    sample = subprocess.run(["curl", "-s", f"http://127.0.0.1:{vport}/now"], capture_output=True,
                            text=True).stdout
    with open(os.path.join(work, "now.json"), "w") as f:
        f.write(sample)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {work}/nginx.pid; error_log /dev/null;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 100000000;
  server {{ listen 127.0.0.1:{nport}; root {work};
    location / {{ default_type application/json; }} }} }}
""")
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    wait_port(nport)
    targets = [("nginx static", f"http://127.0.0.1:{nport}/now.json")] + [
        (f"vornd {p}", f"http://127.0.0.1:{vport}{p}")
        for p in ("/health", "/metrics", "/status", "/now")] + [
        ("vornd /now resv", f"http://127.0.0.1:{rport}/now")]
    results = {}
    try:
        for _, url in targets[-2:]:
            wrk(url, 4, False)  # warm up
        rss_early = rss_kib(daemon.pid)
        for _ in range(ROUNDS):
            for mode, conns in SHAPES:
                for name, url in targets:  # interleaved, so drift shows in every row alike
                    results.setdefault((name, mode, conns), []).append(
                        wrk(url, conns, mode == "close"))
        rss_late, rss_peak = rss_kib(daemon.pid), rss_kib(daemon.pid, "VmHWM")
    finally:
        for proc in (nginx, daemon, reserved):
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
        shutil.rmtree(work, ignore_errors=True)

    print(f"/now body {len(sample)} bytes; {ROUNDS} rounds of {SECONDS:g} s; medians")
    print(f"{'target':<16}{'conn':>14}{'req/s':>11}{'p50 ms':>9}{'p99 ms':>9}"
          f"{'x nginx':>9}{'x health':>9}")
    for mode, conns in SHAPES:
        base = statistics.median(r[0] for r in results[("nginx static", mode, conns)])
        health = statistics.median(r[0] for r in results[("vornd /health", mode, conns)])
        for name, _ in targets:
            runs = results[(name, mode, conns)]
            rps = statistics.median(r[0] for r in runs)
            p50 = statistics.median(r[1] for r in runs)
            p99 = statistics.median(r[2] for r in runs)
            bad = " non-2xx!" if any(r[3] for r in runs) else ""
            print(f"{name:<16}{mode + ' ' + str(conns):>14}{rps:>11.0f}{p50:>9.3f}{p99:>9.3f}"
                  f"{rps / base:>9.2f}{rps / health:>9.2f}{bad}")
    print(f"vornd RSS: {rss_early} KiB after warm-up, {rss_late} KiB at the end, peak {rss_peak} KiB")
    # The reservation's targets: /now resv against /health in every shape, p99 at one connection.
    checks = []
    for mode, conns in SHAPES:
        health = statistics.median(r[0] for r in results[("vornd /health", mode, conns)])
        now = statistics.median(r[0] for r in results[("vornd /now resv", mode, conns)])
        checks.append(f"{mode} {conns} {now / health:.2f}")
    p99 = {name: statistics.median(r[2] for r in results[(name, "keep-alive", 1)])
           for name in ("vornd /health", "vornd /now resv")}
    print("/now resv x /health: " + ", ".join(checks) +
          f"; p99 at 1 connection {p99['vornd /now resv'] / p99['vornd /health']:.2f} x /health")


main()
