#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages.
# Idempotent and non-interactive; must run as root.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: must run as root" >&2
    exit 1
fi

PKGS=(
    build-essential cmake ninja-build pkg-config clang
    libjson-c-dev libevent-dev libcurl4-openssl-dev libssl-dev
    libpcap-dev libndpi-dev libmnl-dev
    libgtest-dev googletest
    ipset iptables iproute2 util-linux procps curl openssl dnsmasq-base
    python3-pytest vsftpd nginx-light udhcpc libndpi-bin
    redsocks microsocks dante-server haproxy
    shellcheck busybox nftables qemu-user-static
    vde-switch vde-wirefilter gnuplot-nox
    libhttp-parser-dev
    autoconf automake libtool flex bison file
    stress-ng conntrack
    chromium chromium-driver python3-selenium
    fonts-wqy-microhei  # Chinese glyphs for the console's screenshots in headless Chromium
)
# npm installs the browser tests' accessibility checker (tests/console);
# a node.js that brings its own npm needs no Debian package for it.
command -v npm >/dev/null || PKGS+=(npm)

missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
