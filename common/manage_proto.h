// The management channel between acc-ctrl (sender) and acc-proxy
// (receiver), defined once for both ends: the envelope, the command and
// sub-command numbers, the keys and the size limits. A message is one
// compact JSON object {"Cmd":n,"Subcmd":m,...} in one Unix datagram.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

class unique_fd;

namespace manage {

// The envelope, shared with acc-ctrl's control channel (ctrl_proto.h).
inline constexpr const char *KEY_CMD = "Cmd";
inline constexpr const char *KEY_SUBCMD = "Subcmd";
// The one key of a log-level message; acc-ipsetd takes it alone.
inline constexpr const char *KEY_LOGLEVEL = "loglevel";

// Command groups ("Cmd", read modulo 256). 0, 2, 8, 9 and 10 are
// reserved: the receiver ignores them; above MAX is an error.
enum cmd : uint8_t {
    CMD_AUTH = 1,
    CMD_ACC = 3,
    CMD_QUERY = 4,
    CMD_DOMAIN = 5,
    CMD_CLEAR_ALL = 6,
    CMD_LOG_LEVEL = 7,
    CMD_MAX = 10,
};

// "Subcmd" of CMD_AUTH. 1 and 2 are accepted and do nothing.
enum auth_sub : uint8_t {
    AUTH_SET = 0,
    AUTH_RESERVED_1 = 1,
    AUTH_RESERVED_2 = 2,
};

// "Subcmd" of CMD_ACC.
enum acc_sub : uint8_t {
    ACC_SET_CFG = 0,    // DNS service of the node and the nine set names
    ACC_GET_CFG = 1,    // dump of the configuration
    ACC_FLOW_RULE = 2,  // "flowRule"
    ACC_CLEAR_CFG = 3,
    ACC_SET_PORTS = 4,  // "udp-ports", "tcp-ports"
    ACC_GET_PORTS = 5,  // dump of both port white lists
};

// "Subcmd" of CMD_QUERY: connection-table dumps.
enum query_sub : uint8_t {
    QUERY_UDP_TWO_TUPLE = 0,
    QUERY_UDP_FOUR_TUPLE = 1,
    QUERY_UDP_RSP_MAP = 2,
    QUERY_TCP_REQ_MAP = 3,
    QUERY_TCP_RSP_MAP = 4,
};

// "Subcmd" of CMD_DOMAIN.
enum domain_sub : uint8_t {
    DOMAIN_SET = 0,  // "black", "grey", "white", "cdn", "cn2"
    DOMAIN_GET = 1,
    DOMAIN_DEL = 2,
    DOMAIN_CLEAR = 3,
};

// Payload keys, by message.
// CMD_AUTH / AUTH_SET
inline constexpr const char *KEY_USERNAME = "username";
inline constexpr const char *KEY_PASSWORD = "password";
inline constexpr const char *KEY_PROXY_SERVER = "proxy-server";
inline constexpr const char *KEY_PROXY_TCP_PORT = "proxy-tcp-port";
inline constexpr const char *KEY_PROXY_UDP_PORT = "proxy-udp-port";
inline constexpr const char *KEY_DEV = "dev";  // array of device addresses
// Array of the devices' MAC addresses, element i for "dev" element i; an
// older sender leaves it out and the devices are then matched by address.
inline constexpr const char *KEY_DEV_MAC = "dev-mac";
// CMD_ACC / ACC_SET_CFG; the nine set names are SET_KEYS below.
inline constexpr const char *KEY_DNS_ADDR = "dns-addr";
inline constexpr const char *KEY_DNS_PORT = "dns-port";
// CMD_ACC / ACC_FLOW_RULE
inline constexpr const char *KEY_FLOW_RULE = "flowRule";
// CMD_ACC / ACC_SET_PORTS: arrays of "port" or "lo-hi" texts.
inline constexpr const char *KEY_UDP_PORTS = "udp-ports";
inline constexpr const char *KEY_TCP_PORTS = "tcp-ports";
// CMD_DOMAIN / DOMAIN_SET: arrays of domain (black, grey, white) and
// download (cdn, cn2) configuration strings.
inline constexpr const char *KEY_BLACK = "black";
inline constexpr const char *KEY_GREY = "grey";
inline constexpr const char *KEY_WHITE = "white";
inline constexpr const char *KEY_CDN = "cdn";
inline constexpr const char *KEY_CN2 = "cn2";
// CMD_DOMAIN / DOMAIN_DEL: array of exact domain keys.
inline constexpr const char *KEY_DOMAIN = "domain";

// The one-byte status replies of the setting commands.
inline constexpr char REPLY_OK[] = "0";
inline constexpr char REPLY_FAIL[] = "1";

// The receiver reads into a buffer of RECV_BUF_SIZE bytes and refuses a
// datagram that fills it, so a message holds at most MSG_MAX bytes.
inline constexpr size_t RECV_BUF_SIZE = 10240;
inline constexpr size_t MSG_MAX = RECV_BUF_SIZE - 1;
inline constexpr size_t REPLY_MAX = 1024;  // largest reply the sender reads

// The nine address sets: three lists (black, grey, white) per protocol
// (TCP, UDP, network-and-port).
inline constexpr size_t SET_COUNT = 9;
inline constexpr size_t SET_NAME_LEN = 32;  // incl. NUL, so at most 31 characters

enum set_list : uint8_t { LIST_BLACK = 0, LIST_GREY = 1, LIST_WHITE = 2 };
enum set_proto : uint8_t { PROTO_TCP = 0, PROTO_UDP = 1, PROTO_NETPORT = 2 };

struct set_key {
    const char *key;   // key in the ACC_SET_CFG message and in acc-ctrl's configuration
    set_proto proto;
    set_list list;
    // Index into a table kept as 3 x protocol + list (black, grey, white).
    constexpr size_t index() const { return 3u * proto + list; }
};

// The order of the keys in the ACC_SET_CFG message: per protocol white,
// grey, black.
inline constexpr set_key SET_KEYS[SET_COUNT] = {
    {"ipWNetT", PROTO_TCP, LIST_WHITE},     {"ipGNetT", PROTO_TCP, LIST_GREY},
    {"ipBNetT", PROTO_TCP, LIST_BLACK},     {"ipWNetU", PROTO_UDP, LIST_WHITE},
    {"ipGNetU", PROTO_UDP, LIST_GREY},      {"ipBNetU", PROTO_UDP, LIST_BLACK},
    {"ipWNetP", PROTO_NETPORT, LIST_WHITE}, {"ipGNetP", PROTO_NETPORT, LIST_GREY},
    {"ipBNetP", PROTO_NETPORT, LIST_BLACK},
};

// A new message object holding only the envelope {"Cmd":cmd,"Subcmd":sub}
// (payload keys are added by the caller); null when json-c cannot make it.
// The builders of acc-ctrl and the tools share it.
[[nodiscard]] json_object *new_message(uint8_t cmd, uint8_t sub);

// A socket for one request/response exchange with the receiver bound to
// path `to`: bound to an abstract address of its own (named after tag,
// the process and a counter) and connected to `to`, so that the kernel
// delivers to it only what `to`'s socket sends, and a reply that comes
// after its exchange gave up finds no socket instead of the next
// exchange. The receiver answers to the address a request came from, so
// it needs to know nothing of this. Non-blocking. 0, or 1 with errno set
// (a missing receiver: ENOENT or ECONNREFUSED).
[[nodiscard]] uint8_t open_exchange_socket(const char *to, const char *tag, unique_fd *out);

}  // namespace manage
