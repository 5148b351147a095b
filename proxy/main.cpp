// acc-proxy: the transparent proxy daemon.
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "proxy/config.h"
#include "proxy/proxy_context.h"
#include "proxy/proxy_threads.h"

#include <pthread.h>
#include <signal.h>

int main(int argc, char **argv)
{
    acc_set_role(ACC_ROLE_PROXY);
    // A write to a socket whose peer has gone must fail, not end us.
    signal(SIGPIPE, SIG_IGN);

    PROXY_CONTEXT *ctx = &g_proxy_ctx;
    if (init_cfg_options(ctx, argc, argv) != 0) {
        PRINT_ERR("parse argv failed!\n");
        return 1;
    }
    raise_nofile_limit();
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
