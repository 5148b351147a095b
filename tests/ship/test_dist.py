"""The release tarball (the build's dist target) and the feed Makefile
that carries its hash: the same commit gives the same bytes whatever the
time, umask or time zone of the build, and the Makefile names a real
source, hash and licence."""
import hashlib
import os
import re
import shutil
import subprocess
import tarfile

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("ACC_BIN", "")
PKGDIR = os.path.join(SRC, "openwrt", "tavuro-acc")
STUB = os.path.join(SRC, "tests", "ship", "openwrt_stub")


def project_version():
    text = open(os.path.join(SRC, "CMakeLists.txt")).read()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


def dist(env=None):
    """Runs the dist target; the tarball's bytes and the hash file's text."""
    r = subprocess.run(["cmake", "--build", BIN, "--target", "dist"], capture_output=True,
                       text=True, env=dict(os.environ, **(env or {})), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    path = os.path.join(BIN, "tavuro-acc-%s.tar.gz" % project_version())
    with open(path, "rb") as f:
        data = f.read()
    return path, data, open(path + ".sha256").read()


def make_var(name, *args):
    r = subprocess.run(["make", "-s", "-C", PKGDIR, "TOPDIR=" + STUB, "INCLUDE_DIR=" + STUB,
                        "IPKG_DIR=/nonexistent", "PKG_INSTALL_DIR=/nonexistent", *args,
                        "--eval", "print-var: ; @printf '%s' '$(%s)'" % ("%s", name), "print-var"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture
def own_tarball():
    """Removes the tarball the test made, not one a maintainer made before."""
    path = os.path.join(BIN, "tavuro-acc-%s.tar.gz" % project_version())
    made = [p for p in (path, path + ".sha256") if not os.path.exists(p)]
    yield
    for p in made:
        if os.path.exists(p):
            os.unlink(p)


def test_dist_tarball_is_the_same_bytes_at_every_build(tmp_path, own_tarball):
    path, first, sums = dist()
    shutil.copy(path, tmp_path / "first.tar.gz")
    # a later run in another time zone and umask changes nothing
    old = os.umask(0o077)
    try:
        _, second, _ = dist({"TZ": "Asia/Shanghai"})
    finally:
        os.umask(old)
    assert hashlib.sha256(first).hexdigest() == hashlib.sha256(second).hexdigest()
    name = os.path.basename(path)
    assert sums == "%s  %s\n" % (hashlib.sha256(first).hexdigest(), name)
    top = "tavuro-acc-%s/" % project_version()
    with tarfile.open(tmp_path / "first.tar.gz") as t:
        members = t.getmembers()
    names = [m.name for m in members]
    assert all(n.startswith(top) or n + "/" == top for n in names), names[:5]
    assert {top + "LICENSE", top + "CMakeLists.txt", top + "scripts/cross-musl.sh"} <= set(names)
    # the feed's own Makefile stays out, so a new hash in it changes no tarball
    assert not [n for n in names if n.startswith(top + "openwrt/")]
    assert len({m.mtime for m in members}) == 1
    assert all(m.uname == "root" or m.uid == 0 for m in members)
    commit = subprocess.run(["git", "-C", SRC, "log", "-1", "--format=%ct", "HEAD"],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert members[0].mtime == int(commit)


def test_feed_makefile_names_a_real_source_hash_and_licence():
    text = open(os.path.join(PKGDIR, "Makefile")).read()
    assert "skip" not in text and "PKG_MIRROR_HASH" not in text
    assert make_var("PKG_VERSION") == project_version()
    assert make_var("PKG_SOURCE") == "tavuro-acc-%s.tar.gz" % project_version()
    assert re.fullmatch(r"[0-9a-f]{64}", make_var("PKG_HASH"))
    # the release directory is the maintainer's setting, no made-up host
    assert make_var("PKG_SOURCE_URL") == ""
    url = "https://releases.vendor.test/tavuro/"
    assert make_var("PKG_SOURCE_URL", "ACC_SOURCE_URL=" + url) == url
    readme = open(os.path.join(SRC, "packaging", "README-routers.md")).read()
    assert "ACC_SOURCE_URL" in readme and "--target dist" in readme
    assert make_var("PKG_LICENSE") != "Proprietary"
    for f in make_var("PKG_LICENSE_FILES").split():
        text = open(os.path.join(SRC, f)).read()
        assert "All rights reserved" in text and "the tavuro project authors" in text
