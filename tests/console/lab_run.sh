#!/usr/bin/env bash
# Runs one pytest file of this directory in the lab's topology: the test
# (a browser, or a client of the local API) in the device namespace, the
# real acc-ctrl (serving the console) and acc-proxy in the router
# namespace, the simulated cloud and nodes behind it.
# Run by ctest inside tests/sandbox.sh: lab_run.sh TEST_FILE [pytest args]
#   ACC_BIN        build directory (programs, staged web root)
#   CONSOLE_NPM    directory whose node_modules holds axe-core
#   CONSOLE_SHOTS  where the screenshots go
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
: "${ACC_BIN:?build directory}"
export LAB_BUILD=$ACC_BIN LAB_MODE=ctrl
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/lab.sh
LAB_LIB=1 source "$SRC/scripts/lab.sh"

lab_init
trap lab_cleanup EXIT
lab_topology
lab_start_internet
lab_start_cloud
lab_start_router
# the lab's acc-ctrl serves the staged console ("web-root")
lab_start_ctrl
CTRL_CMD=(ip netns exec "$NS_RTR" "$LAB_BUILD/ctrl/acc-ctrl" --config "$LAB_DIR/ctrl.json")

test_file=$1
shift
mkdir -p "${CONSOLE_SHOTS:=$LAB_DIR/shots}"
rm -f "$CONSOLE_SHOTS"/*.png
rc=0
in_dev env HOME="$LAB_DIR" ACC_SRC="$SRC" ACC_BIN="$ACC_BIN" LAB_DIR="$LAB_DIR" \
    NS_RTR="$NS_RTR" NS_NET="$NS_NET" GW_IP="$GW_IP" HTTPD_PORT="$HTTPD_PORT" DEV_IP="$DEV_IP" \
    GAME_IP="$GAME_IP" OTHER_IP="$OTHER_IP" NODE_A="$NODE_A" SET_WNET_T="${SETS[2]}" USER_ID="$USER_ID" \
    CTRL_PID="$LAB_CTRL_PID" CTRL_CMD="${CTRL_CMD[*]}" \
    AXE_JS="${CONSOLE_NPM:-}/node_modules/axe-core/axe.min.js" CONSOLE_SHOTS="$CONSOLE_SHOTS" \
    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$SRC/tests/console/$test_file" "$@" || rc=$?
if [ $rc != 0 ]; then
    echo "== acc-ctrl's last log lines" >&2
    grep -E 'accStatus\] response|failed|warnCode' "$LAB_DIR/ctrl.log" | tail -n 40 >&2 || true
fi
exit $rc
