#!/usr/bin/env bash
# Cross-builds the five programs and the unit tests for 64-bit ARM and
# runs the GoogleTest binaries under qemu user emulation.
#
#   scripts/cross-aarch64.sh [--no-test] [cmake -D options...]
#
# Needs g++-aarch64-linux-gnu and qemu-user-static (scripts/install-deps.sh).
# The arm64 libraries are Debian packages fetched with a private apt state
# (the host's dpkg architectures are not touched) and unpacked with dpkg -x
# into a sysroot of the build's own. The sysroot is rebuilt only when the
# set of package versions changes; the package lists are refreshed once a
# day (ACC_CROSS_REFRESH=1 forces it).
#
# Settings (environment):
#   ACC_SYSROOT      sysroot directory     (default build/aarch64-sysroot)
#   ACC_CROSS_BUILD  build directory       (default build/aarch64)
#   ACC_CROSS_JOBS   parallel test runs    (default: number of CPUs)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
triplet=aarch64-linux-gnu
sysroot=${ACC_SYSROOT:-$root/build/aarch64-sysroot}
build=${ACC_CROSS_BUILD:-$root/build/aarch64}
aptdir=$sysroot.apt
jobs=${ACC_CROSS_JOBS:-$(nproc)}
run_tests=1
if [ "${1:-}" = --no-test ]; then
    run_tests=0
    shift
fi

# Development packages the programs and the tests build against.
DEV_PKGS=(
    libjson-c-dev libevent-dev libcurl4-openssl-dev libssl-dev
    libpcap-dev libndpi-dev libmnl-dev libgtest-dev
    libhttp-parser-dev
)
# Provided by the cross toolchain itself (libc6-dev-arm64-cross and
# friends): unpacking them too would put a second C runtime on the path.
# The rest of the list is packaging machinery that nothing links.
SKIP_PKGS=' libc6 libc6-dev libc-dev-bin linux-libc-dev libgcc-s1 libgcc-12-dev
 libstdc++6 libstdc++-12-dev gcc-12-base libcrypt1 libcrypt-dev libnsl2 libnsl-dev
 libtirpc3 libtirpc-dev libtirpc-common rpcsvc-proto
 dpkg tar sgml-base xml-core perl-base debconf '

for tool in $triplet-g++ dpkg apt-get cmake ninja readelf; do
    command -v "$tool" >/dev/null || { echo "cross-aarch64: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)

# ---- private apt state for arm64 ------------------------------------------
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial"
touch "$aptdir/status"
APT=(apt-get -q
    -o "Dir::State=$aptdir" -o "Dir::State::Lists=$aptdir/lists"
    -o "Dir::State::status=$aptdir/status" -o "Dir::Cache=$aptdir"
    -o "Dir::Cache::archives=$aptdir/archives"
    -o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root
    -o APT::Get::AllowUnauthenticated=false)

stamp_lists=$aptdir/lists.stamp
if [ "${ACC_CROSS_REFRESH:-0}" = 1 ] || [ ! -e "$stamp_lists" ] ||
    [ -n "$(find "$stamp_lists" -mmin +1440)" ]; then
    echo "cross-aarch64: refreshing the arm64 package lists"
    "${APT[@]}" update >/dev/null
    touch "$stamp_lists"
fi

# The full dependency closure with versions, as apt would install it on
# an empty arm64 system: the cache key of the sysroot.
closure=$("${APT[@]}" -s install --no-install-recommends "${DEV_PKGS[@]}" |
    sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' | sed 's/:arm64=/=/' | sort)
[ -n "$closure" ] || { echo "cross-aarch64: cannot resolve the arm64 packages" >&2; exit 1; }
wanted=()
for pv in $closure; do
    case $SKIP_PKGS in *" ${pv%%=*} "*) continue ;; esac
    wanted+=("$pv")
done
key=$(printf '%s\n' "${wanted[@]}" | sha256sum | cut -c1-16)

if [ "$(cat "$sysroot/.acc-key" 2>/dev/null || true)" != "$key" ]; then
    echo "cross-aarch64: building the sysroot (${#wanted[@]} packages)"
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    (cd "$aptdir/archives" && "${APT[@]}" download "${wanted[@]}" >/dev/null)
    for pv in "${wanted[@]}"; do
        p=${pv%%=*} v=${pv#*=}
        deb=
        for f in "$aptdir/archives/${p}_${v//:/%3a}_"*.deb; do [ -e "$f" ] && deb=$f; done
        [ -n "$deb" ] || { echo "cross-aarch64: $p $v was not downloaded" >&2; exit 1; }
        dpkg -x "$deb" "$sysroot"
    done
    # Absolute links (lib.so -> /lib/...) must point into the sysroot.
    find "$sysroot" -type l -lname '/*' | while read -r l; do
        ln -sfn "$sysroot$(readlink "$l")" "$l"
    done
    echo "$key" >"$sysroot/.acc-key"
    # Old versions of the downloaded packages are not needed any more.
    find "$aptdir/archives" -maxdepth 1 -name '*.deb' -mtime +30 -delete
fi

# ---- build ----------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DACC_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build"
for prog in acc-ctrl acc-proxy acc-ipsetd acc-logsend acc-ftpput; do
    f=$(find "$build" -name "$prog" -type f -perm -u+x | head -n1)
    [ -n "$f" ] || { echo "cross-aarch64: $prog was not built" >&2; exit 1; }
    readelf -h "$f" 2>/dev/null | grep -q 'Machine: *AArch64' ||
        { echo "cross-aarch64: $f is not an aarch64 program" >&2; exit 1; }
done
echo "cross-aarch64: built the five programs for aarch64 in $build"

[ "$run_tests" = 1 ] || exit 0
[ -n "$qemu" ] || { echo "cross-aarch64: qemu-aarch64 is missing; tests not run" >&2; exit 1; }

# ---- unit tests under qemu ------------------------------------------------
# The GoogleTest binaries are the tests whose command is sandbox.sh and a
# program of the build tree; each runs in its own sandbox through qemu.
export ACC_QEMU="$qemu" ACC_QEMU_LD="/usr/$triplet"
export LD_LIBRARY_PATH="$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet"
ctest --test-dir "$build" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
build = sys.argv[1]
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if len(cmd) == 2 and cmd[1].startswith(build):
        wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), build)
        print(t["name"], cmd[0], cmd[1], wd)
' "$build" >"$build/qemu-tests.txt"

# Cases that need what qemu user emulation cannot give a guest: netlink
# other than NETLINK_ROUTE (the kernel's ipset), IP_TRANSPARENT socket
# options, and starting another aarch64 program (no binfmt handler in a
# container). They run in the native build; here they are left out by name
# and listed in the results.
QEMU_SKIP='
common_ipset_ctrl_test    KernelClient.*                 kernel ipset over netlink
acc_state_unit_test       AccState.*:AccRelink.*:AccLog.*:AccRoutes.*:Peers.* fixture fills the kernel ipset over netlink
common_spawn_test         Spawn.Cases                    qemu-user reports a failed exec as exit status 127, not as a failed spawn
proxy_classify_test       Sets/Classify.*ByFlowRuleAndSets/*:Sets/Classify.*/ipsetd kernel ipset over netlink; starts acc-ipsetd
proxy_dns_intercept_test  Sets/DnsInterceptSets.*        kernel ipset over netlink; starts acc-ipsetd
common_socket_info_test   SocketInfo.OptionsOfCreatedSockets IP_TRANSPARENT is not translated
ipsetd_client_test        *                              starts acc-ipsetd
proxy_cert_file_test      CertFiles.*:CertTool.*         starts acc-certpack
proxy_http_proxy_relay_test *                            starts acc-certpack
'
export QEMU_SKIP

mkdir -p "$build/qemu-logs"
run_one() {
    name=$1 sandbox=$2 bin=$3 wd=$4
    skip=$(printf '%s\n' "$QEMU_SKIP" | awk -v n="$name" '$1 == n { print $2; exit }')
    why=$(printf '%s\n' "$QEMU_SKIP" | awk -v n="$name" '$1 == n { $1 = $2 = ""; sub(/^ +/, ""); print; exit }')
    if [ "$skip" = "*" ]; then
        echo "SKIP $name ($why)"
        return
    fi
    if (cd "$wd" && GTEST_FILTER="*${skip:+-$skip}" timeout 900 "$sandbox" "$ACC_QEMU" -L "$ACC_QEMU_LD" "$bin") \
        >"$LOG_DIR/$name.log" 2>&1; then
        echo "PASS $name${skip:+ (left out: $skip, $why)}"
    else
        echo "FAIL $name (log: $LOG_DIR/$name.log)"
    fi
}
export -f run_one
export LOG_DIR="$build/qemu-logs"
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$build/qemu-tests.txt" | sort | tee "$build/qemu-results.txt"
total=$(wc -l <"$build/qemu-results.txt")
failed=$(grep -c '^FAIL' "$build/qemu-results.txt" || true)
skipped=$(grep -c '^SKIP' "$build/qemu-results.txt" || true)
echo "cross-aarch64: $((total - failed - skipped)) of $total unit test programs passed under qemu, $skipped skipped, $failed failed"
[ "$failed" -eq 0 ]
