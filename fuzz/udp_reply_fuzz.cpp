// libFuzzer target: datagrams arriving on a UDP request socket of
// acc-proxy, i.e. the node relay's replies with their 6-byte prefix
// naming the sender. Real loopback sockets stand in for the node and the
// client:
//
//   node 127.0.0.1:N --datagram--> request socket --reply--> client 127.0.0.1:C
//
// Every input starts from the same tables: one client source with two
// flows, 10.9.8.7:4000 and the DNS flow 10.9.8.7:53 (answers parsed or
// rewritten by the input's length). Whatever reaches the client must be
// the datagram without its prefix, or for DNS a rewrite of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "proxy/acc_cfg.h"
#include "proxy/startup.h"
#include "proxy/conn_table.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_context.h"
#include "proxy/udp_proxy.h"

namespace {

constexpr uint32_t kServer = 0x0a090807;  // 10.9.8.7

int g_node = -1;
int g_client = -1;
sockaddr_in g_client_addr{};

int bound_udp(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) abort();
    if (addr) *addr = a;
    return fd;
}

// A flow of the client source to 10.9.8.7:port whose response socket is
// a plain loopback socket (so a reply goes out without a transparent bind).
void add_flow(const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two, uint16_t port, uint8_t dns_mark,
              bool first)
{
    auto four = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    four->pTwoTuple = two;
    four->zUdpReqFd = two->zUdpReqFd.get();
    four->zUdpRspFd = unique_fd(bound_udp(nullptr));
    four->uiSrcIp = two->uiSrcIp;
    four->usSrcPort = two->usSrcPort;
    four->uiDstIp = htonl(kServer);
    four->usDstPort = htons(port);
    four->ucUdpMark = UDP_MARK_FORWARD;
    four->ucDnsMark = dns_mark;
    four->ulStartTime = conntrack_now();
    const IP_FOUR_TUPLE key{four->uiSrcIp, four->uiDstIp, four->usSrcPort, four->usDstPort};
    if (add_udp_flow(key, four, two, first, false) != 0) abort();
}

// The datagram the client got, if any.
bool drain_client(std::string *got)
{
    static char buf[70000];
    ssize_t n = recv(g_client, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return false;
    if (recv(g_client, buf, 1, MSG_DONTWAIT) >= 0) abort();  // one datagram in, at most one out
    got->assign(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_PROXY);
    if (mutex_init(&g_proxy_ctx) != 0 || init_stl(&g_proxy_ctx) != 0) abort();
    sockaddr_in node{};
    g_node = bound_udp(&node);
    g_client = bound_udp(&g_client_addr);
    g_proxy_ctx.uiProxyServer = node.sin_addr.s_addr;
    g_proxy_ctx.usProxyUdpPort = node.sin_port;
    g_proxy_ctx.zUdpRspEvFd = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1500) return 0;
    release_all_conntrack_info();
    (void)clear_domain_cfg();
    while (recv(g_client, nullptr, 0, MSG_DONTWAIT) >= 0) {
    }

    sockaddr_in req_addr{};
    auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
    two->zUdpReqFd = unique_fd(bound_udp(&req_addr));
    two->uiSrcIp = g_client_addr.sin_addr.s_addr;
    two->usSrcPort = g_client_addr.sin_port;
    add_flow(two, 4000, DNS_MARK_NONE, true);
    add_flow(two, 53, static_cast<uint8_t>(size % 3), false);
    const int req = two->zUdpReqFd.get();

    if (sendto(g_node, data, size, 0, reinterpret_cast<const sockaddr *>(&req_addr),
               sizeof req_addr) != static_cast<ssize_t>(size))
        abort();
    const uint8_t rc = rcv_udp_response_data(&g_proxy_ctx, req);
    std::string got;
    const bool delivered = drain_client(&got);
    if (size < sizeof(UDP_REPLY_PREFIX)) {
        // Too short to name a sender (an empty datagram is nothing to do).
        if (delivered || (rc == 0 && size != 0)) abort();
        return 0;
    }
    UDP_REPLY_PREFIX p;
    memcpy(&p, data, sizeof p);
    const std::string payload(reinterpret_cast<const char *>(data) + sizeof p, size - sizeof p);
    const bool dns = ntohs(p.usSrcPort) == UDP_DNS_PORT;
    if (delivered && !dns && got != payload) abort();
    if (!delivered && rc == 0 && p.uiSrcIp == htonl(kServer) && p.usSrcPort == htons(4000))
        abort();  // a reply of a known flow that was not passed on
    return 0;
}
