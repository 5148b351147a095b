// The management channel, sending side (acc-ctrl): one request/response
// exchange with acc-proxy over the controller's socket bound to
// /tmp/tavuro_ctrl_proxy_fd, and the builders of the six messages.
//
// Every function takes that socket's descriptor and returns 0 on
// success, 1 on a general failure, 18 when memory cannot be obtained and
// 27 when a JSON object cannot be created. A setting succeeds only when
// acc-proxy answers with the status "0"; a message left unanswered for
// 200 ms is sent once more, and a second silence is a failure, as is any
// other answer (the second try waits 3 s). Each failure is logged.
#pragma once

#include "common/manage_proto.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t MANAGE_ERR_GENERAL = 1;
inline constexpr uint8_t MANAGE_ERR_NO_MEMORY = 18;
inline constexpr uint8_t MANAGE_ERR_JSON_CREATE = 27;

inline constexpr int MANAGE_REPLY_WAIT_US = 200000;  // reply wait of the first try
// A message left unanswered is sent once more and waited for longer:
// acc-proxy answers a session's start or end only after its client
// script has changed the firewall, which a slow router takes seconds for.
inline constexpr int MANAGE_RETRY_WAIT_US = 3000000;
inline constexpr int MANAGE_SEND_TRIES = 2;
inline constexpr size_t MANAGE_REPLY_MAX = manage::REPLY_MAX;  // largest reply read
inline constexpr size_t MANAGE_FIXED_MSG_LEN = 1024; // fixed messages stay below this
inline constexpr size_t MANAGE_MSG_MAX = manage::MSG_MAX;      // the receiver's limit per datagram

// Values acc-ctrl always sends.
inline constexpr int MANAGE_NODE_DNS_PORT = 5312;
inline constexpr int MANAGE_NODE_TCP_PORT = 9999;
inline constexpr int MANAGE_NODE_UDP_PORT = 8001;
inline constexpr int MANAGE_FLOW_RULE = 5;

// Sends len bytes of text to /tmp/tavuro_proxy_fd and waits up to 200 ms
// for one reply (at most 1024 bytes); without one, sends it again and
// waits up to 3 s. Without rsp the
// reply must be the status "0"; with rsp (a query) any reply is the
// answer, copied into rsp (rsp_size bytes, cut to fit). Replies left over
// from earlier exchanges are discarded before sending; one exchange runs
// at a time.
[[nodiscard]] uint8_t send_manage_cmd_to_mode(int fd, const char *text, size_t len, char *rsp,
                                              size_t rsp_size);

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
// session's device as the one element of "dev".
[[nodiscard]] uint8_t send_auth_cfg_to_mode(int fd, const char *username, const char *password,
                                            const char *node_ip, const char *dev_ip);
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
