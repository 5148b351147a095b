"""Every shell script that ships, and the test stand-ins, pass shellcheck."""
import os
import subprocess

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
FILES = "openwrt/tavuro-acc/files/"

SCRIPTS = [
    "scripts/client-script-nft.sh",
    "scripts/cross-aarch64.sh",
    "scripts/install-deps.sh",
    FILES + "acc-ctrl.init",
    FILES + "acc-proxy.init",
    FILES + "acc-ipsetd.init",
    "tests/ship/procd_mock.sh",
]


# The iptables client script still carries style notes (A && B || C);
# it is held to warnings until they are gone.
LEVELS = [(p, "style") for p in SCRIPTS] + [("scripts/client-script.sh", "warning")]


@pytest.mark.parametrize("path,level", LEVELS)
def test_shellcheck_clean(path, level):
    r = subprocess.run(["shellcheck", "-x", "-S", level, os.path.join(SRC, path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("path", [p for p in SCRIPTS if p.startswith(FILES)])
def test_init_scripts_parse_under_busybox_ash(path):
    r = subprocess.run(["busybox", "ash", "-n", os.path.join(SRC, path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
