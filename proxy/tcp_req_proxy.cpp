// TCP request side: accepts redirected connections and reads clients
// (proxy_client_tcp_request); completes outgoing connects
// (proxy_tcp_client_connect).
#include "proxy/tcp_proxy.h"

#include "common/elog.h"
#include "common/epoll_loop.h"
#include "common/socket_info.h"
#include "proxy/config.h"
#include "proxy/rule_store.h"
#include "proxy/flow_classify.h"
#include "proxy/proxy_threads.h"
#include "proxy/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace {

using steady = std::chrono::steady_clock;

// State of the listener while descriptors are short; request thread only.
struct accept_guard {
    unique_fd spare;        // given up to accept-and-close one waiting connection
    bool in_burst = false;  // descriptors ran out and no accept succeeded since
    unsigned refused = 0;   // connections refused in this burst
    bool paused = false;    // listener taken out of zTcpReqEvFd
    steady::time_point resume_at;
};
accept_guard g_accept;

// Forwarded links in accept order, each with the time its handshake must
// have finished by. One time-out for all, so the queue stays sorted.
// Request thread only.
struct handshake_deadline {
    steady::time_point at;
    std::weak_ptr<TCP_CONNTRACK_INFO> rec;
};
std::deque<handshake_deadline> g_handshakes;

bool in_handshake(uint8_t state)
{
    return state != TCP_LINK_RELAY && state != TCP_LINK_PASS;
}

void set_keepalive(int fd)
{
    const int on = 1, idle = TCP_KEEPALIVE_IDLE_S, intvl = TCP_KEEPALIVE_INTVL_S,
              cnt = TCP_KEEPALIVE_CNT;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

void open_spare()
{
    if (!g_accept.spare) g_accept.spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool out_of_descriptors(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The process is out of descriptors. Waiting connections are refused
// rather than left to fill the backlog; the listener must not stay
// registered with nothing able to take its connections, since a
// level-triggered listener whose accept fails would spin.
void enter_burst(int err)
{
    if (g_accept.in_burst) return;
    LOG_E("[tcp] accet failed, errno : %d, msg : %s.", err, strerror(err));
    LOG_W("[tcp] out of descriptors, new connections are refused until some are free.");
    g_accept.in_burst = true;
    g_accept.refused = 0;
}

// A new connection needs a second descriptor for its remote side; when
// none is left it is refused here, once per burst in the log, rather than
// failing (and logging) further on.
bool descriptor_to_spare()
{
    open_spare();
    if (!g_accept.spare) return false;
    int probe = fcntl(g_accept.spare.get(), F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return false;
    close(probe);
    return true;
}

void refuse_while_exhausted(PROXY_CONTEXT *ctx, int err)
{
    enter_burst(err);
    if (g_accept.spare) {
        g_accept.spare.reset();
        int fd = accept4(ctx->zTcpListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            ++g_accept.refused;
        }
        open_spare();
        if (g_accept.spare) return;
    }
    if (epoll_ctl_event(ctx->zTcpReqEvFd, ctx->zTcpListenFd, 0, EVENT_OP_DEL) == 0) {
        g_accept.paused = true;
        g_accept.resume_at = steady::now() + std::chrono::milliseconds(TCP_ACCEPT_PAUSE_MS);
    }
}

bool is_acc_dev(const PROXY_CONTEXT *ctx, uint32_t ip)
{
    if (ip == 0) return false;
    for (const auto &dev : ctx->uiAccDev)
        if (dev.load(std::memory_order_relaxed) == ip) return true;
    return false;
}

// Sets up the record of a new connection whose remote connect has been
// started, in both tables, and waits for the connect on zTcpConEvFd.
uint8_t enter_tcp_link(PROXY_CONTEXT *ctx, int fd, int rfd, const sockaddr_in *src,
                       const sockaddr_in *dst, uint8_t state, uint32_t link_id)
{
    // Out of memory refuses this connection only.
    auto refuse = [&] {
        TLOG_E(link_id, "[tcp] malloc memory failed! error code : %d, msg : %s.", ENOMEM,
               strerror(ENOMEM));
        if (state == TCP_LINK_CONNECTING) {
            char ip[16];
            TLOG_E(link_id, "[tcp] proc tcp forward connect %s:%u error.",
                   ip_to_str(dst->sin_addr.s_addr, ip),
                   static_cast<unsigned>(ntohs(dst->sin_port)));
        }
    };
    if (link_id == 0) link_id = next_tcp_link_id();
    std::shared_ptr<TCP_CONNTRACK_INFO> rec;
    try {
        rec = std::make_shared<TCP_CONNTRACK_INFO>();
    } catch (const std::bad_alloc &) {
        refuse();
        close(fd);
        close(rfd);
        return 1;
    }
    rec->zTcpReqFd.reset(fd);
    rec->zTcpProxyFd.reset(rfd);
    rec->uiSrcIp = src->sin_addr.s_addr;
    rec->usSrcPort = src->sin_port;
    rec->uiDstIp = dst->sin_addr.s_addr;
    rec->usDstPort = dst->sin_port;
    rec->zStatus = state;
    rec->uiLinkId = link_id;
    // A relay must not hold back a small chunk for the ACK of the last:
    // the endpoints already chose when to send.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(rfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_keepalive(fd);
    set_keepalive(rfd);
    bool entered = false;
    try {
        entered = add_connntrack_info(CONNTRACK_TCP_REQ, &fd, rec) == 0 &&
                  add_connntrack_info(CONNTRACK_TCP_RSP, &rfd, rec) == 0;
    } catch (const std::bad_alloc &) {
        refuse();
    }
    if (!entered) {
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
        return 1;  // rec closes both sockets
    }
    // The client is not read before the link is up (its bytes wait in the
    // kernel), but a device that gives up must release the link at once.
    // Registered before the connect is watched: the threads that bring the
    // link up turn this into input interest. One-shot, since a client that
    // ended its side after sending stays hung up until then.
    if (watch_link_socket(ctx->zTcpReqEvFd, fd, EPOLLRDHUP | EPOLLONESHOT, *rec) != 0) {
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        return 1;
    }
    if (watch_link_socket(ctx->zTcpConEvFd, rfd, EPOLLIN | EPOLLOUT, *rec) != 0) {
        TLOG_E(rec->uiLinkId, "[tcp] epoll add to connect event failed!");
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        return 1;
    }
    if (state == TCP_LINK_CONNECTING) {
        try {
            g_handshakes.push_back(
                {steady::now() + std::chrono::milliseconds(g_uiTcpHandshakeMs), rec});
        } catch (const std::bad_alloc &) {
            refuse();
            (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
            return 1;
        }
        TLOG_D(rec->uiLinkId,
               "[tcp] v4 forward, malloc memory address : 0x%lx, zTcpReqFd : %d, zTcpProxyFd : %d.",
               reinterpret_cast<unsigned long>(rec.get()), fd, rfd);
    }
    return 0;
}

// false when the listener has nothing more to give for now
bool accept_one_tcp_link(PROXY_CONTEXT *ctx)
{
    int fd = accept4(ctx->zTcpListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) return true;
        if (tcp_would_block(err)) return false;
        if (out_of_descriptors(err)) {
            refuse_while_exhausted(ctx, err);
            return false;
        }
        LOG_E("[tcp] accet failed, errno : %d, msg : %s.", err, strerror(err));
        return false;
    }
    if (!descriptor_to_spare()) {
        close(fd);
        enter_burst(EMFILE);
        ++g_accept.refused;
        return false;
    }
    if (g_accept.in_burst) {
        LOG_W("[tcp] descriptors available again, %u connections were refused.",
              g_accept.refused);
        g_accept.in_burst = false;
    }
    (void)proc_tcp_new_link_event(ctx, fd);
    return true;
}

// A client whose link is not up yet has ended its side (or gone). Having
// sent nothing, it has given up: the link goes at once. Bytes it sent
// are delivered once the link is up, followed by its end; its one-shot
// registration stays disarmed until the link's input interest replaces it.
void client_ended_early(int ep, int fd, uint32_t id, uint32_t events)
{
    int queued = 0;
    if ((events & (EPOLLHUP | EPOLLERR)) == 0 && ioctl(fd, FIONREAD, &queued) == 0 &&
        queued > 0) {
        TLOG_D(id, "[tcp] client ended its side before the link was up, fd : %d, %d bytes wait.",
               fd, queued);
        return;
    }
    TLOG_D(id, "[tcp] client closed before the link was up, fd : %d.", fd);
    release_tcp_link_of(ep, fd, id);
}

}  // namespace

// A burst of connects is taken in batches: one per wake-up lets the
// listen queue overflow (and SYNs be dropped) under load, while an
// unbounded loop would starve the relayed connections of this thread.
void accept_tcp_link(PROXY_CONTEXT *ctx)
{
    for (int i = 0; i < TCP_ACCEPT_BATCH && accept_one_tcp_link(ctx); ++i) {
    }
}

int expire_tcp_handshakes()
{
    const auto now = steady::now();
    while (!g_handshakes.empty()) {
        handshake_deadline &h = g_handshakes.front();
        if (h.at > now) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.at - now);
            return static_cast<int>(ms.count()) + 1;
        }
        // Holding the record keeps its descriptors, so the client socket's
        // number still names this link in the request table.
        if (auto rec = h.rec.lock(); rec && !rec->bReleased && in_handshake(rec->zStatus)) {
            const int fd = rec->zTcpReqFd.get();
            TLOG_I(rec->uiLinkId,
                   "[tcp] socks5 handshake not finished within %u ms, zTcpReqFd : %d, "
                   "zTcpProxyFd : %d, zStatus : %d.",
                   g_uiTcpHandshakeMs, fd, rec->zTcpProxyFd.get(),
                   static_cast<int>(rec->zStatus.load()));
            (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        }
        g_handshakes.pop_front();
    }
    return -1;
}

int resume_tcp_listener(PROXY_CONTEXT *ctx)
{
    if (!g_accept.paused) return -1;
    auto now = steady::now();
    if (now < g_accept.resume_at) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g_accept.resume_at - now);
        return static_cast<int>(ms.count()) + 1;
    }
    open_spare();
    if (epoll_ctl_event(ctx->zTcpReqEvFd, ctx->zTcpListenFd, EPOLLIN, EVENT_OP_ADD) != 0) {
        g_accept.resume_at = now + std::chrono::milliseconds(TCP_ACCEPT_PAUSE_MS);
        return TCP_ACCEPT_PAUSE_MS;
    }
    g_accept.paused = false;
    return -1;
}

uint8_t proc_tcp_new_link_event(PROXY_CONTEXT *ctx, int fd)
{
    sockaddr_in src{}, dst{};
    if (get_tcp_address(fd, &src, &dst) != 0) {
        LOG_E("[tcp] get tcp stream address information failed!");
        return 1;
    }
    if (!is_acc_dev(ctx, src.sin_addr.s_addr)) {
        close(fd);
        return 0;
    }
    const uint32_t id = next_tcp_link_id();
    print_tcp_addr_info(&src, &dst, nullptr, id);
    uint8_t result = 0;
    if (tcp_flow_control(&dst, &result) != 0) {
        close(fd);
        TLOG_E(id, "[tcp] flow with ipset failed!");
        return 1;
    }
    uint8_t rc;
    switch (result) {
    case TCP_FLOW_REFUSE: close(fd); return 0;
    case TCP_FLOW_PASS:
    case TCP_FLOW_CN2: rc = control_tcp_pass_v4(ctx, fd, &src, &dst, id); break;
    case TCP_FLOW_FORWARD: rc = control_tcp_forward_v4(ctx, fd, &src, &dst, id); break;
    default:
        TLOG_W(id, "[tcp] flow acl error!");
        close(fd);
        return 1;
    }
    // The set-up has released whatever it entered; the client socket is
    // closed either way.
    return rc;
}

uint8_t control_tcp_forward_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                               const sockaddr_in *dst, uint32_t link_id)
{
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr.s_addr = ctx->uiProxyServer.load(std::memory_order_relaxed);
    node.sin_port = ctx->usProxyTcpPort.load(std::memory_order_relaxed);
    int rfd = -1;
    if (create_tcp_client_ipv4(&rfd, &node) != 0) {
        TLOG_E(link_id, "[tcp] create tcp proxy client failed!");
        close(fd);
        char ip[16];
        TLOG_E(link_id, "[tcp] proc tcp forward connect %s:%u error.",
               ip_to_str(dst->sin_addr.s_addr, ip), static_cast<unsigned>(ntohs(dst->sin_port)));
        return 1;
    }
    return enter_tcp_link(ctx, fd, rfd, src, dst, TCP_LINK_CONNECTING, link_id);
}

uint8_t control_tcp_pass_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                            const sockaddr_in *dst, uint32_t link_id)
{
    int rfd = -1;
    if (create_tcp_client_ipv4(&rfd, dst) != 0) {
        TLOG_E(link_id, "[tcp] create tcp proxy client failed!");
        close(fd);
        return 1;
    }
    return enter_tcp_link(ctx, fd, rfd, src, dst, TCP_LINK_PASS, link_id);
}

uint8_t tcp_connect_read_event(PROXY_CONTEXT *ctx, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) return 1;  // left registered: see release_tcp_link_of
    if (tcp_stale_event(*ref.tcp, link_id)) return 0;
    // Peek only: bytes of a server that speaks first belong to the relayed
    // stream and are read by the response thread.
    uint8_t buf[TCP_CONNECT_PEEK_SIZE];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n > 0) return tcp_connect_write_event(ctx, fd, link_id);
    if (n < 0 && (tcp_would_block(errno) || errno == EINTR)) return 0;
    (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    return 1;
}

uint8_t tcp_connect_write_event(PROXY_CONTEXT *ctx, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        TLOG_E(link_id, "[tcp] can not find conntrack session! response fd : %d.", fd);
        return 1;  // left registered: see release_tcp_link_of
    }
    if (tcp_stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    if (epoll_ctl_event(ctx->zTcpConEvFd, fd, 0, EVENT_OP_DEL) != 0) {
        TLOG_E(link_id, "[tcp] epoll del event failed! del fa : %d.", fd);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        return 1;
    }
    const uint32_t id = rec.uiLinkId;
    // A connection stuck with no registration would never be released, so
    // every failure from here on releases it.
    auto fail = [&]() -> uint8_t {
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        return 1;
    };
    if (rec.zStatus == TCP_LINK_PASS) {
        if (watch_link_socket(ctx->zTcpRspEvFd, fd, EPOLLIN, rec) != 0) {
            TLOG_E(id, "[tcp] epoll add event failed! add fd : %d.", fd);
            return fail();
        }
        if (watch_link_socket(ctx->zTcpReqEvFd, rec.zTcpReqFd.get(), EPOLLIN, rec) != 0) {
            TLOG_E(id, "[tcp] epoll add event failed! add fd : %d.", rec.zTcpReqFd.get());
            return fail();
        }
        return 0;
    }
    // The state moves before the request leaves, so the response thread
    // never reads the reply while the link still says "connecting".
    rec.zStatus = TCP_LINK_METHOD_SENT;
    if (socks5_select_method_request_tcp_v4(fd) != 0) {
        TLOG_E(id, "[tcp] send socks5 select method request failed!");
        return fail();
    }
    if (watch_link_socket(ctx->zTcpRspEvFd, fd, EPOLLIN, rec) != 0) {
        TLOG_E(id, "[tcp] epoll add event failed! add fd : %d.", fd);
        return fail();
    }
    return 0;
}

uint8_t rcv_tcp_request_data(int ep, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    if (!ref.tcp) {
        // left registered: see release_tcp_link_of
        TLOG_E(link_id,
               "[tcp] can not find conntrack session! request fd : %d, read data len : %d.", fd,
               0);
        return 1;
    }
    if (tcp_stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    const uint32_t id = rec.uiLinkId;
    // The client is registered only while the link relays.
    tcp_relay_io io;
    if (tcp_relay_move(ep, rec, TCP_DIR_REQUEST, &io) != 0) return 1;
    const tcp_relay_result r = io.result;
    if (r != TCP_RELAY_IDLE && r != TCP_RELAY_READ_ERROR) return 0;
    TLOG_D(id, "[tcp] read request,  ret : %d, fd : %d, errno : %d, msg : %s.", -1, fd, io.err,
           strerror(io.err));
    if (r == TCP_RELAY_IDLE) {
        if (tcp_would_block(io.err))
            TLOG_W(id, "[tcp] read data failed, fd : %d, ret : %d, errno : %d.", fd, -1, io.err);
        return 0;
    }
    (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    if (io.err == ECONNRESET) return 0;
    TLOG_E(id, "[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1,
           io.err, strerror(io.err));
    return 1;
}

uint8_t proc_tcp_request_overflow_data(int ep, TCP_CONNTRACK_INFO *rec, const uint8_t *data,
                                       int len)
{
    if (!rec) return 1;
    return tcp_keep_pending(ep, rec->zTcpProxyFd.get(), *rec, TCP_DIR_REQUEST, data, len);
}

uint8_t send_tcp_request_events(int ep, int fd, uint32_t link_id)
{
    return tcp_flush_event(ep, fd, link_id, TCP_DIR_REQUEST);
}

void *proxy_client_tcp_request(void *) noexcept
{
    const char *const fn = __func__;
    LOG_I("proxy client tcp request pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    const int ep = ctx->zTcpReqEvFd;
    open_spare();
    epoll_run<PROXY_EVENT_MAX>(
        ep,
        [ctx] {
            int t = -1;
            for (int x : {resume_tcp_listener(ctx), expire_tcp_handshakes(),
                          expire_half_closed_links()})
                if (x >= 0 && (t < 0 || x < t)) t = x;
            return t;
        },
        [&](const epoll_event &e) {
            const int fd = tcp_event_fd(e.data.u64);
            const uint32_t id = tcp_event_link(e.data.u64);
            if (id == 0 && fd == ctx->zTcpListenFd) {
                accept_tcp_link(ctx);
                return;
            }
            // Only a client whose link is not up yet asks for this alone.
            if ((e.events & (EPOLLRDHUP | EPOLLIN | EPOLLOUT)) == EPOLLRDHUP) {
                client_ended_early(ep, fd, id, e.events);
                return;
            }
            switch (epoll_event_kind(e.events)) {
            case EPOLL_KIND_IN: (void)rcv_tcp_request_data(ep, fd, id); break;
            case EPOLL_KIND_OUT:
                TLOG_IN(ELOG_LVL_DEBUG, fn, id, "epoll evnets : Send data event!! fd : %d.", fd);
                (void)send_tcp_request_events(ep, fd, id);
                break;
            case EPOLL_KIND_ERR:
                TLOG_IN(ELOG_LVL_INFO, fn, id,
                        "[tcp] error events = 0x%x, close fault file descripter", e.events);
                release_tcp_link_of(ep, fd, id);
                break;
            default: TLOG_IN(ELOG_LVL_WARN, fn, id, "[tcp] events = 0x%x.", e.events); break;
            }
        },
        [fn](int err) { return tcp_wait_failed(fn, err); });
    return nullptr;
}

void *proxy_tcp_client_connect(void *) noexcept
{
    const char *const fn = __func__;
    LOG_I("proxy listen tcp connect event pthread ID = %ld.",
          static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    epoll_run<PROXY_EVENT_MAX>(
        ctx->zTcpConEvFd, [] { return -1; },
        [&](const epoll_event &e) {
            const int fd = tcp_event_fd(e.data.u64);
            const uint32_t id = tcp_event_link(e.data.u64);
            switch (epoll_event_kind(e.events)) {
            case EPOLL_KIND_IN: (void)tcp_connect_read_event(ctx, fd, id); break;
            case EPOLL_KIND_OUT: (void)tcp_connect_write_event(ctx, fd, id); break;
            case EPOLL_KIND_ERR:
                TLOG_IN(ELOG_LVL_INFO, fn, id,
                        "[tcp] error events = 0x%x, close fault file descripter, fd : %d.",
                        e.events, fd);
                release_tcp_link_of(ctx->zTcpConEvFd, fd, id);
                break;
            default: TLOG_IN(ELOG_LVL_WARN, fn, id, "[tcp] events = 0x%x.", e.events); break;
            }
        },
        [fn](int err) { return tcp_wait_failed(fn, err); });
    return nullptr;
}
