#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a
# normal build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, both with warnings as errors; then the tests of the threaded
# parts in a ThreadSanitizer build; then runs the fuzz targets briefly;
# last the router build (static aarch64-musl) with its unit tests under
# qemu, its package test and the lab's data path with its daemons.
# Run as root (the tests use network namespaces, netfilter and
# ipset).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage prints a banner; at the end (also on a failure, which names
# its stage) every stage is listed with its time and result.
st_names=() st_secs=() st_res=()
cur="" cur_t0=0 run_t0=$SECONDS
end_stage() {
    [ -n "$cur" ] || return 0
    st_names+=("$cur") st_secs+=($((SECONDS - cur_t0))) st_res+=("$1")
    cur=""
}
stage() {
    end_stage ok
    cur=$1 cur_t0=$SECONDS
    printf '\n===== [%s] stage: %s\n' "$(date +%T)" "$cur"
}
summary() {
    local rc=$? failed=$cur
    if [ "$rc" -ne 0 ]; then end_stage "FAILED (exit $rc)"; else end_stage ok; fi
    printf '\n===== summary of the test command (%d CPUs)\n' "$(nproc)"
    for i in "${!st_names[@]}"; do
        printf '  %-28s %5d s  %s\n' "${st_names[$i]}" "${st_secs[$i]}" "${st_res[$i]}"
    done
    printf '  %-28s %5d s\n' "total" $((SECONDS - run_t0))
    if [ "$rc" -ne 0 ]; then
        printf 'test command FAILED in stage: %s\n' "${failed:-set-up}"
    else
        echo "all tests passed"
    fi
    exit "$rc"
}
trap summary EXIT

stage "install dependencies"
./scripts/install-deps.sh

# Everything scales with the CPUs the run may use (taskset or a cgroup
# shows in nproc): builds and ctest use them all, at least two test
# slots; the fuzz targets share them, and each gets less time when they
# are few. The soak topologies count as two slots each (tests/soak), so
# on a small machine fewer of them run at once instead of starving.
jobs=$(nproc)
tests_j=$((jobs < 2 ? 2 : jobs))
fuzz_j=$((jobs < 4 ? jobs : 4))
fuzz_s=20
[ "$jobs" -ge 4 ] || fuzz_s=10
for variant in release asan; do
    dir=build/$variant
    extra=()
    [ "$variant" = asan ] && extra=(-DACC_SANITIZE=ON)
    stage "build $variant"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACC_WERROR=ON "${extra[@]}"
    cmake --build "$dir" -j "$jobs"
    stage "tests $variant"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$tests_j"
done
# The tests whose threads share memory (label "threads") under
# ThreadSanitizer; any report from any process of a test, daemons
# included, fails that test (tests/tsan_check.sh).
dir=build/tsan
stage "build tsan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACC_WERROR=ON -DACC_TSAN=ON
cmake --build "$dir" -j "$jobs"
stage "tests tsan (threads)"
ctest --test-dir "$dir" -L threads --output-on-failure -j "$tests_j"
# Every parser of outside bytes has a libFuzzer target; CI runs each
# briefly (set ACC_FUZZ_SECONDS for longer runs).
stage "fuzz targets"
ACC_FUZZ_JOBS=${ACC_FUZZ_JOBS:-$fuzz_j} ./scripts/fuzz.sh "${ACC_FUZZ_SECONDS:-$fuzz_s}"
# The router build: static aarch64-musl programs, the unit tests under
# qemu, the package test; the static x86_64 acc-ctrl and acc-proxy of the
# same configuration build beside it for the lab, whose sets live in the
# router's acc-ipsetd (qemu-user cannot give acc-proxy TPROXY sockets or
# acc-ipsetd the kernel's ipset). Keep build/toolchain, build/musl-src and
# build/*-musl-prefix in a CI cache to skip the library builds.
stage "router build and qemu tests"
# Below four CPUs the second target's libraries would add about ten
# minutes: the lab then runs the native acc-ctrl and acc-proxy beside the
# router's acc-ipsetd.
host_build=
if [ "$jobs" -ge 4 ]; then
    ./scripts/cross-musl.sh --target x86_64 --only acc-proxy,acc-ctrl >build/x86_64-musl.log 2>&1 &
    host_build=$!
else
    export ACC_ROUTER_HOST=$PWD/build/release
fi
./scripts/cross-musl.sh -DACC_WERROR=ON
[ -z "$host_build" ] || wait "$host_build" || { tail -n 40 build/x86_64-musl.log; exit 1; }
stage "router lab"
./scripts/router-lab.sh
