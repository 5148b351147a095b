# Stand-in for /lib/functions.sh of OpenWrt, staged as $ROOT/lib/functions.sh:
# default_postinst as it runs on a live router (run the package's
# uci-defaults, delete each that succeeded, commit, then enable and start
# every init script), with every path under $IPKG_INSTROOT.
# shellcheck shell=ash disable=SC1090,SC2013

default_postinst() {
	local root="$IPKG_INSTROOT" pkgname filelist i
	pkgname=$(basename "${1%.*}")
	filelist="$root/usr/lib/opkg/info/$pkgname.list"
	for i in $(grep -s "^/etc/uci-defaults/" "$filelist"); do
		( [ -f "$root$i" ] && cd "$(dirname "$root$i")" && . "$root$i" ) && rm -f "$root$i"
	done
	uci commit
	for i in $(grep -s "^/etc/init.d/" "$filelist"); do
		busybox ash "$MOCK_DIR/rc_common_mock.sh" "$root$i" enable
		busybox ash "$MOCK_DIR/rc_common_mock.sh" "$root$i" start
	done
	return 0
}
