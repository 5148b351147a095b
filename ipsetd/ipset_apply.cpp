#include "ipsetd/ipset_apply.h"

#include "common/c_owner.h"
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
    int n = epoll_wait(options->zEpollFd, events, IPSET_MAX_EVENTS, timeout_ms);
    if (n < 0 && errno != EINTR)
        LOG_E("[acc] epoll wait failed, errno : %d, msg : %s.", errno, strerror(errno));
    for (int i = 0; i < n; i++) {
        const uint32_t ev = events[i].events;
        const int fd = events[i].data.fd;
        if (ev & EPOLLIN) {
            ipset_rcv_data(options, fd);
        } else if (ev & EPOLLOUT) {
            LOG_I("[acc] epoll evnets : Send data!!");
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
            LOG_I("[acc] error events = 0x%x close fault file descripter", ev);
            (void)epoll_ctl_event(options->zEpollFd, fd, 0, EVENT_OP_DEL);
            close(fd);
            if (fd == options->zSockFd) options->zSockFd = -1;
        } else {
            LOG_W("[acc] events = 0x%x.", ev);
        }
    }
}

void ipset_recv_handle(IPSET_OPTIONS *options)
{
    for (;;) ipset_recv_events(options, -1);
}

void ipset_rcv_data(IPSET_OPTIONS *, int fd)
{
    // One spare byte keeps a full-length log-level text terminated.
    alignas(8) char buf[IPSET_RCV_BUF_LEN + 1];
    // A short request reads as zeros in place of its missing bytes.
    memset(buf, 0, sizeof(IPSET_REQ));
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, IPSET_RCV_BUF_LEN, 0, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
    if (n < 0) {
        LOG_E("recvfrom failed! fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
        return;
    }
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

void ipset_apply_proc(IPSET_REQ *req, const sockaddr_un *addr, int fd)
{
    req->port = ntohs(req->port);
    req->ip = ntohl(req->ip);
    // The name field need not be terminated; work on a terminated copy.
    char name[IPSET_NAME_LEN + 1];
    memcpy(name, req->name, IPSET_NAME_LEN);
    name[IPSET_NAME_LEN] = '\0';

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
        log_element("test element in set", name, req);
        uint8_t rc = ip_set_test(name, req->proto, req->ip, req->cidr, req->port);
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
