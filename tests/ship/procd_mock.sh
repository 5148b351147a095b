# Stand-ins for the OpenWrt functions an init script uses (rc.common,
# procd.sh, functions.sh), for busybox ash. Every call is appended to
# $MOCK_LOG as one line; UCI values come from the uci command on PATH
# (uci_mock.py in the tests), as functions.sh's config_load reads them.
# shellcheck shell=ash disable=SC2153,SC2154

mock_log() { echo "$*" >>"$MOCK_LOG"; }

# Like functions.sh, config_load reads the whole package once.
MOCK_PKG=
MOCK_SHOW=
config_load() {
	MOCK_PKG=$1
	MOCK_SHOW=$(uci -q show "$1")
	mock_log "config_load $1"
}

config_get() {
	# config_get var section option [default]; empty counts as unset
	local _mock_v
	_mock_v=$(printf '%s\n' "$MOCK_SHOW" | grep -m1 "^$MOCK_PKG\.$2\.$3=") || _mock_v=
	_mock_v=${_mock_v#*=\'}
	_mock_v=${_mock_v%\'}
	eval "$1=\"\${_mock_v:-\${4:-}}\""
}

config_get_bool() {
	local _mock_b
	config_get _mock_b "$2" "$3" "${4:-0}"
	case $_mock_b in
		1 | on | true | yes | enabled) _mock_b=1 ;;
		*) _mock_b=0 ;;
	esac
	eval "$1=$_mock_b"
}

procd_open_instance() { mock_log "open_instance"; }
procd_close_instance() { mock_log "close_instance"; }
procd_set_param() {
	local key=$1
	shift
	mock_log "param $key $*"
}
procd_add_reload_trigger() { mock_log "reload_trigger $*"; }
procd_add_interface_trigger() { mock_log "interface_trigger $*"; }
# as procd.sh: a reload of the script at every event of the interface
procd_add_reload_interface_trigger() {
	procd_add_interface_trigger "interface.*" "$1" "/etc/init.d/${initscript##*/}" reload
}
procd_send_signal() { mock_log "send_signal $*"; }
logger() { mock_log "logger $*"; }
pidof() { [ -n "${MOCK_RUNNING:-}" ] && { MOCK_RUNNING=; return 0; }; return 1; }
usleep() { mock_log "usleep $1"; }

# Scripts of the package run from the staged root, so their effect on the
# firewall can be observed.
sh() {
	mock_log "sh $*"
	case $1 in
		/usr/share/tavuro/*)
			local p=$1
			shift
			set -- "$IPKG_INSTROOT$p" "$@"
			;;
	esac
	command sh "$@"
}
