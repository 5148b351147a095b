#include "ctrl/acc_state.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/strutil.h"
#include "ctrl/acc_log.h"
#include "ctrl/acc_record.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/json_util.h"
#include "ctrl/proxy_cfg.h"
#include "ctrl/sys_helpers.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

namespace {

// One recorded change; sets_gone: the stop sequence destroyed the sets
// already, so its return to idle does not again.
struct state_change {
    uint8_t last;
    uint8_t state;
    bool sets_gone;
};

// acc_state's writes and the queue of their effects, in one order.
std::mutex g_state_mu;
std::deque<state_change> g_changes;
// One applier at a time: the owner thread, or before it exists the
// callers themselves.
std::mutex g_apply_mu;
thread_local bool t_applying = false;
// acc_info.texts and acc_node.
std::mutex g_text_mu;
std::atomic<acc_clear_hook_fn> g_clear_hook{nullptr};
// The owner of the effects: its wake descriptor, and the thread once it
// has marked itself (g_owner is written before the release store).
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_owner_marked{false};
pthread_t g_owner{};

bool on_owner_thread()
{
    if (g_wake_fd.load() < 0) return true;
    return g_owner_marked.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_owner);
}

void wake_owner()
{
    const uint64_t one = 1;
    int fd = g_wake_fd.load();
    if (fd >= 0 && write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one) && errno != EAGAIN)
        LOG_E("wake acc thread failed! errno : %d, msg : %s.", errno, strerror(errno));
}

// Records a change (only from expected, when given) and has its effects
// carried out. 0 or ACC_STATE_MOVED_ON.
uint8_t record_state(uint8_t state, const uint8_t *expected, bool sets_gone)
{
    {
        std::lock_guard<std::mutex> lock(g_state_mu);
        ctrl_context &ctx = g_ctrl_ctx;
        if (expected && ctx.acc_state.load() != *expected) return ACC_STATE_MOVED_ON;
        const uint8_t last = ctx.acc_state.exchange(state);
        LOG_D("last acc state : %d, change acc state : %d.", last, state);
        g_changes.push_back({last, state, sets_gone});
    }
    if (on_owner_thread())
        apply_acc_state_changes();
    else
        wake_owner();
    return ACC_STATE_OK;
}

void session_drop(ctrl_context *)
{
    if (set_do_acc_state(ACC_STOP) != 0) LOG_E("stop acc game failed!");
}

void clear_proxy(ctrl_context *ctx) { clear_proxy_cfg(ctx->proxy_link_fd); }

// Close the link, destroy the sets, clear acc-proxy, back to idle.
void stop_sequence(ctrl_context *ctx)
{
    if (do_acc_stop() != 0) LOG_E("stop acc game failed!");
    ipset_tables_op(ctx->set_client_fd, ctx->cfg.set_names, IPSET_OP_DESTROY);
    clear_proxy(ctx);
    (void)record_state(ACC_IDLE, nullptr, true);
}

void enter_success(ctrl_context *ctx, uint8_t last)
{
    acc_info_t &info = ctx->acc_info;
    if (last != ACC_REDIALING) info.start_time = time(nullptr);
    info.delay = 0;
    const acc_node_t node = get_acc_node();
    const acc_texts_t texts = get_acc_texts();
    const proxy_link_cfg link{node.ip, node.userName, node.vpnPassword, texts.devIpv4,
                              ctx->cfg.set_names, texts.devMac};
    if (push_link_cfg(ctx->proxy_link_fd, last == ACC_REDIALING, link) != 0) {
        stop_sequence(ctx);
        return;
    }
    if (post_acc_log(ACC_LOG_SUCCESS, 0) != 0) LOG_W("post acc success log failed!");
    LOG_I("acc game success!!");
}

void apply_change(ctrl_context *ctx, const state_change &c)
{
    switch (c.state) {
    case ACC_IDLE:
        if (c.last == ACC_IDLE) break;
        if (!c.sets_gone) ipset_tables_op(ctx->set_client_fd, ctx->cfg.set_names, IPSET_OP_DESTROY);
        // an acceleration that succeeded joins the user's history
        if (ctx->acc_info.start_time != 0 && append_acc_history(ctx) != 0)
            LOG_W("[acc record] append acc history failed!");
        clear_acc_info();
        LOG_D("clear acc information!");
        break;
    case ACC_CFG_FAILED:
    case ACC_DIAL_TIMEOUT:
    case ACC_LINK_FAILED:
    case ACC_RECONNET:
        if (post_acc_log(ACC_LOG_FAILED, c.state) != 0) LOG_W("post acc failed log failed!");
        if (do_acc_stop() != 0) LOG_E("stop acc game failed!");
        clear_proxy(ctx);
        break;
    case ACC_SUCCESS:
        enter_success(ctx, c.last);
        break;
    case ACC_STOP:
        // a second stop (a lost device after a new login) while the
        // first is still queued: the first does it all
        if (c.last == ACC_STOP) break;
        if (post_acc_log(ACC_LOG_STOP, 0) != 0) LOG_W("post acc stop log failed!");
        stop_sequence(ctx);
        break;
    default:  // 1 (begin_acc_start), 3, 12 and the unnamed values: nothing
        break;
    }
}

}  // namespace

bool is_do_acc() { return is_do_acc(g_ctrl_ctx.acc_state.load()); }
bool is_acc_success() { return is_acc_success(g_ctrl_ctx.acc_state.load()); }

uint8_t set_do_acc_state(uint8_t state)
{
    if (state > ACC_STATE_MAX) {
        LOG_E("acc state %d is out of range!", state);
        return ACC_STATE_ERR_VALUE;
    }
    return record_state(state, nullptr, false);
}

uint8_t set_do_acc_state_if(uint8_t expected, uint8_t state)
{
    if (state > ACC_STATE_MAX) {
        LOG_E("acc state %d is out of range!", state);
        return ACC_STATE_ERR_VALUE;
    }
    return record_state(state, &expected, false);
}

void apply_acc_state_changes()
{
    // a change recorded by an effect is taken by the loop below
    if (t_applying) return;
    std::lock_guard<std::mutex> apply(g_apply_mu);
    t_applying = true;
    for (;;) {
        state_change c;
        {
            std::lock_guard<std::mutex> lock(g_state_mu);
            if (g_changes.empty()) break;
            c = g_changes.front();
            g_changes.pop_front();
        }
        apply_change(&g_ctrl_ctx, c);
    }
    t_applying = false;
}

void set_acc_wake_fd(int wake_fd) { g_wake_fd = wake_fd; }

void mark_acc_thread()
{
    g_owner = pthread_self();
    g_owner_marked.store(true, std::memory_order_release);
}

void unmark_acc_thread()
{
    g_owner_marked.store(false, std::memory_order_release);
    g_wake_fd = -1;
}

uint8_t begin_acc_start(const acc_request_t &request)
{
    ctrl_context *ctx = &g_ctrl_ctx;
    if (fill_acc_ing_game_info(request) != 0) {
        LOG_E("fill acc success information failed!");
        return 2;
    }
    // the node and lists of an earlier start are not this one's
    clear_acc_node();
    drop_kept_list_cfg();
    ipset_tables_op(ctx->set_client_fd, ctx->cfg.set_names, IPSET_OP_FLUSH);
    ipset_tables_op(ctx->set_client_fd, ctx->cfg.set_names, IPSET_OP_CREATE);
    clear_proxy(ctx);
    return 0;
}

uint8_t fill_acc_ing_game_info(const acc_request_t &r)
{
    if (r.gameId == 0) return 2;
    acc_info_t &info = g_ctrl_ctx.acc_info;
    info.gameType = static_cast<uint8_t>(r.gameType);
    info.gameId = r.gameId;
    info.gameArea = r.gameArea;
    info.serverid = r.serverid;
    info.devType = r.devType;
    std::lock_guard<std::mutex> lock(g_text_mu);
    acc_texts_t &t = info.texts;
    acc_strlcpy(t.gameName, r.gameName, sizeof(t.gameName));
    acc_strlcpy(t.gameAreaName, r.gameAreaName, sizeof(t.gameAreaName));
    acc_strlcpy(t.devMac, r.devMac, sizeof(t.devMac));
    acc_strlcpy(t.devName, r.devName, sizeof(t.devName));
    acc_strlcpy(t.devIpv4, r.devIpv4, sizeof(t.devIpv4));
    acc_strlcpy(t.zoneName, r.zoneName, sizeof(t.zoneName));
    acc_strlcpy(t.serverName, r.serverName, sizeof(t.serverName));
    return 0;
}

void clear_acc_info()
{
    acc_info_t &info = g_ctrl_ctx.acc_info;
    // the stop paths closed the link before the record goes
    if (int fd = take_master_fd(); fd > 0) close(fd);
    info.master_state = 0;
    info.node_count = 0;
    info.chosen_node = 0;
    info.last_heartbeat = 0;
    info.last_received = 0;
    info.gameType = 0;
    info.pkgLoss = 0;
    info.stability = 0;
    info.gameId = 0;
    info.gameArea = 0;
    info.serverid = 0;
    info.delay = 0;
    info.dial_time = 0;
    info.start_time = 0;
    info.devType = 0;
    info.warnCode = 0;
    {
        std::lock_guard<std::mutex> lock(g_text_mu);
        info.texts = acc_texts_t{};
        g_ctrl_ctx.acc_node = acc_node_t{};
    }
    drop_kept_list_cfg();
    if (acc_clear_hook_fn hook = g_clear_hook.load()) hook();
}

void set_master_fd(int fd) { g_ctrl_ctx.acc_info.master_fd = fd; }

int take_master_fd() { return g_ctrl_ctx.acc_info.master_fd.exchange(0); }

uint8_t do_acc_stop()
{
    int fd = take_master_fd();
    if (fd <= 0) return 0;
    if (close(fd) != 0) {
        LOG_E("close master fd failed! fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
        return 1;
    }
    return 0;
}

void set_acc_clear_hook(acc_clear_hook_fn fn) { g_clear_hook = fn; }

bool add_acc_game_fields(json_object *p, const acc_info_t &info, const acc_texts_t &t,
                         int64_t acc_time)
{
    return add_game_keys(p, info, t) &&
           json_add(p, "pkgLoss", json_object_new_int(info.pkgLoss)) &&
           json_add(p, "stability", json_object_new_int(info.stability)) &&
           json_add(p, "delay", json_object_new_int64(info.delay)) &&
           json_add(p, "accTime", json_object_new_int64(acc_time));
}

bool add_acc_devs(json_object *p, const acc_info_t &info, const acc_texts_t &t)
{
    json_ptr d(json_object_new_object());
    return d && json_add(d.get(), "devType", json_object_new_int(info.devType)) &&
           json_add(d.get(), "devIpv4", json_object_new_string(t.devIpv4)) &&
           json_add(d.get(), "devName", json_object_new_string(t.devName)) &&
           json_add(d.get(), "devMac", json_object_new_string(t.devMac)) &&
           json_add(p, "devs", d.release());
}

acc_texts_t get_acc_texts()
{
    std::lock_guard<std::mutex> lock(g_text_mu);
    return g_ctrl_ctx.acc_info.texts;
}

void set_acc_warn(uint32_t code, const char *msg)
{
    std::lock_guard<std::mutex> lock(g_text_mu);
    g_ctrl_ctx.acc_info.warnCode = code;
    acc_strlcpy(g_ctrl_ctx.acc_info.texts.warnMsg, msg ? msg : "",
                sizeof(g_ctrl_ctx.acc_info.texts.warnMsg));
}

acc_node_t get_acc_node()
{
    std::lock_guard<std::mutex> lock(g_text_mu);
    return g_ctrl_ctx.acc_node;
}

void set_acc_node(const acc_node_t &node)
{
    std::lock_guard<std::mutex> lock(g_text_mu);
    g_ctrl_ctx.acc_node = node;
}

void clear_acc_node()
{
    std::lock_guard<std::mutex> lock(g_text_mu);
    g_ctrl_ctx.acc_node = acc_node_t{};
}

void acc_state_init() { g_ctrl_ctx.on_session_drop = session_drop; }
