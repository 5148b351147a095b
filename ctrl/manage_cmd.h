// The management channel, sending side (acc-ctrl): one request/response
// exchange with acc-proxy, and the builders of the six messages.
//
// Every function returns 0 on success, 1 on a general failure, 18 when
// memory cannot be obtained and 27 when a JSON object cannot be created.
// A setting succeeds only when acc-proxy answers with the status "0"
// within MANAGE_REPLY_WAIT_MS; silence is a failure, as is any other
// answer. A message is sent once: acc-proxy handles every datagram it
// reads, so a second copy would run the command twice. Each failure is
// logged.
#pragma once

#include "common/manage_proto.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t MANAGE_ERR_GENERAL = 1;
inline constexpr uint8_t MANAGE_ERR_NO_MEMORY = 18;
inline constexpr uint8_t MANAGE_ERR_JSON_CREATE = 27;

// How long one exchange waits for its reply: acc-proxy answers a
// session's start (auth) or end (clear-all) only after its client script
// has changed the firewall, which a slow router takes seconds for.
inline constexpr int MANAGE_REPLY_WAIT_MS = 3200;
inline constexpr size_t MANAGE_REPLY_MAX = manage::REPLY_MAX;  // largest reply read
inline constexpr size_t MANAGE_FIXED_MSG_LEN = 1024; // fixed messages stay below this
inline constexpr size_t MANAGE_MSG_MAX = manage::MSG_MAX;      // the receiver's limit per datagram

// Values acc-ctrl always sends.
inline constexpr int MANAGE_NODE_DNS_PORT = 5312;
inline constexpr int MANAGE_NODE_TCP_PORT = 9999;
inline constexpr int MANAGE_NODE_UDP_PORT = 8001;
inline constexpr int MANAGE_FLOW_RULE = 5;

// Sends len bytes of text to acc-proxy's PROXY_FD_PATH and waits up to
// MANAGE_REPLY_WAIT_MS for one reply (at most 1024 bytes). Without rsp
// the reply must be the status "0"; with rsp (a query) the first reply
// datagram is the answer, copied into rsp (rsp_size bytes, cut to fit).
// Each exchange runs on a socket of its own (manage::open_exchange_socket),
// so a reply is only ever taken by the exchange it answers: one that
// comes after its exchange gave up is refused by the kernel and never
// reaches a later one. Exchanges may run on several threads at once.
[[nodiscard]] uint8_t send_manage_cmd_to_mode(const char *text, size_t len, char *rsp,
                                              size_t rsp_size);

// The builders take acc-ctrl's management descriptor (the context's
// socket bound to CTRL_PROXY_FD_PATH); one that is not positive means the
// channel was never set up: the message is not sent, result 1.

// {"Cmd":3,"Subcmd":1}: acc-proxy's acceleration configuration as text
// into rsp (NUL-terminated within rsp_size). 0, or 1 when no answer came.
[[nodiscard]] uint8_t query_acc_cfg_from_mode(int fd, char *rsp, size_t rsp_size);
// True when such a dump shows a proxy without a session's configuration
// (flow rule 0 or no DNS server); false for anything else, unreadable
// text included.
bool acc_cfg_dump_is_empty(const char *dump);

// {"Cmd":6,"Subcmd":0}: everything acc-proxy was configured with goes.
[[nodiscard]] uint8_t clear_mode_all_cfg_data(int fd);
// Acceleration configuration: node_ip as "dns-addr", port 5312, and the
// nine set names; set_names is indexed as manage::set_key::index() says,
// as acc-ctrl's configuration keeps them.
[[nodiscard]] uint8_t send_acc_cfg_to_mode(
    int fd, const char *node_ip, const char set_names[manage::SET_COUNT][manage::SET_NAME_LEN]);
// Flow rule 5.
[[nodiscard]] uint8_t send_flow_rule_to_mode(int fd);
// Authentication: account, node address with ports 9999/8001, and the
// session's device as the one element of "dev", its MAC address (may be
// null or empty: unknown, the key is left out) as the one of "dev-mac".
[[nodiscard]] uint8_t send_auth_cfg_to_mode(int fd, const char *username, const char *password,
                                            const char *node_ip, const char *dev_ip,
                                            const char *dev_mac = nullptr);
// Domain configuration. Each argument is a JSON array or null; all of
// them are taken over (released here), whatever the result. A
// configuration too large for one datagram is sent as several messages
// that keep the lists' order.
[[nodiscard]] uint8_t send_domain_cfg_to_mode(int fd, json_object *black, json_object *grey,
                                              json_object *white, json_object *cdn,
                                              json_object *cn2);
// Port white lists (arrays of port texts). Both references are released
// and cleared, also on failure; split like the domain configuration.
[[nodiscard]] uint8_t send_port_cfg_to_mode(int fd, json_object **udp, json_object **tcp);
