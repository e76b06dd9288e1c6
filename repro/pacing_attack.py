"""Slow and hostile readers of a large /now answer against the built daemon and the stand-in:
how long the daemon holds each answer (its connections, seen from its descriptors), its CPU,
and whether a fast reader meanwhile gets the whole answer quickly.
Run: cd tests/e2e && VORND_BIN=../../build/vornd STANDIN_BIN=../../build/vorn-standin \
     python3 ../../repro/pacing_attack.py"""
import os, socket, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness

QUIET = {"VORN_ACTIVE_REFRESH_SEC": "600", "VORN_IDLE_REFRESH_SEC": "600",
         "VORN_HOLDOVER_RETRY_SEC": "600"}

def cpu_sec(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss(pid):
    return open(f"/proc/{pid}/status").read().split("VmRSS:")[1].split()[0]

def main():
    up = harness.Standin(api_key="k", tls=False).start()
    up.configure({"padding_bytes": 1_000_000})
    d = harness.Daemon(up.daemon_env(**QUIET)).start()
    harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30, message="fetch")
    whole = len(d.get("/now").raw)
    base = fds(d.pid)
    print("answer bytes", whole, "daemon fds", base, flush=True)
    # name, readers, SO_RCVBUF, bytes per read, pause between reads, half-close after asking
    for name, n, rcvbuf, chunk, every, half in [
            ("zero window: never reads", 300, 1024, 0, 0, False),
            ("one byte a second", 50, 0, 1, 1.0, False),
            ("1 KiB every 50 ms", 100, 2048, 1024, 0.05, False),
            ("half-closed, 4 KiB every 20 ms", 50, 0, 4096, 0.02, True),
            ("tiny window, reads as fast as it can", 30, 256, 256, 0.0, False)]:
        socks = []
        for _ in range(n):
            s = socket.socket()
            if rcvbuf: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setblocking(True); s.connect((harness.LOOPBACK, d.port))
            s.sendall(harness.NOW_REQUEST)
            if half: s.shutdown(socket.SHUT_WR)
            s.setblocking(False)
            socks.append(s)
        cpu0 = cpu_sec(d.pid); t0 = time.monotonic(); got = [0] * n
        fast_note = None; held_until = None; next_read = t0
        while time.monotonic() - t0 < 25:
            now = time.monotonic()
            if chunk and now >= next_read:
                for i, s in enumerate(socks):
                    try:
                        data = s.recv(chunk)
                        got[i] += len(data)
                    except BlockingIOError:
                        pass
                    except OSError:
                        pass
                next_read = now + every
            if fast_note is None and now - t0 > 1:
                f0 = time.monotonic(); fast = d.get("/now", timeout=20)
                fast_note = (fast.status, len(fast.raw) == whole, time.monotonic() - f0)
            if held_until is None and fds(d.pid) <= base:
                held_until = now - t0
            time.sleep(0.001 if every == 0 else min(every, 0.05))
        cpu = cpu_sec(d.pid) - cpu0
        print(f"{name}: {n} readers; daemon held them {held_until and f'{held_until:.1f} s' or 'over 25 s'}, "
              f"fds now {fds(d.pid)} (base {base}), cpu {cpu:.2f} s in 25 s, rss {rss(d.pid)} kB, "
              f"most read {max(got)}; fast reader status {fast_note[0]} whole {fast_note[1]} "
              f"in {fast_note[2]:.2f} s", flush=True)
        for s in socks: s.close()
        time.sleep(0.5)
    d._cleanup(failing=False); up._cleanup(failing=False)

main()
