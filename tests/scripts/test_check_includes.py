"""The layer check passes on this checkout and catches an include that points up or sideways."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def check(root=None):
    command = [sys.executable, str(SCRIPT), "--graph"]
    if root is not None:
        command += ["--root", str(root)]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


class CheckIncludes(unittest.TestCase):
    def test_this_checkout_points_only_down(self):
        result = check()
        self.assertEqual(result.returncode, 0, result.stderr)
        # The roof is the only layer that includes the layers at the top.
        self.assertIn("roof", result.stdout)
        for line in result.stdout.splitlines():
            if " -> " in line and not line.startswith("roof"):
                self.assertNotIn("roof", line.split(" -> ")[1], line)

    def test_catches_an_include_that_points_up_or_sideways(self):
        cases = [
            ("frame/state.cpp", "vornd/timekeeping/timekeeping.h", "frame includes timekeeping"),
            ("timekeeping/model.cpp", "vornd/quota/quota.h", "timekeeping includes quota"),
            ("quota/quota.cpp", "vornd/timekeeping/timekeeping.h", "quota includes timekeeping"),
            ("http/now.cpp", "vornd/upstream/upstream.h", "http includes upstream"),
            ("upstream/fetch.cpp", "vornd/daemon.h", "upstream includes roof"),
            ("frame/state.cpp", "../quota/quota.h", "an include the check can't place"),
            ("frame/state.cpp", "quota.h", "an include the check can't place"),
            ("http/now.cpp", "vornd/timekeeping/detail.h",
             "http includes the internals of timekeeping"),
            ("fleet/fleet_quota.cpp", "vornd/upstream/upstream.h", "fleet includes upstream"),
            ("fleet/fleet_quota.cpp", "vornd/http/http.h", "fleet includes http"),
            ("quota/quota.cpp", "vornd/fleet/fleet.h", "quota includes fleet"),
            ("upstream/fetch.cpp", "vornd/fleet/detail.h",
             "upstream includes the internals of fleet"),
            ("fleet/etcd_client.cpp", "curl/curl.h", "libcurl is for vornd/frame/outbound_http.cpp"),
            ("upstream/https_client.cpp", "<curl/curl.h>",
             "libcurl is for vornd/frame/outbound_http.cpp"),
        ]
        for source, include, expected in cases:
            with self.subTest(source=source, include=include), tempfile.TemporaryDirectory() as d:
                root = pathlib.Path(d)
                for folder in ("frame", "timekeeping", "quota", "fleet", "upstream", "http"):
                    (root / folder).mkdir()
                (root / "main.cpp").write_text('#include "vornd/http/http.h"\n')
                spelled = include if include.startswith("<") else f'"{include}"'
                (root / source).write_text(f'// a file\n#include {spelled}\n')
                result = check(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"vornd/{source}:2: {expected}", result.stderr)

    def test_downward_includes_pass(self):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            for folder in ("frame", "quota", "fleet", "upstream", "http"):
                (root / folder).mkdir()
            (root / "quota" / "quota.cpp").write_text('#include "vornd/frame/frame.h"\n'
                                                      '#include "vornd/quota/detail.h"\n')
            (root / "http" / "now.cpp").write_text('#include "vornd/quota/quota.h"\n'
                                                   '#include "vornd/fleet/fleet.h"\n')
            (root / "fleet" / "fleet_quota.cpp").write_text('#include "vornd/quota/quota.h"\n')
            (root / "upstream" / "fetch.cpp").write_text('#include "vornd/fleet/fleet.h"\n')
            (root / "frame" / "outbound_http.cpp").write_text('#include <curl/curl.h>\n')
            (root / "routes.cpp").write_text('#include "vornd/http/http.h"\n')
            result = check(root)
            self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
