#!/usr/bin/env bash
# Runs a command in fresh mount, IPC, network and PID namespaces with
# private tmpfs on /tmp, /var/log and /run/netns and a loopback interface
# that is up. Nothing the command creates there (paths, semaphores, sets,
# rules, namespaces, processes) outlives it: when it ends, whatever it
# left running is killed with the PID namespace.
#
# When the checkout or the working directory lives under /tmp itself,
# that top-level directory is bound back into the private /tmp so the
# binaries and build tree stay reachable.
set -euo pipefail
if [ "${ACC_IN_SANDBOX:-}" = 1 ]; then
    exec "$@"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
keep=()
for p in "$root" "$(pwd -P)"; do
    case "$p" in
        /tmp/?*) rest=${p#/tmp/}; keep+=("/tmp/${rest%%/*}") ;;
    esac
done

hold=$(mktemp -d /run/acc-sandbox.XXXXXX)
trap 'rmdir "$hold" 2>/dev/null || true' EXIT

unshare --mount --ipc --net --pid --mount-proc --kill-child --propagation private --fork -- \
    env ACC_IN_SANDBOX=1 ACC_SANDBOX_HOLD="$hold" bash -c '
        set -e
        mount --rbind /tmp "$ACC_SANDBOX_HOLD"
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        for k in '"${keep[*]:-}"'; do
            mkdir -p "$k"
            mount --rbind "$ACC_SANDBOX_HOLD/${k#/tmp/}" "$k"
        done
        umount -l "$ACC_SANDBOX_HOLD"
        mount -t tmpfs tmpfs /var/log
        mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns
        ip link set lo up
        cd "$0"
        # not exec: this shell stays the namespace'"'"'s first process and
        # reaps the orphans of the test'"'"'s daemons meanwhile
        set +e
        "$@"
        exit $?' "$(pwd -P)" "$@"
