// acc-proxy: the transparent proxy daemon.
#include "common/cli_info.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "proxy/config.h"
#include "proxy/http_proxy.h"
#include "proxy/manage.h"
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"
#include "proxy/startup.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr const char kUsage[] =
    "Usage: acc-proxy --config FILE\n"
    "       acc-proxy --help | --version\n"
    "\n"
    "Transparent TCP/UDP proxy of the game acceleration. Relays the redirected\n"
    "flows of the accelerated devices through the acceleration node or directly,\n"
    "watches their DNS and runs the download proxy. acc-ctrl configures each\n"
    "session over the management socket /tmp/tavuro_proxy_fd.\n"
    "\n"
    "  --config FILE  JSON configuration file (keys: see acc-proxy(8))\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";
}  // namespace

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-proxy", kUsage)) return 0;
    acc_set_role(ACC_ROLE_PROXY);
    // A write to a socket whose peer has gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);

    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    if (init_cfg_options(ctx, argc, argv) != 0) {
        PRINT_ERR("parse argv failed!\n");
        return 1;
    }
    raise_nofile_limit();
    set_download_proxy_ops(download_proxy_ops());
    if (socket_handle_init(ctx) != 0) {
        PRINT_ERR("socket handle init failed!\n");
        return 1;
    }
    ipset_set_backend(g_ucIpsetEnable);
    if (ipset_init(&ctx->zIpsetFd) != 0) {
        PRINT_ERR("ipset init failed!\n");
        return 1;
    }

    pthread_t tids[PROXY_THREAD_NUM] = {};
    if (start_proxy_threads(tids) != 0) return 1;
    join_proxy_threads(tids);
    destroy_cfg_options(ctx);
    return 0;
}
