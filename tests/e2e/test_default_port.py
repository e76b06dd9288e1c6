"""The listener's default address, 127.0.0.1:9095, when no bind setting is given.

The one end-to-end test that binds a fixed port, alone in this file so that CTest shows it as
skipped, not passed, where something else on the machine holds the port (its
SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt)."""

import unittest

import harness

# The reason of the skip below, which unittest prints and CTest looks for.
PORT_TAKEN = "127.0.0.1:9095 is in use on this machine"


class DefaultPort(unittest.TestCase):
    def test_no_bind_settings_listen_on_127_0_0_1_port_9095(self):
        if not harness.port_is_free(harness.LOOPBACK, harness.DEFAULT_PORT):
            self.skipTest(PORT_TAKEN)
        with harness.Daemon(bind=False) as d:
            status, headers, body = d.get("/health")
            self.assertEqual(status, 200)
            self.assertEqual(body["service"], "vornd")
            # Bound to 127.0.0.1 itself, not to every address.
            self.assertFalse(harness.port_accepts("127.0.0.2", harness.DEFAULT_PORT))
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
