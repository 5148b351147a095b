// TCP request side: accepts redirected connections and reads clients
// (proxy_client_tcp_request); completes outgoing connects
// (proxy_tcp_client_connect).
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"

#include "common/elog.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void accept_tcp_link()
{
    int fd = accept4(g_proxy_ctx.zTcpListenFd, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) {
        LOG_E("[tcp] accet failed, errno : %d, msg : %s.", errno, strerror(errno));
        return;
    }
    // New-link handling (classification, forward or pass) goes here; a
    // connection nobody handles is refused.
    close(fd);
}

}  // namespace

void *proxy_client_tcp_request(void *)
{
    LOG_I("proxy client tcp request pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(g_proxy_ctx.zTcpReqEvFd, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == g_proxy_ctx.zTcpListenFd) {
                accept_tcp_link();
                continue;
            }
            LOG_W("[tcp] events = 0x%x.", events[i].events);
        }
    }
    return nullptr;
}

void *proxy_tcp_client_connect(void *)
{
    LOG_I("proxy listen tcp connect event pthread ID = %ld.",
          static_cast<long>(syscall(SYS_gettid)));
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(g_proxy_ctx.zTcpConEvFd, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) LOG_W("[tcp] events = 0x%x.", events[i].events);
    }
    return nullptr;
}
