#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a
# normal build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, both with warnings as errors; then the tests of the threaded
# parts in a ThreadSanitizer build; then runs the fuzz targets briefly;
# last the aarch64 cross build with its unit tests under qemu.
# Run as root (the tests use network namespaces, netfilter and
# ipset).
set -euo pipefail
cd "$(dirname "$0")/.."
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
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACC_WERROR=ON "${extra[@]}"
    cmake --build "$dir" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$tests_j"
done
# The tests whose threads share memory (label "threads") under
# ThreadSanitizer; any report from any process of a test, daemons
# included, fails that test (tests/tsan_check.sh).
dir=build/tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACC_WERROR=ON -DACC_TSAN=ON
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -L threads --output-on-failure -j "$tests_j"
# Every parser of outside bytes has a libFuzzer target; CI runs each
# briefly (set ACC_FUZZ_SECONDS for longer runs).
ACC_FUZZ_JOBS=${ACC_FUZZ_JOBS:-$fuzz_j} ./scripts/fuzz.sh "${ACC_FUZZ_SECONDS:-$fuzz_s}"
# The aarch64 cross build and its unit tests under qemu (about a minute;
# keep build/aarch64-sysroot* in the CI cache to skip the downloads).
./scripts/cross-aarch64.sh -DACC_WERROR=ON
echo "all tests passed"
