// The SOCKS5 dialect of the acceleration node, shared by acc-proxy's
// relay links and acc-ctrl's master link. Every reply is exactly two
// bytes (VER, then METHOD, STATUS or REP); the username/password reply
// carries 0x05 instead of 0x01; the CONNECT reply has no bound address.
//
// Encoders write into a caller buffer of cap bytes and return the
// message's length, 0 when it does not fit or an argument is unusable.
// They log nothing: the caller knows which link failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr uint8_t SOCKS5_VER = 0x05;
inline constexpr uint8_t SOCKS5_AUTH_VER = 0x01;
inline constexpr uint8_t SOCKS5_METHOD_USERPASS = 0x02;
inline constexpr uint8_t SOCKS5_CMD_CONNECT = 0x01;
inline constexpr uint8_t SOCKS5_ATYP_IPV4 = 0x01;
inline constexpr uint8_t SOCKS5_ATYP_DOMAIN = 0x03;
inline constexpr uint8_t SOCKS5_ATYP_IPV6 = 0x04;
inline constexpr uint8_t SOCKS5_REPLY_OK = 0x00;  // status of auth and connect

inline constexpr size_t SOCKS5_REPLY_LEN = 2;
// A credential's length byte bounds it.
inline constexpr size_t SOCKS5_CRED_LIMIT = 255;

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

// 05 01 02: one method, username/password.
size_t socks5_encode_method_request(uint8_t *buf, size_t cap);
// 01 ULEN UNAME PLEN PASSWD; 0 when a credential is empty or longer than
// SOCKS5_CRED_LIMIT (callers apply their own tighter bounds first). buf
// may hold the reply the message answers: it is assembled aside.
size_t socks5_encode_auth_request(uint8_t *buf, size_t cap, std::string_view user,
                                  std::string_view password);
// 05 01 00 01 DST.ADDR DST.PORT, both in network order.
size_t socks5_encode_connect_request(uint8_t *buf, size_t cap, uint32_t ip_net, uint16_t port_net);

// True for exactly the two bytes 05 code.
bool socks5_reply_is(const uint8_t *data, size_t len, uint8_t code);
// Of len bytes read in the connect-reply state, how many are the reply:
// 2 when the node's relayed bytes follow its 05 00 in the same read; all
// of them when they read as a standard reply (05 00 00 ATYP ..., at
// least 10), for the exact check to refuse a peer that is not the node.
size_t socks5_connect_reply_bytes(const uint8_t *data, size_t len);
