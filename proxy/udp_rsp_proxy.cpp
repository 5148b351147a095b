// UDP response side: replies on the request sockets, delivered to the
// clients from their flows' response sockets (proxy_server_udp_response).
#include "proxy/udp_proxy.h"

#include "common/elog.h"
#include "common/epoll_loop.h"
#include "common/socket_info.h"
#include "proxy/link_log.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_threads.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

IP_FOUR_TUPLE flow_key(const sockaddr_in &client, const sockaddr_in &remote)
{
    return IP_FOUR_TUPLE{client.sin_addr.s_addr, remote.sin_addr.s_addr, client.sin_port,
                         remote.sin_port};
}

bool same_addr(const sockaddr_in &a, uint32_t ip, uint16_t port)
{
    return a.sin_addr.s_addr == ip && a.sin_port == port;
}

// The sender a reply from from is presented with. A reply to a datagram
// the client sent to an alternate destination (the router's resolver, the
// node's DNS service) is presented as coming from the server the client
// asked; any other sender is presented as itself, so replies of several
// servers of one client source keep their own addresses.
sockaddr_in present_sender(const sockaddr_in &from, const sockaddr_in &client,
                           const UDP_TWO_TUPLE_INFO &two)
{
    const uint32_t last_ip = two.uiLastDstIp;
    const uint16_t last_port = two.usLastDstPort;
    if (last_ip == 0 || last_port == 0) return from;
    IP_FOUR_TUPLE own = flow_key(client, from);
    if (find_conntrack_info(CONNTRACK_UDP_REQ, &own)) return from;
    sockaddr_in last{};
    last.sin_family = AF_INET;
    last.sin_addr.s_addr = last_ip;
    last.sin_port = last_port;
    IP_FOUR_TUPLE lk = flow_key(client, last);
    conntrack_ref f = find_conntrack_info(CONNTRACK_UDP_REQ, &lk);
    if (f.four && f.four->ucUdpMark == UDP_MARK_ALT &&
        same_addr(from, f.four->uiAltIp, f.four->usAltPort))
        return last;
    return from;
}

}  // namespace

uint8_t match_udp_response_session(const sockaddr_in *sender, const sockaddr_in *client,
                                   const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two,
                                   std::shared_ptr<UDP_FOUR_TUPLE_INFO> *rec)
{
    if (!sender || !client || !two || !rec) {
        LOG_E("the argument point is NULL!");
        return UDP_ERR_GENERAL;
    }
    const IP_FOUR_TUPLE key = flow_key(*client, *sender);
    if (conntrack_ref f = find_conntrack_info(CONNTRACK_UDP_REQ, &key); f.four) {
        f.four->ulStartTime = conntrack_now();
        *rec = std::move(f.four);
        return 0;
    }
    // A party the client has not sent to: a flow of its own, undecided,
    // unless its source has all the senders it may have.
    if (!udp_sender_room(*two)) return UDP_ERR_FULL;
    int s = -1;
    if (create_udp_sock_handle(&s, 0) != 0) {
        LOG_E("[udp] create udp proxy response handle failed!");
        return UDP_ERR_SOCKET;
    }
    unique_fd rsp(s);
    if (bind(s, reinterpret_cast<const sockaddr *>(sender), sizeof *sender) != 0) {
        const int err = errno;
        char ip[16];
        LOG_E("[udp] bind failed! fd : %d, address : %s, port : %d, error code : %d, msg : %s.", s,
              ip_to_str(sender->sin_addr.s_addr, ip), ntohs(sender->sin_port), err,
              strerror(err));
        return UDP_ERR_BIND;
    }
    auto four = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    four->ulStartTime = conntrack_now();
    four->pTwoTuple = two;
    four->zUdpReqFd = two->zUdpReqFd.get();
    four->zUdpRspFd = std::move(rsp);
    four->uiSrcIp = key.uiSrcIp;
    four->uiDstIp = key.uiDstIp;
    four->usSrcPort = key.usSrcPort;
    four->usDstPort = key.usDstPort;
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> existing;
    const uint8_t r = add_udp_flow(key, four, two, false, false, &existing);
    if (r == UDP_FLOW_ADD_EXISTS && existing) {
        existing->ulStartTime = conntrack_now();
        *rec = std::move(existing);
        return 0;
    }
    if (r == UDP_FLOW_ADD_FULL) return UDP_ERR_FULL;
    if (r != 0) {
        LOG_E("[udp] add udp conntrack info failed!");
        return UDP_ERR_GENERAL;
    }
    LOG_D("[udp] malloc four tuple memory address : 0x%lx, zUdpReqFd : %d, zUdpRsqFd : %d.",
          reinterpret_cast<unsigned long>(four.get()), four->zUdpReqFd, four->zUdpRspFd.get());
    *rec = std::move(four);
    return 0;
}

uint8_t rcv_udp_response_data(PROXY_CONTEXT *ctx, int fd)
{
    if (!ctx || fd <= 0) {
        LOG_E("the arguments error!");
        return 1;
    }
    // The record first: holding it keeps its socket open, since the request
    // thread may release the flow (and close the socket) at any time.
    std::shared_ptr<UDP_TWO_TUPLE_INFO> two = find_conntrack_info(CONNTRACK_UDP_RSP, &fd).two;
    if (!two) {
        // Its source has been released, which unregistered the socket; the
        // number may already be a new source's, so it is not touched.
        LOG_D("[udp] can not find udp conntrack session. fd = %d.", fd);
        return 0;
    }
    // Only the response thread runs this.
    static uint8_t buf[UDP_RSP_PAYLOAD_MAX];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n == 0) {
        LOG_D("[udp] receive no data, fd = %d.", fd);
        return 0;
    }
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
        LOG_E("[udp] recvfrom error! error code : %d, msg : %s.", err, strerror(err));
        return 1;
    }
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = two->uiSrcIp;
    client.sin_port = two->usSrcPort;

    uint8_t *payload = buf;
    size_t len = static_cast<size_t>(n);
    sockaddr_in sender = from;
    if (same_addr(from, ctx->uiProxyServer.load(std::memory_order_relaxed),
                  ctx->usProxyUdpPort.load(std::memory_order_relaxed))) {
        if (len < sizeof(UDP_REPLY_PREFIX)) {
            LOG_W("[udp] relay reply shorter than its prefix dropped, fd = %d, len = %d.", fd,
                  static_cast<int>(len));
            return 1;
        }
        UDP_REPLY_PREFIX p;
        memcpy(&p, buf, sizeof p);
        sender.sin_addr.s_addr = p.uiSrcIp;
        sender.sin_port = p.usSrcPort;
        payload += sizeof p;
        len -= sizeof p;
    } else {
        sender = present_sender(from, client, *two);
    }
    char s_ip[16], c_ip[16];
    LOG_D("[udp] response src : %s:%u, dst : %s:%u", ip_to_str(sender.sin_addr.s_addr, s_ip),
          static_cast<unsigned>(ntohs(sender.sin_port)), ip_to_str(client.sin_addr.s_addr, c_ip),
          static_cast<unsigned>(ntohs(client.sin_port)));

    std::shared_ptr<UDP_FOUR_TUPLE_INFO> rec;
    if (const uint8_t m = match_udp_response_session(&sender, &client, two, &rec); m != 0) {
        if (m != UDP_ERR_FULL) LOG_E("[udp] match udp conntrack session failed!");
        return 1;
    }
    LOG_D("[udp] response ucUdpMark : %d, ucDnsMark : %d, ucHasGameId : %d, request fd : %d, "
          "response fd : %d.",
          rec->ucUdpMark.load(), rec->ucDnsMark.load(), rec->ucHasGameId.load(), rec->zUdpReqFd,
          rec->zUdpRspFd.get());

    const bool dns = ntohs(sender.sin_port) == UDP_DNS_PORT;
    if (dns) {
        const size_t cap = sizeof buf - static_cast<size_t>(payload - buf);
        if (rec->ucDnsMark == DNS_MARK_PARSE && parse_dns_answer(payload, len) != 0) {
            LOG_E("[udp] parse dns answer failed!");
            return 1;
        }
        if (rec->ucDnsMark == DNS_MARK_REWRITE &&
            modify_dns_answer(payload, cap, &len, rec.get()) != 0) {
            LOG_E("[udp] modify dns answer failed!");
            return 1;
        }
    }
    // Every DNS exchange is a flow of its own that ends with its last
    // answer. It ends before the answer goes out: a client that sends its
    // next query from the same port as soon as the answer is in would
    // otherwise find this flow still there, send through its request
    // socket, and have that socket retired under the query's answer. The
    // record held here keeps the response socket open for the send.
    if (dns) end_udp_dns_exchange(flow_key(client, sender), rec.get());
    rec->uiToClient.fetch_add(1, std::memory_order_relaxed);
    rec->ulOctets.fetch_add(len, std::memory_order_relaxed);
    rec->ulPkgs.fetch_add(1, std::memory_order_relaxed);
    ssize_t w = sendto(rec->zUdpRspFd.get(), payload, len, 0,
                       reinterpret_cast<const sockaddr *>(&client), sizeof client);
    if (w < 0 || (w == 0 && len > 0)) {
        const int err = errno;
        LOG_E("[udp] sendto data failed! fd : %d, error code : %d, msg : %s.",
              rec->zUdpRspFd.get(), err, strerror(err));
        return 1;
    }
    return 0;
}

void proc_udp_request_socket_error(PROXY_CONTEXT *ctx, int fd, uint32_t events)
{
    // A pending socket error is consumed by reading it; only a socket that
    // still reports a hang-up or error is retired.
    int err = 0;
    socklen_t elen = sizeof err;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    pollfd p{fd, 0, 0};
    const bool still = poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    if (!still) {
        LOG_W("[udp] request socket error, fd : %d, events : 0x%x, msg : %s.", fd, events,
              strerror(err));
        return;
    }
    LOG_I("[udp] error events = 0x%x on request socket %d, its flows are released.", events, fd);
    if (retire_udp_source(fd) != 0) (void)epoll_ctl_event(ctx->zUdpRspEvFd, fd, 0, EVENT_OP_DEL);
}

void *proxy_server_udp_response(void *) noexcept
{
    const char *const fn = __func__;
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    epoll_run<PROXY_EVENT_MAX>(
        ctx->zUdpRspEvFd, [] { return -1; },
        [&](const epoll_event &e) {
            const int fd = e.data.fd;
            switch (epoll_event_kind(e.events)) {
            case EPOLL_KIND_IN: (void)rcv_udp_response_data(ctx, fd); break;
            case EPOLL_KIND_OUT:
                LOG_IN(ELOG_LVL_INFO, fn, "[udp] epoll evnets : Send data!!");
                break;
            case EPOLL_KIND_ERR: proc_udp_request_socket_error(ctx, fd, e.events); break;
            default: LOG_IN(ELOG_LVL_WARN, fn, "[udp] events = 0x%x.", e.events); break;
            }
        },
        [fn](int err) {
            LOG_IN(ELOG_LVL_ERROR, fn, "[udp] epoll wait failed, msg : %s.", strerror(err));
            return true;
        });
    return nullptr;
}
