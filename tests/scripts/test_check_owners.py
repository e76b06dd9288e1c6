"""The ownership check passes on this checkout and catches a layer that changes another's record."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-owners"

# A small daemon: two records, each declared by its own layer's chief header.
HEADERS = {
    "timekeeping/timekeeping.h": "struct TimekeepingState { int floor; };\n"
                                 "extern TimekeepingState _timekeeping;  // guarded by _lock\n",
    "quota/quota.h": "struct QuotaState { int used; };\nextern QuotaState _quota;\n",
    "frame/frame.h": "struct Event {};\nextern Event _wake_refresher;\n",
}


def check(root=None):
    command = [sys.executable, str(SCRIPT)]
    if root is not None:
        command += ["--root", str(root)]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def tree(d, source, line):
    root = pathlib.Path(d)
    for path, text in HEADERS.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    (root / source).parent.mkdir(parents=True, exist_ok=True)
    (root / source).write_text(f"// a file\n{line}\n")
    return root


class CheckOwners(unittest.TestCase):
    def test_this_checkout_changes_records_only_in_their_owners(self):
        result = check()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("records, each changed by its own layer only", result.stdout)

    def test_catches_a_change_from_another_layer(self):
        cases = [
            ("http/now.cpp", "_timekeeping.floor = vorn;"),
            ("http/now.cpp", "    _timekeeping.anchor->x += 1;"),
            ("quota/quota.cpp", "++_timekeeping.count;"),
            ("quota/quota.cpp", "_timekeeping.samples[2]--;"),
            ("fleet/fleet_quota.cpp", "_quota.period.reset();"),
            ("fleet/fleet_quota.cpp", "if (x) _quota.months.push_back(month);"),
            ("upstream/fetch.cpp", "auto old = std::exchange(_quota.used, 0);"),
            ("upstream/fetch.cpp", "take(std::move(_quota.months));"),
            ("service.cpp", "std::vector<int>& months = _quota.months;"),
            ("service.cpp", "fill(&_quota.used);"),
            ("service.cpp", "_quota = QuotaState{};"),
        ]
        for source, line in cases:
            with self.subTest(source=source, line=line), tempfile.TemporaryDirectory() as d:
                result = check(tree(d, source, line))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"vornd/{source}:2: ", result.stderr)
                self.assertIn(line.strip(), result.stderr)

    def test_reads_and_the_owners_own_changes_pass(self):
        cases = [
            ("timekeeping/model.cpp", "_timekeeping.floor = vorn;"),
            ("timekeeping/model.cpp", "_timekeeping = TimekeepingState{};"),
            ("quota/usage_file.cpp", "_quota.months.push_back(month);"),
            ("http/now.cpp", "if (_timekeeping.floor == vorn) return;"),
            ("http/now.cpp", "double d = *_timekeeping.floor - t;  // _timekeeping.floor = 1"),
            ("http/now.cpp", "bool up = _quota.used >= limit || _quota.used <= 0;"),
            ("http/now.cpp", "const auto& months = _quota.months;"),
            ("http/now.cpp", 'log("_quota.used = 3");'),
            ("fleet/fleet_quota.cpp", "int used = _quota.used;"),
            # Not a record: the ground's event is set and cleared by whoever waits on it.
            ("upstream/refresher.cpp", "_wake_refresher.clear();"),
        ]
        for source, line in cases:
            with self.subTest(source=source, line=line), tempfile.TemporaryDirectory() as d:
                result = check(tree(d, source, line))
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
