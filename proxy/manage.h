// The management channel, receiving side: one thread owns the socket
// bound to /tmp/tavuro_proxy_fd, reads one JSON datagram at a time and
// runs its command against the rule store and the connection tables.
// Replies go to the address the request came from. The numbers, keys
// and limits of the channel are common/manage_proto.h.
//
// Layer: management handlers (top). Includes the message setters, the
// store, the tables and the client script.
#pragma once

#include "common/manage_proto.h"

#include <json-c/json.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

struct PROXY_CONTEXT;

// Thread body; arg is the PROXY_CONTEXT (null: g_proxy_ctx). Never returns.
void *manage_thread(void *arg) noexcept;

// Reads and handles one datagram from fd. 0 when a message was parsed
// (whatever its outcome), 1 when nothing usable was read.
[[nodiscard]] uint8_t receive_ctrl_data(PROXY_CONTEXT *ctx, int fd);
// Handles one parsed message from the requester addr. Handles the text
// form as well (len bytes, no NUL needed) for callers that have one.
[[nodiscard]] uint8_t parse_manage_data(json_object *msg, int fd, const sockaddr_un *addr);
[[nodiscard]] uint8_t handle_manage_text(const char *text, size_t len, int fd,
                                         const sockaddr_un *addr);

// Group handlers: 0 success, 1 failure.
uint8_t proc_auth_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr);
uint8_t proc_acc_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr);
uint8_t proc_query_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr);
uint8_t proc_domain_info(json_object *msg, uint8_t sub, int fd, const sockaddr_un *addr);
uint8_t receive_proxy_log_level_data(json_object *msg);

// Dumps wait for a reader whose queue is full: at most DUMP_WAIT_MS for
// the datagrams of one dump, then DUMP_END_WAIT_MS for its end (the
// domain dump's status, or the DUMP_CUT_LINE of a connection-table dump
// that could not be sent whole: lines sent, lines in the dump). An end
// that cannot be sent even then is sent before anything else that goes
// to that reader later. The thread handles no other message meanwhile.
namespace manage {
inline constexpr int DUMP_WAIT_MS = 3000;
inline constexpr int DUMP_END_WAIT_MS = 1000;
inline constexpr char DUMP_CUT_LINE[] = "[manage] dump cut, %zu of %zu lines sent.\n";
}  // namespace manage

// Connection-table dumps: one datagram per entry (or the size line); an
// empty table sends nothing. 0, or 1 when the dump was cut (the first
// failed send logged, then the cut line).
uint8_t query_udp_two_tuple(int fd, const sockaddr_un *addr);
uint8_t query_udp_four_tuple(int fd, const sockaddr_un *addr);
uint8_t query_udp_rsp_map(int fd, const sockaddr_un *addr);
uint8_t query_tcp_req_map(int fd, const sockaddr_un *addr);
uint8_t query_tcp_rsp_map(int fd, const sockaddr_un *addr);

// ---- session (clear-all) and the download proxies -----------------------

// The download proxies (HTTP and HTTPS). A domain configuration carrying
// "cdn" starts each body in a detached thread of its own; clear-all calls
// the stop functions. Members left null are skipped.
struct DOWNLOAD_PROXY_OPS {
    void *(*http_proxy)(void *);
    void *(*https_proxy)(void *);
    void (*stop_http_proxy)();
    void (*stop_https_proxy)();
};
void set_download_proxy_ops(const DOWNLOAD_PROXY_OPS &ops);

// End of session: client script offline, devices and credentials
// zeroed (node address and ports kept), download proxies stopped, the
// store cleared, every connection released; then status "0" to addr
// when fd > 0 and addr is given. Returns 0.
uint8_t clear_all_resource(int fd, const sockaddr_un *addr);

// ---- rule-store dumps (0 success, 1 on a failed send) -------------------

uint8_t get_acc_cfg_info(int fd, const sockaddr_un *addr);
uint8_t get_udp_ports_cfg(int fd, const sockaddr_un *addr);
uint8_t get_tcp_ports_cfg(int fd, const sockaddr_un *addr);
uint8_t get_domain_cfg_list(int fd, const sockaddr_un *addr);
