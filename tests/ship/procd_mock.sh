# Stand-ins for the OpenWrt functions an init script uses (rc.common,
# procd.sh, functions.sh), for busybox ash. Every call is appended to
# $MOCK_LOG as one line; UCI values come from $MOCK_UCI, lines of
# "section.option=value".
# shellcheck shell=ash

mock_log() { echo "$*" >>"$MOCK_LOG"; }

config_load() { mock_log "config_load $1"; }

config_get() {
	# config_get var section option [default]
	local line
	line=$(grep "^$2\.$3=" "$MOCK_UCI" 2>/dev/null | tail -n1)
	if [ -n "$line" ]; then
		eval "$1=\"\${line#*=}\""
	else
		eval "$1=\"\${4:-}\""
	fi
}

config_get_bool() {
	local v
	config_get v "$2" "$3" "${4:-0}"
	case $v in
		1 | on | true | yes | enabled) v=1 ;;
		*) v=0 ;;
	esac
	eval "$1=$v"
}

procd_open_instance() { mock_log "open_instance"; }
procd_close_instance() { mock_log "close_instance"; }
procd_set_param() {
	local key=$1
	shift
	mock_log "param $key $*"
}
procd_add_reload_trigger() { mock_log "reload_trigger $*"; }
procd_send_signal() { mock_log "send_signal $*"; }
logger() { mock_log "logger $*"; }
pidof() { [ -n "${MOCK_RUNNING:-}" ] && { MOCK_RUNNING=; return 0; }; return 1; }
usleep() { mock_log "usleep $1"; }

# The client script runs from the checkout, so its effect on the
# firewall can be observed.
sh() {
	mock_log "sh $*"
	case $1 in
		/usr/share/tavuro/*)
			local p=$1
			shift
			set -- "$MOCK_SCRIPTS/${p#/usr/share/tavuro/}" "$@"
			;;
	esac
	command sh "$@"
}
