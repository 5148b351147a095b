"""scripts/lab.sh end to end: two runs side by side each bring up their
namespaces, resolve the game's names into the sets, steer the device's
game TCP and UDP through acc-proxy and the node simulator, tear the session down with the client script, and leave no
process behind."""

import os
import subprocess

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.abspath(os.environ.get("ACC_BIN", "build"))
LAB = os.path.join(SRC, "scripts", "lab.sh")


def lab_processes():
    """Processes that still hold the lab's private paths."""
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "/tmp/lab/" in cmd:
            left.append(cmd)
    return left


def test_two_labs_side_by_side():
    env = dict(os.environ, LAB_BUILD=BIN)
    runs = [subprocess.Popen(["bash", LAB], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True) for _ in range(2)]
    outs = []
    for p in runs:
        out, _ = p.communicate(timeout=240)
        outs.append(out)
        assert p.returncode == 0, out
    ids = set()
    for out in outs:
        lines = out.splitlines()
        ids.add(lines[0].split()[2])
        accel = [ln for ln in lines if ln.startswith("TCP echo accelerated")]
        assert accel and "node saw CONNECT 203.0.113.7:7" in accel[0], out
        assert "session up" in out and "session cleared" in out, out
        # the polluted name went to the node's DNS and its address into the white set
        assert "play.game.example -> play.game.example CNAME edge.game.example" in out, out
        assert "set lab_wnet_t: 203.0.113.7" in out, out
        assert "set lab_gnet_t: 203.0.113.8" in out, out
        udp = [ln for ln in lines if ln.startswith("UDP echo accelerated")]
        assert udp and "lost 0 of 200" in udp[0] and "password_ok=True" in udp[0], out
        assert any("tcp req" in ln and "203.0.113.7:7" in ln for ln in lines), out
    assert len(ids) == 2  # namespace names carry each run's process id
    assert lab_processes() == []
