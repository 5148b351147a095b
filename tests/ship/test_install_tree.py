"""The installed tree of the build under test (DESTDIR, cmake --install,
also with --prefix given at install time) and the programs' --help and
--version."""
import json
import os
import re
import subprocess
import time

import pytest

BIN = os.environ.get("ACC_BIN", "")
SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGS = {"acc-ctrl": "sbin", "acc-proxy": "sbin", "acc-ipsetd": "sbin",
         "acc-logsend": "bin", "acc-ftpput": "bin", "acc-certpack": "bin",
         "acc-status": "bin"}
SIMS = {"acc-cloud-sim": "sim", "acc-node-sim": "sim"}  # not installed
DAEMONS = ["acc-ctrl", "acc-proxy", "acc-ipsetd"]
MANUALS = ["man8/acc-ctrl.8", "man8/acc-proxy.8", "man8/acc-ipsetd.8",
           "man1/acc-logsend.1", "man1/acc-ftpput.1", "man1/acc-certpack.1",
           "man1/acc-status.1"]
# What the upgrade accepts as a version: a.b.c.d, a one character, the
# others one or two.
VERSION_RULE = re.compile(r"^[0-9]\.[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,2}$")


def cache(key):
    text = open(os.path.join(BIN, "CMakeCache.txt")).read()
    return re.search(r"^%s:[A-Z]+=(.*)$" % key, text, re.M).group(1)


def project_version():
    text = open(os.path.join(SRC, "CMakeLists.txt")).read()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


def sysconfdir(prefix):
    if prefix in ("/", "/usr"):
        return "/etc"
    if prefix.startswith("/opt/"):
        return "/etc" + prefix
    return prefix + "/etc"


def install(dest, prefix=None):
    cmd = ["cmake", "--install", BIN] + (["--prefix", prefix] if prefix else [])
    r = subprocess.run(cmd, capture_output=True, text=True,
                       env=dict(os.environ, DESTDIR=str(dest)))
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    install(dest)
    prefix = cache("CMAKE_INSTALL_PREFIX")
    return str(dest), str(dest) + prefix, str(dest) + sysconfdir(prefix)


def test_programs_scripts_configs_and_manuals_are_installed(tree):
    dest, root, etc = tree
    for prog, d in PROGS.items():
        assert os.access(os.path.join(root, d, prog), os.X_OK), prog
    for s in ["client-script.sh", "client-script-nft.sh"]:
        assert os.access(os.path.join(root, "share", "tavuro", s), os.X_OK), s
    assert os.path.isfile(os.path.join(root, "share", "tavuro", "client-script-args.sh"))
    for m in MANUALS:
        with open(os.path.join(root, "share", "man", m)) as f:
            assert '"tavuro-acc %s"' % project_version() in f.readline(), m
    for d in DAEMONS:
        with open(os.path.join(etc, "tavuro", d + ".json")) as f:
            json.load(f)
    # the web console, where acc-ctrl looks for it by default
    web = dest + cache("ACC_WEB_ROOT")
    for f in ["index.html", "style.css", "games.json", "js/app.js"]:
        assert os.path.isfile(os.path.join(web, f)), f
    with open(os.path.join(web, "version.json")) as f:
        assert json.load(f) == {"version": project_version()}


def configs(etc):
    out = {}
    for d in DAEMONS:
        with open(os.path.join(etc, "tavuro", d + ".json")) as f:
            out[d] = json.load(f)
    return out


# A prefix given to cmake --install (not to the configure step) moves the
# configurations and every path in them; None is the configured prefix.
@pytest.mark.parametrize("prefix", [None, "/usr", "/opt/tavuro", "/srv/acc"])
def test_configurations_point_into_the_installed_tree(tmp_path, prefix):
    install(tmp_path, prefix)
    prefix = prefix or cache("CMAKE_INSTALL_PREFIX")
    confdir = sysconfdir(prefix) + "/tavuro"
    cfg = configs(str(tmp_path) + sysconfdir(prefix))
    script = cfg["acc-proxy"]["script-cfg"]
    assert script == prefix + "/share/tavuro/client-script-nft.sh"
    assert os.access(str(tmp_path) + script, os.X_OK)
    # files the daemons write or the integrator adds go next to the configuration
    placed = [cfg["acc-ctrl"][k] for k in ("user-info", "device-info", "game-info", "upgrade-key")]
    placed += [cfg["acc-proxy"][k] for k in ("certificate-file", "private-key-file")]
    for path in placed:
        assert os.path.dirname(path) == confdir, path
    # each daemon has a log of its own: a respawn truncates only its own
    logs = [cfg[d]["log"] for d in DAEMONS]
    assert len(set(logs)) == 3 and all(l.startswith("/var/log/") for l in logs), logs
    assert not [p for p in tmp_path.rglob("*") if "/usr/local" in str(p) and prefix != "/usr/local"]


# The install step of the configurations alone, with settings a default
# configure does not give: an absolute SYSCONFDIR, the vendor's upgrade key.
@pytest.mark.parametrize("prefix,sysconf,confdir", [
    ("/usr", "etc", "/etc/tavuro"),
    ("/opt/acc", "etc", "/etc/opt/acc/tavuro"),
    ("/usr/local", "/etc", "/etc/tavuro"),
    ("/usr/local", "etc", "/usr/local/etc/tavuro"),
])
def test_install_step_places_the_configurations_and_the_upgrade_key(
        tmp_path, prefix, sysconf, confdir):
    key = tmp_path / "vendor.pem"
    key.write_text("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n")
    dest = tmp_path / "dest"
    defs = {"CMAKE_INSTALL_PREFIX": prefix, "ACC_PKG_SRC": os.path.join(SRC, "packaging"),
            "ACC_PKG_BIN": str(tmp_path / "bin"), "ACC_VERSION": project_version(),
            "ACC_SYSCONFDIR": sysconf, "ACC_DATADIR": "share", "ACC_UPGRADE_KEY_PEM": str(key)}
    r = subprocess.run(["cmake"] + ["-D%s=%s" % kv for kv in defs.items()] +
                       ["-P", os.path.join(SRC, "packaging", "install_config.cmake")],
                       capture_output=True, text=True, env=dict(os.environ, DESTDIR=str(dest)))
    assert r.returncode == 0, r.stdout + r.stderr
    with open(str(dest) + confdir + "/acc-ctrl.json") as f:
        ctrl = json.load(f)
    assert ctrl["upgrade-key"] == confdir + "/upgrade-pub.pem"
    assert open(str(dest) + ctrl["upgrade-key"]).read() == key.read_text()
    with open(str(dest) + confdir + "/acc-proxy.json") as f:
        assert json.load(f)["script-cfg"] == prefix + "/share/tavuro/client-script-nft.sh"


def test_shipped_version_is_one_the_upgrade_accepts(tree):
    _, root, etc = tree
    version = configs(etc)["acc-ctrl"]["version"]
    assert VERSION_RULE.match(version), version
    r = subprocess.run([os.path.join(root, "sbin", "acc-ctrl"), "--version"],
                       capture_output=True, text=True, timeout=10)
    assert r.stdout == "acc-ctrl %s\n" % version


def test_reinstall_keeps_an_edited_configuration(tmp_path):
    install(tmp_path, "/usr")
    conf = tmp_path / "etc" / "tavuro" / "acc-ctrl.json"
    edited = conf.read_text().replace("00:11:22:33:44:55", "02:AB:CD:EF:01:23")
    conf.write_text(edited)
    out = install(tmp_path, "/usr")
    assert conf.read_text() == edited
    assert "Keeping: %s" % conf in out
    new = json.loads((tmp_path / "etc" / "tavuro" / "acc-ctrl.json.new").read_text())
    assert new["route-mac"] == "00:11:22:33:44:55"


@pytest.mark.parametrize("script", ["client-script.sh", "client-script-nft.sh"])
def test_installed_client_scripts_find_their_argument_checks(tree, script):
    _, root, _ = tree
    path = os.path.join(root, "share", "tavuro", script)
    r = subprocess.run(["sh", path, "bogus"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2
    assert r.stderr.startswith("usage: %s client-online|client-offline" % path), r.stderr


def documented_keys(section):
    text = open(os.path.join(SRC, "packaging", "CONFIG.md")).read()
    body = text.split("## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([a-z][a-z-]*|routeList)` \|", body, re.M))


def read_keys(daemon):
    """Keys the daemon's configuration code looks up."""
    d = {"acc-ctrl": "ctrl", "acc-proxy": "proxy", "acc-ipsetd": "ipsetd"}[daemon]
    text = open(os.path.join(SRC, d, "config.cpp")).read()
    words = set(re.findall(r'"([a-z]+(?:-[a-z]+)+|log|syslog|version|routeList)"', text))
    # script event words, and the daemon's own name (its syslog ident)
    return {w for w in words if not w.startswith(("client-", "acc-"))}


@pytest.mark.parametrize("daemon", DAEMONS)
def test_every_key_is_documented_and_exists(tree, daemon):
    _, _, etc = tree
    with open(os.path.join(etc, "tavuro", daemon + ".json")) as f:
        sample = set(json.load(f))
    doc = documented_keys(daemon)
    assert sample <= doc, sample - doc
    read = read_keys(daemon)
    assert doc <= read, doc - read
    assert read <= doc, read - doc


@pytest.mark.parametrize("prog", sorted(PROGS) + sorted(SIMS))
def test_help_and_version_answer_without_starting(tree, prog):
    _, root, _ = tree
    if prog in SIMS:
        exe = os.path.join(BIN, SIMS[prog], prog)
    else:
        exe = os.path.join(root, PROGS[prog], prog)
    r = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, "%s %s\n" % (prog, project_version()))
    r = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    assert r.stdout.startswith("Usage: " + prog)
    assert len(r.stdout.splitlines()) <= 24
    # nothing was started: no socket, no log
    assert not [f for f in os.listdir("/tmp") if f.startswith("tavuro_")]


@pytest.mark.parametrize("daemon", DAEMONS)
@pytest.mark.parametrize("arg", ["--helpme", "-h", "--versions", "help"])
def test_near_misses_still_go_to_the_config_check(tree, daemon, arg):
    _, root, _ = tree
    r = subprocess.run([os.path.join(root, "sbin", daemon), arg], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 1
    assert "[ERROR]" in r.stdout


def test_ipsetd_starts_from_the_installed_sample(tree):
    _, root, etc = tree
    p = subprocess.Popen([os.path.join(root, "sbin", "acc-ipsetd"), "--config",
                          os.path.join(etc, "tavuro", "acc-ipsetd.json")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/tavuro_ipset_fd"):
            assert p.poll() is None, p.stdout.read()
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        p.kill()
        p.wait()
