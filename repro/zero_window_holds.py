"""A reader that asks for a large /now and never reads: the daemon must give up on the answer
10 s after it began (the whole-answer limit). Waits WAIT s, then drains: a whole answer means
the daemon still held it. Run as pacing_attack.py (VORND_BIN, STANDIN_BIN, from tests/e2e)."""
import os, re, socket, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness

WAIT = float(sys.argv[1]) if len(sys.argv) > 1 else 30
RCVBUF = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 1
up = harness.Standin(api_key="k", tls=False).start()
up.configure({"padding_bytes": 1_000_000})
d = harness.Daemon(up.daemon_env(VORN_ACTIVE_REFRESH_SEC="600", VORN_IDLE_REFRESH_SEC="600")).start()
harness.wait_until(lambda: d.get("/health").body["last_sync"], timeout=30, message="fetch")
socks = []
for _ in range(COUNT):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    s.connect((harness.LOOPBACK, d.port)); s.sendall(harness.NOW_REQUEST)
    socks.append(s)
time.sleep(WAIT)
held = 0
for s in socks:
    s.settimeout(20)
    status, head, body = harness.read_answer(s)
    length = int(re.search(r"(?im)^content-length:\s*(\d+)", head)[1])
    held += len(body) == length
print(f"after {WAIT:.0f} s unread (SO_RCVBUF {RCVBUF}): {held} of {COUNT} answers still whole ->",
      "HELD (fault)" if held else "all cut (ok)")
d._cleanup(failing=False); up._cleanup(failing=False)
