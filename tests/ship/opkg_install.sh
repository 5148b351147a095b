#!/bin/sh
# The steps of "opkg install PACKAGE.ipk" on a router, into a staged root:
#   opkg_install.sh ROOT PACKAGE.ipk
# Unpacks the outer archive (debian-binary, control.tar.gz, data.tar.gz),
# keeps a changed conffile and puts the package's next to it as NAME-opkg,
# unpacks the data, records the file list and control files under
# usr/lib/opkg/info, then runs the postinst with IPKG_INSTROOT=ROOT (whose
# lib/functions.sh is the test's stand-in).
# shellcheck shell=ash
set -eu

root=$1
ipk=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tar -xzf "$ipk" -C "$work"
[ "$(cat "$work/debian-binary")" = 2.0 ]
mkdir -p "$work/control" "$work/data" "$root/usr/lib/opkg/info"
tar -xzf "$work/control.tar.gz" -C "$work/control"
tar -xzf "$work/data.tar.gz" -C "$work/data"
pkg=$(sed -n 's/^Package: //p' "$work/control/control")
info="$root/usr/lib/opkg/info/$pkg"

if [ -f "$work/control/conffiles" ]; then
	while read -r f; do
		if [ -n "$f" ] && [ -f "$root$f" ] && [ -f "$work/data$f" ] &&
			! cmp -s "$root$f" "$work/data$f"; then
			mv "$work/data$f" "$root$f-opkg"
		fi
	done <"$work/control/conffiles"
fi
(cd "$work/data" && find . ! -type d | sed 's/^\.//') >"$info.list"
cp -a "$work/data/." "$root/"
for f in control conffiles postinst prerm postrm; do
	[ -f "$work/control/$f" ] && cp "$work/control/$f" "$info.$f"
done
[ ! -f "$info.postinst" ] || IPKG_INSTROOT=$root busybox ash "$info.postinst" configure
