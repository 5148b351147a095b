# shellcheck shell=sh
# Argument checks of client-script.sh and client-script-nft.sh, sourced by
# both from their own directory. The caller defines usage(), which prints
# its message and exits 2: every check below fails through it before any
# command runs, so bad input changes nothing.

is_ipv4() {
    case $1 in '' | *[!0-9.]* | .* | *. | *..*) return 1 ;; esac
    old_ifs=$IFS
    IFS=.
    # shellcheck disable=SC2086
    set -- $1
    IFS=$old_ifs
    [ $# -eq 4 ] || return 1
    for o in "$@"; do
        [ ${#o} -le 3 ] && [ "$o" -le 255 ] || return 1
    done
    return 0
}

is_number() {
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    return 0
}

# check_settings TABLE MARK: the route table and the fwmark (decimal or
# 0x hex) go into commands and nft input, so only numbers pass.
check_settings() {
    is_number "$1" || usage
    case $2 in
        0x*) case ${2#0x} in '' | *[!0-9a-fA-F]*) usage ;; esac ;;
        *) is_number "$2" || usage ;;
    esac
}

# A MAC address as aa:bb:cc:dd:ee:ff (hex digits of either case).
is_mac() {
    case $1 in
        [0-9a-fA-F][0-9a-fA-F]:[0-9a-fA-F][0-9a-fA-F]:[0-9a-fA-F][0-9a-fA-F]:[0-9a-fA-F][0-9a-fA-F]:[0-9a-fA-F][0-9a-fA-F]:[0-9a-fA-F][0-9a-fA-F]) return 0 ;;
    esac
    return 1
}

# parse_client_args client-online|client-offline server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']
# Sets event, server, gateway, port, dev1, dev2, mac1 and mac2 (empty when
# absent). The MAC argument is optional so that a caller that does not
# know the MACs still works; a device without one is matched by address.
parse_client_args() {
    [ $# -eq 5 ] || [ $# -eq 6 ] || usage
    case $1 in client-online | client-offline) ;; *) usage ;; esac
    # shellcheck disable=SC2034 # the caller dispatches on it
    event=$1
    server=${2#server=}
    gateway=${3#gateway=}
    port=${4#port=}
    if [ "$server" = "$2" ] || [ "$gateway" = "$3" ] || [ "$port" = "$4" ]; then usage; fi
    is_ipv4 "$server" || usage
    is_ipv4 "$gateway" || usage
    is_number "$port" || usage
    # Both bounds must hold: a number too large for test(1) fails either
    # comparison, so it must not get through as "not below 1".
    { [ "$port" -ge 1 ] && [ "$port" -le 65535 ]; } || usage
    dev1=
    dev2=
    old_ifs=$IFS
    IFS='&'
    for kv in $5; do
        case $kv in
            dev1=*) dev1=${kv#dev1=} ;;
            dev2=*) dev2=${kv#dev2=} ;;
            *) usage ;;
        esac
    done
    IFS=$old_ifs
    for d in "$dev1" "$dev2"; do
        [ -z "$d" ] || is_ipv4 "$d" || usage
    done
    mac1=
    mac2=
    if [ $# -eq 6 ]; then
        IFS='&'
        for kv in $6; do
            case $kv in
                mac1=*) mac1=${kv#mac1=} ;;
                mac2=*) mac2=${kv#mac2=} ;;
                *) usage ;;
            esac
        done
        IFS=$old_ifs
        for m in "$mac1" "$mac2"; do
            [ -z "$m" ] || is_mac "$m" || usage
        done
    fi
    return 0
}
