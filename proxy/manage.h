// The management channel, receiving side: one thread owns the socket
// bound to /tmp/tavuro_proxy_fd, reads one JSON datagram at a time and
// runs its command against the rule store and the connection tables.
// Replies go to the address the request came from.
#pragma once

#include <json-c/json.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

struct PROXY_CONTEXT;

// Receive buffer; a datagram that fills it is refused, so a message holds
// at most MANAGE_BUF_SIZE - 1 bytes.
inline constexpr size_t MANAGE_BUF_SIZE = 10240;

// Command groups ("Cmd", taken modulo 256).
enum manage_cmd : uint8_t {
    MANAGE_CMD_AUTH = 1,
    MANAGE_CMD_ACC = 3,
    MANAGE_CMD_QUERY = 4,
    MANAGE_CMD_DOMAIN = 5,
    MANAGE_CMD_CLEAR_ALL = 6,
    MANAGE_CMD_LOG_LEVEL = 7,
    MANAGE_CMD_MAX = 10,
};

// Thread body; arg is the PROXY_CONTEXT (null: g_proxy_ctx). Never returns.
void *manage_thread(void *arg);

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

// Connection-table dumps: one datagram per entry (or the size line); an
// empty table sends nothing. 0, or 1 after the first failed send.
uint8_t query_udp_two_tuple(int fd, const sockaddr_un *addr);
uint8_t query_udp_four_tuple(int fd, const sockaddr_un *addr);
uint8_t query_udp_rsp_map(int fd, const sockaddr_un *addr);
uint8_t query_tcp_req_map(int fd, const sockaddr_un *addr);
uint8_t query_tcp_rsp_map(int fd, const sockaddr_un *addr);
