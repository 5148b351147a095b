# Shared by the three init scripts: checks the router's identity and
# writes each daemon's JSON configuration from /etc/config/tavuro-acc
# (config_load must have run). Paths the script itself touches are under
# $IPKG_INSTROOT, empty on a running router.
# shellcheck shell=ash disable=SC2034

TAVURO_RUN_DIR=/var/etc/tavuro
TAVURO_SAMPLE_MAC=00:11:22:33:44:55

tavuro_log() {
	logger -t "$NAME" "$*"
}

tavuro_is_mac() {
	case $1 in
		[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]) return 0 ;;
	esac
	return 1
}

tavuro_is_ipv4() {
	local IFS=. n count=0
	case $1 in
		*[!0-9.]* | .* | *. | *..* | 0.0.0.0 | 255.255.255.255) return 1 ;;
	esac
	# shellcheck disable=SC2086
	set -- $1
	[ $# -eq 4 ] || return 1
	for n in "$@"; do
		[ ${#n} -le 3 ] && [ "$n" -le 255 ] || return 1
		count=$((count + 1))
	done
	[ "$count" -eq 4 ]
}

# The LAN address the daemons bind and announce: main.lan_ip when set (a
# fixed address), else the one the LAN interface (main.lan_interface,
# "lan") holds now, else the interface's UCI address, so that a changed
# network.lan.ipaddr reaches the daemons at the next reload.
tavuro_lan_address() {
	local iface a
	config_get a main lan_ip
	if [ -z "$a" ]; then
		config_get iface main lan_interface lan
		a=$(ubus call "network.interface.$iface" status 2>/dev/null |
			jsonfilter -e '@["ipv4-address"][0].address' 2>/dev/null) || a=
		[ -n "$a" ] || a=$(uci -q get "network.$iface.ipaddr") || a=
	fi
	a=${a%% *}
	echo "${a%%/*}"
}

# The cloud knows a router by its LAN MAC: a package left with the sample's
# (or none) would share one identity with every other such router.
tavuro_identity_ok() {
	local mac ip dev how
	how="uci set tavuro-acc.main.%s=%s; uci commit tavuro-acc; /etc/init.d/$NAME start"
	config_get mac main route_mac
	ip=$(tavuro_lan_address)
	config_get dev main lan_device
	mac=$(echo "$mac" | tr a-f A-F)
	if [ -z "$mac" ] || [ "$mac" = "$TAVURO_SAMPLE_MAC" ] || [ "$mac" = 00:00:00:00:00:00 ] ||
		! tavuro_is_mac "$mac"; then
		# shellcheck disable=SC2059
		tavuro_log "not started: the route MAC '$mac' is not this router's; set its LAN MAC: $(printf "$how" route_mac AA:BB:CC:DD:EE:FF)"
		return 1
	fi
	if ! tavuro_is_ipv4 "$ip"; then
		# shellcheck disable=SC2059
		tavuro_log "not started: the LAN address '$ip' is not an IPv4 address; set it: $(printf "$how" lan_ip 192.168.1.1)"
		return 1
	fi
	tavuro_lan_ip=$ip
	if [ -z "$dev" ]; then
		# shellcheck disable=SC2059
		tavuro_log "not started: no LAN interface; set it: $(printf "$how" lan_device br-lan)"
		return 1
	fi
	return 0
}

# JSON writing: one key per line, strings escaped; a value with a control
# character or an integer that is none stops the start (tavuro_json_bad).
tavuro_json_bad=
tavuro_json_sep=

tavuro_json_begin() {
	tavuro_json_bad=
	tavuro_json_sep=
	printf '{'
}

tavuro_json_end() {
	printf '\n}\n'
}

tavuro_json_key() {
	printf '%s\n    "%s": ' "$tavuro_json_sep" "$1"
	tavuro_json_sep=,
}

tavuro_json_str() {
	case $2 in
		*[[:cntrl:]]*)
			tavuro_json_bad="$tavuro_json_bad $1"
			return
			;;
	esac
	tavuro_json_key "$1"
	printf '"%s"' "$(printf '%s' "$2" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
}

tavuro_json_int() {
	case $2 in
		'' | *[!0-9]*)
			tavuro_json_bad="$tavuro_json_bad $1"
			return
			;;
	esac
	tavuro_json_key "$1"
	printf '%s' "$2"
}

tavuro_json_bool() {
	tavuro_json_key "$1"
	if [ "$2" -eq 1 ]; then printf 'true'; else printf 'false'; fi
}

# tavuro_json_syslog SECTION: "syslog" from the section's syslog option
# (off unless set), so the daemon's lines also go to the system log.
tavuro_json_syslog() {
	local v
	config_get_bool v "$1" syslog 0
	tavuro_json_bool syslog "$v"
}

# tavuro_json_opt KEY SECTION OPTION: written only when set, so that the
# build's default applies otherwise.
tavuro_json_opt() {
	local v
	config_get v "$2" "$3"
	[ -z "$v" ] || tavuro_json_str "$1" "$v"
}

tavuro_json_ctrl() {
	local v data
	tavuro_json_begin
	tavuro_json_str version "$1"
	config_get_bool v ctrl built_in 0
	tavuro_json_bool built-in "$v"
	config_get v ctrl log /var/log/acc-ctrl.log
	tavuro_json_str log "$v"
	tavuro_json_syslog ctrl
	config_get v main route_mac
	tavuro_json_str route-mac "$(echo "$v" | tr a-f A-F)"
	tavuro_json_str httpd-svr "$tavuro_lan_ip"
	config_get v ctrl httpd_port 9100
	tavuro_json_int httpd-port "$v"
	config_get v main lan_device
	tavuro_json_str net-device "$v"
	config_get data ctrl data_dir /etc/tavuro
	tavuro_json_str user-info "$data/user-info.json"
	tavuro_json_str device-info "$data/device-info.json"
	tavuro_json_str game-info "$data/game-info.json"
	tavuro_json_str upgrade-shell /tmp/tavuro/install.sh
	config_get v main ipset_enable 0
	tavuro_json_int ipset-enable "$v"
	config_get v ctrl product_vendor OpenWrt
	tavuro_json_str product-vendor "$v"
	config_get v ctrl product_model router
	tavuro_json_str product-model "$v"
	config_get v ctrl product_version 0
	tavuro_json_str product-version "$v"
	tavuro_json_key routeList
	printf '{'
	tavuro_json_sep=
	for v in WNetT:wnet_t GNetT:gnet_t BNetT:bnet_t WNetU:wnet_u GNetU:gnet_u BNetU:bnet_u \
		WNetP:wnet_p GNetP:gnet_p BNetP:bnet_p; do
		printf '%s\n        "ip%s": "tavuro_%s"' "$tavuro_json_sep" "${v%%:*}" "${v#*:}"
		tavuro_json_sep=,
	done
	printf '\n    }'
	tavuro_json_opt cloud-api-host ctrl cloud_api_host
	tavuro_json_opt cloud-web-host ctrl cloud_web_host
	tavuro_json_opt package-host ctrl package_host
	tavuro_json_opt log-host ctrl log_host
	tavuro_json_opt ca-file ctrl ca_file
	tavuro_json_opt upgrade-key ctrl upgrade_key
	tavuro_json_opt fingerprint-key ctrl fingerprint_key
	tavuro_json_opt guid-salt ctrl guid_salt
	tavuro_json_end
}

tavuro_json_proxy() {
	local v
	tavuro_json_begin
	config_get v proxy log /var/log/acc-proxy.log
	tavuro_json_str log "$v"
	tavuro_json_syslog proxy
	config_get v proxy script /usr/share/tavuro/client-script-openwrt.sh
	tavuro_json_str script-cfg "$v"
	tavuro_json_str local-ip "$tavuro_lan_ip"
	config_get v proxy local_port 1080
	tavuro_json_int local-port "$v"
	config_get v proxy local_domain router.lan
	tavuro_json_str local-domain "$v"
	config_get v main ipset_enable 0
	tavuro_json_int ipset-enable "$v"
	config_get v proxy http_port 9180
	tavuro_json_int http-port "$v"
	config_get v proxy https_port 9443
	tavuro_json_int https-port "$v"
	config_get v proxy certificate_file /etc/tavuro/dlproxy-cert.bin
	tavuro_json_str certificate-file "$v"
	config_get v proxy private_key_file /etc/tavuro/dlproxy-key.bin
	tavuro_json_str private-key-file "$v"
	tavuro_json_opt cert-passphrase proxy cert_passphrase
	config_get v proxy download_idle_timeout 60
	tavuro_json_int download-idle-timeout "$v"
	config_get v proxy download_max_connections 256
	tavuro_json_int download-max-connections "$v"
	tavuro_json_end
}

tavuro_json_ipsetd() {
	local v
	tavuro_json_begin
	config_get v ipsetd log /var/log/acc-ipsetd.log
	tavuro_json_str log "$v"
	tavuro_json_syslog ipsetd
	tavuro_json_str local-ip "$tavuro_lan_ip"
	tavuro_json_end
}

# tavuro_write_config SECTION [VERSION]: checks the identity, writes the
# section's daemon configuration and sets tavuro_config to its path, and
# tavuro_config_changed to 1 when the file differs from the one before.
# Fails (with a log line) when nothing may start.
tavuro_write_config() {
	local dir tmp
	tavuro_config=
	tavuro_config_changed=1
	tavuro_identity_ok || return 1
	dir="$IPKG_INSTROOT$TAVURO_RUN_DIR"
	tmp="$dir/.$NAME.json.$$"
	if ! { mkdir -p "$dir" && chmod 700 "$dir"; }; then
		tavuro_log "not started: $dir cannot be created"
		return 1
	fi
	# may hold keys and salts: readable by root only
	if ! { (umask 077 && : >"$tmp") && "tavuro_json_$1" "$2" >"$tmp"; }; then
		rm -f "$tmp"
		tavuro_log "not started: $tmp cannot be written"
		return 1
	fi
	if [ -n "$tavuro_json_bad" ]; then
		rm -f "$tmp"
		tavuro_log "not started: bad value in /etc/config/tavuro-acc for:$tavuro_json_bad"
		return 1
	fi
	! cmp -s "$tmp" "$dir/$NAME.json" || tavuro_config_changed=0
	mv -f "$tmp" "$dir/$NAME.json"
	tavuro_config="$dir/$NAME.json"
}

# tavuro_reload ENABLED SECTION [VERSION]: the reload that procd's triggers
# run (a commit of tavuro-acc, an event of the LAN interface). The JSON is
# written afresh from UCI and the network's state; only when it changed is
# the daemon restarted, through stop and start, as a restart ends a
# running session. A daemon that may no longer run is stopped, and its
# file removed, so that the next good reload starts it again.
tavuro_reload() {
	local run="$IPKG_INSTROOT$TAVURO_RUN_DIR/$NAME.json"
	if [ "$1" -ne 1 ]; then
		[ ! -e "$run" ] || { rm -f "$run"; stop; }
		return 0
	fi
	if ! tavuro_write_config "$2" "$3"; then
		rm -f "$run"
		stop
		return 1
	fi
	[ "$tavuro_config_changed" -eq 1 ] || return 0
	stop
	start
}

# Every script reloads on a commit of its UCI file and on the LAN
# interface's events (up, down, a new address).
tavuro_triggers() {
	local iface
	config_load tavuro-acc
	config_get iface main lan_interface lan
	procd_add_reload_trigger tavuro-acc
	procd_add_reload_interface_trigger "$iface"
}
