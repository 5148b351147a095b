#include "common/socket_info.h"

#include "common/elog.h"
#include "common/role.h"
#include "common/strutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kTcpBufSize = 51200;
constexpr int kEpollSizeHint = 256;

bool set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

const char *type_name(uint8_t type) { return type == SOCK_TYPE_TCP ? "tcp" : "udp"; }

}  // namespace

sockaddr_un make_unix_addr(const char *path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    acc_strlcpy(a.sun_path, path, sizeof a.sun_path);
    return a;
}

const char *ip_to_str(uint32_t ip_net, char buf[16])
{
    in_addr a{ip_net};
    if (!inet_ntop(AF_INET, &a, buf, 16)) buf[0] = '\0';
    return buf;
}

uint8_t create_socket_ipv4(uint8_t type, int *fd)
{
    if (type != SOCK_TYPE_TCP && type != SOCK_TYPE_UDP) {
        LOG_E("socket's type error!");
        return 1;
    }
    *fd = 0;
    int s = socket(AF_INET, type == SOCK_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s <= 0) {
        LOG_E("%s.", strerror(errno));
        if (s == 0) close(s);
        return 1;
    }
    bool ok = true;
    if (type == SOCK_TYPE_TCP) {
        int sz = kTcpBufSize;
        ok = setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz) == 0 &&
             setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz) == 0;
    }
    if (ok) ok = set_nonblock(s);
    if (!ok) {
        LOG_E("%s.", strerror(errno));
        close(s);
        return 1;
    }
    *fd = s;
    LOG_D("create new %s socket fd = %d.", type_name(type), s);
    return 0;
}

uint8_t create_socket_ipv4(uint8_t type, uint8_t nonblock, int *fd, uint8_t log)
{
    if (type != SOCK_TYPE_TCP && type != SOCK_TYPE_UDP) {
        LOG_E("socket's type error!");
        return 1;
    }
    int s = socket(AF_INET, type == SOCK_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s <= 0) {
        LOG_E("[socket] create socket failed, errno %d, msg : %s.", errno, strerror(errno));
        if (s == 0) close(s);
        return 1;
    }
    bool ok = true;
    if (nonblock == 1 && !set_nonblock(s)) {
        LOG_E("[socket] set socket nonblock failed! errno : %d, msg : %s.", errno, strerror(errno));
        ok = false;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LOG_E("[socket] set socket option failed! errno : %d, msg : %s.", errno, strerror(errno));
        ok = false;
    }
    if (!ok) close(s);
    else *fd = s;
    if (log == 1)
        LOG_I("[socket] create new %s socket fd = [%d] %s.", type_name(type), s,
              ok ? "success" : "failed");
    return ok ? 0 : 1;
}

uint8_t create_socket_domain(uint8_t type, uint8_t nonblock, int *fd, uint8_t log)
{
    if (type != SOCK_TYPE_TCP && type != SOCK_TYPE_UDP) {
        LOG_E("socket's type error!");
        return 1;
    }
    *fd = 0;
    int s = socket(AF_UNIX, type == SOCK_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s <= 0) {
        LOG_E("[socket] create unix domain socket failed, errno %d, msg : %s.", errno,
              strerror(errno));
        if (s == 0) close(s);
        return 1;
    }
    if (nonblock == 1 && !set_nonblock(s)) {
        LOG_E("[socket] set unix domain socket nonblock failed! errno : %d, msg : %s.", errno,
              strerror(errno));
        close(s);
        return 1;
    }
    *fd = s;
    if (log == 1)
        LOG_I("[socket] create new %s unix domain socket fd = [%d] %s.", type_name(type), s,
              "success");
    return 0;
}

uint8_t create_tcp_client_ipv4(int *fd, const sockaddr_in *dst)
{
    if (!fd || !dst) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s <= 0) {
        LOG_E("[tcp] create tcp socket failed! errno : %d, msg : %s.", errno, strerror(errno));
        if (s == 0) close(s);
        return 1;
    }
    struct timeval tv = {10, 0};
    char ip[16];
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        LOG_E("[tcp] set tcp timeout failed, msg : %s.", strerror(errno));
    } else if (!set_nonblock(s)) {
        LOG_E("[tcp] %s.", strerror(errno));
    } else if (connect(s, reinterpret_cast<const sockaddr *>(dst), sizeof *dst) != 0 &&
               errno != EINPROGRESS) {
        LOG_E("[tcp] connect %s:%u failed, errno : %d, msg : %s.",
              ip_to_str(dst->sin_addr.s_addr, ip), ntohs(dst->sin_port), errno, strerror(errno));
    } else {
        *fd = s;
        LOG_V("connect %s:%u success, fd = %d.", ip_to_str(dst->sin_addr.s_addr, ip),
              ntohs(dst->sin_port), s);
        return 0;
    }
    close(s);
    return 1;
}

uint8_t create_udp_sock_handle(int *fd, int ep_fd)
{
    if (!fd) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (create_socket_ipv4(SOCK_TYPE_UDP, fd) != 0) {
        LOG_E("[udp] create udp socket failed!");
        return 1;
    }
    int on = 1;
    if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        LOG_E("[udp] set socket option SO_REUSEADDR error: %s.", strerror(errno));
    else if (setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        LOG_E("[udp] set socket option SO_REUSEPORT error:%s.", strerror(errno));
    else if (setsockopt(*fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0)
        LOG_E("[udp] set socket option IP_TRANSPARENT error: %s.", strerror(errno));
    if (ep_fd > 0 && epoll_ctl_event(ep_fd, *fd, EPOLLIN, EVENT_OP_ADD) != 0) {
        LOG_E("[udp] epoll add event failed!");
        close(*fd);
        *fd = 0;
        return 1;
    }
    return 0;
}

uint8_t create_epoll_handle(int *ep_fd)
{
    if (!ep_fd) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    int e = epoll_create(kEpollSizeHint);
    if (e <= 0) {
        LOG_E("[epoll] create epoll failed, errno : %d, msg : %s.", errno, strerror(errno));
        if (e == 0) close(e);
        return 1;
    }
    *ep_fd = e;
    if (acc_get_role() == ACC_ROLE_IPSETD)
        LOG_D("[epoll] create epoll handle, epoll fd = %d.", e);
    else
        LOG_I("[epoll] create epoll handle, epoll fd = %d.", e);
    return 0;
}

uint8_t epoll_ctl_event(int ep_fd, int fd, uint32_t events, uint8_t op)
{
    if (ep_fd <= 0 || fd <= 0) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (op == EVENT_OP_ADD || op == EVENT_OP_MOD) {
        struct epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (epoll_ctl(ep_fd, op == EVENT_OP_ADD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
            LOG_E("[epoll] %s fd %d failed, %s.", op == EVENT_OP_ADD ? "add" : "mod", fd,
                  strerror(errno));
            return 1;
        }
        if (acc_get_role() == ACC_ROLE_PROXY)
            LOG_V("[epoll] %s event : epoll fd : %d, fd : %d, events : %d.",
                  op == EVENT_OP_ADD ? "add" : "mod", ep_fd, fd, static_cast<int>(events));
        else
            LOG_D("[epoll] %s event : epoll fd : %d, fd : %d, events : %d.",
                  op == EVENT_OP_ADD ? "add" : "mod", ep_fd, fd, static_cast<int>(events));
        return 0;
    }
    if (op == EVENT_OP_DEL) {
        if (epoll_ctl(ep_fd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT) {
            LOG_E("[epoll] epoll fd : %d, del fd : %d, errno : %d, msg : %s.", ep_fd, fd, errno,
                  strerror(errno));
            return 1;
        }
        return 0;
    }
    LOG_E("[epoll] op is error! op : %d.", op);
    return 1;
}

uint8_t get_tcp_dst_addr(int fd, sockaddr_in *addr)
{
    if (fd <= 0 || !addr) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    socklen_t len = sizeof *addr;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, addr, &len) != 0) {
        LOG_E("fd : %d, errno : %d, error msg : %s.", fd, errno, strerror(errno));
        return 1;
    }
    addr->sin_family = AF_INET;
    return 0;
}

uint8_t get_tcp_src_addr(int fd, sockaddr_in *addr)
{
    if (fd <= 0 || !addr) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    socklen_t len = sizeof *addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        LOG_E("getpeername failed! errno : %d, error msg : %s.", errno, strerror(errno));
        return 1;
    }
    addr->sin_family = AF_INET;
    return 0;
}

uint8_t get_tcp_address(int fd, sockaddr_in *src, sockaddr_in *dst)
{
    if (fd <= 0) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    bool fail = false;
    if (dst && get_tcp_dst_addr(fd, dst) != 0) fail = true;
    if (src && get_tcp_src_addr(fd, src) != 0) fail = true;
    if (fail) {
        close(fd);
        return 1;
    }
    return 0;
}

int get_tcp_origin_dst_addr(int fd, sockaddr_in *addr)
{
    if (!addr) return -1;
    unsigned char area[128] = {};
    socklen_t len = sizeof area;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, area, &len) != 0) return -1;
    memcpy(addr, area, sizeof *addr);
    return 0;
}
