# Stand-in for /etc/rc.common, for busybox ash:
#   ash rc_common_mock.sh /path/to/init-script start|stop|enable
# with the procd and UCI stand-ins of procd_mock.sh; enable makes the rc.d
# links under $IPKG_INSTROOT as rc.common does.
# shellcheck shell=ash disable=SC1090,SC1091,SC2154

. "$MOCK_DIR/procd_mock.sh"
. "$1"
case $2 in
	start) start_service ;;
	stop) stop_service ;;
	enable)
		name=${1##*/}
		mkdir -p "$IPKG_INSTROOT/etc/rc.d" &&
			ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/S$START$name" &&
			ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/K$STOP$name"
		;;
	*) exit 1 ;;
esac
