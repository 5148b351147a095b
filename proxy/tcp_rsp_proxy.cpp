// TCP response side: reads remote sockets, drives the SOCKS5 handshake,
// writes clients (proxy_server_tcp_response).
#include "proxy/tcp_proxy.h"

#include "common/elog.h"
#include "common/epoll_loop.h"
#include "common/socket_info.h"
#include "proxy/rule_store.h"
#include "proxy/proxy_threads.h"
#include "proxy/socks5.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef POLLRDHUP
#define POLLRDHUP 0x2000  // Linux's value; hidden by some headers without _GNU_SOURCE
#endif

namespace {

// The bytes a read needs before epoll reports the socket readable.
void set_rcvlowat(int fd, size_t bytes)
{
    const int v = static_cast<int>(bytes);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

// True when the peer has shut down its side: a partial reply then never
// completes and is judged as it is.
bool peer_closed(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Remote to client in the relaying states.
uint8_t relay_to_client(int ep, int fd, TCP_CONNTRACK_INFO &rec)
{
    const uint32_t id = rec.uiLinkId;
    tcp_relay_io io;
    if (tcp_relay_move(ep, rec, TCP_DIR_RESPONSE, &io) != 0) return 1;
    switch (io.result) {
    case TCP_RELAY_IDLE:
        if (tcp_would_block(io.err))
            TLOG_W(id, "[tcp] fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1, io.err,
                   strerror(io.err));
        return 0;
    case TCP_RELAY_READ_ERROR:
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        if (io.err != ECONNRESET)
            TLOG_E(id, "[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd, -1,
                   io.err, strerror(io.err));
        return 0;
    default: return 0;
    }
}

}  // namespace

uint8_t rcv_tcp_response_data(PROXY_CONTEXT *ctx, int ep, int fd, uint32_t link_id)
{
    conntrack_ref ref = find_conntrack_info(CONNTRACK_TCP_RSP, &fd);
    if (!ref.tcp) {
        // left registered: see release_tcp_link_of
        TLOG_E(link_id, "[tcp] can not find conntrack session! fd : %d, read data len : %d.", fd,
               0);
        return 1;
    }
    if (tcp_stale_event(*ref.tcp, link_id)) return 0;
    const uint32_t id = ref.tcp->uiLinkId;
    const uint8_t state = ref.tcp->zStatus.load();
    if (state == TCP_LINK_PASS || state == TCP_LINK_RELAY) return relay_to_client(ep, fd, *ref.tcp);
    // The handshake reads its replies into a small buffer of its own,
    // peeked first: a reply split across segments waits whole in the
    // socket, and what follows the connect reply stays there for the relay.
    uint8_t buf[TCP_READ_SIZE];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n > 0 && static_cast<size_t>(n) < SOCKS5_REPLY_LEN && !peer_closed(fd)) {
        // Until the rest arrives the socket reports nothing (level-triggered
        // epoll would report the one byte again and again).
        set_rcvlowat(fd, SOCKS5_REPLY_LEN);
        return 0;
    }
    if (n > 0) {
        const size_t want = state == TCP_LINK_CONNECT_SENT
                                ? socks5_connect_reply_bytes(buf, static_cast<size_t>(n))
                                : static_cast<size_t>(n);
        n = recv(fd, buf, want, 0);
    }
    if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        if (n < 0 && err == EINTR) return 0;
        if (n < 0 && tcp_would_block(err)) {
            TLOG_W(id, "[tcp] fd : %d, ret : %d, errno : %d, msg : %s.", fd, static_cast<int>(n),
                   err, strerror(err));
            return 0;
        }
        (void)del_conntrack_info(CONNTRACK_TCP_RSP, &fd);
        if (n < 0 && err != ECONNRESET)
            TLOG_E(id, "[tcp] read data failed!, fd : %d, ret : %d, errno : %d, msg : %s.", fd,
                   static_cast<int>(n), err, strerror(err));
        return 0;
    }
    TCP_CONNTRACK_INFO &rec = *ref.tcp;
    int len = static_cast<int>(n);
    switch (state) {
    case TCP_LINK_METHOD_SENT: {
        if (socks5_select_method_response_tcp_v4(&rec, buf, len) != 0) {
            TLOG_E(id, "[tcp] socks5 select method failed!");
            return 1;
        }
        // The credentials come from the rule store's consistent copy; the
        // management thread may be rewriting the context's fields.
        const acc_rules_ptr rules = get_acc_rules();
        len = static_cast<int>(sizeof buf);
        if (socks5_encp_auth_request(rules->auth.szUsername, rules->auth.szPassword, buf, &len) !=
            0) {
            TLOG_E(id, "[tcp] encap socks5 auth request failed!");
            return 1;
        }
        rec.zStatus = TCP_LINK_AUTH_SENT;
        return tcp_relay_write(ep, fd, rec, TCP_DIR_RESPONSE, buf, len);
    }
    case TCP_LINK_AUTH_SENT:
        if (socks5_auth_response_tcp_v4(&rec, buf, len) != 0) {
            TLOG_E(id, "[tcp] socks5 auth failed!");
            return 1;
        }
        len = static_cast<int>(sizeof buf);
        if (socks5_connect_request_tcp_v4(&rec, buf, &len) != 0) {
            TLOG_E(id, "[tcp] encap socks5 connect request failed!");
            return 1;
        }
        rec.zStatus = TCP_LINK_CONNECT_SENT;
        return tcp_relay_write(ep, fd, rec, TCP_DIR_RESPONSE, buf, len);
    case TCP_LINK_CONNECT_SENT:
        if (socks5_connect_response_tcp_v4(&rec, buf, len) != 0) {
            TLOG_E(id, "[tcp] socks5 connect failed!");
            return 1;
        }
        // A reply that came in pieces left the mark raised; relayed bytes
        // must wake the relay one by one.
        set_rcvlowat(fd, 1);
        rec.zStatus = TCP_LINK_RELAY;
        if (watch_link_socket(ctx->zTcpReqEvFd, rec.zTcpReqFd.get(), EPOLLIN, rec) != 0) {
            TLOG_E(id, "[tcp] add client request fd to epoll failed!");
            return 1;
        }
        return 0;
    default:
        TLOG_W(id, "[tcp] tcp link state error!");
        return 0;
    }
}

uint8_t proc_tcp_response_overflow_data(int ep, int wfd, TCP_CONNTRACK_INFO *rec,
                                        const uint8_t *data, int len)
{
    if (!rec) return 1;
    return tcp_keep_pending(ep, wfd, *rec, TCP_DIR_RESPONSE, data, len);
}

uint8_t send_tcp_response_events(int ep, int fd, uint32_t link_id)
{
    return tcp_flush_event(ep, fd, link_id, TCP_DIR_RESPONSE);
}

void *proxy_server_tcp_response(void *) noexcept
{
    const char *const fn = __func__;
    LOG_I("proxy client tcp response pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    const int ep = ctx->zTcpRspEvFd;
    epoll_run<PROXY_EVENT_MAX>(
        ep, [] { return expire_half_closed_links(); },
        [&](const epoll_event &e) {
            const int fd = tcp_event_fd(e.data.u64);
            const uint32_t id = tcp_event_link(e.data.u64);
            switch (epoll_event_kind(e.events)) {
            case EPOLL_KIND_IN:
                // A refused handshake reply leaves its state in the record;
                // the release closes the client.
                if (rcv_tcp_response_data(ctx, ep, fd, id) != 0) release_tcp_link_of(ep, fd, id);
                break;
            case EPOLL_KIND_OUT: (void)send_tcp_response_events(ep, fd, id); break;
            case EPOLL_KIND_ERR:
                TLOG_IN(ELOG_LVL_INFO, fn, id, "error events = 0x%x close fault file descripter",
                        e.events);
                release_tcp_link_of(ep, fd, id);
                break;
            default: TLOG_IN(ELOG_LVL_WARN, fn, id, "events = 0x%x.", e.events); break;
            }
        },
        [fn](int err) { return tcp_wait_failed(fn, err); });
    return nullptr;
}
