"""The OpenWrt package on a staged router root: the package is made from
openwrt/tavuro-acc/Makefile (with stand-ins of the SDK's make includes) over
the build's install tree, packed as an .ipk and installed with the steps of
opkg and OpenWrt's default postinst (opkg_install.sh). The init scripts and
the uci-defaults script run under busybox ash against stand-ins of procd,
rc.common, uci, ubus and jsonfilter (procd_mock.sh, rc_common_mock.sh,
uci_mock.py, ubus_mock.py, jsonfilter_mock.py); the
client scripts and the firewall include run for real in the test's own
network namespace."""
import json
import os
import re
import shutil
import socket
import subprocess
import tarfile

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("ACC_BIN", "")
SHIP = os.path.join(SRC, "tests", "ship")
PKGDIR = os.path.join(SRC, "openwrt", "tavuro-acc")
ASH = ["busybox", "ash"]
SAMPLE_MAC = "00:11:22:33:44:55"
ONLINE = ["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=1080",
          "dev1=192.168.1.20&dev2=0.0.0.0"]
DAEMONS = {"acc-ctrl": "ctrl", "acc-proxy": "proxy", "acc-ipsetd": "ipsetd"}


def project_version():
    text = open(os.path.join(SRC, "CMakeLists.txt")).read()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


def make_ipkg(inst, ipkg):
    """Runs the Makefile's install recipe over the install tree inst."""
    stub = os.path.join(SHIP, "openwrt_stub")
    r = subprocess.run(["make", "-s", "-C", PKGDIR, "TOPDIR=" + stub, "INCLUDE_DIR=" + stub,
                        "IPKG_DIR=%s" % ipkg, "PKG_INSTALL_DIR=%s" % inst, "ipkg"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def ipk(tmp_path_factory):
    """The .ipk, as the SDK would pack it from the Makefile's install recipe."""
    work = tmp_path_factory.mktemp("pkg")
    inst, ipkg = work / "install", work / "ipkg"
    subprocess.run(["cmake", "--install", BIN, "--prefix", "/usr"], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(inst)))
    make_ipkg(inst, ipkg)
    (work / "debian-binary").write_text("2.0\n")
    for part in ("control", "data"):
        with tarfile.open(work / ("%s.tar.gz" % part), "w:gz") as t:
            t.add(ipkg / part, arcname=".")
    out = work / "tavuro-acc.ipk"
    with tarfile.open(out, "w:gz") as t:
        for name in ("debian-binary", "control.tar.gz", "data.tar.gz"):
            t.add(work / name, arcname="./" + name)
    return out, ipkg


NETWORK_2102 = """
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'

config device
	option name 'br-lan'
	option type 'bridge'
	list ports 'lan1'
	list ports 'lan2'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.8.1/24'
"""

NETWORK_1907 = """
config interface 'lan'
	option type 'bridge'
	option ifname 'eth0.1 eth1'
	option proto 'static'
	option ipaddr '10.1.1.1'
	option netmask '255.255.255.0'
"""


def stage(tmp_path, network=NETWORK_2102, macs=None, firewall=""):
    """A router root before the install: network and firewall UCI, the
    interfaces' MACs under sys/class/net, the release file."""
    root = tmp_path / "root"
    (root / "etc" / "config").mkdir(parents=True)
    (root / "etc" / "config" / "network").write_text(network)
    (root / "etc" / "config" / "firewall").write_text(firewall)
    (root / "etc" / "openwrt_release").write_text(
        "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\n")
    (root / "tmp" / "sysinfo").mkdir(parents=True)
    (root / "tmp" / "sysinfo" / "model").write_text("Example AX3000 board\n")
    for dev, mac in (macs if macs is not None else {"br-lan": "02:ab:cd:00:11:22"}).items():
        (root / "sys" / "class" / "net" / dev).mkdir(parents=True)
        (root / "sys" / "class" / "net" / dev / "address").write_text(mac + "\n")
    (root / "lib").mkdir()
    shutil.copy(os.path.join(SHIP, "functions_mock.sh"), root / "lib" / "functions.sh")
    path = tmp_path / "mockbin"
    path.mkdir()
    for name in ("uci", "ubus", "jsonfilter"):
        os.symlink(os.path.join(SHIP, name + "_mock.py"), path / name)
    return root


def netifd(root, iface, address):
    """What netifd says of the interface now (ubus), its IPv4 address or
    none (down, or no lease yet)."""
    d = root.parent / "ubus"
    d.mkdir(exist_ok=True)
    (d / ("network.interface.%s.status.json" % iface)).write_text(json.dumps({
        "up": bool(address), "l3_device": "br-lan",
        "ipv4-address": [{"address": address, "mask": 24}] if address else []}))


def env_for(root, extra=None):
    e = dict(os.environ, IPKG_INSTROOT=str(root), MOCK_UCI_ROOT=str(root), MOCK_DIR=SHIP,
             MOCK_LOG=str(root.parent / "calls"), ACC_FIREWALL="nft",
             MOCK_UBUS_DIR=str(root.parent / "ubus"),
             PATH="%s:%s" % (root.parent / "mockbin", os.environ["PATH"]))
    e.update(extra or {})
    return e


def calls(root):
    p = root.parent / "calls"
    return p.read_text().splitlines() if p.exists() else []


def opkg_install(root, ipk_file, extra=None):
    (root.parent / "calls").write_text("")
    r = subprocess.run(["sh", os.path.join(SHIP, "opkg_install.sh"), str(root), str(ipk_file)],
                       env=env_for(root, extra), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return calls(root)


def uci(root, *args):
    r = subprocess.run(["uci", "-q", *args], env=env_for(root), capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def init(root, daemon, action, extra=None):
    (root.parent / "calls").write_text("")
    r = subprocess.run(ASH + [os.path.join(SHIP, "rc_common_mock.sh"),
                              str(root / "etc" / "init.d" / daemon), action],
                       env=env_for(root, extra), capture_output=True, text=True, timeout=60)
    return r.returncode, calls(root)


def instance(cs):
    return cs[cs.index("open_instance"):cs.index("close_instance") + 1]


def generated(root, daemon):
    with open(root / "var" / "etc" / "tavuro" / (daemon + ".json")) as f:
        return json.load(f)


def documented_keys(section):
    text = open(os.path.join(SRC, "packaging", "CONFIG.md")).read()
    body = text.split("## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([a-z][a-z-]*|routeList)` \|", body, re.M))


def required_keys(section):
    text = open(os.path.join(SRC, "packaging", "CONFIG.md")).read()
    body = text.split("## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([a-zA-Z-]+)` \| [^|]+ \| yes \|", body, re.M))


def test_first_install_fills_this_router_in_and_starts(tmp_path, ipk):
    root = stage(tmp_path)
    cs = opkg_install(root, ipk[0])
    assert uci(root, "get", "tavuro-acc.main.route_mac") == "02:AB:CD:00:11:22"
    # the address is not copied: it follows the interface
    assert uci(root, "get", "tavuro-acc.main.lan_ip") == ""
    assert uci(root, "get", "tavuro-acc.main.lan_interface") == "lan"
    assert uci(root, "get", "tavuro-acc.main.lan_device") == "br-lan"
    assert uci(root, "get", "tavuro-acc.ctrl.product_vendor") == "OpenWrt"
    assert uci(root, "get", "tavuro-acc.ctrl.product_version") == "23.05.3"
    assert uci(root, "get", "tavuro-acc.ctrl.product_model") == "Example AX3000 board"
    assert not (root / "etc" / "uci-defaults" / "90-tavuro-acc").exists()
    assert uci(root, "get", "firewall.tavuro_acc.path") == "/usr/share/tavuro/firewall.include"
    assert uci(root, "get", "firewall.tavuro_acc.reload") == "1"
    assert os.path.islink(root / "etc" / "rc.d" / "S95acc-ctrl")
    # acc-ctrl and acc-proxy started, respawned for ever; acc-ipsetd is not needed
    assert cs.count("open_instance") == 2, cs
    for daemon in ("acc-ctrl", "acc-proxy"):
        conf = str(root / "var" / "etc" / "tavuro" / (daemon + ".json"))
        assert "param command /usr/sbin/%s --config %s" % (daemon, conf) in cs
    assert cs.count("param respawn 3600 10 0") == 2
    ctrl, proxy = generated(root, "acc-ctrl"), generated(root, "acc-proxy")
    assert ctrl["version"] == project_version()
    assert (ctrl["route-mac"], ctrl["httpd-svr"], ctrl["net-device"]) == (
        "02:AB:CD:00:11:22", "192.168.8.1", "br-lan")
    assert ctrl["ca-file"] == "/etc/ssl/certs/ca-certificates.crt"
    assert ctrl["upgrade-key"] == "/etc/tavuro/upgrade-pub.pem"
    assert "cloud-api-host" not in ctrl  # empty: the build's default
    assert proxy["local-ip"] == "192.168.8.1"
    assert proxy["script-cfg"] == "/usr/share/tavuro/client-script-openwrt.sh"
    assert os.access(str(root) + proxy["script-cfg"], os.X_OK)
    assert (proxy["download-idle-timeout"], proxy["download-max-connections"]) == (60, 256)
    assert ctrl["log"] != proxy["log"]


def test_package_depends_on_the_ca_bundle_the_configuration_names(ipk):
    control = (ipk[1] / "control" / "control").read_text()
    assert "+ca-bundle" in control.split()
    assert "Version: %s-" % project_version() in control
    assert not (ipk[1] / "data" / "etc" / "tavuro" / "upgrade-pub.pem").exists()
    assert not (ipk[1] / "data" / "usr" / "bin" / "acc-certpack").exists()  # a host tool


def test_package_carries_the_upgrade_key_when_the_build_installed_one(tmp_path, ipk):
    inst = tmp_path / "install"
    subprocess.run(["cmake", "--install", BIN, "--prefix", "/usr"], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(inst)))
    (inst / "etc" / "tavuro" / "upgrade-pub.pem").write_text("vendor key\n")
    make_ipkg(inst, tmp_path / "ipkg")
    key = tmp_path / "ipkg" / "data" / "etc" / "tavuro" / "upgrade-pub.pem"
    assert key.read_text() == "vendor key\n"
    assert oct(key.stat().st_mode & 0o777) == "0o644"


@pytest.mark.parametrize("daemon", ["acc-ctrl", "acc-proxy", "acc-ipsetd"])
def test_generated_configuration_has_every_required_key_and_only_known_ones(
        installed, daemon):
    root = installed
    uci(root, "set", "tavuro-acc.main.ipset_enable=1")
    uci(root, "commit", "tavuro-acc")
    rc, _ = init(root, daemon, "start")
    assert rc == 0
    cfg = generated(root, daemon)
    assert required_keys(daemon) <= set(cfg), required_keys(daemon) - set(cfg)
    assert set(cfg) <= documented_keys(daemon), set(cfg) - documented_keys(daemon)
    assert cfg["log"] == "/var/log/%s.log" % daemon
    assert oct(os.stat(root / "var" / "etc" / "tavuro" / (daemon + ".json")).st_mode & 0o777) == "0o600"


def test_generated_ipsetd_configuration_starts_the_daemon(tmp_path, installed):
    root = installed
    uci(root, "set", "tavuro-acc.main.ipset_enable=1")
    uci(root, "commit", "tavuro-acc")
    rc, cs = init(root, "acc-ipsetd", "start")
    assert rc == 0 and "open_instance" in cs
    conf = generated(root, "acc-ipsetd")
    conf["log"] = str(tmp_path / "ipsetd.log")  # the sandbox's /var/log is private anyway
    (tmp_path / "i.json").write_text(json.dumps(conf))
    p = subprocess.Popen([str(root / "usr" / "sbin" / "acc-ipsetd"), "--config",
                          str(tmp_path / "i.json")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    try:
        import time
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/tavuro_ipset_fd"):
            assert p.poll() is None, p.stdout.read()
            assert time.monotonic() < deadline, "no /tmp/tavuro_ipset_fd after 10 s"
            time.sleep(0.05)
    finally:
        p.kill()
        p.wait()
        if os.path.exists("/tmp/tavuro_ipset_fd"):
            os.unlink("/tmp/tavuro_ipset_fd")


# Where the MAC comes from on the systems a package meets.
@pytest.mark.parametrize("network,macs,want", [
    (NETWORK_2102, {"br-lan": "02:ab:cd:00:11:22", "lan1": "02:00:00:00:00:01"},
     ("br-lan", "192.168.8.1", "02:AB:CD:00:11:22")),
    # first boot: netifd has not made the bridge yet, its first port has a MAC
    (NETWORK_2102, {"lan1": "02:00:00:00:00:01"}, ("br-lan", "192.168.8.1", "02:00:00:00:00:01")),
    # the bridge's MAC set in UCI
    (NETWORK_2102.replace("option type 'bridge'",
                          "option type 'bridge'\n\toption macaddr '02:12:34:56:78:9a'"), {},
     ("br-lan", "192.168.8.1", "02:12:34:56:78:9A")),
    # before 21.02: the bridge comes from "type bridge", its ports from "ifname"
    (NETWORK_1907, {"eth0.1": "02:00:00:00:00:07"}, ("br-lan", "10.1.1.1", "02:00:00:00:00:07")),
])
def test_uci_defaults_reads_the_lan_from_the_system(tmp_path, ipk, network, macs, want):
    root = stage(tmp_path, network=network, macs=macs)
    opkg_install(root, ipk[0])
    dev, mac = (uci(root, "get", "tavuro-acc.main." + k) for k in ("lan_device", "route_mac"))
    assert (dev, generated(root, "acc-ctrl")["httpd-svr"], mac) == want


def test_without_a_readable_mac_nothing_starts_and_the_defaults_run_again(tmp_path, ipk):
    root = stage(tmp_path, macs={"br-lan": "00:00:00:00:00:00"})
    cs = opkg_install(root, ipk[0])
    assert "open_instance" not in cs
    assert (root / "etc" / "uci-defaults" / "90-tavuro-acc").exists()  # kept for the next boot
    lines = [c for c in cs if c.startswith("logger -t acc-ctrl")]
    assert lines and "uci set tavuro-acc.main.route_mac=" in lines[0], cs
    assert not (root / "var" / "etc" / "tavuro" / "acc-ctrl.json").exists()
    # the next boot, with the bridge up
    (root / "sys" / "class" / "net" / "br-lan" / "address").write_text("02:ab:cd:00:11:23\n")
    r = subprocess.run(ASH + ["-c", ". %s/etc/uci-defaults/90-tavuro-acc" % root],
                       env=env_for(root), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert uci(root, "get", "tavuro-acc.main.route_mac") == "02:AB:CD:00:11:23"


def test_values_set_before_are_kept_and_a_reinstall_keeps_the_uci_file(tmp_path, ipk):
    root = stage(tmp_path)
    opkg_install(root, ipk[0])
    uci(root, "set", "tavuro-acc.main.route_mac=02:99:99:99:99:99")
    uci(root, "set", "tavuro-acc.main.lan_ip=192.168.50.1")
    uci(root, "commit", "tavuro-acc")
    opkg_install(root, ipk[0])
    assert uci(root, "get", "tavuro-acc.main.route_mac") == "02:99:99:99:99:99"
    assert uci(root, "get", "tavuro-acc.main.lan_ip") == "192.168.50.1"
    assert (root / "etc" / "config" / "tavuro-acc-opkg").exists()
    assert generated(root, "acc-ctrl")["httpd-svr"] == "192.168.50.1"
    assert uci(root, "show", "firewall").count("=include") == 1


@pytest.fixture(scope="module")
def installed_once(tmp_path_factory, ipk):
    base = tmp_path_factory.mktemp("installed")
    root = stage(base)
    opkg_install(root, ipk[0])
    shutil.rmtree(root / "var" / "etc" / "tavuro")
    return base


@pytest.fixture
def installed(tmp_path, installed_once):
    """A router right after the first install, a copy of its own per test."""
    shutil.copytree(installed_once, tmp_path / "r", symlinks=True)
    return tmp_path / "r" / "root"


@pytest.mark.parametrize("daemon", ["acc-ctrl", "acc-proxy"])
@pytest.mark.parametrize("key,value,says", [
    ("main.route_mac", "", "route MAC '' is not this router's"),
    ("main.route_mac", SAMPLE_MAC, "route MAC '%s' is not this router's" % SAMPLE_MAC),
    ("main.route_mac", SAMPLE_MAC.lower(), "route MAC '%s' is not this router's" % SAMPLE_MAC),
    ("main.route_mac", "02:AB:CD:00:11", "is not this router's"),
    ("main.route_mac", "00:00:00:00:00:00", "is not this router's"),
    ("main.lan_ip", "192.168.1.256", "LAN address '192.168.1.256' is not an IPv4 address"),
    ("main.lan_ip", "255.255.255.255", "LAN address '255.255.255.255' is not"),
    ("main.lan_ip", "192.168.1", "LAN address '192.168.1' is not"),
    ("main.lan_device", "", "uci set tavuro-acc.main.lan_device="),
])
def test_nothing_starts_without_this_routers_identity(installed, daemon, key, value, says):
    root = installed
    uci(root, "set", "tavuro-acc.%s=%s" % (key, value))
    uci(root, "commit", "tavuro-acc")
    rc, cs = init(root, daemon, "start")
    assert rc == 1
    assert "open_instance" not in cs and not any(c.startswith("sh ") for c in cs)
    line = [c for c in cs if c.startswith("logger -t %s not started: " % daemon)]
    assert len(line) == 1 and says in line[0], cs
    assert not (root / "var" / "etc" / "tavuro" / (daemon + ".json")).exists()


@pytest.mark.parametrize("option,value,want", [
    ("ctrl.httpd_port", "91a0", "httpd-port"),
    ("ctrl.product_model", "two\tcolumns", "product-model"),
    ("ctrl.httpd_port", "-1", "httpd-port"),
])
def test_bad_uci_value_stops_the_start_with_its_key(installed, option, value, want):
    root = installed
    uci(root, "set", "tavuro-acc.%s=%s" % (option, value))
    uci(root, "commit", "tavuro-acc")
    rc, cs = init(root, "acc-ctrl", "start")
    assert rc == 1 and "open_instance" not in cs
    assert any("bad value in /etc/config/tavuro-acc for: %s" % want in c for c in cs), cs


def test_strings_are_escaped_into_json(installed):
    root = installed
    odd = 'Model "X" \\ 9'
    uci(root, "set", "tavuro-acc.ctrl.product_model=" + odd)
    uci(root, "set", "tavuro-acc.ctrl.cloud_api_host=api.vendor.example")
    uci(root, "commit", "tavuro-acc")
    rc, _ = init(root, "acc-ctrl", "start")
    assert rc == 0
    cfg = generated(root, "acc-ctrl")
    assert cfg["product-model"] == odd
    assert cfg["cloud-api-host"] == "api.vendor.example"


@pytest.mark.parametrize("value,starts", [("0", False), ("", False), ("1", True)])
def test_ipsetd_runs_only_when_the_sets_live_there(installed, value, starts):
    uci(installed, "set", "tavuro-acc.main.ipset_enable=" + value)
    uci(installed, "commit", "tavuro-acc")
    rc, cs = init(installed, "acc-ipsetd", "start")
    assert rc == 0
    assert ("open_instance" in cs) == starts
    if starts:
        assert "param respawn 3600 10 0" in instance(cs)


@pytest.mark.parametrize("daemon,enabled", [("acc-ctrl", "0"), ("acc-proxy", "0")])
def test_disabled_service_starts_nothing(installed, daemon, enabled):
    uci(installed, "set", "tavuro-acc.%s.enabled=%s" % (DAEMONS[daemon], enabled))
    uci(installed, "commit", "tavuro-acc")
    rc, cs = init(installed, daemon, "start")
    assert rc == 0 and "open_instance" not in cs


def test_ctrl_stop_asks_for_the_clean_exit_and_waits(installed):
    rc, cs = init(installed, "acc-ctrl", "stop", {"MOCK_RUNNING": "1"})
    assert rc == 0
    assert cs[0] == "send_signal acc-ctrl * USR1"
    assert "usleep 100000" in cs


def nft_table():
    return subprocess.run(["nft", "list", "table", "ip", "tavuro_acc"],
                          capture_output=True, text=True)


def client_script(root, *args, fw="nft"):
    return subprocess.run(["sh", str(root / "usr" / "share" / "tavuro" / "client-script-openwrt.sh"),
                           *args], env=env_for(root, {"ACC_FIREWALL": fw}),
                          capture_output=True, text=True)


def test_proxy_start_makes_the_download_chain_and_stop_removes_all(installed):
    root = installed
    rc, cs = init(root, "acc-proxy", "start")
    assert rc == 0
    assert "sh /usr/share/tavuro/client-script-nft.sh firewall-start" in cs
    assert "chain VEZERIZEV" in nft_table().stdout
    assert client_script(root, *ONLINE).returncode == 0  # a session that the stop interrupts
    assert (root / "var" / "run" / "tavuro-acc" / "session").exists()
    rc, cs = init(root, "acc-proxy", "stop")
    assert rc == 0
    assert nft_table().returncode != 0
    rules = subprocess.run(["ip", "rule", "show"], capture_output=True, text=True).stdout
    assert "lookup 231" not in rules
    assert not (root / "var" / "run" / "tavuro-acc" / "session").exists()


def iptables_nat():
    return subprocess.run(["iptables", "-w", "-t", "nat", "-S"], capture_output=True, text=True).stdout


def fw3_restart():
    """What a restart of fw3 does to rules it does not own: all gone."""
    for table in ("nat", "mangle"):
        subprocess.run(["iptables", "-w", "-t", table, "-F"], check=True)
        subprocess.run(["iptables", "-w", "-t", table, "-X"], check=True)


@pytest.fixture
def proxy_socket():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("/tmp/tavuro_proxy_fd")
    yield
    s.close()
    os.unlink("/tmp/tavuro_proxy_fd")


def test_firewall_include_restores_a_running_session_after_a_fw3_restart(installed, proxy_socket):
    root = installed
    include = uci(root, "get", "firewall.tavuro_acc.path")
    run_include = ["sh", str(root) + include]
    env = env_for(root, {"ACC_FIREWALL": "iptables"})
    assert client_script(root, "firewall-start", fw="iptables").returncode == 0
    r = client_script(root, *ONLINE, fw="iptables")
    assert r.returncode == 0, r.stderr
    before = iptables_nat()
    assert "-j REDIRECT --to-ports 1080" in before
    fw3_restart()
    assert "REDIRECT" not in iptables_nat()
    r = subprocess.run(run_include, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert sorted(iptables_nat().splitlines()) == sorted(before.splitlines())
    # after the session: the download chain comes back, the redirection does not
    assert client_script(root, "client-offline", *ONLINE[1:], fw="iptables").returncode == 0
    fw3_restart()
    r = subprocess.run(run_include, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    after = iptables_nat()
    assert "-N VEZERIZEV" in after and "REDIRECT" not in after
    client_script(root, "firewall-stop", fw="iptables")


def test_firewall_include_does_nothing_while_the_proxy_is_down(installed):
    r = subprocess.run(["sh", str(installed / "usr" / "share" / "tavuro" / "firewall.include")],
                       env=env_for(installed, {"ACC_FIREWALL": "iptables"}),
                       capture_output=True, text=True)
    assert r.returncode == 0
    assert "VEZERIZEV" not in iptables_nat()


def test_removal_takes_the_firewall_include_away(installed):
    info = installed / "usr" / "lib" / "opkg" / "info" / "tavuro-acc.postrm"
    r = subprocess.run(ASH + [str(info)], env=dict(env_for(installed), IPKG_INSTROOT=""),
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert uci(installed, "get", "firewall.tavuro_acc") is None


@pytest.mark.parametrize("daemon,section", [
    ("acc-ctrl", "ctrl"), ("acc-proxy", "proxy"), ("acc-ipsetd", "ipsetd")])
def test_syslog_option_off_by_default_and_per_daemon(installed, daemon, section):
    root = installed
    uci(root, "set", "tavuro-acc.main.ipset_enable=1")
    uci(root, "commit", "tavuro-acc")
    assert init(root, daemon, "start")[0] == 0
    assert generated(root, daemon)["syslog"] is False
    uci(root, "set", "tavuro-acc.%s.syslog=1" % section)
    uci(root, "commit", "tavuro-acc")
    assert init(root, daemon, "start")[0] == 0
    assert generated(root, daemon)["syslog"] is True


ADDRESS_KEY = {"acc-ctrl": "httpd-svr", "acc-proxy": "local-ip", "acc-ipsetd": "local-ip"}


def set_uci(root, *pairs, pkg="tavuro-acc"):
    for p in pairs:
        uci(root, "set", "%s.%s" % (pkg, p))
    uci(root, "commit", pkg)


@pytest.mark.parametrize("daemon", ["acc-ctrl", "acc-proxy", "acc-ipsetd"])
def test_a_new_lan_address_reaches_the_daemon_at_the_interface_reload(installed, daemon):
    root = installed
    set_uci(root, "main.ipset_enable=1")
    netifd(root, "lan", "192.168.8.1")
    rc, cs = init(root, daemon, "start")
    assert rc == 0 and "open_instance" in cs
    assert "reload_trigger tavuro-acc" in cs
    assert "interface_trigger interface.* lan /etc/init.d/%s reload" % daemon in cs
    assert generated(root, daemon)[ADDRESS_KEY[daemon]] == "192.168.8.1"
    # the owner moves the LAN; netifd takes the address, then the event
    set_uci(root, "lan.ipaddr=192.168.9.1/24", pkg="network")
    netifd(root, "lan", "192.168.9.1")
    rc, cs = init(root, daemon, "reload")
    assert rc == 0
    assert cs.index("stop") < cs.index("start") < cs.index("open_instance"), cs
    assert generated(root, daemon)[ADDRESS_KEY[daemon]] == "192.168.9.1"
    # an event that changes nothing (a lease renewed) leaves it running
    rc, cs = init(root, daemon, "reload")
    assert rc == 0 and "stop" not in cs and "open_instance" not in cs, cs
    assert not any(c.startswith("sh ") for c in cs)


# Where the LAN address comes from: (UCI changes, netifd's interfaces, want)
@pytest.mark.parametrize("options,state,want", [
    # netifd's address is the one the router has now
    ([], {"lan": "10.9.9.1"}, "10.9.9.1"),
    # netifd not up yet: the network's UCI, without its prefix length
    (["network:lan.ipaddr=192.168.7.1/24"], {}, "192.168.7.1"),
    # the interface down: its UCI address still names it
    ([], {"lan": ""}, "192.168.8.1"),
    # a fixed address wins over the interface
    (["tavuro-acc:main.lan_ip=172.16.0.1"], {"lan": "10.9.9.1"}, "172.16.0.1"),
    # another interface is the LAN
    (["tavuro-acc:main.lan_interface=guest"], {"lan": "10.9.9.1", "guest": "10.3.0.1"},
     "10.3.0.1"),
])
def test_lan_address_follows_the_interface(installed, options, state, want):
    root = installed
    for o in options:
        pkg, pair = o.split(":", 1)
        set_uci(root, pair, pkg=pkg)
    for iface, address in state.items():
        netifd(root, iface, address)
    rc, cs = init(root, "acc-ctrl", "start")
    assert rc == 0, cs
    assert generated(root, "acc-ctrl")["httpd-svr"] == want
    iface = uci(root, "get", "tavuro-acc.main.lan_interface")
    assert "interface_trigger interface.* %s /etc/init.d/acc-ctrl reload" % iface in cs


def test_a_dhcp_lan_without_a_lease_stops_the_daemon_until_it_has_one(installed):
    root = installed
    uci(root, "delete", "network.lan.ipaddr")
    set_uci(root, "lan.proto=dhcp", pkg="network")
    netifd(root, "lan", "192.168.20.5")
    assert init(root, "acc-ctrl", "start")[0] == 0
    netifd(root, "lan", "")
    rc, cs = init(root, "acc-ctrl", "reload")
    assert rc == 1 and "stop" in cs and "open_instance" not in cs
    line = [c for c in cs if "not started: " in c]
    assert len(line) == 1 and "uci set tavuro-acc.main.lan_ip=" in line[0], cs
    # the same address again: a start, though the file would be as before
    netifd(root, "lan", "192.168.20.5")
    rc, cs = init(root, "acc-ctrl", "reload")
    assert rc == 0 and "open_instance" in cs, cs
    assert generated(root, "acc-ctrl")["httpd-svr"] == "192.168.20.5"


def test_a_reload_stops_a_disabled_daemon_and_starts_it_when_enabled(installed):
    root = installed
    assert init(root, "acc-proxy", "start")[0] == 0
    set_uci(root, "proxy.enabled=0")
    rc, cs = init(root, "acc-proxy", "reload")
    assert rc == 0 and "stop" in cs and "open_instance" not in cs
    assert "sh /usr/share/tavuro/client-script-nft.sh firewall-stop" in cs
    rc, cs = init(root, "acc-proxy", "reload")
    assert rc == 0 and cs == ["config_load tavuro-acc"], cs  # already stopped
    set_uci(root, "proxy.enabled=1")
    rc, cs = init(root, "acc-proxy", "reload")
    assert rc == 0 and "open_instance" in cs
    init(root, "acc-proxy", "stop")


OLD_UCI = """
config main 'main'
	option route_mac '02:AB:CD:00:11:22'
	option lan_ip '%s'
	option lan_device 'br-lan'
	option ipset_enable '0'

config service 'ctrl'
	option enabled '1'
"""


# An upgrade from a package that had copied the LAN address at its install
@pytest.mark.parametrize("old_ip,want", [
    ("192.168.8.1", ""),  # the copy: dropped, the address follows the LAN
    ("192.168.50.1", "192.168.50.1"),  # set by hand: kept
])
def test_upgrade_lets_a_copied_lan_address_follow_the_interface(tmp_path, ipk, old_ip, want):
    root = stage(tmp_path)
    (root / "etc" / "config" / "tavuro-acc").write_text(OLD_UCI % old_ip)
    opkg_install(root, ipk[0])
    assert uci(root, "get", "tavuro-acc.main.lan_interface") == "lan"
    assert uci(root, "get", "tavuro-acc.main.lan_ip") == want
    set_uci(root, "lan.ipaddr=192.168.9.1", pkg="network")
    assert init(root, "acc-ctrl", "start")[0] == 0
    assert generated(root, "acc-ctrl")["httpd-svr"] == (want or "192.168.9.1")
