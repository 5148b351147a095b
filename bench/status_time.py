"""acc-status's run time on the lab's router, idle: the median of 20 runs
next to the same runs with nothing to ask (no acc-ctrl, no acc-proxy:
start-up, the configuration and the nine "ipset list" runs), so the
difference is what the API call and the seven management dumps cost.
Run by bench/status_time.sh through tests/console/lab_run.sh."""

import json
import os
import statistics
import subprocess
import time

ENV = os.environ
TOOL = os.path.join(ENV["ACC_BIN"], "tools", "acc-status")
CONFIG = os.path.join(ENV["LAB_DIR"], "ctrl.json")
RUNS = 20

def in_rtr(*cmd):
    return subprocess.run(["ip", "netns", "exec", ENV["NS_RTR"], *cmd], text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def median_run(*args, ok=(0,)):
    times = []
    for _ in range(RUNS):
        t = time.monotonic()
        p = in_rtr(TOOL, "--config", CONFIG, "--json", *args)
        times.append(time.monotonic() - t)
        assert p.returncode in ok, p.stderr
    return statistics.median(times), max(times)


def test_status_time():
    p = in_rtr(TOOL, "--config", CONFIG, "--json")
    assert p.returncode == 0 and json.loads(p.stdout)["proxy"]["running"], p.stderr
    full, slowest = median_run()
    bare, _ = median_run("--api", "127.0.0.1:1", "--proxy-socket", "/nonexistent", ok=(1,))
    print("\nacc-status: %.1f ms per run (median of %d, slowest %.1f ms; target 300 ms); "
          "%.1f ms with nothing to ask, so the API and the 7 dumps take %.1f ms (%.2f x the bare run)"
          % (full * 1000, RUNS, slowest * 1000, bare * 1000, (full - bare) * 1000, full / bare))
