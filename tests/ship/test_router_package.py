"""The programs of the OpenWrt package, installed into a staged router root,
can start there: the package of a static build (scripts/cross-musl.sh)
holds only static aarch64 programs; the package of a dynamic build names
in its Depends a package for every shared library a program needs.

ACC_BIN is the build whose install tree is packed: the router build
(build/aarch64-musl, run by scripts/cross-musl.sh) or the native one."""
import os
import re
import subprocess
import sys
import tarfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_openwrt_init as ow  # noqa: E402  (the packing and opkg steps)

BIN = os.environ.get("ACC_BIN", "")

# Shared libraries and the OpenWrt packages that provide them; the C
# library and libgcc are in every image.
PROVIDERS = [
    (r"^(libc\.so|libm\.so|libresolv\.so|libpthread\.so|libdl\.so|librt\.so|ld-)", None),
    (r"^libgcc_s\.so", None),
    (r"^libstdc\+\+\.so", "libstdcpp"),
    (r"^libjson-c\.so", "libjson-c"),
    (r"^libmnl\.so", "libmnl"),
    (r"^libevent_core-", "libevent2-core"),
    (r"^libevent_extra-", "libevent2-extra"),
    (r"^libevent_openssl-", "libevent2-openssl"),
    (r"^libevent_pthreads-", "libevent2-pthreads"),
    (r"^libcurl\.so", "libcurl"),
    (r"^(libssl|libcrypto)\.so", "libopenssl"),
    (r"^libpcap\.so", "libpcap"),
    (r"^libndpi\.so", "libndpi"),
    (r"^libhttp_parser\.so", "libhttp-parser"),
]


def sanitized_build():
    text = open(os.path.join(BIN, "CMakeCache.txt")).read()
    return bool(re.search(r"^ACC_(SANITIZE|TSAN):BOOL=ON$", text, re.M))


def is_static_build():
    out = subprocess.run(["file", "-b", os.path.join(BIN, "ctrl", "acc-ctrl")],
                         capture_output=True, text=True, check=True).stdout
    return "statically linked" in out


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The package made from the Makefile over the build's install tree and
    installed into a staged root; its control file and that root."""
    if sanitized_build():
        pytest.skip("a sanitizer build is never packaged: its runtime is no router library")
    work = tmp_path_factory.mktemp("router")
    inst, ipkg = work / "install", work / "ipkg"
    subprocess.run(["cmake", "--install", BIN, "--prefix", "/usr"], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(inst)))
    static = "1" if is_static_build() else "0"
    r = subprocess.run(["make", "-s", "-C", ow.PKGDIR, "TOPDIR=" + os.path.join(ow.SHIP, "openwrt_stub"),
                        "INCLUDE_DIR=" + os.path.join(ow.SHIP, "openwrt_stub"), "ACC_STATIC=" + static,
                        "IPKG_DIR=%s" % ipkg, "PKG_INSTALL_DIR=%s" % inst, "ipkg"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    (work / "debian-binary").write_text("2.0\n")
    for part in ("control", "data"):
        with tarfile.open(work / ("%s.tar.gz" % part), "w:gz") as t:
            t.add(ipkg / part, arcname=".")
    ipk = work / "tavuro-acc.ipk"
    with tarfile.open(ipk, "w:gz") as t:
        for name in ("debian-binary", "control.tar.gz", "data.tar.gz"):
            t.add(work / name, arcname="./" + name)
    root = ow.stage(work)
    ow.opkg_install(root, ipk)
    control = (ipkg / "control" / "control").read_text()
    depends = re.search(r"^Depends: (.*)$", control, re.M).group(1).split()
    return static == "1", depends, root


def elf_files(root):
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p) and os.path.isfile(p):
                with open(p, "rb") as fh:
                    if fh.read(4) == b"\x7fELF":
                        out.append(p)
    return sorted(out)


def test_every_program_starts_on_the_router(installed):
    static, depends, root = installed
    progs = elf_files(root)
    names = {os.path.basename(p) for p in progs}
    assert {"acc-ctrl", "acc-proxy", "acc-ipsetd", "acc-logsend", "acc-ftpput"} <= names, names
    provided = {d.lstrip("+") for d in depends if not d.startswith("@")}
    for p in progs:
        kind = subprocess.run(["file", "-b", p], capture_output=True, text=True, check=True).stdout
        if static:
            assert "ARM aarch64" in kind and "statically linked" in kind, (p, kind)
        dyn = subprocess.run(["readelf", "-d", p], capture_output=True, text=True).stdout
        for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn):
            pkg = next((pk for rx, pk in PROVIDERS if re.search(rx, lib)), "unknown")
            assert pkg != "unknown", "%s needs %s, which no known package provides" % (p, lib)
            assert pkg is None or pkg in provided, "%s needs %s from %s, not in Depends %s" % (
                p, lib, pkg, depends)


def test_static_package_depends_only_on_what_its_scripts_call(installed):
    static, depends, _ = installed
    libs = {pk for _, pk in PROVIDERS if pk}
    named = {d.lstrip("+") for d in depends}
    if static:
        assert "@aarch64" in depends
        assert not named & libs, named & libs
    assert {"ca-bundle", "ipset", "ip-full"} <= named, depends
