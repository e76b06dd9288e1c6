#!/usr/bin/env python3
"""The Python figure of bench/client: ns per call of the pure-Python page reader against
time.clock_gettime(CLOCK_MONOTONIC), one thread, over a page written in a temporary folder.
Usage: client_python.py MODULE_PATH [CALLS]"""

import importlib.util
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import page_file  # noqa: E402


def ns_per_call(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def main():
    module_path, calls = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    spec = importlib.util.spec_from_file_location("vornclient", module_path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    folder = tempfile.mkdtemp(prefix="vorn-client-bench-")
    try:
        page = f"{folder}/page"
        page_file.write_page(page, page_file.live_members())
        opener = getattr(module, "open", None) or getattr(module, "Client", None)
        if opener is None:
            print("python: skipped (the module has neither open() nor Client)")
            return
        reader = opener(page)
        clock, client = [], []
        for _ in range(5):
            clock.append(ns_per_call(lambda: time.clock_gettime(time.CLOCK_MONOTONIC), calls))
            client.append(ns_per_call(reader.now, calls))
        c, r = statistics.median(clock), statistics.median(client)
        print(f"python:    clock_gettime {c:.1f} ns, now {r:.1f} ns, ratio {r / c:.2f}")
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
