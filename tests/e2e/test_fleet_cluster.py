"""Fleet mode on a real etcd cluster, and at a fleet's size: what an etcd in memory can't show.
A three-member cluster that loses a member, then its leader and its quorum, under daemons that
count and share readings; and the etcd requests per fetch of a fleet of two and of eight. The
rest of fleet mode runs in test_fleet.py and in-process on an in-memory etcd."""
import contextlib
import threading
import time
import unittest

import harness
from test_fleet import fleet_env, health, reading_env




def stable_value(read, still_for=2.0, timeout=60.0, message="value"):
    """Waits until read() gives the same value for still_for seconds; returns it."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= still_for:
            return value
    raise AssertionError(f"{message} still changing after {timeout} s (last {value!r})")


@unittest.skipIf(harness.etcd_binary() is None, "etcd is not installed (scripts/bootstrap)")
class ClusterQuota(unittest.TestCase):
    def daemons(self, stack, count, env):
        return [stack.enter_context(harness.Daemon(env)) for _ in range(count)]

    def test_counting_goes_on_when_one_of_three_members_dies(self):
        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(3))
            # Every daemon tries the member that will die first.
            daemons = self.daemons(stack, 3, fleet_env(upstream, etcd))
            clients = [harness.NowClients(d.port, 1) for d in daemons]
            for client in clients:
                client.__enter__()
            try:
                harness.wait_until(lambda: etcd.fleet_count() >= 15, timeout=60,
                                   message="some requests counted")
                etcd.kill(0)
                at_kill = upstream.stats()["authorized"]
                harness.wait_until(lambda: upstream.stats()["authorized"] >= at_kill + 15,
                                   timeout=60, message="requests after the kill")
            finally:
                for client in clients:
                    client.__exit__(None, None, None)
            # Without clients the refreshers sleep; what is pending is added at once. A fetch
            # woken by the last /now may still be on its way after the stand-in's count stood
            # still a while (a claim waits out an election on a loaded machine): the two
            # counts are compared as they are, until they agree. A claim the dying member
            # committed but never answered is claimed again elsewhere: counted twice and sent
            # once, the safe way to be wrong, and at most once per daemon.
            slack = len(daemons)
            seen = stable_value(lambda: upstream.stats()["authorized"], message="requests")
            try:
                counted = harness.wait_until(
                    lambda: (c := etcd.fleet_count()) - upstream.stats()["authorized"]
                    in range(slack + 1) and c,
                    timeout=30, message="the fleet's count and the stand-in's agree")
                seen = upstream.stats()["authorized"]
            except AssertionError:
                self.fail(f"fleet count {etcd.fleet_count()}, stand-in saw "
                          f"{upstream.stats()['authorized']} requests "
                          f"({at_kill} before the kill); fleet in /health: "
                          f"{[health(d)['fleet'] for d in daemons]}")
            print(f"\nstand-in saw {seen} requests ({at_kill} before the kill); fleet count "
                  f"{counted}")
            self.assertGreaterEqual(counted, seen)
            self.assertLessEqual(counted, seen + slack)
            for d in daemons:
                self.assertEqual(health(d)["fleet"]["pending_requests"], 0)



@unittest.skipIf(harness.etcd_binary() is None, "etcd is not installed (scripts/bootstrap)")
class ClusterReadings(unittest.TestCase):
    def test_etcd_requests_per_fetch_do_not_grow_with_the_fleet(self):
        # Daemons that wait for another's fetch learn of its reading on their watch: etcd is
        # asked about as often per fetch with eight daemons as with two.
        def per_fetch(size, fetches=6):
            with contextlib.ExitStack() as stack:
                upstream = stack.enter_context(harness.Standin(tls=False))
                etcd = stack.enter_context(harness.EtcdCluster(1))
                daemons = [stack.enter_context(harness.Daemon(reading_env(upstream, etcd)))
                           for _ in range(size)]
                harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                                   timeout=60, message="every daemon has a reading")
                stop = threading.Event()

                def client(daemon):
                    while not stop.wait(0.1):
                        try:
                            daemon.get("/now", timeout=5)
                        except OSError:
                            pass
                clients = [threading.Thread(target=client, args=(d,), daemon=True)
                           for d in daemons]
                for thread in clients:
                    thread.start()
                try:
                    # Every daemon's watch made, and past the first fetches of the start.
                    harness.wait_until(lambda: upstream.stats()["authorized"] >= 3, timeout=60,
                                       message="the first fetches")
                    asked, fetched = etcd.requests_received(), upstream.stats()["authorized"]
                    harness.wait_until(
                        lambda: upstream.stats()["authorized"] >= fetched + fetches,
                        timeout=120, message=f"{fetches} fetches")
                    asked = etcd.requests_received() - asked
                    fetched = upstream.stats()["authorized"] - fetched
                finally:
                    stop.set()
                    for thread in clients:
                        thread.join(10)
                return asked / fetched

        small, large = per_fetch(2), per_fetch(8)
        print(f"\netcd requests per fetch: {small:.1f} with 2 daemons, {large:.1f} with 8")
        # Taking the turn, the claim and the publish, with room for a turn contested now and
        # then on a busy machine; a fleet that read per waiting daemon would cost 4 per daemon.
        self.assertLessEqual(small, 5)
        self.assertLessEqual(large, 5)


    def test_readings_go_on_with_a_member_and_the_leader_stopped_and_without_quorum(self):
        def leader(etcd):
            for i in range(etcd.size):
                if etcd.running(i):
                    status = etcd._request(i, "POST", "/v3/maintenance/status", {}, 5.0).body
                    if status.get("leader") == status.get("header", {}).get("member_id"):
                        return i
            return None

        def served_live(daemons):
            return all(d.get("/now")[2].get("daemon_mode") == "live" for d in daemons)

        with contextlib.ExitStack() as stack:
            upstream = stack.enter_context(harness.Standin(tls=False))
            etcd = stack.enter_context(harness.EtcdCluster(3))
            daemons = [stack.enter_context(harness.Daemon(reading_env(upstream, etcd)))
                       for _ in range(3)]
            for d in daemons:
                stack.enter_context(harness.NowClients(d.port, 1))
            harness.wait_until(lambda: all(health(d)["has_cache"] for d in daemons),
                               timeout=30, message="every daemon has a reading")
            # A follower stopped: the cluster goes on, and so do the shared readings.
            first = leader(etcd)
            follower = next(j for j in range(3) if j != first)
            etcd.kill(follower)
            etcd.wait_healthy(timeout=30)
            # Live within a few intervals (a sanitizer's slowdown included), not at one instant.
            harness.wait_until(lambda: served_live(daemons), timeout=30,
                               message="live with a follower stopped")
            for d in daemons:
                fleet = health(d)["fleet"]
                self.assertEqual(fleet["etcd"], "reachable", fleet["last_error"])
            # Then the leader: two of three stopped, quorum lost.
            etcd.kill(first)
            harness.wait_until(
                lambda: all(health(d)["fleet"]["etcd"] == "unreachable" for d in daemons),
                timeout=30, message="etcd shown unreachable")
            # Each exchange now waits out its time-out, longer than this test's short interval
            # allows for live: the daemons serve on, and fetch on their allowance.
            for d in daemons:
                self.assertIn("vorn_time", d.get("/now")[2])
            for i in (follower, first):
                etcd.start_member(i)
            etcd.wait_healthy(timeout=60)
            harness.wait_until(
                lambda: all(health(d)["fleet"]["etcd"] == "reachable" and
                            health(d)["fleet"]["pending_requests"] == 0 for d in daemons),
                timeout=60, message="etcd back and the pending requests added")
            origins = set()
            harness.wait_until(lambda: origins.update(health(d)["reading_origin"]
                                                      for d in daemons) or "fleet" in origins,
                               timeout=30, message="shared readings again")
            harness.wait_until(lambda: served_live(daemons), timeout=30, message="live again")



if __name__ == "__main__":
    unittest.main()
