#include "ipsetd/ipset_apply.h"

#include "common/c_owner.h"
#include "common/epoll_loop.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "ipsetd/ip_set_core.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

enum class peer : uint8_t { none, set_client, log_sender };

// The sender's bound path, bounded by the address length; "" when the
// sender is unbound or abstract.
std::string_view sender_path(const sockaddr_un &from, socklen_t len)
{
    constexpr socklen_t base = offsetof(sockaddr_un, sun_path);
    if (len <= base || from.sun_family != AF_UNIX) return {};
    size_t max = len - base;
    if (max > sizeof from.sun_path) max = sizeof from.sun_path;
    return {from.sun_path, strnlen(from.sun_path, max)};
}

peer classify(std::string_view path)
{
    if (path == PROXY_IPSET_FD_PATH || path == CTRL_IPSET_FD_PATH) return peer::set_client;
    if (path == LOG_FD_PATH) return peer::log_sender;
    return peer::none;
}

void reply_code(uint8_t rc, int fd, const sockaddr_un *addr)
{
    uint32_t code = rc;  // host byte order on the wire
    (void)ipset_data_send(&code, sizeof code, fd, addr);
}

bool debug_on() { return log_get_filter_level() >= ELOG_LVL_DEBUG; }

void log_element(const char *what, const char *name, const IPSET_REQ *req)
{
    if (!debug_on()) return;
    char ip[16];
    ip_to_str(htonl(req->ip), ip);
    LOG_D("%s, name: %-18s type: %u proto: %-2u cidr: %-2u port: %-5u ipv4_addr: %-15s", what,
          name, req->type, req->proto, req->cidr, req->port, ip);
}

void reply_list(const char *name, int fd, const sockaddr_un *addr)
{
    json_ptr out(json_object_new_object());
    if (!out) return;
    uint8_t rc = ip_set_list(name, out.get());
    if (rc != IP_SET_RC_OK) {
        reply_code(rc, fd, addr);
        return;
    }
    size_t len = 0;
    const char *text = json_object_to_json_string_length(out.get(), JSON_C_TO_STRING_SPACED, &len);
    if (!text) {
        reply_code(IP_SET_RC_LIST_NOMEM, fd, addr);
        return;
    }
    (void)ipset_data_send(text, len, fd, addr);
}

}  // namespace

uint8_t init_ipset_network_options(IPSET_OPTIONS *options)
{
    if (create_epoll_handle(&options->zEpollFd) != 0) {
        LOG_E("create epoll handle failed.");
        return 1;
    }
    int fd = -1;
    if (create_socket_domain(SOCK_TYPE_UDP, 1, &fd, 0) != 0) {
        LOG_E("create ipset log unix domain server socket failed.");
        return 1;
    }
    unique_fd sock(fd);
    unlink(IPSET_FD_PATH);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LOG_E("setsockopt failed, fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
        return 1;
    }
    sockaddr_un addr = make_unix_addr(IPSET_FD_PATH);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), UNIX_ADDR_LEN) != 0) {
        LOG_E("bind unix domain socket failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    if (epoll_ctl_event(options->zEpollFd, fd, EPOLLIN, EVENT_OP_ADD) != 0) {
        LOG_E("epoll add fd failed! add fd : %d, epoll fd : %d.", fd, options->zEpollFd);
        return 1;
    }
    options->zSockFd = sock.release();
    return 0;
}

void ipset_recv_events(IPSET_OPTIONS *options, int timeout_ms)
{
    epoll_event events[IPSET_MAX_EVENTS];
    auto on_event = [options](const epoll_event &e) {
        const uint32_t ev = e.events;
        const int fd = e.data.fd;
        switch (epoll_event_kind(ev)) {
        case EPOLL_KIND_IN:
            ipset_rcv_data(options, fd);
            break;
        case EPOLL_KIND_OUT:
            LOG_I("[acc] epoll evnets : Send data!!");
            break;
        case EPOLL_KIND_ERR:
            LOG_I("[acc] error events = 0x%x close fault file descripter", ev);
            (void)epoll_ctl_event(options->zEpollFd, fd, 0, EVENT_OP_DEL);
            close(fd);
            if (fd == options->zSockFd) options->zSockFd = -1;
            break;
        case EPOLL_KIND_OTHER:
            LOG_W("[acc] events = 0x%x.", ev);
            break;
        }
    };
    if (epoll_turn(options->zEpollFd, events, timeout_ms, on_event) < 0)
        LOG_E("[acc] epoll wait failed, errno : %d, msg : %s.", errno, strerror(errno));
}

void ipset_recv_handle(IPSET_OPTIONS *options)
{
    for (;;) ipset_recv_events(options, -1);
}

namespace {

// Datagrams taken per read call, and read calls per readiness event.
constexpr size_t IPSET_RCV_BATCH = 16;
constexpr int IPSET_RCV_ROUNDS = 4;

// Converts a request to host order in place; name gets a terminated
// copy of the name field, which need not be terminated.
void request_to_host(IPSET_REQ *req, char (&name)[IPSET_NAME_LEN + 1])
{
    req->port = ntohs(req->port);
    req->ip = ntohl(req->ip);
    memcpy(name, req->name, IPSET_NAME_LEN);
    name[IPSET_NAME_LEN] = '\0';
}

uint8_t apply_test(const char *name, const IPSET_REQ *req)
{
    log_element("test element in set", name, req);
    return ip_set_test(name, req->proto, req->ip, req->cidr, req->port);
}

// The test answers of one read call, sent with one call at its end: a
// client that sent several tests back to back is then woken once, not
// once per answer. A test batch gets its answers in one datagram. Any
// other datagram first sends what is pending, so every client still
// gets its answers in request order.
struct test_answers {
    uint8_t code[IPSET_RCV_BATCH][IPSET_TEST_BATCH_MAX];
    size_t len[IPSET_RCV_BATCH];
    const sockaddr_un *to[IPSET_RCV_BATCH];
    size_t n = 0;

    // Answers the k records at reqs (wire order) to `from`.
    void add(const char *reqs, size_t k, const sockaddr_un *from)
    {
        for (size_t r = 0; r < k; r++) {
            IPSET_REQ req;
            memcpy(&req, reqs + r * sizeof req, sizeof req);
            char name[IPSET_NAME_LEN + 1];
            request_to_host(&req, name);
            code[n][r] = apply_test(name, &req);
        }
        len[n] = k;
        to[n++] = from;
    }

    void send(int fd)
    {
        iovec iov[IPSET_RCV_BATCH];
        mmsghdr m[IPSET_RCV_BATCH] = {};
        for (size_t i = 0; i < n; i++) {
            iov[i] = {code[i], len[i]};
            m[i].msg_hdr.msg_name = const_cast<sockaddr_un *>(to[i]);
            m[i].msg_hdr.msg_namelen = UNIX_ADDR_LEN;
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        // A failed answer (the client's queue full or its socket gone) is
        // logged and skipped; the call stops at it, so resume after it.
        for (size_t i = 0; i < n;) {
            const int r = sendmmsg(fd, m + i, static_cast<unsigned>(n - i), 0);
            if (r < 0) {
                LOG_E("[ipset_data_send] send the type info msg error errno:%d %s!", errno,
                      strerror(errno));
                i++;
                continue;
            }
            for (int k = 0; k < r; k++)
                LOG_D("[ipset_data_send] send data len:%d.", static_cast<int>(len[i + k]));
            i += static_cast<size_t>(r);
        }
        n = 0;
    }
};

void dispatch_datagram(char *buf, ssize_t n, const sockaddr_un &from, socklen_t from_len, int fd)
{
    buf[n] = '\0';
    switch (classify(sender_path(from, from_len))) {
    case peer::set_client: {
        IPSET_REQ req;
        memcpy(&req, buf, sizeof req);
        ipset_apply_proc(&req, &from, fd);
        break;
    }
    case peer::log_sender:
        receive_ipset_log_level_data(buf, static_cast<size_t>(n));
        break;
    case peer::none:
        LOG_I("PATH ERR.");
        break;
    }
}

}  // namespace

void ipset_rcv_data(IPSET_OPTIONS *, int fd)
{
    // Under load several clients' requests are queued: take them in one
    // call rather than one wake-up and one read per datagram, and
    // answer in arrival order. Bounded so the loop stays responsive.
    // One spare byte keeps a full-length log-level text terminated.
    alignas(8) char buf[IPSET_RCV_BATCH][IPSET_RCV_BUF_LEN + 1];
    sockaddr_un from[IPSET_RCV_BATCH];
    iovec iov[IPSET_RCV_BATCH];
    mmsghdr m[IPSET_RCV_BATCH];
    test_answers answers;
    for (int round = 0; round < IPSET_RCV_ROUNDS; round++) {
        for (size_t i = 0; i < IPSET_RCV_BATCH; i++) {
            // A short request reads as zeros in place of its missing bytes.
            memset(buf[i], 0, sizeof(IPSET_REQ));
            from[i] = {};
            iov[i] = {buf[i], IPSET_RCV_BUF_LEN};
            m[i] = {};
            m[i].msg_hdr.msg_name = &from[i];
            m[i].msg_hdr.msg_namelen = sizeof from[i];
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, m, IPSET_RCV_BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // Nothing more queued is the normal end of a later round.
            if (round == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                LOG_E("recvfrom failed! fd : %d, errno : %d, msg : %s.", fd, errno,
                      strerror(errno));
            return;
        }
        for (int i = 0; i < n; i++) {
            const socklen_t from_len = m[i].msg_hdr.msg_namelen;
            if (classify(sender_path(from[i], from_len)) == peer::set_client &&
                static_cast<uint8_t>(buf[i][offsetof(IPSET_REQ, cmd)]) == IPSET_CMD_TEST) {
                const size_t k = ipset_test_batch_len(buf[i], m[i].msg_len);
                answers.add(buf[i], k > 0 ? k : 1, &from[i]);
                continue;
            }
            answers.send(fd);
            dispatch_datagram(buf[i], static_cast<ssize_t>(m[i].msg_len), from[i], from_len, fd);
        }
        answers.send(fd);
        if (static_cast<size_t>(n) < IPSET_RCV_BATCH) return;
    }
}

void ipset_apply_proc(IPSET_REQ *req, const sockaddr_un *addr, int fd)
{
    char name[IPSET_NAME_LEN + 1];
    request_to_host(req, name);

    switch (req->cmd) {
    case IPSET_CMD_CREATE:
        LOG_D("create set, name: %-18s type: %u", name, req->type);
        reply_code(ip_set_create(req->type, name[0] ? name : nullptr, IP_SET_MAX_ELEM), fd, addr);
        break;
    case IPSET_CMD_DESTROY:
        LOG_D("destroy set, name: %-18s", name);
        reply_code(ip_set_destroy(name), fd, addr);
        break;
    case IPSET_CMD_FLUSH:
        LOG_D("flush set, name: %-18s", name);
        break;
    case IPSET_CMD_LIST:
        LOG_D("list set, name: %-18s type: %u", name, req->type);
        reply_list(name, fd, addr);
        break;
    case IPSET_CMD_ADD:
        log_element("add element to set", name, req);
        reply_code(ip_set_add(name, req->proto, req->ip, req->cidr, req->port), fd, addr);
        break;
    case IPSET_CMD_TEST: {
        uint8_t rc = apply_test(name, req);
        (void)ipset_data_send(&rc, sizeof rc, fd, addr);
        break;
    }
    default:
        break;
    }
}

void receive_ipset_log_level_data(const char *text, size_t len)
{
    json_ptr msg;
    if (len > 0) msg.reset(json_tokener_parse(text));
    if (!msg) {
        LOG_E("parse json failed!");
        return;
    }
    log_proc_level_msg(msg.get());
}

uint8_t ipset_data_send(const void *data, size_t len, int fd, const sockaddr_un *addr)
{
    if (!data || len == 0) return 1;
    ssize_t n = sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(addr), UNIX_ADDR_LEN);
    if (n < 0) {
        LOG_E("[ipset_data_send] send the type info msg error errno:%d %s!", errno,
              strerror(errno));
        return IPSET_SEND_FAILED;
    }
    LOG_D("[ipset_data_send] send data len:%d.", static_cast<int>(n));
    return 0;
}
