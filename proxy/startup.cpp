#include "proxy/startup.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "proxy/config.h"
#include "proxy/conn_table.h"
#include "proxy/rule_store.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

bool set_opt(int fd, int level, int name)
{
    int on = 1;
    return setsockopt(fd, level, name, &on, sizeof on) == 0;
}

// Logs the system error, closes *fd and clears it.
uint8_t fail_socket(int *fd, const char *func, long line)
{
    log_emit(ELOG_LVL_ERROR, "", __FILE__, func, line, "%s.", strerror(errno));
    close(*fd);
    *fd = 0;
    return 1;
}

}  // namespace

uint8_t mutex_init(PROXY_CONTEXT *)
{
    return conntrack_lock_init();
}

void mutex_destroy(PROXY_CONTEXT *)
{
    conntrack_lock_destroy();
}

uint8_t init_stl(PROXY_CONTEXT *)
{
    // The rule store creates its domain map, download list and download
    // maps; the connection tables come after them.
    if (acc_cfg_init() != 0) return 1;
    return init_conntrack_tables();
}

uint8_t init_cfg_options(PROXY_CONTEXT *ctx, int argc, char **argv)
{
    if (argc < 3 || !argv || !argv[1] || !argv[2]) {
        PRINT_ERR("the argument is error!\n");
        return 1;
    }
    if (strncmp(argv[1], "--config", 8) != 0) {
        PRINT_ERR("the argv[1] error! argv[1] = %s.\n", argv[1]);
        return CFG_ERR_ARGV;
    }
    // The atomics of the context are plain words; all-zero is their zero.
    memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    acc_strlcpy(ctx->szCfgPath, argv[2], sizeof ctx->szCfgPath);

    (void)take_pending_cfg_warning();
    if (get_log_file(ctx) != 0) {
        PRINT_ERR("get log configure failed!\n");
        return 1;
    }
    if (elog_init_cfg(ctx->szLogPath) != 0) {
        PRINT_ERR("init log configure failed!\n");
        return 1;
    }
    if (const char *w = take_pending_cfg_warning()) LOG_W("%s", w);
    if (get_base_cfg_info(ctx) != 0) {
        PRINT_ERR("get base configure info failed!\n");
        return 1;
    }
    check_nofile_budget();
    if (mutex_init(ctx) != 0) {
        PRINT_ERR("init mutex failed!\n");
        return 1;
    }
    if (init_stl(ctx) != 0) {
        PRINT_ERR("init acc game cfg map failed!\n");
        return 1;
    }
    return 0;
}

uint8_t create_route_tcp_proxy(PROXY_CONTEXT *ctx)
{
    if (create_socket_ipv4(SOCK_TYPE_TCP, &ctx->zTcpListenFd) != 0) {
        LOG_E("create route tcp proxy socket failed!");
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->usLocalPort);
    addr.sin_addr.s_addr = htonl(ctx->uiLocalIp);
    int fd = ctx->zTcpListenFd;
    if (!set_opt(fd, SOL_SOCKET, SO_REUSEADDR) || !set_opt(fd, SOL_IP, IP_TRANSPARENT) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, TCP_LISTEN_BACKLOG) != 0)
        return fail_socket(&ctx->zTcpListenFd, __func__, __LINE__);
    LOG_I("create route tcp proxy success!");
    return 0;
}

uint8_t create_tcp_proxy_event_handle(PROXY_CONTEXT *ctx)
{
    if (create_route_tcp_proxy(ctx) != 0) {
        PRINT_ERR("create route tcp proxy socket handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpReqEvFd) != 0) {
        PRINT_ERR("create receive tcp request event epoll handel failed!\n");
        return 1;
    }
    if (epoll_ctl_event(ctx->zTcpReqEvFd, ctx->zTcpListenFd, EPOLLIN, EVENT_OP_ADD) != 0) {
        PRINT_ERR("epoll add tcp proxy handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpConEvFd) != 0) {
        PRINT_ERR("create listen tcp connect epoll handel failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zTcpRspEvFd) != 0) {
        PRINT_ERR("create receive tcp response event epoll handel failed!\n");
        return 1;
    }
    LOG_I("create tcp proxy event handle success! zTcpReqEvFd : %d, zTcpConEvFd : %d, "
          "zTcpRspEvFd : %d.",
          ctx->zTcpReqEvFd, ctx->zTcpConEvFd, ctx->zTcpRspEvFd);
    return 0;
}

uint8_t create_route_udp_proxy(PROXY_CONTEXT *ctx)
{
    if (create_socket_ipv4(SOCK_TYPE_UDP, &ctx->zUdpListenFd) != 0) {
        LOG_E("create route udp proxy socket failed!");
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ctx->usLocalPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = ctx->zUdpListenFd;
    if (!set_opt(fd, SOL_SOCKET, SO_REUSEADDR) || !set_opt(fd, SOL_SOCKET, SO_BROADCAST) ||
        !set_opt(fd, SOL_IP, IP_TRANSPARENT) || !set_opt(fd, SOL_IP, IP_RECVORIGDSTADDR) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return fail_socket(&ctx->zUdpListenFd, __func__, __LINE__);
    LOG_I("create route udp proxy success!");
    return 0;
}

uint8_t create_udp_proxy_event_handle(PROXY_CONTEXT *ctx)
{
    if (create_route_udp_proxy(ctx) != 0) {
        PRINT_ERR("create route udp proxy socket handle failed!\n");
        return 1;
    }
    if (create_epoll_handle(&ctx->zUdpRspEvFd) != 0) {
        PRINT_ERR("create receive udp response event epoll handel failed!\n");
        return 1;
    }
    LOG_I("create udp proxy event handle success! zUdpRspEvFd : %d.", ctx->zUdpRspEvFd);
    return 0;
}

uint8_t create_manage_handle(PROXY_CONTEXT *ctx)
{
    if (create_socket_domain(SOCK_TYPE_UDP, 1, &ctx->zManageFd, 1) != 0) {
        LOG_E("create proxy log unix domain server socket failed.");
        return 1;
    }
    // A path left by an earlier run would make the bind fail.
    unlink(PROXY_FD_PATH);
    sockaddr_un addr = make_unix_addr(PROXY_FD_PATH);
    if (bind(ctx->zManageFd, reinterpret_cast<const sockaddr *>(&addr), UNIX_ADDR_LEN) != 0) {
        LOG_E("bind unix domain socket failed, errno : %d, msg : %s.", errno, strerror(errno));
        close(ctx->zManageFd);
        ctx->zManageFd = 0;
        return 1;
    }
    return 0;
}

uint8_t socket_handle_init(PROXY_CONTEXT *ctx)
{
    uint8_t rc = create_tcp_proxy_event_handle(ctx);
    rc |= create_udp_proxy_event_handle(ctx);
    rc |= create_manage_handle(ctx);
    return rc;
}

void raise_nofile_limit()
{
    rlimit cur{};
    if (getrlimit(RLIMIT_NOFILE, &cur) != 0) {
        LOG_E("get nofile limit failed, msg : %s.", strerror(errno));
        return;
    }
    // Above the hard limit only a privileged process may go, and never
    // above fs.nr_open.
    rlim_t ceiling = cur.rlim_max;
    if (FILE *f = fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long nr_open = 0;
        if (fscanf(f, "%llu", &nr_open) == 1 && nr_open > ceiling) ceiling = nr_open;
        fclose(f);
    }
    for (rlim_t want : {ceiling, cur.rlim_max}) {
        if (want <= cur.rlim_cur) break;
        rlimit lim{want, want > cur.rlim_max ? want : cur.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &lim) == 0) {
            LOG_I("nofile limit raised from %" PRIu64 " to %" PRIu64 ".",
                  static_cast<uint64_t>(cur.rlim_cur), static_cast<uint64_t>(want));
            return;
        }
    }
    LOG_I("nofile limit stays %" PRIu64 " (hard limit %" PRIu64 ").",
          static_cast<uint64_t>(cur.rlim_cur), static_cast<uint64_t>(cur.rlim_max));
}
uint64_t nofile_budget()
{
    constexpr uint64_t devices = std::size(decltype(g_proxy_ctx.uiAccDev){});
    // A UDP flow holds its response socket and at most one request socket;
    // a download connection its two sockets, on each of the two ports.
    return devices * 2 * udp_flows_per_device() + 2 * 2 * uint64_t{g_uiDlMaxConns} +
           NOFILE_RESERVE;
}

void check_nofile_budget()
{
    rlimit cur{};
    if (getrlimit(RLIMIT_NOFILE, &cur) != 0) return;
    const uint64_t need = nofile_budget();
    if (cur.rlim_cur != RLIM_INFINITY && static_cast<uint64_t>(cur.rlim_cur) < need)
        LOG_W("nofile limit %" PRIu64 " is below the %" PRIu64
              " descriptors the UDP flow and download caps may take; lower "
              "udp-max-flows-per-device or download-max-connections.",
              static_cast<uint64_t>(cur.rlim_cur), need);
}

void destroy_cfg_options(PROXY_CONTEXT *ctx)
{
    destroy_conntrack_tables();
    acc_cfg_destroy();
    mutex_destroy(ctx);
}

