"""The installed tree of the build under test (DESTDIR, cmake --install)
and the programs' --help and --version."""
import json
import os
import re
import subprocess
import time

import pytest

BIN = os.environ.get("ACC_BIN", "")
SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGS = {"acc-ctrl": "sbin", "acc-proxy": "sbin", "acc-ipsetd": "sbin",
         "acc-logsend": "bin", "acc-ftpput": "bin", "acc-status": "bin"}
DAEMONS = ["acc-ctrl", "acc-proxy", "acc-ipsetd"]


def cache(key):
    text = open(os.path.join(BIN, "CMakeCache.txt")).read()
    return re.search(r"^%s:[A-Z]+=(.*)$" % key, text, re.M).group(1)


def project_version():
    text = open(os.path.join(SRC, "CMakeLists.txt")).read()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    dest = tmp_path_factory.mktemp("dest")
    subprocess.run(["cmake", "--install", BIN], check=True, capture_output=True,
                   env=dict(os.environ, DESTDIR=str(dest)))
    prefix = cache("CMAKE_INSTALL_PREFIX")
    etc = "/etc" if prefix == "/usr" else prefix + "/etc"
    return str(dest), str(dest) + prefix, str(dest) + etc


def test_programs_scripts_configs_and_manuals_are_installed(tree):
    dest, root, etc = tree
    for prog, d in PROGS.items():
        assert os.access(os.path.join(root, d, prog), os.X_OK), prog
    for s in ["client-script.sh", "client-script-nft.sh"]:
        assert os.access(os.path.join(root, "share", "tavuro", s), os.X_OK), s
    assert os.path.isfile(os.path.join(root, "share", "tavuro", "client-script-args.sh"))
    for m in ["man8/acc-ctrl.8", "man8/acc-proxy.8", "man8/acc-ipsetd.8",
              "man1/acc-logsend.1", "man1/acc-ftpput.1", "man1/acc-status.1"]:
        assert os.path.isfile(os.path.join(root, "share", "man", m)), m
    for d in DAEMONS:
        with open(os.path.join(etc, "tavuro", d + ".json")) as f:
            json.load(f)
    # the web console, where acc-ctrl looks for it by default
    web = dest + cache("ACC_WEB_ROOT")
    for f in ["index.html", "style.css", "games.json", "js/app.js"]:
        assert os.path.isfile(os.path.join(web, f)), f
    with open(os.path.join(web, "version.json")) as f:
        assert json.load(f) == {"version": project_version()}
    # the proxy's sample names the installed client script
    with open(os.path.join(etc, "tavuro", "acc-proxy.json")) as f:
        script = json.load(f)["script-cfg"]
    assert os.access(dest + script, os.X_OK)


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
    words = set(re.findall(r'"([a-z]+(?:-[a-z]+)+|log|version|routeList)"', text))
    return {w for w in words if not w.startswith("client-")}  # script event words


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


@pytest.mark.parametrize("prog", sorted(PROGS))
def test_help_and_version_answer_without_starting(tree, prog):
    _, root, _ = tree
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
