// TCP response side: reads remote sockets, drives the SOCKS5 handshake,
// writes clients (proxy_server_tcp_response).
#include "proxy/tcp_proxy.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/proxy_threads.h"
#include "proxy/socks5.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool quiet_write_error(int err) { return err == EBADF || err == EPIPE || err == ECONNRESET; }

bool stale_event(const TCP_CONNTRACK_INFO &rec, uint32_t link_id)
{
    return link_id != 0 && rec.uiLinkId != link_id;
}

// The remote socket is read again once nothing waits for wfd.
uint8_t resume_remote_reads(int ep, int wfd, const TCP_CONNTRACK_INFO &rec)
{
    if (epoll_ctl_event(ep, wfd, 0, EVENT_OP_DEL) != 0) {
        LOG_E("[tcp] epoll del error, zTcpRspEvFd : %d, del fd : %d.", ep, wfd);
        return 1;
    }
    if (watch_tcp_socket(ep, rec.zTcpProxyFd.get(), EPOLLIN, rec.uiLinkId) != 0) {
        LOG_E("[tcp] epoll add error, zTcpRspEvFd : %d, add fd : %d.", ep, rec.zTcpProxyFd.get());
        return 1;
    }
    return 0;
}

// One write of buf to wfd; what cannot be written now is kept.
uint8_t write_or_keep(int ep, int wfd, TCP_CONNTRACK_INFO &rec, const uint8_t *buf, int len)
{
    const int rfd = rec.zTcpProxyFd.get();
    ssize_t w = send(wfd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (w <= 0) {
        const int err = w < 0 ? errno : 0;
        if (w < 0 && (would_block(err) || err == EINTR))
            return proc_tcp_response_overflow_data(ep, wfd, &rec, buf, len);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
        if (w == 0 || quiet_write_error(err)) return 0;
        LOG_E("[tcp] write error!");
        return 1;
    }
    if (w < len)
        return proc_tcp_response_overflow_data(ep, wfd, &rec, buf + w, len - static_cast<int>(w));
    return 0;
}

void count(TCP_CONNTRACK_INFO &rec, const tcp_relay_io &io)
{
    if (io.moved <= 0) return;
    rec.ulOctets.fetch_add(static_cast<uint64_t>(io.moved), std::memory_order_relaxed);
    rec.ulPkgs.fetch_add(1, std::memory_order_relaxed);
}

// Remote to client in the relaying states.
uint8_t relay_to_client(int ep, int fd, TCP_CONNTRACK_INFO &rec)
{
    const int cfd = rec.zTcpReqFd.get();
    tcp_relay_io io;
    const tcp_relay_result r = tcp_relay_step(fd, cfd, &io);
    count(rec, io);
    switch (r) {
    case TCP_RELAY_MOVED: return 0;
    case TCP_RELAY_BLOCKED: return proc_tcp_response_overflow_data(ep, cfd, &rec);
    case TCP_RELAY_IDLE:
        if (would_block(io.err))
            LOG_W("[tcp] fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1, io.err,
                  strerror(io.err));
        return 0;
    case TCP_RELAY_EOF:
    case TCP_RELAY_READ_ERROR:
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        if (r == TCP_RELAY_READ_ERROR && io.err != ECONNRESET)
            LOG_E("[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1,
                  io.err, strerror(io.err));
        return 0;
    case TCP_RELAY_WRITE_ERROR:
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        if (io.err == 0 || quiet_write_error(io.err)) return 0;
        LOG_E("[tcp] write error!");
        return 1;
    }
    return 0;
}

}  // namespace

uint8_t rcv_tcp_response_data(PROXY_CONTEXT *ctx, int ep, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        (void)epoll_ctl_event(ep, fd, 0, EVENT_OP_DEL);
        LOG_E("[tcp] can not find conntrack session! fd : %d, read data len : %d.", fd, 0);
        return 1;
    }
    if (stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    const uint8_t state = rec.zStatus.load();
    if (state == TCP_LINK_PASS || state == TCP_LINK_RELAY) return relay_to_client(ep, fd, rec);
    // The handshake reads its replies into a small buffer of its own.
    uint8_t buf[TCP_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        if (n < 0 && err == EINTR) return 0;
        if (n < 0 && would_block(err)) {
            LOG_W("[tcp] fd : %d, ret : %d, errno : %d, msg : %s.", fd, static_cast<int>(n), err,
                  strerror(err));
            return 0;
        }
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        if (n < 0 && err != ECONNRESET)
            LOG_E("[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd,
                  static_cast<int>(n), err, strerror(err));
        return 0;
    }
    int len = static_cast<int>(n);
    switch (state) {
    case TCP_LINK_METHOD_SENT: {
        if (socks5_select_method_response_tcp_v4(&rec, buf, len) != 0) {
            LOG_E("[tcp] socks5 select method failed!");
            return 1;
        }
        // The credentials come from the rule store's consistent copy; the
        // management thread may be rewriting the context's fields.
        const acc_rules_ptr rules = get_acc_rules();
        len = static_cast<int>(sizeof buf);
        if (socks5_encp_auth_request(rules->auth.szUsername, rules->auth.szPassword, buf, &len) !=
            0) {
            LOG_E("[tcp] encap socks5 auth request failed!");
            return 1;
        }
        rec.zStatus = TCP_LINK_AUTH_SENT;
        return write_or_keep(ep, fd, rec, buf, len);
    }
    case TCP_LINK_AUTH_SENT:
        if (socks5_auth_response_tcp_v4(&rec, buf, len) != 0) {
            LOG_E("[tcp] socks5 auth failed!");
            return 1;
        }
        len = static_cast<int>(sizeof buf);
        if (socks5_connect_request_tcp_v4(&rec, buf, &len) != 0) {
            LOG_E("[tcp] encap socks5 connect request failed!");
            return 1;
        }
        rec.zStatus = TCP_LINK_CONNECT_SENT;
        return write_or_keep(ep, fd, rec, buf, len);
    case TCP_LINK_CONNECT_SENT:
        if (socks5_connect_response_tcp_v4(&rec, buf, len) != 0) {
            LOG_E("[tcp] socks5 connect failed!");
            return 1;
        }
        rec.zStatus = TCP_LINK_RELAY;
        if (watch_tcp_socket(ctx->zTcpReqEvFd, rec.zTcpReqFd.get(), EPOLLIN, rec.uiLinkId) != 0) {
            LOG_E("[tcp] add client request fd to epoll failed!");
            return 1;
        }
        return 0;
    default:
        LOG_W("[tcp] tcp link state error!");
        return 0;
    }
}

uint8_t proc_tcp_response_overflow_data(int ep, int wfd, TCP_CONNTRACK_INFO *rec,
                                        const uint8_t *data, int len)
{
    if (!rec || len < 0 || len > TCP_CACHE_SIZE || (len > 0 && !data)) return 1;
    const int rfd = rec->zTcpProxyFd.get();
    TCP_PENDING_CHUNK &chunk = rec->stRspCache;
    if (len > 0 && !chunk.pCache) {
        chunk.pCache.reset(new (std::nothrow) uint8_t[TCP_CACHE_SIZE]());
        if (!chunk.pCache) {
            LOG_E("[tcp] malloc memory failed! error code : %d, msg : %s.", ENOMEM,
                  strerror(ENOMEM));
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
            return 1;
        }
    }
    if (len > 0) memcpy(chunk.pCache.get(), data, static_cast<size_t>(len));
    chunk.iCacheLen = len;
    // The remote side is not read until these bytes are written; without
    // both registrations nothing would resume the link, so a failure
    // releases it.
    if (epoll_ctl_event(ep, rfd, 0, EVENT_OP_DEL) != 0) {
        LOG_E("[tcp] epoll del error, zTcpRspEvFd : %d, del fd : %d.", ep, rfd);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
        return 1;
    }
    if (watch_tcp_socket(ep, wfd, EPOLLOUT, rec->uiLinkId) != 0) {
        LOG_E("[tcp] epoll add error, zTcpRspEvFd : %d, add fd : %d.", ep, wfd);
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
        return 1;
    }
    return 0;
}

uint8_t send_tcp_response_events(int ep, int fd, uint32_t link_id)
{
    // Relayed bytes wait for the client socket; a handshake request waits
    // for the remote socket itself.
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_REQ, &fd);
    const bool to_client = static_cast<bool>(ref.tcp);
    if (!ref.tcp) ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        (void)epoll_ctl_event(ep, fd, 0, EVENT_OP_DEL);
        LOG_E("[tcp] can not find conntrack session! fd : %d.", fd);
        return 1;
    }
    if (stale_event(*ref.tcp, link_id)) return 0;
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    const int rfd = rec.zTcpProxyFd.get();
    if (to_client) {
        // The relayed bytes waited in the remote socket: move what the
        // client takes now.
        tcp_relay_io io;
        const tcp_relay_result r = tcp_relay_step(rfd, fd, &io);
        count(rec, io);
        switch (r) {
        case TCP_RELAY_BLOCKED: return 0;
        case TCP_RELAY_MOVED:
        case TCP_RELAY_IDLE:
            LOG_D("[tcp] send cache data to client, write len : %d, fd : %d.", io.moved, fd);
            if (resume_remote_reads(ep, fd, rec) != 0) {
                (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
                return 1;
            }
            return 0;
        case TCP_RELAY_EOF: (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd); return 0;
        case TCP_RELAY_READ_ERROR:
        case TCP_RELAY_WRITE_ERROR:
            if (io.err != 0 && !quiet_write_error(io.err))
                LOG_E("[tcp] write data failed. zStatus : %d, fd : %d, errno : %d, msg : %s.", -1,
                      fd, io.err, strerror(io.err));
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
            return 1;
        }
        return 0;
    }
    TCP_PENDING_CHUNK &chunk = rec.stRspCache;
    if (!chunk.pCache || chunk.iCacheLen <= 0) {
        chunk.iCacheLen = 0;
        return resume_remote_reads(ep, fd, rec);
    }
    ssize_t w = send(fd, chunk.pCache.get(), static_cast<size_t>(chunk.iCacheLen), MSG_NOSIGNAL);
    if (w == chunk.iCacheLen) {
        LOG_D("[tcp] send cache data to client, write len : %d, fd : %d.", static_cast<int>(w),
              fd);
        chunk.iCacheLen = 0;
        if (resume_remote_reads(ep, fd, rec) != 0) {
            (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
            return 1;
        }
        return 0;
    }
    if (w > 0) {
        memmove(chunk.pCache.get(), chunk.pCache.get() + w,
                static_cast<size_t>(chunk.iCacheLen - w));
        chunk.iCacheLen -= static_cast<int32_t>(w);
        return 0;
    }
    const int err = w < 0 ? errno : 0;
    if (w < 0 && (would_block(err) || err == EINTR)) return 0;
    if (w != 0 && !quiet_write_error(err))
        LOG_E("[tcp] write data failed. zStatus : %d, fd : %d, errno : %d, msg : %s.",
              static_cast<int>(w), fd, err, strerror(err));
    // The chunk is lost; going on would hand the peer a stream with a hole.
    (void)del_conntrack_info(CONNTRACK_TCP_RSP, &rfd);
    return 1;
}

void *proxy_server_tcp_response(void *)
{
    LOG_I("proxy client tcp response pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    const int ep = ctx->zTcpRspEvFd;
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(ep, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_event_fd(events[i].data.u64);
            const uint32_t id = tcp_event_link(events[i].data.u64);
            const uint32_t ev = events[i].events;
            if (ev & EPOLLIN) {
                // A refused handshake reply leaves its state in the record;
                // the release closes the client.
                if (rcv_tcp_response_data(ctx, ep, fd, id) != 0) release_tcp_link_of(ep, fd, id);
            } else if (ev & EPOLLOUT) {
                (void)send_tcp_response_events(ep, fd, id);
            } else if (ev & (EPOLLHUP | EPOLLERR)) {
                LOG_I("error events = 0x%x close fault file descripter", ev);
                release_tcp_link_of(ep, fd, id);
            } else {
                LOG_W("events = 0x%x.", ev);
            }
        }
    }
    return nullptr;
}
