// acc-ctrl: the controller daemon. Start-up is a linear list of steps;
// each failure names its step and ends the process with status 1.
#include "common/cli_info.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/acc_log.h"
#include "ctrl/acc_state.h"
#include "ctrl/acc_thread.h"
#include "ctrl/config.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/device_type.h"
#include "ctrl/eloop.h"
#include "ctrl/http_server.h"
#include "ctrl/https_client.h"
#include "ctrl/proxy_watch.h"
#include "ctrl/remote_ctrl.h"

#include <curl/curl.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char kUsage[] =
    "Usage: acc-ctrl --config FILE\n"
    "       acc-ctrl --help | --version\n"
    "\n"
    "Controller of the game acceleration: the local HTTP API, the cloud client,\n"
    "the acceleration state machine and LAN device detection. Ends cleanly on\n"
    "SIGUSR1.\n"
    "\n"
    "  --config FILE  JSON configuration file (keys: see acc-ctrl(8))\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";

uint8_t create_bound_socket(int *fd, const char *path, const char *create_msg, bool reuse)
{
    if (create_socket_domain(SOCK_TYPE_UDP, 1, fd, 1) != 0) {
        LOG_E("%s", create_msg);
        return 1;
    }
    if (reuse) {
        int on = 1;
        if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            LOG_E("setsockopt failed, fd : %d, errno : %d, msg : %s.", *fd, errno, strerror(errno));
            return 1;
        }
    }
    unlink(path);
    sockaddr_un addr = make_unix_addr(path);
    if (bind(*fd, reinterpret_cast<sockaddr *>(&addr), UNIX_ADDR_LEN) != 0) {
        if (reuse)
            LOG_E("bind socket failed, path : %s, errno : %d, msg : %s.", path, errno, strerror(errno));
        else
            LOG_E("bind unix domain socket failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    return 0;
}

uint8_t init_network_options(ctrl_context *ctx)
{
    if (create_epoll_handle(&ctx->epoll_fd) != 0) {
        LOG_E("create epoll handle failed.");
        return 1;
    }
    if (create_bound_socket(&ctx->ctrl_fd, CTRL_FD_PATH, "create acc server socket failed.", true) != 0)
        return 1;
    if (epoll_ctl_event(ctx->epoll_fd, ctx->ctrl_fd, EPOLLIN, EVENT_OP_ADD) != 0) {
        LOG_E("epoll add fd failed! add fd : %d, epoll fd : %d.", ctx->ctrl_fd, ctx->epoll_fd);
        return 1;
    }
    // replies on this socket are read by the sender, not through epoll
    if (create_bound_socket(&ctx->proxy_link_fd, CTRL_PROXY_FD_PATH,
                            "create ctrl log unix domain server socket failed.", false) != 0)
        return 1;
    if (create_socket_domain(SOCK_TYPE_UDP, 1, &ctx->cmd_send_fd, 1) != 0) {
        LOG_E("create do acc socket failed.");
        return 1;
    }
    struct timeval tv{1, 0};
    if (setsockopt(ctx->cmd_send_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        LOG_E("set udp timeout failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    ipset_set_backend(ctx->cfg.ipset_enable ? 1 : 0);
    if (ipset_init(&ctx->set_client_fd) != 0) {
        LOG_E("ipset init failed!");
        return 1;
    }
    return 0;
}

uint8_t parse_argv(int argc, char **argv, ctrl_context *ctx)
{
    if (argc < 3) {
        PRINT_ERR("the argument is error!\n");
        return 1;
    }
    if (strncmp(argv[1], "--config", 8) != 0) {
        PRINT_ERR("the argv[1] error! argv[1] = %s.\n", argv[1]);
        return 1;
    }
    if (strlen(argv[2]) >= sizeof(ctx->cfg.cfg_path)) {
        PRINT_ERR("the config path is too long!\n");
        return 1;
    }
    if (get_base_cfg_info(argv[2], &ctx->cfg) != 0) {
        PRINT_ERR("get log configure failed!\n");
        return 1;
    }
    acc_strlcpy(ctx->cfg.cfg_path, argv[2], sizeof(ctx->cfg.cfg_path));
    if (elog_init_cfg(ctx->cfg.log) != 0) {
        PRINT_ERR("log configure init failed!\n");
        return 1;
    }
    // log reporting: the public address exchange needs the cloud hosts;
    // the library is initialised here, once for the process, before the
    // first thread exists
    curl_global_init(CURL_GLOBAL_ALL);
    https_set_hosts(ctx->cfg.cloud_api_host, ctx->cfg.cloud_web_host, ctx->cfg.package_host);
    https_set_ca_file(ctx->cfg.ca_file);
    if (post_acc_log_init(ctx) != 0) {
        PRINT_ERR("init post acc log data failed!\n");
        return 1;
    }
    acc_state_init();
    LOG_D("route mac : %s, guid : %s.", ctx->cfg.route_mac, ctx->cfg.guid);
    return 0;
}

// SIGUSR1 arrives here, on the main thread, through sigwait: the stop
// runs in normal context rather than in a signal handler.
[[noreturn]] void stop_with_sigusr1(ctrl_context *ctx, pthread_t httpd)
{
    LOG_D("[signal] free resource with SIGUSR1.");
    if (event_base *base = ctx->http_base.load()) {
        event_base_loopbreak(base);
        // a running cloud exchange may hold the loop; do not wait for it
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        pthread_timedjoin_np(httpd, nullptr, &until);
    }
    // The capture loop may have ended by itself (interface gone); either
    // way the thread is reaped here as on a normal end.
    device_type_stop_threads();
    // The control, proxy-link, set-client and epoll descriptors stay open
    // for _exit to release: the acceleration, HTTP and timer threads
    // still use them, and closing them here would free their numbers for
    // reuse while those threads may still read or write them.
    fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-ctrl", kUsage)) return 0;
    acc_set_role(ACC_ROLE_CTRL);
    ctrl_context *ctx = &g_ctrl_ctx;

    // 1. SIGPIPE ignored; SIGUSR1 blocked in every thread and taken by
    // the main thread with sigwait
    signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    // 2-5. command line, configuration, logger
    if (parse_argv(argc, argv, ctx) != 0) {
        PRINT_ERR("parse argv failed!\n");
        return 1;
    }
    // 6. sockets and the set client
    if (init_network_options(ctx) != 0) {
        PRINT_ERR("init network options failed!\n");
        return 1;
    }
    // 6a. before anything can start a session: acc-proxy may still
    // redirect a device for an acc-ctrl that is gone
    clear_proxy_at_start(ctx);
    // 6b. from here a state change on another thread only records and
    // wakes the acceleration thread, which carries out its effects
    if (acc_thread_prepare(ctx) != 0) LOG_E("prepare acc game pthread failed!");
    // 7. the HTTPS client library was initialised with the log reporting:
    // its look-up thread may already use it
    // the stop path breaks the HTTP loop from the main thread
    evthread_use_pthreads();
    // 8. timer loop
    timer_loop_init();

    // 9. device detection; 10. the capture thread, the first to start
    if (device_type_init(ctx->cfg.net_device) != 0) {
        PRINT_ERR("init device detection failed!\n");
        return 1;
    }
    if (device_type_start_threads() != 0) {
        PRINT_ERR("create device type pthread failed!\n");
        return 1;
    }
    // 11. HTTP server
    pthread_t httpd_tid{}, eloop_tid{};
    bool httpd_up = pthread_create(&httpd_tid, nullptr, httpd_thread, ctx) == 0;
    if (!httpd_up) LOG_E("create httpd pthread failed!");
    // 12. acceleration thread
    pthread_t acc_tid{};
    if (acc_thread_start(ctx, &acc_tid) != 0) LOG_E("create acc game pthread failed!");
    // 13. the first remote-control poll, 5 s from now
    if (remote_ctrl_start(ctx) != 0) LOG_E("[remote-ctrl] register remote control timeout failed!");
    // 14. timer loop thread
    if (pthread_create(&eloop_tid, nullptr, eloop_main, ctx) != 0)
        LOG_E("create eloop_phtread pthread failed!");

    // 15. none of the threads ends in normal operation; the process
    // ends through SIGUSR1 (or by being killed)
    for (;;) {
        int sig = 0;
        if (sigwait(&usr1, &sig) == 0 && sig == SIGUSR1) break;
    }
    if (!httpd_up) ctx->http_base = nullptr;
    stop_with_sigusr1(ctx, httpd_tid);
}
