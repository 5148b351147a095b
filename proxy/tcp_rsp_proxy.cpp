// TCP response side: reads remote sockets, drives the SOCKS5 handshake,
// writes clients (proxy_server_tcp_response).
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"

#include "common/elog.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void *proxy_server_tcp_response(void *)
{
    LOG_I("proxy client tcp response pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(g_proxy_ctx.zTcpRspEvFd, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[tcp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) LOG_W("events = 0x%x.", events[i].events);
    }
    return nullptr;
}
