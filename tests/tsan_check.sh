#!/usr/bin/env bash
# Runs one test command of the ThreadSanitizer build and fails it when
# any instrumented process reported, including daemons that the test
# ends with SIGKILL and whose exit status nobody sees. Each process
# writes its reports to its own file under a directory of this run; the
# reports are printed and the directory removed afterwards.
#
# A report stops the process at once (exit status 66), so a race in a
# daemon also shows up as the test's own failure.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

# The sandbox keeps the working directory reachable, so the reports are
# written there rather than in the sandbox's private /tmp.
reports=$(mktemp -d "$(pwd -P)/tsan-reports.XXXXXX") || exit 1
trap 'rm -rf "$reports"' EXIT

opts="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/report"
[ -f "$here/tsan.supp" ] && opts="$opts suppressions=$here/tsan.supp"
export TSAN_OPTIONS="$opts${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

"$@"
rc=$?

found=0
for f in "$reports"/report.*; do
    [ -e "$f" ] || continue
    found=1
    echo "---- ThreadSanitizer report ($(basename "$f")) ----" >&2
    cat "$f" >&2
done
if [ "$found" = 1 ] && [ "$rc" = 0 ]; then
    rc=66
fi
exit "$rc"
