#!/usr/bin/env bash
# Runs a command in fresh mount, IPC and network namespaces with private
# tmpfs on /tmp and /var/log and a loopback interface that is up.
# Nothing the command creates there (paths, semaphores, sets, rules)
# outlives it.
set -euo pipefail
if [ "${ACC_IN_SANDBOX:-}" = 1 ]; then
    exec "$@"
fi
exec unshare --mount --ipc --net --propagation private --fork -- \
    env ACC_IN_SANDBOX=1 bash -c '
        set -e
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        mount -t tmpfs tmpfs /var/log
        mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns
        ip link set lo up
        exec "$@"' sandbox "$@"
