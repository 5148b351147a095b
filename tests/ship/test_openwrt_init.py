"""The OpenWrt init scripts under busybox ash, against small stand-ins of
the procd and UCI functions (procd_mock.sh). acc-proxy's start and stop run
the real client script, so the test also looks at the firewall."""
import os
import subprocess

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
FILES = os.path.join(SRC, "openwrt", "tavuro-acc", "files")
MOCK = os.path.join(SRC, "tests", "ship", "procd_mock.sh")
ASH = ["busybox", "ash"]


def run_init(tmp_path, daemon, action, uci, env=None):
    log = tmp_path / "calls"
    log.write_text("")
    ucif = tmp_path / "uci"
    ucif.write_text("".join("%s=%s\n" % kv for kv in uci.items()))
    script = ". %s; . %s/%s.init; %s" % (MOCK, FILES, daemon, action)
    e = dict(os.environ, MOCK_LOG=str(log), MOCK_UCI=str(ucif),
             MOCK_SCRIPTS=os.path.join(SRC, "scripts"), ACC_FIREWALL="nft")
    e.update(env or {})
    r = subprocess.run(ASH + ["-c", script + '; echo "rc=$?"'], env=e,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()[-1], log.read_text().splitlines()


@pytest.fixture
def conf(tmp_path):
    c = tmp_path / "daemon.json"
    c.write_text("{}")
    return str(c)


DAEMONS = [
    # name, UCI section, program, nofile limit
    ("acc-ctrl", "ctrl", "/usr/sbin/acc-ctrl", "4096 4096"),
    ("acc-proxy", "proxy", "/usr/sbin/acc-proxy", "65535 65535"),
    ("acc-ipsetd", "ipsetd", "/usr/sbin/acc-ipsetd", "4096 4096"),
]


@pytest.mark.parametrize("daemon,section,prog,nofile", DAEMONS)
def test_enabled_service_runs_in_the_foreground_with_respawn_and_syslog(
        tmp_path, conf, daemon, section, prog, nofile):
    rc, calls = run_init(tmp_path, daemon, "start_service",
                         {section + ".enabled": "1", section + ".config": conf})
    assert rc == "rc=0"
    inst = calls[calls.index("open_instance"):calls.index("close_instance") + 1]
    assert "param command %s --config %s" % (prog, conf) in inst
    assert "param respawn 3600 5 5" in inst
    assert "param limits nofile=%s" % nofile in inst
    assert "param stdout 1" in inst and "param stderr 1" in inst
    assert "config_load tavuro-acc" in calls


@pytest.mark.parametrize("daemon,section,prog,nofile", DAEMONS)
@pytest.mark.parametrize("uci,want_rc", [
    ({}, "rc=0"),                                      # no section: off
    ({".enabled": "0"}, "rc=0"),
    ({".enabled": "1", ".config": "/nonexistent.json"}, "rc=1"),
])
def test_disabled_or_unreadable_starts_nothing(tmp_path, daemon, section, prog, nofile,
                                               uci, want_rc):
    rc, calls = run_init(tmp_path, daemon, "start_service",
                         {section + k: v for k, v in uci.items()})
    assert rc == want_rc
    assert "open_instance" not in calls
    assert not any(c.startswith("sh ") for c in calls)
    if want_rc == "rc=1":
        assert any("cannot be read" in c for c in calls)


@pytest.mark.parametrize("daemon", ["acc-ctrl", "acc-proxy", "acc-ipsetd"])
def test_reload_follows_the_uci_file(tmp_path, daemon):
    _, calls = run_init(tmp_path, daemon, "service_triggers", {})
    assert calls == ["reload_trigger tavuro-acc"]


def test_ctrl_stop_asks_for_the_clean_exit_and_waits(tmp_path):
    rc, calls = run_init(tmp_path, "acc-ctrl", "stop_service", {}, {"MOCK_RUNNING": "1"})
    assert rc == "rc=0"
    assert calls[0] == "send_signal acc-ctrl * USR1"
    assert "usleep 100000" in calls


def nft_table():
    return subprocess.run(["nft", "list", "table", "ip", "tavuro_acc"],
                          capture_output=True, text=True)


def test_proxy_start_makes_the_download_chain_and_stop_removes_all(tmp_path, conf):
    uci = {"proxy.enabled": "1", "proxy.config": conf}
    rc, calls = run_init(tmp_path, "acc-proxy", "start_service", uci)
    assert rc == "rc=0"
    assert "sh /usr/share/tavuro/client-script-nft.sh firewall-start" in calls
    assert "chain VEZERIZEV" in nft_table().stdout
    # a session that the stop interrupts
    online = ("sh %s/scripts/client-script-nft.sh client-online server=10.0.0.1 "
              "gateway=192.168.1.1 port=1080 'dev1=192.168.1.20&dev2='" % SRC)
    assert subprocess.run(online, shell=True, env=dict(os.environ, ACC_FIREWALL="nft")).returncode == 0
    rc, calls = run_init(tmp_path, "acc-proxy", "stop_service", uci)
    assert rc == "rc=0"
    assert nft_table().returncode != 0
    rules = subprocess.run(["ip", "rule", "show"], capture_output=True, text=True).stdout
    assert "lookup 231" not in rules
