// UDP response side: replies on the request sockets, delivered to the
// clients from their flows' response sockets (proxy_server_udp_response).
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"

#include "common/elog.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

void *proxy_server_udp_response(void *)
{
    epoll_event events[PROXY_EVENT_MAX];
    for (;;) {
        int n = epoll_wait(g_proxy_ctx.zUdpRspEvFd, events, PROXY_EVENT_MAX, -1);
        if (n < 0) {
            if (errno != EINTR) LOG_E("[udp] epoll wait failed, msg : %s.", strerror(errno));
            continue;
        }
        for (int i = 0; i < n; ++i) LOG_W("[udp] events = 0x%x.", events[i].events);
    }
    return nullptr;
}
