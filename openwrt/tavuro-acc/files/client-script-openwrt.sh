#!/bin/sh
# The client script that the package's acc-proxy configuration names. It
# hands every call to client-script-nft.sh next to it and keeps the
# arguments of the running session, one per line, in
# /var/run/tavuro-acc/session, so that the firewall include can put the
# session's rules back after a firewall restart.
# shellcheck shell=ash

here=$(dirname "$0")
session="$IPKG_INSTROOT/var/run/tavuro-acc/session"

case ${1:-} in
	client-offline | firewall-stop) rm -f "$session" ;;
esac
sh "$here/client-script-nft.sh" "$@" || exit
# Only arguments the client script accepted are kept.
if [ "${1:-}" = client-online ]; then
	mkdir -p "${session%/*}" &&
		printf '%s\n' "$@" >"$session.tmp" && mv -f "$session.tmp" "$session"
fi
exit 0
