"""scripts/lab.sh end to end. Three runs side by side (acc-ctrl with the
kernel's sets, acc-ctrl with acc-ipsetd, and the direct management mode)
each bring up their namespaces and pass every check of their summary: the
acc-ctrl runs log in, start the game's acceleration over the local API,
reach success on the faster node, steer the device's game TCP and UDP
through acc-proxy and the node, and stop with everything cleared. Every
run, and a run ended by Ctrl-C, leaves no process behind."""

import os
import re
import signal
import subprocess
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.abspath(os.environ.get("ACC_BIN", "build"))
LAB = os.path.join(SRC, "scripts", "lab.sh")
ENV = dict(os.environ, LAB_BUILD=BIN)


def start_lab(*flags, out=subprocess.PIPE):
    # own session: every process of the run carries its id
    return subprocess.Popen(["bash", LAB, *flags], env=ENV, stdout=out,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def session_members(sid):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if int(fields[3]) == sid:  # field 6 of stat: the session id
            left.append(cmd)
    return left


def summary(lines):
    """check name -> status, from the summary the lab ends with."""
    start = next(i for i, ln in enumerate(lines) if ln.startswith("== summary of lab"))
    out = {}
    for ln in lines[start + 1:]:
        m = re.match(r"  (ok|FAIL)\s+(.*?)\s+[\d.]+ s$", ln)
        if m:
            out[m.group(2)] = m.group(1)
    return out


# The lab judges every step itself; these are the checks each mode must
# have run (and passed).
TRAFFIC = ["DNS answer of the game's name", "the answer lands in white TCP set lab_wnet_t",
           "the answer lands in white UDP set lab_wnet_u",
           "the grey answer lands in grey set lab_gnet_t",
           "game's TCP seen at the node", "game's UDP seen at the node",
           "other server's TCP not seen at any node", "other server's UDP not seen at any node",
           "flow table: game's flows via the node, the other's direct",
           "no rule of the session left", "no set left", "acc-proxy's flow tables empty",
           "no namespace left", "no process left", "no sanitizer report"]
CTRL = TRAFFIC + ["login through the router", "acceleration reaches ACC_SUCCESS",
                  "master link up at the faster node", "acc-proxy configured with the node's DNS",
                  "acceleration back to ACC_IDLE", "master link closed",
                  "success and stop reports at the log collector"]


def check_run(out, lines, names):
    got = summary(lines)
    assert lines[-1] == "  verdict: PASS (%d checks)" % len(got), out
    assert set(got.values()) == {"ok"}, out
    assert not set(names) - set(got), (set(names) - set(got), out)


MODES = [
    ((), lambda out, lines: check_run(out, lines, CTRL)),
    (("--ipsetd",), lambda out, lines: check_run(out, lines, CTRL)),
    (("--manage",), lambda out, lines: check_run(out, lines, TRAFFIC)),
]


def no_members_left(sid, timeout=5):
    """Waits for the run's processes to be gone; returns those still there."""
    deadline = time.monotonic() + timeout
    while session_members(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return session_members(sid)


def test_labs_side_by_side():
    runs = [(start_lab(*flags), check) for flags, check in MODES]
    ids = set()
    for p, check in runs:
        out, _ = p.communicate(timeout=240)
        assert p.returncode == 0, out
        lines = out.splitlines()
        ids.add(lines[0].split()[2])
        check(out, lines)
        assert no_members_left(p.pid) == []
    assert len(ids) == len(MODES)  # namespace names carry each run's process id


def test_ctrl_c_cleans_up(tmp_path):
    log = tmp_path / "lab.out"
    with open(log, "w") as f:
        p = start_lab("--keep", out=f)
    try:
        deadline = time.monotonic() + 180
        while "Ctrl-C ends it" not in log.read_text():
            assert p.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        assert len(session_members(p.pid)) > 3  # the daemons are up
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(30) == 130, log.read_text()
        assert no_members_left(p.pid) == []
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
