// UDP request side: datagrams of the clients from the transparent UDP
// socket, and the idle sweep of the UDP flows (proxy_client_udp_request).
#include "proxy/udp_proxy.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/rule_store.h"
#include "proxy/flow_classify.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_threads.h"

#include <arpa/inet.h>
#include <endian.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using steady = std::chrono::steady_clock;

// Often enough for the unanswered time-out; the idle one is counted in
// the records' own seconds.
constexpr std::chrono::milliseconds kSweepPeriod{1000};
constexpr size_t kHdrLen = sizeof(UDP_FORWARD_HDR);

// New-flow set-up while sockets cannot be created; request thread only.
struct setup_guard {
    bool paused = false;
    steady::time_point until;
    unsigned dropped = 0;  // datagrams of new flows dropped in this burst
};
setup_guard g_setup;

// True when new flows are to be dropped for now.
bool setup_paused()
{
    if (!g_setup.paused) return false;
    if (steady::now() < g_setup.until) {
        ++g_setup.dropped;
        return true;
    }
    return false;
}

void note_setup_failure()
{
    if (!g_setup.paused) {
        LOG_W("[udp] sockets cannot be created, new flows are dropped until some are free.");
        g_setup.dropped = 0;
    }
    g_setup.paused = true;
    g_setup.until = steady::now() + std::chrono::milliseconds(UDP_SETUP_PAUSE_MS);
}

void note_setup_success()
{
    if (!g_setup.paused) return;
    LOG_W("[udp] sockets available again, %u datagrams of new flows were dropped.",
          g_setup.dropped);
    g_setup.paused = false;
}

bool is_acc_dev(const PROXY_CONTEXT *ctx, uint32_t ip)
{
    if (ip == 0) return false;
    for (const auto &dev : ctx->uiAccDev)
        if (dev.load(std::memory_order_relaxed) == ip) return true;
    return false;
}

sockaddr_in make_addr(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port;
    return a;
}

// Sends an answer the proxy made for the client from the flow's response
// socket, bound to the server the client asked. A flow set up for this
// query alone ends with it, like every DNS exchange; one that carries
// another query of the client waits for that one's answer.
uint8_t send_own_dns_answer(UDP_FOUR_TUPLE_INFO &rec, const IP_FOUR_TUPLE &key,
                            const sockaddr_in &client, const uint8_t *ans, size_t len)
{
    rec.uiToClient.fetch_add(1, std::memory_order_relaxed);
    rec.ulOctets.fetch_add(len, std::memory_order_relaxed);
    rec.ulPkgs.fetch_add(1, std::memory_order_relaxed);
    const ssize_t w = sendto(rec.zUdpRspFd.get(), ans, len, 0,
                             reinterpret_cast<const sockaddr *>(&client), sizeof client);
    const int err = errno;
    end_udp_dns_exchange(key, &rec);
    if (w < 0 || static_cast<size_t>(w) != len) {
        LOG_E("[udp] sendto data failed! fd : %d, error code : %d, msg : %s.",
              rec.zUdpRspFd.get(), err, strerror(err));
        return 1;
    }
    return 0;
}

void log_setup_error(int fd, int err)
{
    LOG_E("[udp] proc udp conntrack error! fd : %d, error code : %d, msg : %s.", fd, err,
          strerror(err));
}

}  // namespace

uint32_t udp_password_number(const char *password)
{
    if (!password) return 0;
    const char *p = password;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    uint32_t v = 0;
    // Arithmetic modulo 2^32 keeps exactly the low 32 bits of the number.
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
    return v;
}

uint8_t get_udp_dst_addr(const msghdr *msg, sockaddr_in *addr)
{
    if (!msg || !addr) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"  // musl's CMSG_NXTHDR
    for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(msg)); c;
         c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR &&
            c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
            memcpy(addr, CMSG_DATA(c), sizeof *addr);
            return 0;
        }
    }
#pragma GCC diagnostic pop
    return 1;
}

uint8_t fill_udp_conntrack_key(IP_FOUR_TUPLE *key, const sockaddr_in *src, const sockaddr_in *dst)
{
    if (!key || !src || !dst) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    key->uiSrcIp = src->sin_addr.s_addr;
    key->uiDstIp = dst->sin_addr.s_addr;
    key->usSrcPort = src->sin_port;
    key->usDstPort = dst->sin_port;
    return 0;
}

uint8_t fill_udp_forward_header(const PROXY_CONTEXT *ctx, uint8_t *buf,
                                const UDP_FOUR_TUPLE_INFO *rec)
{
    if (!ctx || !buf || !rec) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    // The password comes from the rule store's consistent copy; the
    // management thread may be rewriting the context's field.
    const uint32_t pw = htole32(udp_password_number(get_acc_rules()->auth.szPassword));
    UDP_FORWARD_HDR h{pw, pw, rec->uiDstIp, rec->usDstPort};
    memcpy(buf, &h, sizeof h);
    return 0;
}

uint8_t match_udp_request_conntrack(const IP_FOUR_TUPLE *key, const sockaddr_in *dst,
                                    std::shared_ptr<UDP_FOUR_TUPLE_INFO> *rec)
{
    if (!key || !dst || !rec) {
        LOG_E("the argument point is NULL!");
        return UDP_ERR_GENERAL;
    }
    const bool dns = ntohs(key->usDstPort) == UDP_DNS_PORT;
    if (conntrack_ref f = find_udp_query_flow(*key, dns); f.four) {
        f.four->ulStartTime = conntrack_now();
        *rec = std::move(f.four);
        return 0;
    }
    if (setup_paused()) return UDP_ERR_SOCKET;

    unique_fd rsp;
    // A source released by another thread between the lookup and the
    // entry is set up again, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const IP_TWO_TUPLE tk{key->uiSrcIp, key->usSrcPort};
        std::shared_ptr<UDP_TWO_TUPLE_INFO> two = find_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &tk).two;
        const bool is_new = !two;
        if (two) {
            LOG_D("[udp] source address have exist! usUseFdNum : %u.",
                  static_cast<unsigned>(two->usUseFdNum.load()) + 1);
        } else {
            // Registered only once the source is in its tables: a socket on
            // the instance is always one the tables know.
            // Plain socket, no address or port sharing: a request socket
            // that shared its ephemeral port with another source's would
            // be handed that source's replies.
            int rq = -1;
            if (create_socket_ipv4(SOCK_TYPE_UDP, &rq) != 0) {
                LOG_E("[udp] create udp proxy request handle failed!");
                note_setup_failure();
                return UDP_ERR_GENERAL;
            }
            two = std::make_shared<UDP_TWO_TUPLE_INFO>();
            two->zUdpReqFd.reset(rq);
            two->uiSrcIp = key->uiSrcIp;
            two->usSrcPort = key->usSrcPort;
            LOG_D("[udp] malloc two tuple memory address : 0x%lx, zUdpReqFd : %d.",
                  reinterpret_cast<unsigned long>(two.get()), rq);
        }
        if (!rsp) {
            int s = -1;
            if (create_udp_sock_handle(&s, 0) != 0) {
                LOG_E("[udp] create udp proxy response fd failed!");
                note_setup_failure();
                log_setup_error(-1, errno);
                return UDP_ERR_SOCKET;
            }
            rsp.reset(s);
            if (bind(s, reinterpret_cast<const sockaddr *>(dst), sizeof *dst) != 0) {
                const int err = errno;
                LOG_E("[udp] bind failed! fd : %d, error code : %d, msg : %s.", s, err,
                      strerror(err));
                log_setup_error(s, err);
                return UDP_ERR_BIND;
            }
        }
        auto four = std::make_shared<UDP_FOUR_TUPLE_INFO>();
        four->ulStartTime = conntrack_now();
        four->pTwoTuple = two;
        four->zUdpReqFd = two->zUdpReqFd.get();
        four->zUdpRspFd = std::move(rsp);
        four->uiSrcIp = key->uiSrcIp;
        four->uiDstIp = key->uiDstIp;
        four->usSrcPort = key->usSrcPort;
        four->usDstPort = key->usDstPort;
        four->usDnsPending = dns ? 1 : 0;

        std::shared_ptr<UDP_FOUR_TUPLE_INFO> existing;
        const uint8_t r = add_udp_flow(*key, four, two, is_new, true, &existing);
        if (r == 0 && is_new &&
            epoll_ctl_event(g_proxy_ctx.zUdpRspEvFd, two->zUdpReqFd.get(), EPOLLIN,
                            EVENT_OP_ADD) != 0) {
            LOG_E("[udp] create udp proxy request handle failed!");
            (void)retire_udp_source(two->zUdpReqFd.get());
            return UDP_ERR_GENERAL;
        }
        if (r == 0) {
            note_setup_success();
            LOG_D("[udp] malloc four tuple memory address : 0x%lx, zUdpReqFd : %d, zUdpRsqFd : "
                  "%d.",
                  reinterpret_cast<unsigned long>(four.get()), four->zUdpReqFd,
                  four->zUdpRspFd.get());
            *rec = std::move(four);
            return 0;
        }
        if (r == UDP_FLOW_ADD_EXISTS) {
            // The response thread set the flow up meanwhile (unless it has
            // ended again since: then this set-up is tried once more).
            if (conntrack_ref f = find_udp_query_flow(*key, dns); f.four) {
                f.four->ulStartTime = conntrack_now();
                *rec = std::move(f.four);
                return 0;
            }
        } else if (r != UDP_FLOW_ADD_GONE) {
            break;
        }
        rsp = std::move(four->zUdpRspFd);
    }
    log_setup_error(rsp.get(), EAGAIN);
    return UDP_ERR_GENERAL;
}

uint8_t rcv_udp_request_data(PROXY_CONTEXT *ctx, int fd)
{
    if (!ctx || fd <= 0) {
        LOG_E("the arguments error!");
        return 1;
    }
    // Only the request thread runs this; the header goes in front of the
    // payload without copying it.
    static uint8_t buf[kHdrLen + UDP_REQ_PAYLOAD_MAX];
    uint8_t *payload = buf + kHdrLen;
    alignas(cmsghdr) char cbuf[UDP_CMSG_SIZE];
    sockaddr_in src{};
    iovec iov{payload, UDP_REQ_PAYLOAD_MAX};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        LOG_E("[udp] recvmsg error!");
        return 1;
    }
    sockaddr_in dst{};
    if (get_udp_dst_addr(&msg, &dst) != 0) {
        LOG_E("[udp] get udp dst address failed!");
        return 1;
    }
    char s_ip[16], d_ip[16];
    LOG_D("[udp] request src : %s:%u, dst : %s:%u", ip_to_str(src.sin_addr.s_addr, s_ip),
          static_cast<unsigned>(ntohs(src.sin_port)), ip_to_str(dst.sin_addr.s_addr, d_ip),
          static_cast<unsigned>(ntohs(dst.sin_port)));
    IP_FOUR_TUPLE key{};
    if (fill_udp_conntrack_key(&key, &src, &dst) != 0) return 1;
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> rec;
    if (match_udp_request_conntrack(&key, &dst, &rec) != 0) {
        if (!g_setup.paused) LOG_E("[udp] match udp request conntrack session failed!");
        return 1;
    }
    rec->uiFromClient.fetch_add(1, std::memory_order_relaxed);

    size_t len = static_cast<size_t>(n);
    if (is_acc_dev(ctx, src.sin_addr.s_addr)) {
        if (udp_flow_aaaa_answer(ctx, payload, UDP_REQ_PAYLOAD_MAX, &len, rec.get()) == 0)
            return send_own_dns_answer(*rec, key, src, payload, len);
        udp_flow_port_rule(rec.get());
        if (rec->ucUdpMark == UDP_MARK_NONE &&
            udp_flow_control(ctx, payload, UDP_REQ_PAYLOAD_MAX, &len, rec.get()) != 0) {
            LOG_E("udp flow control failed!");
            return 1;
        }
    } else {
        rec->ucUdpMark = UDP_MARK_PASS;
    }

    // DNS for the router itself goes to its own resolver. An empty query
    // name never matches (the flow may not be DNS at all).
    if (ntohs(rec->usDstPort) == UDP_DNS_PORT &&
        ((rec->uiDstIp == htonl(ctx->uiLocalIp) && rec->ucUdpMark == UDP_MARK_PASS) ||
         (rec->szDomain[0] != '\0' && strcmp(rec->szDomain, ctx->szLocalDomain) == 0))) {
        rec->uiAltIp = htonl(INADDR_LOOPBACK);
        rec->usAltPort = htons(UDP_DNS_PORT);
        rec->ucUdpMark = UDP_MARK_ALT;
    }
    LOG_D("[udp] request ucUdpMark : %d, ucDnsMark : %d, ucHasGameId : %d, request fd : %d, "
          "response fd : %d.",
          rec->ucUdpMark.load(), rec->ucDnsMark.load(), rec->ucHasGameId.load(), rec->zUdpReqFd,
          rec->zUdpRspFd.get());

    const uint8_t *out = payload;
    sockaddr_in to{};
    switch (rec->ucUdpMark.load()) {
    case UDP_MARK_FORWARD:
        if (fill_udp_forward_header(ctx, buf, rec.get()) != 0) {
            LOG_E("[udp] fill udp forward header failed!");
            return 1;
        }
        out = buf;
        len += kHdrLen;
        to = make_addr(ctx->uiProxyServer.load(std::memory_order_relaxed),
                       ctx->usProxyUdpPort.load(std::memory_order_relaxed));
        break;
    case UDP_MARK_ALT: to = make_addr(rec->uiAltIp, rec->usAltPort); break;
    case UDP_MARK_PASS: to = dst; break;
    default: return 0;  // undecided or dropped
    }
    rec->ulOctets.fetch_add(len, std::memory_order_relaxed);
    rec->ulPkgs.fetch_add(1, std::memory_order_relaxed);
    ssize_t w = sendto(rec->pTwoTuple->zUdpReqFd.get(), out, len, 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (w < 0 || (w == 0 && len > 0)) {
        char t_ip[16];
        LOG_E("[udp] sendto %s:%u failed!", ip_to_str(to.sin_addr.s_addr, t_ip),
              static_cast<unsigned>(ntohs(to.sin_port)));
        return 1;
    }
    return 0;
}

uint8_t raise_udp_rcvbuf(int fd, int bytes)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int got = 0;
    socklen_t len = sizeof got;
    // The kernel reports twice the size asked for (its bookkeeping share).
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got / 2 < bytes) return 1;
    return 0;
}

void *proxy_client_udp_request(void *) noexcept
{
    LOG_I("proxy client udp request pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    // The time-out carries over between wake-ups, so the sweep keeps its
    // period however busy the socket is.
    auto deadline = steady::now() + kSweepPeriod;
    pollfd pfd{ctx->zUdpListenFd, POLLIN, 0};
    if (raise_udp_rcvbuf(ctx->zUdpListenFd, UDP_LISTEN_RCVBUF) != 0)
        LOG_W("[udp] listener receive buffer below %d bytes, bursts of new flows may be lost.",
              UDP_LISTEN_RCVBUF);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        int n = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno != EINTR)
            LOG_E("select listen error. error information : %s.", strerror(errno));
        // The listener is non-blocking: drain what is queued, a bounded
        // batch at a time, instead of one datagram per wait.
        if (n > 0 && (pfd.revents & POLLIN)) {
            for (int i = 0; i < UDP_LISTEN_BATCH; ++i) {
                int queued = 0;
                (void)rcv_udp_request_data(ctx, ctx->zUdpListenFd);
                if (ioctl(ctx->zUdpListenFd, FIONREAD, &queued) != 0 || queued <= 0) break;
            }
        }
        if (steady::now() >= deadline) {
            free_udp_conntrack_info_timeout();
            deadline = steady::now() + kSweepPeriod;
        }
    }
    return nullptr;
}
