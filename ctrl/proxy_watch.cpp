#include "ctrl/proxy_watch.h"

#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "ctrl/acc_state.h"
#include "ctrl/manage_cmd.h"
#include "ctrl/proxy_cfg.h"
#include "ctrl/sys_helpers.h"

namespace {

// The watch's state; only the acceleration thread touches it once the
// start-up is over.
struct proxy_watch {
    int64_t last_check_ms = 0;
    uint32_t silent = 0;         // unanswered checks in a row
    bool unclean = false;        // acc-proxy may hold a session nobody runs
    uint32_t clear_attempts = 0;
    int64_t next_clear_ms = 0;
};
proxy_watch g_watch;

void resend_session(ctrl_context *ctx)
{
    const int fd = ctx->proxy_link_fd;
    const acc_node_t node = get_acc_node();
    const acc_texts_t texts = get_acc_texts();
    const proxy_link_cfg link{node.ip, node.userName, node.vpnPassword, texts.devIpv4,
                              ctx->cfg.set_names, texts.devMac};
    LOG_W("acc-proxy lost the session's configuration; sending the session again.");
    if (push_link_cfg(fd, true, link) != 0) {
        LOG_E("send the session to acc-proxy again failed! the acceleration ends.");
        if (set_do_acc_state_if(ACC_SUCCESS, ACC_LINK_FAILED) == ACC_STATE_ERR_VALUE)
            LOG_E("set acc state failed! state : %d.", ACC_LINK_FAILED);
        return;
    }
    // a stop that came meanwhile has cleared the proxy before this re-send
    if (ctx->acc_state.load() != ACC_SUCCESS) clear_proxy_cfg(fd);
}

void clear_unclean_proxy(ctrl_context *ctx, int64_t now_ms)
{
    if (now_ms < g_watch.next_clear_ms) return;
    if (clear_mode_all_cfg_data(ctx->proxy_link_fd) == 0) {
        LOG_I("acc-proxy cleared of a session without a controller.");
        g_watch.unclean = false;
        g_watch.clear_attempts = 0;
        return;
    }
    g_watch.next_clear_ms = now_ms + backoff_delay_ms(g_watch.clear_attempts++, PROXY_CLEAR_RETRY_FIRST_MS,
                                                      PROXY_CLEAR_RETRY_MAX_MS);
}

}  // namespace

void clear_proxy_at_start(ctrl_context *ctx)
{
    if (clear_mode_all_cfg_data(ctx->proxy_link_fd) != 0) {
        LOG_W("acc-proxy not cleared at start; it is cleared once it answers.");
        g_watch.unclean = true;
    }
    ipset_tables_op(ctx->set_client_fd, ctx->cfg.set_names, IPSET_OP_DESTROY);
}

void watch_proxy(ctrl_context *ctx, int64_t now_ms)
{
    if (g_watch.last_check_ms != 0 && now_ms - g_watch.last_check_ms < PROXY_WATCH_PERIOD_MS) return;
    g_watch.last_check_ms = now_ms;
    const uint8_t state = ctx->acc_state.load();
    if (state != ACC_SUCCESS) {
        g_watch.silent = 0;
        if (g_watch.unclean && state == ACC_IDLE) clear_unclean_proxy(ctx, now_ms);
        return;
    }
    char dump[MANAGE_REPLY_MAX + 1];
    if (query_acc_cfg_from_mode(ctx->proxy_link_fd, dump, sizeof(dump)) != 0) {
        if (++g_watch.silent < PROXY_SILENT_LIMIT) return;
        LOG_E("acc-proxy has not answered %u checks in a row; the acceleration ends.", g_watch.silent);
        g_watch.silent = 0;
        // its redirection, if any is left, goes once a proxy answers again
        g_watch.unclean = true;
        g_watch.clear_attempts = 0;
        g_watch.next_clear_ms = 0;
        if (set_do_acc_state_if(ACC_SUCCESS, ACC_LINK_FAILED) == ACC_STATE_ERR_VALUE)
            LOG_E("set acc state failed! state : %d.", ACC_LINK_FAILED);
        return;
    }
    g_watch.silent = 0;
    if (acc_cfg_dump_is_empty(dump)) resend_session(ctx);
}

