"""Every shell script that ships, and the test stand-ins, pass shellcheck."""
import os
import subprocess

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
FILES = "openwrt/tavuro-acc/files/"

CLIENT = ["scripts/client-script.sh", "scripts/client-script-nft.sh",
          "scripts/client-script-args.sh"]
SCRIPTS = CLIENT + [
    "scripts/cross-musl.sh",
    "scripts/router-lab.sh",
    "scripts/install-deps.sh",
    FILES + "acc-ctrl.init",
    FILES + "acc-proxy.init",
    FILES + "acc-ipsetd.init",
    FILES + "uci-config.sh",
    FILES + "client-script-openwrt.sh",
    FILES + "firewall.include",
    FILES + "tavuro-acc.uci-defaults",
    "tests/ship/procd_mock.sh",
    "tests/ship/rc_common_mock.sh",
    "tests/ship/functions_mock.sh",
    "tests/ship/opkg_install.sh",
    "tests/console/lab_run.sh",
]


@pytest.mark.parametrize("path", SCRIPTS)
def test_shellcheck_clean(path):
    r = subprocess.run(["shellcheck", "-x", "-S", "style", os.path.join(SRC, path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


# Routers run all of these under busybox ash.
@pytest.mark.parametrize("path", CLIENT + [p for p in SCRIPTS if p.startswith(FILES)])
def test_router_scripts_parse_under_busybox_ash(path):
    r = subprocess.run(["busybox", "ash", "-n", os.path.join(SRC, path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
