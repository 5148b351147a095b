"""A running acceleration under mixed game traffic for a while: the memory
and descriptors of every daemon must stay flat. CI runs two minutes;
scripts/soak.sh runs the long one (SOAK_SECONDS, SOAK_SAMPLE, SOAK_WARMUP,
SOAK_OUT: a directory for samples.csv and summary.json)."""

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
FLAT = 1.02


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


def flat(values):
    """(first half's peak, second half's peak, flat?)"""
    half = len(values) // 2
    p1, p2 = max(values[:half]), max(values[half:])
    return p1, p2, p2 <= p1 * FLAT


def test_daemons_flat_under_mixed_traffic(lab):
    stop = threading.Event()
    threads = traffic.mixed(stop)
    pids = lab.daemons()
    assert set(pids) == {"acc-ctrl", "acc-proxy", "acc-ipsetd"}
    samples = []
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
    verdict = {}
    for name, pid in pids.items():
        for what in ("rss_kb", "fds"):
            p1, p2, ok = flat([r["%s.%s" % (name, what)] for r in samples])
            # AddressSanitizer keeps freed memory in quarantine, so RSS
            # grows by design there; LeakSanitizer judges memory at exit
            if what == "rss_kb" and sanitized(pid):
                ok = "not judged"
            verdict["%s.%s" % (name, what)] = {"first_half_peak": p1, "second_half_peak": p2,
                                               "flat": ok}
    report = {"seconds": SECONDS, "sample_s": SAMPLE, "warmup_s": WARMUP,
              "samples": len(samples), "verdict": verdict, "traffic": figures}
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
    assert set(lab.daemons()) == set(pids), "a daemon ended"
    assert all(v["flat"] for v in verdict.values()), json.dumps(verdict)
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
