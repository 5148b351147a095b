// SOCKS5 client messages towards the acceleration node. The node speaks
// a dialect: every reply is exactly two bytes (VER, then METHOD, STATUS
// or REP), the username/password reply carries 0x05 instead of 0x01, and
// the CONNECT reply has no bound address.
//
// Builders write into a caller buffer (normally the 1450-byte read
// buffer, whose previous contents are overwritten) and set *len, which on
// entry is the buffer's capacity. Reply checks look at one read and write
// the refusal state into the record's zStatus. All return 0 on success
// and 1 on failure, after logging why.
#pragma once

#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t SOCKS5_VER = 0x05;
inline constexpr uint8_t SOCKS5_AUTH_VER = 0x01;
inline constexpr uint8_t SOCKS5_METHOD_USERPASS = 0x02;
inline constexpr uint8_t SOCKS5_CMD_CONNECT = 0x01;
inline constexpr uint8_t SOCKS5_ATYP_IPV4 = 0x01;

inline constexpr size_t SOCKS5_REPLY_LEN = 2;
inline constexpr size_t SOCKS5_USER_MAX = 63;
inline constexpr size_t SOCKS5_PASS_MAX = 31;
inline constexpr size_t SOCKS5_AUTH_REQ_MAX = 3 + SOCKS5_USER_MAX + SOCKS5_PASS_MAX;

// Link states a refused reply leaves in zStatus.
enum socks5_refused_state : uint8_t {
    SOCKS5_METHOD_REFUSED = 5,
    SOCKS5_AUTH_REFUSED = 6,
    SOCKS5_CONNECT_REFUSED = 8,
};

struct __attribute__((packed)) SOCKS5_METHOD_REQ {
    uint8_t ucVer;
    uint8_t ucNMethods;
    uint8_t ucMethod;
};
static_assert(sizeof(SOCKS5_METHOD_REQ) == 3);

struct __attribute__((packed)) SOCKS5_CONNECT_REQ {
    uint8_t ucVer;
    uint8_t ucCmd;
    uint8_t ucRsv;
    uint8_t ucAtyp;
    uint32_t uiDstIp;    // network order
    uint16_t usDstPort;  // network order
};
static_assert(sizeof(SOCKS5_CONNECT_REQ) == 10);
static_assert(offsetof(SOCKS5_CONNECT_REQ, uiDstIp) == 4);
static_assert(offsetof(SOCKS5_CONNECT_REQ, usDstPort) == 8);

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
// Of len bytes peeked in the connect-reply state, how many are the reply.
// The node relays at once after its 05 00, so a server that speaks first
// can have its first bytes in the same read: then 2, and the rest is
// relayed. Bytes that read as a standard reply (05 00 00 ATYP ..., at
// least 10) are all counted, for the exact check to refuse a peer that is
// not the node.
[[nodiscard]] size_t socks5_connect_reply_bytes(const uint8_t *data, size_t len);
