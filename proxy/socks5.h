// SOCKS5 client messages towards the acceleration node, in the node's
// dialect (common/socks5_codec.h, shared with acc-ctrl's master link).
//
// Builders write into a caller buffer (normally the 1450-byte read
// buffer, whose previous contents are overwritten) and set *len, which on
// entry is the buffer's capacity. Reply checks look at one read and write
// the refusal state into the record's zStatus. All return 0 on success
// and 1 on failure, after logging why.
#pragma once

#include "common/socks5_codec.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t SOCKS5_USER_MAX = 63;
inline constexpr size_t SOCKS5_PASS_MAX = 31;
inline constexpr size_t SOCKS5_AUTH_REQ_MAX = 3 + SOCKS5_USER_MAX + SOCKS5_PASS_MAX;

// Link states a refused reply leaves in zStatus.
enum socks5_refused_state : uint8_t {
    SOCKS5_METHOD_REFUSED = 5,
    SOCKS5_AUTH_REFUSED = 6,
    SOCKS5_CONNECT_REFUSED = 8,
};

// 05 01 02.
[[nodiscard]] uint8_t socks5_encp_select_method_request(uint8_t *buf, int *len);
// Builds the method-selection request and sends it with one write.
[[nodiscard]] uint8_t socks5_select_method_request_tcp_v4(int fd);
// Accepts exactly 05 02.
[[nodiscard]] uint8_t socks5_select_method_response_tcp_v4(TCP_CONNTRACK_INFO *rec,
                                                           const uint8_t *data, int len);

// 01 ULEN UNAME PLEN PASSWD; user 1..63 bytes, password 1..31 bytes.
[[nodiscard]] uint8_t socks5_encp_auth_request(const char *username, const char *password,
                                               uint8_t *buf, int *len);
// The same from the context's szUsername and szPassword. The management
// thread rewrites those fields; relay threads take the credentials from
// the rule store's consistent copy and use the form above.
[[nodiscard]] uint8_t socks5_encp_auth_request_tcp_v4(const PROXY_CONTEXT *ctx, uint8_t *buf,
                                                      int *len);
// Accepts exactly 05 00.
[[nodiscard]] uint8_t socks5_auth_response_tcp_v4(TCP_CONNTRACK_INFO *rec, const uint8_t *data,
                                                  int len);

// 05 01 00 01 DST.ADDR DST.PORT for the record's destination.
[[nodiscard]] uint8_t socks5_connect_request_tcp_v4(const TCP_CONNTRACK_INFO *rec, uint8_t *buf,
                                                    int *len);
// Accepts exactly 05 00.
[[nodiscard]] uint8_t socks5_connect_response_tcp_v4(TCP_CONNTRACK_INFO *rec, const uint8_t *data,
                                                     int len);
// socks5_connect_reply_bytes (common/socks5_codec.h) tells how much of a
// peeked read in the connect-reply state is the reply: the node relays at
// once after its 05 00, so a server that speaks first can have its first
// bytes in the same read.
