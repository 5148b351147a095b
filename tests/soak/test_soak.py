"""A running acceleration under mixed game traffic for a while: no daemon
may leak memory or descriptors. CI runs two minutes; scripts/soak.sh runs
the long one (SOAK_SECONDS, SOAK_SAMPLE, SOAK_WARMUP, SOAK_OUT: a
directory for samples.csv and summary.json).

Flows come and go, and UDP flows live until the idle sweep (every 30 s),
so the counts are a saw-tooth; peaks say nothing. Descriptors are judged
once the traffic has stopped and the sweep has run: every daemon back to
its count before the traffic, exactly. Memory is judged by its trend: the
least-squares slope of RSS over the sampled run, projected over the run,
may not exceed RSS_TOLERANCE of the median plus RSS_SLACK_KB (the
allocator's own steps)."""

import json
import os
import threading
import time

import pytest

import soaknet as sn
import traffic

SECONDS = float(os.environ.get("SOAK_SECONDS", "120"))
SAMPLE = float(os.environ.get("SOAK_SAMPLE", "5"))
# UDP flows whose answer never came live until the idle sweep (up to a
# minute); the sampling starts once they have reached their steady count.
WARMUP = float(os.environ.get("SOAK_WARMUP", "65"))
OUT = os.environ.get("SOAK_OUT")
RSS_TOLERANCE = 0.02
RSS_SLACK_KB = 512
# The idle sweep releases a flow within two periods of its last datagram;
# the rest is room for a loaded machine.
SETTLE_S = 150


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path, ipsetd=True).start()
    yield lab
    lab.close()


def steady_fds(pid):
    """The lowest of a few quick reads: connections of a few milliseconds
    are not what a leak looks like, and a leak shows in every read."""
    out = []
    for _ in range(5):
        out.append(sn.fds(pid))
        time.sleep(0.02)
    return min(out)


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def slope(ts, values):
    """Least-squares slope of values over ts (per second)."""
    n = len(ts)
    if n < 2:
        return 0.0
    mt, mv = sum(ts) / n, sum(values) / n
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (v - mv) for t, v in zip(ts, values)) / den if den else 0.0


def memory_trend(ts, values):
    """(growth projected over the run in KB, allowed KB, ok?)"""
    growth = slope(ts, values) * (ts[-1] - ts[0])
    median = sorted(values)[len(values) // 2]
    allowed = RSS_TOLERANCE * median + RSS_SLACK_KB
    return round(growth, 1), round(allowed, 1), growth <= allowed


def test_daemons_flat_under_mixed_traffic(lab):
    stop = threading.Event()
    threads = traffic.mixed(stop)
    pids = lab.daemons()
    assert set(pids) == {"acc-ctrl", "acc-proxy", "acc-ipsetd"}
    baseline = {name: sn.settled_fds(pid) for name, pid in pids.items()}
    samples = []
    node_since = lab.node.mark()
    for t in threads.values():
        t.start()
    time.sleep(WARMUP)
    start = time.monotonic()
    try:
        while True:
            now = time.monotonic() - start
            row = {"t": round(now, 1)}
            for name, pid in pids.items():
                row[name + ".rss_kb"] = sn.rss_kb(pid)
                row[name + ".fds"] = steady_fds(pid)
            row["state"] = lab.state()
            samples.append(row)
            if now >= SECONDS:
                break
            time.sleep(max(0.0, (len(samples) * SAMPLE) - (time.monotonic() - start)))
    finally:
        stop.set()
        for t in threads.values():
            t.join(30)
    figures = traffic.summary(threads)
    ts = [r["t"] for r in samples]
    verdict = {}
    for name, pid in pids.items():
        rss = [r[name + ".rss_kb"] for r in samples]
        growth, allowed, ok = memory_trend(ts, rss)
        # AddressSanitizer keeps freed memory in quarantine, so RSS
        # grows by design there; LeakSanitizer judges memory at exit
        if sanitized(pid):
            ok = "not judged"
        verdict[name + ".rss_kb"] = {"growth_over_run": growth, "allowed": allowed, "ok": ok}
    # Traffic stopped: every descriptor of a flow goes with the sweep.
    t0 = time.monotonic()
    after = {}

    def back():
        after.update({name: steady_fds(pid) for name, pid in pids.items()})
        return after == baseline
    settled = True
    try:
        sn.wait_for(back, SETTLE_S, step=1.0, what="descriptors back to the baseline")
    except AssertionError:
        settled = False
    for name in pids:
        fds = [r[name + ".fds"] for r in samples]
        verdict[name + ".fds"] = {"baseline": baseline[name], "after_sweep": after.get(name),
                                  "run_min": min(fds), "run_max": max(fds),
                                  "slope_per_min": round(slope(ts, fds) * 60, 2),
                                  "ok": after.get(name) == baseline[name]}
    settle_s = round(time.monotonic() - t0, 1)
    report = {"seconds": SECONDS, "sample_s": SAMPLE, "warmup_s": WARMUP,
              "samples": len(samples), "settle_s": settle_s, "settled": settled,
              "verdict": verdict, "traffic": figures}
    print(json.dumps(report, indent=1))
    if OUT:
        os.makedirs(OUT, exist_ok=True)
        keys = list(samples[0])
        with open(os.path.join(OUT, "samples.csv"), "w") as f:
            f.write(" ".join(keys) + "\n")
            for r in samples:
                f.write(" ".join(str(r[k]) for k in keys) + "\n")
        with open(os.path.join(OUT, "summary.json"), "w") as f:
            json.dump(report, f, indent=1)

    assert all(r["state"] == sn.ACC_SUCCESS for r in samples), [r["state"] for r in samples]
    # A re-made link between two samples clears acc-proxy and its
    # redirection for a moment, and the device's traffic goes around it
    # meanwhile: named as such, not as a broken answer that got through.
    relinks = [r for r in lab.node.records()[node_since:]
               if r["event"] == "connect" and r["master"]]
    assert not relinks, "the master link was re-made during the run: %s" % relinks
    assert set(lab.daemons()) == set(pids), "a daemon ended"
    assert all(v["ok"] for v in verdict.values()), json.dumps(verdict)
    # the traffic itself went through: no lost connection, and at most one
    # late one in the whole run
    for name, f in figures.items():
        if f["errors"] or len(f.get("slow", [])) > 1:
            problems = [l for l in lab.proxy_log().splitlines() if l[:3] in ("[E]", "[W]")]
            pytest.fail("%s: %s\nacc-proxy's last warnings and errors:\n%s"
                        % (name, json.dumps(f), "\n".join(problems[-40:])), pytrace=False)
        if "loss" in f:
            assert f["loss"] < 0.01 and f["max_gap_s"] < 1.0, (name, f)
        elif name == "dns_malformed":
            assert f["failed"] == 0, (name, f)     # every broken answer dropped
        elif "failed" in f:
            assert f["failed"] == 0 and f["ok"] > 0, (name, f)
