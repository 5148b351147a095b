// UDP redirection: datagrams of the clients from the transparent UDP
// socket to the node's relay, the original destination or an alternate
// destination (request thread), and the replies back to the clients from
// sockets bound to the address each client expects (response thread).
//
// Sockets: one request socket per client source (two-tuple record),
// never bound, registered for input on zUdpRspEvFd; one response socket
// per flow (four-tuple record), transparently bound to the flow's
// destination, never read. Records are shared as conn_table.h describes;
// new flows are entered with add_udp_flow so that a release running in
// another thread never leaves a flow on a retired request socket.
//
// All functions return 0 on success and non-zero on failure.
#pragma once

#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Put in front of every datagram sent to the node's relay.
struct __attribute__((packed)) UDP_FORWARD_HDR {
    uint32_t uiPassword;   // the password as a decimal number, little-endian
    uint32_t uiPassword2;  // the same again
    uint32_t uiDstIp;      // original destination, network order
    uint16_t usDstPort;    // network order
};
static_assert(sizeof(UDP_FORWARD_HDR) == 14);
static_assert(offsetof(UDP_FORWARD_HDR, uiPassword2) == 4);
static_assert(offsetof(UDP_FORWARD_HDR, uiDstIp) == 8);
static_assert(offsetof(UDP_FORWARD_HDR, usDstPort) == 12);

// In front of every datagram the node's relay sends back: the party that
// sent the reply.
struct __attribute__((packed)) UDP_REPLY_PREFIX {
    uint32_t uiSrcIp;    // network order
    uint16_t usSrcPort;  // network order
};
static_assert(sizeof(UDP_REPLY_PREFIX) == 6);

// Payload limits: a forwarded datagram (header included) and a reply must
// fit in one UDP datagram.
inline constexpr size_t UDP_DATAGRAM_MAX = 65507;
inline constexpr size_t UDP_REQ_PAYLOAD_MAX = UDP_DATAGRAM_MAX;
inline constexpr size_t UDP_RSP_PAYLOAD_MAX = UDP_DATAGRAM_MAX;
inline constexpr size_t UDP_CMSG_SIZE = 128;
inline constexpr uint16_t UDP_DNS_PORT = 53;
// How long new flows are not set up after socket creation failed (the
// process is out of descriptors); datagrams of existing flows still pass.
inline constexpr int UDP_SETUP_PAUSE_MS = 500;
// A burst of new flows arrives faster than their set-up (sockets,
// classification) runs; the listener's queue must hold it meanwhile.
inline constexpr int UDP_LISTEN_RCVBUF = 1024 * 1024;
// Datagrams taken from the listener per wake-up before the sweep's
// deadline is looked at again.
inline constexpr int UDP_LISTEN_BATCH = 64;
// Raises fd's receive buffer to bytes, past the system's ceiling when
// the process may (it runs as root on the router). 0, or 1 when the
// buffer stays below bytes.
[[nodiscard]] uint8_t raise_udp_rcvbuf(int fd, int bytes);

// Result codes of the flow set-up.
enum udp_setup_err : uint8_t {
    UDP_ERR_GENERAL = 1,
    UDP_ERR_SOCKET = 7,
    UDP_ERR_BIND = 8,
    UDP_ERR_MEMORY = 18,
    UDP_ERR_FULL = 19,  // a new sender beyond the source's cap, dropped
};

// The password read as an unsigned decimal number: leading white space is
// skipped, then the leading digits; none gives 0; the value is kept
// modulo 2^32.
uint32_t udp_password_number(const char *password);

// Request thread.
[[nodiscard]] uint8_t rcv_udp_request_data(PROXY_CONTEXT *ctx, int fd);
[[nodiscard]] uint8_t get_udp_dst_addr(const msghdr *msg, sockaddr_in *addr);
[[nodiscard]] uint8_t fill_udp_conntrack_key(IP_FOUR_TUPLE *key, const sockaddr_in *src,
                                             const sockaddr_in *dst);
[[nodiscard]] uint8_t match_udp_request_conntrack(const IP_FOUR_TUPLE *key,
                                                  const sockaddr_in *dst,
                                                  std::shared_ptr<UDP_FOUR_TUPLE_INFO> *rec);
// Writes the 14 bytes into buf (at least sizeof(UDP_FORWARD_HDR) bytes).
[[nodiscard]] uint8_t fill_udp_forward_header(const PROXY_CONTEXT *ctx, uint8_t *buf,
                                              const UDP_FOUR_TUPLE_INFO *rec);

// Response thread.
[[nodiscard]] uint8_t rcv_udp_response_data(PROXY_CONTEXT *ctx, int fd);
[[nodiscard]] uint8_t match_udp_response_session(const sockaddr_in *sender,
                                                 const sockaddr_in *client,
                                                 const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two,
                                                 std::shared_ptr<UDP_FOUR_TUPLE_INFO> *rec);
// A hang-up or error reported on a request socket.
void proc_udp_request_socket_error(PROXY_CONTEXT *ctx, int fd, uint32_t events);
