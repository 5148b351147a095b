"""The upgrade steps of acc-ctrl against the simulated cloud: version
information, download attempts, signature check, unpack and install."""

import io
import json
import os
import subprocess
import tarfile

import pytest

from ctrlsim import UPGRADE_DRIVER, CloudSim, base_config, write_config
from cloudsim import make_package, make_signing_key

PACKAGE = "/tmp/install.tar.gz"
TREE = "/tmp/tavuro"
INSTALL_MARK = "/tmp/tavuro_install_ran"


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    return make_signing_key(d, "good"), make_signing_key(d, "other")


@pytest.fixture
def run(sim, keys, tmp_path):
    """Runs the driver once; returns (results, log text)."""
    sim.reset()
    for p in (PACKAGE, INSTALL_MARK, "/tmp/evil"):
        if os.path.lexists(p):
            os.unlink(p)
    subprocess.run(["rm", "-rf", TREE], check=True)
    cfg = base_config(tmp_path, sim, upgrade_key=keys[0][1])

    def go(**overrides):
        c = dict(cfg)
        c.update(overrides)
        path = write_config(tmp_path, c)
        p = subprocess.run([UPGRADE_DRIVER, "--config", path], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        assert p.returncode == 0, p.stdout
        return json.loads(p.stdout.decode().strip().splitlines()[-1]), open(c["log"]).read()

    return go


def serve(sim, tmp_path, key, files=None, version="1.0.0.9", name="pkg.tar.gz"):
    pkg = make_package(tmp_path / name, files)
    sim.set_package(file=str(pkg), version=version, signing_key=key)
    return pkg


def test_verified_package_is_unpacked_and_installed(run, sim, keys, tmp_path):
    serve(sim, tmp_path, keys[0][0])
    res, log = run()
    assert res == {"check": 0, "state": 1, "get": 0, "verify": 0, "unpack": 0, "install": 0}
    assert open(INSTALL_MARK).read() == "upgrade upgrade\n"
    assert os.path.isfile(TREE + "/install.sh")
    assert sim.requests("package")[0].path == "/routeplugin/install.tar.gz"


def test_older_or_same_version_downloads_nothing(run, sim, keys, tmp_path):
    serve(sim, tmp_path, keys[0][0], version="1.0.0.1")
    res, _ = run()
    assert res["state"] == 0 and res["get"] == -1
    assert sim.requests("package") == []


def test_three_failed_downloads(run, sim, keys, tmp_path):
    serve(sim, tmp_path, keys[0][0])
    sim.script("package", {"close": True}, {"status": 404, "body": "gone"}, {"close": True})
    res, log = run()
    assert res["get"] == 4 and res["verify"] == -1
    assert len(sim.requests("package")) == 3
    lines = [l for l in log.splitlines() if "get install file failed, retry times:" in l]
    assert [l.split("retry times:")[1] for l in lines] == ["0!", "1!", "2!"]
    assert not os.path.exists(PACKAGE)


def test_second_attempt_can_succeed(run, sim, keys, tmp_path):
    serve(sim, tmp_path, keys[0][0])
    sim.script("package", {"close": True})
    res, _ = run()
    assert res["get"] == 0 and res["install"] == 0


@pytest.mark.parametrize("case", ["other-key", "no-signature", "tampered", "bad-base64",
                                  "no-key-configured"])
def test_package_failing_verification_is_never_unpacked(run, sim, keys, tmp_path, case):
    overrides = {}
    if case == "other-key":
        serve(sim, tmp_path, keys[1][0])
    elif case == "no-signature":
        serve(sim, tmp_path, "")
    elif case == "tampered":
        serve(sim, tmp_path, keys[0][0])
        # a signature of other bytes with the right key
        other = serve(sim, tmp_path, keys[0][0], files={"tavuro/install.sh": "true\n"},
                      name="other.tar.gz")
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keys[0][0],
                              "-in", str(other)], check=True, stdout=subprocess.PIPE).stdout
        import base64
        serve(sim, tmp_path, keys[0][0])
        sim.set_package(signature=base64.b64encode(sig).decode())
    elif case == "bad-base64":
        serve(sim, tmp_path, keys[0][0])
        sim.set_package(signature="!!not base64!!")
    else:
        serve(sim, tmp_path, keys[0][0])
        overrides["upgrade-key"] = str(tmp_path / "absent.pem")
    res, log = run(**overrides)
    assert res["get"] == 0 and res["verify"] == 4 and res["unpack"] == -1
    assert "install file verification failed" in log
    assert not os.path.exists(PACKAGE)
    assert not os.path.exists(TREE) and not os.path.exists(INSTALL_MARK)


def tar_with(path, members):
    """members: (name, type, data or link target)."""
    with tarfile.open(path, "w:gz") as tar:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                data = payload.encode()
                info.size = len(data)
                info.mode = 0o755
                tar.addfile(info, io.BytesIO(data))
            else:
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = payload
                tar.addfile(info)
    return path


INSTALL = ("tavuro/install.sh", "file", "echo ran > /tmp/tavuro_install_ran\n")


@pytest.mark.parametrize("members", [
    [INSTALL, ("../evil", "file", "x")],
    [INSTALL, ("tavuro/../../evil", "file", "x")],
    [INSTALL, ("/tmp/evil", "file", "x")],
    [INSTALL, ("tavuro/link", "symlink", "/tmp")],
    [INSTALL, ("tavuro/hard", "hardlink", "/etc/passwd")],
    [("other/install.sh", "file", "true\n")],
], ids=["dotdot", "nested-dotdot", "absolute", "symlink", "hardlink", "no-tavuro-dir"])
def test_unsafe_archive_is_refused(run, sim, keys, tmp_path, members):
    pkg = tar_with(tmp_path / "bad.tar.gz", members)
    sim.set_package(file=str(pkg), version="1.0.0.9", signing_key=keys[0][0])
    res, _ = run()
    assert res["verify"] == 0 and res["unpack"] == 5 and res["install"] == -1
    assert not os.path.exists("/tmp/evil") and not os.path.exists("/evil")
    assert not os.path.exists(TREE) and not os.path.exists(INSTALL_MARK)
    assert not [d for d in os.listdir("/tmp") if d.startswith("acc_upgrade.")]


def test_failing_install_script(run, sim, keys, tmp_path):
    serve(sim, tmp_path, keys[0][0], files={"tavuro/install.sh": "exit 3\n"})
    res, _ = run()
    assert res["unpack"] == 0 and res["install"] == 6
