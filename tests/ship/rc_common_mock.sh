# Stand-in for /etc/rc.common, for busybox ash:
#   ash rc_common_mock.sh /path/to/init-script start|stop|reload|triggers|enable
# with the procd and UCI stand-ins of procd_mock.sh; enable makes the rc.d
# links under $IPKG_INSTROOT as rc.common does. start registers the
# service's triggers after its instances, as rc.common does; triggers runs
# only service_triggers. The start and stop of a reload are logged.
# shellcheck shell=ash disable=SC1090,SC1091,SC2034,SC2154

initscript=$1
. "$MOCK_DIR/procd_mock.sh"
. "$1"
start() {
	local rc
	mock_log "start"
	start_service
	rc=$?
	service_triggers
	return $rc
}
stop() {
	mock_log "stop"
	stop_service
}
case $2 in
	start) start ;;
	stop) stop_service ;;
	reload)
		if type reload_service >/dev/null 2>&1; then reload_service; else start; fi
		;;
	triggers) service_triggers ;;
	enable)
		name=${1##*/}
		mkdir -p "$IPKG_INSTROOT/etc/rc.d" &&
			ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/S$START$name" &&
			ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/K$STOP$name"
		;;
	*) exit 1 ;;
esac
