// UDP request side: datagrams of the clients from the transparent UDP
// socket, and the idle sweep of the UDP flows (proxy_client_udp_request).
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"

#include "common/elog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr std::chrono::milliseconds kSweepPeriod{30000};

void drop_udp_datagram()
{
    // Request handling (flow lookup, classification, relay) goes here; a
    // datagram nobody handles is dropped.
    char buf[1];
    (void)recv(g_proxy_ctx.zUdpListenFd, buf, sizeof buf, MSG_DONTWAIT);
}

}  // namespace

void *proxy_client_udp_request(void *)
{
    LOG_I("proxy client udp request pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    using clock = std::chrono::steady_clock;
    // The time-out carries over between wake-ups, so the sweep keeps its
    // period however busy the socket is.
    auto deadline = clock::now() + kSweepPeriod;
    pollfd pfd{g_proxy_ctx.zUdpListenFd, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        int n = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno != EINTR) LOG_E("select listen error. error information : %s.",
                                           strerror(errno));
        if (n > 0 && (pfd.revents & POLLIN)) drop_udp_datagram();
        if (clock::now() >= deadline) {
            free_udp_conntrack_info_timeout();
            deadline = clock::now() + kSweepPeriod;
        }
    }
    return nullptr;
}
