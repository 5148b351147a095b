// TCP request side: accepts redirected connections and reads clients
// (proxy_client_tcp_request); completes outgoing connects
// (proxy_tcp_client_connect).
#include "proxy/tcp_proxy.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/config.h"
#include "proxy/flow_classify.h"
#include "proxy/proxy_threads.h"
#include "proxy/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::atomic<uint32_t> g_next_link_id{0};

// The event belongs to an earlier user of the descriptor number.
bool stale_event(const TCP_CONNTRACK_INFO &rec, uint32_t link_id)
{
    return link_id != 0 && rec.uiLinkId != link_id;
}

// Write failures that only mean the peer has gone.
bool quiet_write_error(int err) { return err == EBADF || err == EPIPE || err == ECONNRESET; }

// Sets up the record of a new connection whose remote connect has been
// started, in both tables, and waits for the connect on zTcpConEvFd.
uint8_t enter_tcp_link(PROXY_CONTEXT *ctx, int fd, int rfd, const sockaddr_in *src,
                       const sockaddr_in *dst, uint8_t state)
{
    auto rec = std::make_shared<TCP_CONNTRACK_INFO>();
    rec->zTcpReqFd.reset(fd);
    rec->zTcpProxyFd.reset(rfd);
    rec->uiSrcIp = src->sin_addr.s_addr;
    rec->usSrcPort = src->sin_port;
    rec->uiDstIp = dst->sin_addr.s_addr;
    rec->usDstPort = dst->sin_port;
    rec->zStatus = state;
    rec->uiLinkId = next_tcp_link_id();
    // A relay must not hold back a small chunk for the ACK of the last:
    // the endpoints already chose when to send.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(rfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (add_connntrack_info(CONNTRACK_TCP_REQ, &fd, rec) != 0 ||
        add_connntrack_info(CONNTRACK_TCP_RSP, &rfd, rec) != 0) {
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        return 1;  // rec closes both sockets
    }
    if (watch_tcp_socket(ctx->zTcpConEvFd, rfd, EPOLLIN | EPOLLOUT, rec->uiLinkId) != 0) {
        LOG_E("[tcp] epoll add to connect event failed!");
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        return 1;
    }
    if (state == TCP_LINK_CONNECTING)
        LOG_D("[tcp] v4 forward, malloc memory address : 0x%lx, zTcpReqFd : %d, zTcpProxyFd : %d.",
              reinterpret_cast<unsigned long>(rec.get()), fd, rfd);
    return 0;
}

// Puts the client socket back on zTcpReqEvFd for input and the remote
// socket's output interest off it, once no client bytes are pending.
uint8_t resume_client_reads(int ep, const TCP_CONNTRACK_INFO &rec)
{
    if (epoll_ctl_event(ep, rec.zTcpProxyFd.get(), 0, EVENT_OP_DEL) != 0 ||
        watch_tcp_socket(ep, rec.zTcpReqFd.get(), EPOLLIN, rec.uiLinkId) != 0) {
        LOG_E("[tcp] epoll add error");
        return 1;
    }
    return 0;
}

}  // namespace

uint32_t next_tcp_link_id()
{
    uint32_t id;
    do {
        id = g_next_link_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

uint8_t watch_tcp_socket(int ep, int fd, uint32_t events, uint32_t link_id)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tcp_event_tag(fd, link_id);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
    if (errno == EEXIST && epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    LOG_E("[epoll] add fd %d failed, %s.", fd, strerror(errno));
    return 1;
}

void release_tcp_link_of(int ep, int fd, uint32_t link_id)
{
    for (uint8_t type : {CONNTRACK_TCP_REQ, CONNTRACK_TCP_RSP}) {
        if (conntrack_ref ref = find_conntrack_info(type, &fd); ref.tcp) {
            if (!stale_event(*ref.tcp, link_id)) (void)del_conntrack_info(type, &fd);
            return;
        }
    }
    if (ep > 0 && fd > 0) (void)epoll_ctl_event(ep, fd, 0, EVENT_OP_DEL);
}

void accept_tcp_link(PROXY_CONTEXT *ctx)
{
    int fd = accept4(ctx->zTcpListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (would_block(err) || err == EINTR || err == ECONNABORTED) return;
        if (out_of_descriptors(err)) {
            refuse_while_exhausted(ctx, err);
            return;
        }
        LOG_E("[tcp] accet failed, errno : %d, msg : %s.", err, strerror(err));
        return;
    }
    if (!descriptor_to_spare()) {
        close(fd);
        enter_burst(EMFILE);
        ++g_accept.refused;
        return;
    }
    if (g_accept.in_burst) {
        LOG_W("[tcp] descriptors available again, %u connections were refused.",
              g_accept.refused);
        g_accept.in_burst = false;
    }
    (void)proc_tcp_new_link_event(ctx, fd);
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
    print_tcp_addr_info(&src, &dst, nullptr);
    uint8_t result = 0;
    if (tcp_flow_control(&dst, &result) != 0) {
        close(fd);
        LOG_E("[tcp] flow with ipset failed!");
        return 1;
    }
    uint8_t rc;
    switch (result) {
    case TCP_FLOW_REFUSE: close(fd); return 0;
    case TCP_FLOW_PASS:
    case TCP_FLOW_CN2: rc = control_tcp_pass_v4(ctx, fd, &src, &dst); break;
    case TCP_FLOW_FORWARD: rc = control_tcp_forward_v4(ctx, fd, &src, &dst); break;
    default:
        LOG_W("[tcp] flow acl error!");
        close(fd);
        return 1;
    }
    // The set-up has released whatever it entered; the client socket is
    // closed either way.
    return rc;
}

uint8_t control_tcp_forward_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                               const sockaddr_in *dst)
{
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr.s_addr = ctx->uiProxyServer.load(std::memory_order_relaxed);
    node.sin_port = ctx->usProxyTcpPort.load(std::memory_order_relaxed);
    int rfd = -1;
    if (create_tcp_client_ipv4(&rfd, &node) != 0) {
        LOG_E("[tcp] create tcp proxy client failed!");
        close(fd);
        char ip[16];
        LOG_E("[tcp] proc tcp forward connect %s:%u error.", ip_to_str(dst->sin_addr.s_addr, ip),
              static_cast<unsigned>(ntohs(dst->sin_port)));
        return 1;
    }
    return enter_tcp_link(ctx, fd, rfd, src, dst, TCP_LINK_CONNECTING);
}

uint8_t control_tcp_pass_v4(PROXY_CONTEXT *ctx, int fd, const sockaddr_in *src,
                            const sockaddr_in *dst)
{
    int rfd = -1;
    if (create_tcp_client_ipv4(&rfd, dst) != 0) {
        LOG_E("[tcp] create tcp proxy client failed!");
        close(fd);
        return 1;
    }
    return enter_tcp_link(ctx, fd, rfd, src, dst, TCP_LINK_PASS);
}

uint8_t tcp_connect_read_event(PROXY_CONTEXT *ctx, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        (void)epoll_ctl_event(ctx->zTcpConEvFd, fd, 0, EVENT_OP_DEL);
        return 1;
    }
    if (stale_event(*ref.tcp, link_id)) return 0;
    // Peek only: bytes of a server that speaks first belong to the relayed
    // stream and are read by the response thread.
    uint8_t buf[TCP_CONNECT_PEEK_SIZE];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n > 0) return tcp_connect_write_event(ctx, fd, link_id);
    if (n < 0 && (would_block(errno) || errno == EINTR)) return 0;
    (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    return 1;
}

uint8_t tcp_connect_write_event(PROXY_CONTEXT *ctx, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (ref.tcp && stale_event(*ref.tcp, link_id)) return 0;
    if (epoll_ctl_event(ctx->zTcpConEvFd, fd, 0, EVENT_OP_DEL) != 0) {
        LOG_E("[tcp] epoll del event failed! del fa : %d.", fd);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        return 1;
    }
    if (!ref.tcp) {
        LOG_E("[tcp] can not find conntrack session! response fd : %d.", fd);
        return 1;
    }
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    // A connection stuck with no registration would never be released, so
    // every failure from here on releases it.
    auto fail = [&]() -> uint8_t {
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        return 1;
    };
    if (rec.zStatus == TCP_LINK_PASS) {
        if (watch_tcp_socket(ctx->zTcpRspEvFd, fd, EPOLLIN, rec.uiLinkId) != 0) {
            LOG_E("[tcp] epoll add event failed! add fd : %d.", fd);
            return fail();
        }
        if (watch_tcp_socket(ctx->zTcpReqEvFd, rec.zTcpReqFd.get(), EPOLLIN, rec.uiLinkId) != 0) {
            LOG_E("[tcp] epoll add event failed! add fd : %d.", rec.zTcpReqFd.get());
            return fail();
        }
        return 0;
    }
    // The state moves before the request leaves, so the response thread
    // never reads the reply while the link still says "connecting".
    rec.zStatus = TCP_LINK_METHOD_SENT;
    if (socks5_select_method_request_tcp_v4(fd) != 0) {
        LOG_E("[tcp] send socks5 select method request failed!");
        return fail();
    }
    if (watch_tcp_socket(ctx->zTcpRspEvFd, fd, EPOLLIN, rec.uiLinkId) != 0) {
        LOG_E("[tcp] epoll add event failed! add fd : %d.", fd);
        return fail();
    }
    return 0;
}

namespace {

std::atomic<uint32_t> g_read_size{TCP_RELAY_READ_DEFAULT};

// musl's thread stacks are too small for a 64 KiB buffer, and one per
// connection is what this relay avoids; one per relay thread is enough.
thread_local std::unique_ptr<uint8_t[]> t_peek;
thread_local uint32_t t_peek_size = 0;

uint8_t *peek_buffer(uint32_t size)
{
    if (t_peek_size < size) {
        t_peek.reset(new (std::nothrow) uint8_t[size]);
        t_peek_size = t_peek ? size : 0;
    }
    return t_peek.get();
}

// Drops n bytes already peeked from src. Stream sockets that cannot
// discard in place (Unix sockets) read them into buf instead.
bool discard_peeked(int src, uint8_t *buf, size_t n)
{
    while (n > 0) {
        ssize_t d = recv(src, nullptr, n, MSG_TRUNC | MSG_DONTWAIT);
        if (d < 0 && errno == EFAULT) d = recv(src, buf, n, MSG_DONTWAIT);
        if (d < 0 && errno == EINTR) continue;
        if (d <= 0) return false;
        n -= static_cast<size_t>(d);
    }
    return true;
}

// The client is not read again until the remote socket takes more.
uint8_t pause_client_reads(int ep, const TCP_CONNTRACK_INFO &rec)
{
    if (epoll_ctl_event(ep, rec.zTcpReqFd.get(), 0, EVENT_OP_DEL) != 0) {
        LOG_E("[tcp] epoll del error");
        return 1;
    }
    if (watch_tcp_socket(ep, rec.zTcpProxyFd.get(), EPOLLOUT, rec.uiLinkId) != 0) {
        LOG_E("[tcp] epoll add error");
        return 1;
    }
    return 0;
}

}  // namespace

uint8_t set_tcp_read_size(uint32_t size)
{
    if (size < TCP_RELAY_READ_MIN || size > TCP_RELAY_READ_MAX) return 1;
    g_read_size.store(size, std::memory_order_relaxed);
    return 0;
}

uint32_t tcp_read_size() { return g_read_size.load(std::memory_order_relaxed); }

// Bytes leave the source only once the destination has taken them, so
// the kernel's queues hold everything in flight: a blocked destination
// pauses the source with nothing to keep, and bytes before a close are
// sent before the end is seen.
tcp_relay_result tcp_relay_step(int src, int dst, tcp_relay_io *io)
{
    const uint32_t size = tcp_read_size();
    uint8_t *buf = peek_buffer(size);
    io->moved = 0;
    io->err = 0;
    if (!buf) {
        io->err = ENOMEM;
        return TCP_RELAY_READ_ERROR;
    }
    ssize_t n = recv(src, buf, size, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return TCP_RELAY_EOF;
    if (n < 0) {
        io->err = errno;
        return would_block(io->err) || io->err == EINTR ? TCP_RELAY_IDLE : TCP_RELAY_READ_ERROR;
    }
    ssize_t w = send(dst, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) {
        io->err = w < 0 ? errno : 0;
        return w < 0 && (would_block(io->err) || io->err == EINTR) ? TCP_RELAY_BLOCKED
                                                                   : TCP_RELAY_WRITE_ERROR;
    }
    if (!discard_peeked(src, buf, static_cast<size_t>(w))) {
        // Sent but still queued: going on would send it twice.
        io->err = errno;
        return TCP_RELAY_READ_ERROR;
    }
    io->moved = static_cast<int>(w);
    return w < n ? TCP_RELAY_BLOCKED : TCP_RELAY_MOVED;
}

uint8_t rcv_tcp_request_data(int ep, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    if (!ref.tcp) {
        (void)epoll_ctl_event(ep, fd, 0, EVENT_OP_DEL);
        LOG_E("[tcp] can not find conntrack session! request fd : %d, read data len : %d.", fd, 0);
        return 1;
    }
    if (stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    const int wfd = rec.zTcpProxyFd.get();
    tcp_relay_io io;
    const tcp_relay_result r = tcp_relay_step(fd, wfd, &io);
    if (io.moved > 0) {
        rec.ulOctets.fetch_add(static_cast<uint64_t>(io.moved), std::memory_order_relaxed);
        rec.ulPkgs.fetch_add(1, std::memory_order_relaxed);
        LOG_V("[tcp] read data to remote server, data len : %d, read fd : %d, write fd : %d.",
              io.moved, fd, wfd);
    }
    switch (r) {
    case TCP_RELAY_MOVED: return 0;
    case TCP_RELAY_BLOCKED:
        LOG_D("[tcp] request, wirte error, ret : %d, fd : %d, errno : %d, msg : %s.", io.moved, wfd,
              io.err, strerror(io.err));
        // Without both registrations nothing would resume the link.
        if (proc_tcp_request_overflow_data(ep, &rec) != 0) {
            (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
            return 1;
        }
        return 0;
    case TCP_RELAY_IDLE:
        if (would_block(io.err))
            LOG_W("[tcp] read data failed, fd : %d, ret : %d, errno : %d.", fd, -1, io.err);
        return 0;
    case TCP_RELAY_EOF:
    case TCP_RELAY_READ_ERROR:
        LOG_D("[tcp] read request,  ret : %d, fd : %d, errno : %d, msg : %s.",
              r == TCP_RELAY_EOF ? 0 : -1, fd, io.err, strerror(io.err));
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        if (r == TCP_RELAY_EOF || io.err == ECONNRESET) return 0;
        LOG_E("[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1, io.err,
              strerror(io.err));
        return 1;
    case TCP_RELAY_WRITE_ERROR:
        (void)del_conntrack_info(CONNTRACK_TCP_REQ, &fd);
        if (io.err == 0 || quiet_write_error(io.err)) return 0;
        LOG_E("[tcp] write data failed!, fd : %d, ret : %d, errno : %d, error msg : %s.", wfd, -1,
              io.err, strerror(io.err));
        return 1;
    }
    return 0;
}

uint8_t proc_tcp_request_overflow_data(int ep, TCP_CONNTRACK_INFO *rec)
{
    if (!rec) return 1;
    return pause_client_reads(ep, *rec);
}

uint8_t send_tcp_request_events(int ep, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        (void)epoll_ctl_event(ep, fd, 0, EVENT_OP_DEL);
        LOG_E("[tcp] can not find conntrack session! response fd : %d.", fd);
        return 1;
    }
    if (stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    const int cfd = rec.zTcpReqFd.get();
    tcp_relay_io io;
    const tcp_relay_result r = tcp_relay_step(cfd, fd, &io);
    if (io.moved > 0) {
        rec.ulOctets.fetch_add(static_cast<uint64_t>(io.moved), std::memory_order_relaxed);
        rec.ulPkgs.fetch_add(1, std::memory_order_relaxed);
    }
    switch (r) {
    case TCP_RELAY_BLOCKED: return 0;  // still waiting for room
    case TCP_RELAY_MOVED:
    case TCP_RELAY_IDLE:
        LOG_D("[tcp] send cache data to remote server, write len : %d, fd : %d.", io.moved, fd);
        if (resume_client_reads(ep, rec) != 0) {
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
            return 1;
        }
        return 0;
    case TCP_RELAY_EOF: (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd); return 0;
    case TCP_RELAY_READ_ERROR:
    case TCP_RELAY_WRITE_ERROR:
        if (io.err != 0 && !quiet_write_error(io.err))
            LOG_E("[tcp] write data failed. zStatus : %d, fd : %d, errno : %d, msg : %s.", -1, fd,
                  io.err, strerror(io.err));
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        return 1;
    }
    return 0;
}

void *proxy_client_tcp_request(void *)
{
    LOG_I("proxy client tcp request pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    const int ep = ctx->zTcpReqEvFd;
    open_spare();
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(ep, events, PROXY_EVENT_MAX, resume_tcp_listener(ctx));
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_event_fd(events[i].data.u64);
            const uint32_t id = tcp_event_link(events[i].data.u64);
            const uint32_t ev = events[i].events;
            if (id == 0 && fd == ctx->zTcpListenFd) {
                accept_tcp_link(ctx);
            } else if (ev & EPOLLIN) {
                (void)rcv_tcp_request_data(ep, fd, id);
            } else if (ev & EPOLLOUT) {
                LOG_D("epoll evnets : Send data event!! fd : %d.", fd);
                (void)send_tcp_request_events(ep, fd, id);
            } else if (ev & (EPOLLHUP | EPOLLERR)) {
                LOG_I("[tcp] error events = 0x%x, close fault file descripter", ev);
                release_tcp_link_of(ep, fd, id);
            } else {
                LOG_W("[tcp] events = 0x%x.", ev);
            }
        }
    }
    return nullptr;
}

void *proxy_tcp_client_connect(void *)
{
    LOG_I("proxy listen tcp connect event pthread ID = %ld.",
          static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(ctx->zTcpConEvFd, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_event_fd(events[i].data.u64);
            const uint32_t id = tcp_event_link(events[i].data.u64);
            const uint32_t ev = events[i].events;
            if (ev & EPOLLIN) {
                (void)tcp_connect_read_event(ctx, fd, id);
            } else if (ev & EPOLLOUT) {
                (void)tcp_connect_write_event(ctx, fd, id);
            } else if (ev & (EPOLLHUP | EPOLLERR)) {
                LOG_I("[tcp] error events = 0x%x, close fault file descripter, fd : %d.", ev, fd);
                release_tcp_link_of(ctx->zTcpConEvFd, fd, id);
            } else {
                LOG_W("[tcp] events = 0x%x.", ev);
            }
        }
    }
    return nullptr;
}
