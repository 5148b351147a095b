#include "ctrl/acc_thread.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/epoll_loop.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "common/socks5_codec.h"
#include "ctrl/acc_cfg.h"
#include "ctrl/acc_ctrl_msg.h"
#include "ctrl/acc_log.h"
#include "ctrl/acc_record.h"
#include "ctrl/acc_state.h"
#include "ctrl/echo_thread.h"
#include "ctrl/node_speed.h"
#include "ctrl/proxy_watch.h"
#include "ctrl/sys_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace {

// Failed first set-ups of the current link, shared by the acceleration
// thread's handlers.
std::atomic<int> g_master_retry{0};
// Not SOCKS5: the master link's own messages after its handshake.
constexpr uint8_t kHeartbeat[] = {0x2A, 0x00};
constexpr uint8_t kRedialSuffix[] = {0x04, 0x06};
// The master link's CONNECT asks for 0.0.0.0:5555.
constexpr uint16_t kMasterConnectPort = 5555;

int64_t now_sec() { return static_cast<int64_t>(time(nullptr)); }

void sleep_sec(int s) { sleep_ms(static_cast<uint32_t>(s) * 1000); }

// Sends all of len bytes on the non-blocking link. 0 or 1.
uint8_t send_master(int fd, const uint8_t *data, size_t len)
{
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_E("send master connect data failed! fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
            return 1;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

// Takes the link out of the loop and closes it, once.
void close_master(ctrl_context *ctx)
{
    int fd = take_master_fd();
    if (fd <= 0) return;
    if (epoll_ctl_event(ctx->epoll_fd, fd, EPOLLIN, EVENT_OP_DEL) != 0)
        LOG_D("[master] epoll del fd : %d failed.", fd);
    close(fd);
}

void send_heartbeat(ctrl_context *ctx)
{
    int fd = ctx->acc_info.master_fd;
    ctx->acc_info.last_heartbeat = now_sec();
    if (fd > 0 && send_master(fd, kHeartbeat, sizeof kHeartbeat) != 0) LOG_W("[master] send heartbeat failed!");
}

void change_state(uint8_t state)
{
    if (set_do_acc_state(state) != 0) LOG_E("set acc state failed! state : %d.", state);
}

uint8_t master_select_method_request(int fd)
{
    uint8_t buf[sizeof(SOCKS5_METHOD_REQ)];
    const size_t len = socks5_encode_method_request(buf, sizeof buf);
    if (send_master(fd, buf, len) != 0) {
        LOG_E("send select method request faield. errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    return 0;
}

uint8_t master_encp_auth_request(ctrl_context *ctx, int fd)
{
    acc_node_t node = get_acc_node();
    if (node.userName[0] == '\0') {
        LOG_E("username's length is 0.");
        return 1;
    }
    if (node.vpnPassword[0] == '\0') {
        LOG_E("password's length is 0.");
        return 1;
    }
    uint8_t buf[2 + 2 * MASTER_CRED_MAX + 2 + 2];
    size_t len = master_encp_auth_message(buf, sizeof buf, node.userName, node.vpnPassword,
                                          ctx->acc_state.load() == ACC_REDIALING);
    if (len == 0) {
        LOG_E("[master] user name or password is too long!");
        return 1;
    }
    return send_master(fd, buf, len);
}

uint8_t master_connect_request(int fd)
{
    uint8_t buf[sizeof(SOCKS5_CONNECT_REQ)];
    const size_t len = socks5_encode_connect_request(buf, sizeof buf, htonl(INADDR_ANY), htons(kMasterConnectPort));
    return send_master(fd, buf, len);
}

// The link failed (end of stream, read error, failed step).
void on_master_failure(ctrl_context *ctx, int fd, long ret)
{
    acc_info_t &info = ctx->acc_info;
    uint8_t mstate = info.master_state;
    if (mstate == MASTER_CONNECTED || info.last_received != 0) {
        g_master_retry = 0;
        LOG_D("master error,and set AccState=ACC_RECONNET");
        change_state(ACC_RECONNET);
        return;
    }
    int retry = g_master_retry;
    LOG_D("fd : %d, ret : %d, master state : %d, retry : %d.", fd, static_cast<int>(ret), mstate, retry);
    if (retry >= MASTER_FIRST_SETUP_RETRIES) {
        g_master_retry = 0;
        LOG_E("[master] master reconnect error to max 6 times.fd : %d, ret : %d, ucStatus : %d, ucMasterState : %d.",
              fd, static_cast<int>(ret), ctx->acc_state.load(), mstate);
        change_state(ACC_LINK_FAILED);
        return;
    }
    close_master(ctx);
    g_master_retry = retry + 1;
    if (create_proxy_master(ctx) != 0) LOG_E("create master link failed!");
}

void handle_master(ctrl_context *ctx, int fd)
{
    uint8_t buf[ACC_READ_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    acc_info_t &info = ctx->acc_info;
    // a stop may have ended the acceleration while this link was being made
    uint8_t state = ctx->acc_state;
    if (state != ACC_DIALING && state != ACC_REDIALING && state != ACC_SUCCESS) {
        LOG_D("[master] link event in state %d, close fd : %d.", state, fd);
        close_master(ctx);
        return;
    }
    if (n > 0 && info.master_state == MASTER_CONNECTED) {
        info.last_received = now_sec();
        return;
    }
    if (n > 0 && proc_master_connect_event(ctx, buf, static_cast<size_t>(n)) == 0) {
        if (info.master_state == MASTER_CONNECTED) {
            g_master_retry = 0;
            // The CONNECT reply is the node's first word on the new link:
            // a break before any later data must still get its 61 s of
            // re-link attempts instead of failing at once.
            info.last_received = now_sec();
        }
        return;
    }
    on_master_failure(ctx, fd, static_cast<long>(n));
}

void handle_ctrl(ctrl_context *ctx, int fd)
{
    char buf[ACC_READ_MAX + 1] = {};
    ssize_t n = recv(fd, buf, ACC_READ_MAX, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        LOG_E("[acc] read data failed! fd : %d, errno : %d, msg : %s.", fd, errno, strerror(errno));
        return;
    }
    if (proc_acc_control_data(ctx, buf, static_cast<size_t>(n)) != 0) LOG_D("[acc] control data dropped.");
}

// A start, in its order: the request's effects (record, sets, proxy
// cleared), the acquisition, its lists applied, then the master link.
// Each failure is logged where it is found; the state says the rest.
uint8_t start_acc_game(ctrl_context *ctx, json_object *msg)
{
    acc_request_t request;
    uint32_t start_id = 0;
    if (read_acc_ctrl_request(msg, &request, &start_id) != 0) {
        LOG_E("[acc] start command without its request!");
        return 1;
    }
    // a stop, or a newer start, may have come since this one was sent
    if (ctx->acc_state.load() != ACC_START || start_id != ctx->acc_start_id.load()) {
        LOG_W("[acc] start %u withdrawn, state : %d.", start_id, ctx->acc_state.load());
        return 0;
    }
    // a new link gets its own count of first set-ups
    g_master_retry = 0;
    if (begin_acc_start(request) != 0) {
        (void)set_do_acc_state_if(ACC_START, ACC_CFG_FAILED);
        return 1;
    }
    acc_cfg_lists lists;
    uint8_t rc = get_acc_cfg_from_websvr(ctx, &lists);
    if (rc == ACC_CFG_WITHDRAWN) return 0;
    if (rc != 0 || apply_acc_cfg(ctx, std::move(lists)) != 0) {
        LOG_E("get acc cfg failed!");
        // a stop during the acquisition keeps its own course
        (void)set_do_acc_state_if(ACC_START, ACC_CFG_FAILED);
        return 1;
    }
    if (set_do_acc_state_if(ACC_START, ACC_DIALING) != 0) {
        LOG_W("[acc] acceleration ended during its set-up, state : %d.", ctx->acc_state.load());
        return 1;
    }
    if (create_proxy_master(ctx) != 0) {
        LOG_E("create proxy master failed!");
        change_state(ACC_LINK_FAILED);
        return 1;
    }
    return 0;
}

void handle_wake(int fd)
{
    uint64_t n = 0;
    if (read(fd, &n, sizeof n) < 0 && errno != EAGAIN)
        LOG_W("[acc] read wake fd failed! errno : %d, msg : %s.", errno, strerror(errno));
    apply_acc_state_changes();
}

}  // namespace

size_t master_encp_auth_message(uint8_t *buf, size_t size, const char *user, const char *password, bool redial)
{
    size_t ul = user ? strnlen(user, MASTER_CRED_MAX + 1) : 0;
    size_t pl = password ? strnlen(password, MASTER_CRED_MAX + 1) : 0;
    if (ul > MASTER_CRED_MAX || pl > MASTER_CRED_MAX) return 0;
    const size_t suffix = redial ? sizeof kRedialSuffix : 0;
    if (!buf || size < suffix) return 0;
    size_t len = socks5_encode_auth_request(buf, size - suffix, std::string_view(user ? user : "", ul),
                                            std::string_view(password ? password : "", pl));
    if (len == 0) return 0;
    if (redial) {
        memcpy(buf + len, kRedialSuffix, sizeof kRedialSuffix);
        len += sizeof kRedialSuffix;
    }
    return len;
}

uint8_t master_select_method_response(const uint8_t *data, size_t len)
{
    if (socks5_reply_is(data, len, SOCKS5_METHOD_USERPASS)) return 0;
    LOG_E("[tcp] socks5 select method failed!");
    return 1;
}

uint8_t master_auth_response(const uint8_t *data, size_t len)
{
    if (socks5_reply_is(data, len, SOCKS5_REPLY_OK)) return 0;
    LOG_E("[tcp] socks5 auth failed!");
    return 1;
}

uint8_t master_connect_response(const uint8_t *data, size_t len)
{
    if (socks5_reply_is(data, len, SOCKS5_REPLY_OK)) return 0;
    LOG_E("[tcp] socks5 connect failed!");
    return 1;
}

uint8_t proc_master_connect_event(ctrl_context *ctx, const uint8_t *data, size_t len)
{
    acc_info_t &info = ctx->acc_info;
    int fd = info.master_fd;
    switch (info.master_state.load()) {
    case MASTER_METHOD_SENT:
        if (master_select_method_response(data, len) != 0) {
            LOG_E("master select method failed!");
            return 1;
        }
        if (master_encp_auth_request(ctx, fd) != 0) {
            LOG_E("[tcp] encap socks5 auth request failed!");
            return 1;
        }
        info.master_state = MASTER_AUTH_SENT;
        return 0;
    case MASTER_AUTH_SENT:
        if (master_auth_response(data, len) != 0) {
            LOG_E("master auth failed!");
            return 1;
        }
        if (master_connect_request(fd) != 0) {
            LOG_E("[tcp] encap socks5 connect request failed!");
            return 1;
        }
        info.master_state = MASTER_CONNECT_SENT;
        return 0;
    case MASTER_CONNECT_SENT:
        if (master_connect_response(data, len) != 0) {
            LOG_E("master connect failed!");
            return 1;
        }
        info.master_state = MASTER_CONNECTED;
        change_state(ACC_SUCCESS);
        // a failed hand-over to the proxy has already stopped everything
        if (ctx->acc_state != ACC_SUCCESS) return 0;
        // started once the state is success, which the thread watches
        if (acc_game_udp_echo(ctx) != 0) LOG_W("create acc game udp echo thread failed!");
        if (save_acc_record(ctx) != 0) LOG_W("[save] save acc record failed!");
        send_heartbeat(ctx);
        return 0;
    default:
        LOG_E("[tcp] tcp link state error!");
        return 1;
    }
}

uint8_t create_proxy_master(ctrl_context *ctx)
{
    // the link of an earlier try, if any, goes first
    close_master(ctx);
    sleep_sec(2);
    acc_node_t node = get_acc_node();
    int raw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) {
        LOG_E("[master] create master socket failed! node : [%s], errno : %d, msg : %s.", node.ip, errno,
              strerror(errno));
        return 7;
    }
    unique_fd fd(raw);
    LOG_D("[master] ip : %s, port : %d.", node.ip, MASTER_PORT);
    timeval tv{2, 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        LOG_E("[master] setsockopt failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(MASTER_PORT);
    if (inet_pton(AF_INET, node.ip, &dst.sin_addr) != 1) {
        LOG_E("[master] connect failed, errno : %d, msg : %s.", EINVAL, "bad node address");
        return 1;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        LOG_E("[master] connect failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG_E("[master] set nonblock failed, errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    if (epoll_ctl_event(ctx->epoll_fd, fd.get(), EPOLLIN, EVENT_OP_ADD) != 0) {
        LOG_E("[master] epoll add event failed!");
        return 1;
    }
    if (master_select_method_request(fd.get()) != 0) {
        LOG_E("[master] send socks5 select method request failed!");
        (void)epoll_ctl_event(ctx->epoll_fd, fd.get(), EPOLLIN, EVENT_OP_DEL);
        return 1;
    }
    acc_info_t &info = ctx->acc_info;
    info.master_state = MASTER_METHOD_SENT;
    info.dial_time = now_sec();
    set_master_fd(fd.release());
    LOG_D("[master] create master fd : %d.", info.master_fd.load());
    return 0;
}

void receive_ctrl_log_level_data(json_object *msg) { log_proc_level_msg(msg); }

uint8_t contrl_acc_game(ctrl_context *ctx, json_object *msg)
{
    json_object *sub = get_json_key(msg, ctrl_proto::KEY_SUBCMD, json_type_int);
    if (!sub) {
        LOG_E("[acc] cannot find Subcmd object.");
        return 1;
    }
    switch (json_object_get_int64(sub)) {
    case ACC_SUBCMD_START:
        return start_acc_game(ctx, msg);
    case ACC_SUBCMD_STOP: {
        // another stop (a new login, a lost device) may have come first
        const uint8_t now = ctx->acc_state.load();
        if (!is_do_acc(now) || now == ACC_STOP) {
            LOG_D("[acc] nothing to stop, state : %d.", now);
            return 0;
        }
        change_state(ACC_STOP);
        return 0;
    }
    default:
        return 0;
    }
}

uint8_t proc_acc_control_data(ctrl_context *ctx, const char *text, size_t len)
{
    json_ptr obj(parse_json_text(std::string_view(text, len)));
    json_object *cmd = obj && json_object_is_type(obj.get(), json_type_object)
                           ? get_json_key(obj.get(), ctrl_proto::KEY_CMD, json_type_int)
                           : nullptr;
    if (!cmd) {
        LOG_E("parse json failed!");
        return 1;
    }
    switch (json_object_get_int64(cmd)) {
    case ACC_CMD_LOG_LEVEL:
        receive_ctrl_log_level_data(obj.get());
        return 0;
    case ACC_CMD_CONTROL:
        return contrl_acc_game(ctx, obj.get());
    default:
        return 0;
    }
}

uint8_t rcv_data(ctrl_context *ctx, int fd)
{
    if (ctx->acc_wake_fd > 0 && fd == ctx->acc_wake_fd) {
        handle_wake(fd);
        return 0;
    }
    if (fd == ctx->ctrl_fd) {
        handle_ctrl(ctx, fd);
        return 0;
    }
    if (fd > 0 && fd == ctx->acc_info.master_fd) {
        handle_master(ctx, fd);
        return 0;
    }
    LOG_W("do not process this event, fd : %d, ret : %d.", fd, 0);
    (void)epoll_ctl_event(ctx->epoll_fd, fd, EPOLLIN, EVENT_OP_DEL);
    close(fd);
    return 1;
}

uint8_t proc_acc_game_state(ctrl_context *ctx)
{
    uint8_t rc = 0;
    if (post_active_log() != 0) {
        LOG_W("post active log data failed!");
        rc = 1;
    }
    watch_proxy(ctx, mono_ms());
    acc_info_t &info = ctx->acc_info;
    uint32_t game = info.gameId;
    if (game == 0) return rc;
    int64_t now = now_sec();
    acc_node_t node = get_acc_node();
    switch (ctx->acc_state.load()) {
    case ACC_DIALING:
        if (now - info.dial_time > MASTER_DIAL_TIMEOUT_SEC) {
            LOG_W("gameid %d, acc node : %s, dial timeout!", static_cast<int>(game), node.ip);
            change_state(ACC_DIAL_TIMEOUT);
        }
        break;
    case ACC_SUCCESS:
        if (now - info.last_heartbeat > MASTER_HEARTBEAT_SEC) send_heartbeat(ctx);
        break;
    case ACC_RECONNET:
        close_master(ctx);
        if (now - info.last_received < MASTER_RECONNECT_LIMIT_SEC) {
            info.master_state = MASTER_NONE;
            if (create_proxy_master(ctx) == 0) change_state(ACC_REDIALING);
        } else {
            LOG_D("gameid %d, acc node : %s, reconnet timeout!", static_cast<int>(game), node.ip);
            change_state(ACC_LINK_FAILED);
        }
        break;
    case ACC_REDIALING:
        if (now - info.dial_time > MASTER_DIAL_TIMEOUT_SEC) {
            LOG_W("gameid %d, acc node : %s, dial timeout!", static_cast<int>(game), node.ip);
            change_state(ACC_RECONNET);
        }
        break;
    default:
        break;
    }
    return rc;
}

void *acc_game_thread(void *arg)
{
    ctrl_context *ctx = static_cast<ctrl_context *>(arg);
    LOG_I("[acc] acc game pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    mark_acc_thread();
    // changes recorded before this thread ran
    apply_acc_state_changes();
    auto step = [ctx] {
        apply_acc_state_changes();
        if (proc_acc_game_state(ctx) != 0) LOG_W("proc acc game state abnormal!");
        return ACC_EPOLL_WAIT_MS;
    };
    auto on_event = [ctx](const epoll_event &e) {
        int fd = e.data.fd;
        uint32_t ev = e.events;
        switch (epoll_event_kind(ev)) {
        case EPOLL_KIND_IN:
            (void)rcv_data(ctx, fd);
            break;
        case EPOLL_KIND_OUT:
            LOG_I("[acc] epoll evnets : Send data!!");
            break;
        case EPOLL_KIND_ERR:
            LOG_I("[acc] error events = 0x%x close fault file descripter", ev);
            if (fd == ctx->ctrl_fd || (fd > 0 && fd == ctx->acc_wake_fd)) break;  // its inputs: keep them
            if (fd > 0 && fd == ctx->acc_info.master_fd) {
                // a broken link goes through the same path as a failed read
                on_master_failure(ctx, fd, -1);
            } else {
                (void)epoll_ctl_event(ctx->epoll_fd, fd, EPOLLIN, EVENT_OP_DEL);
                close(fd);
            }
            break;
        default:
            LOG_W("[acc] events = 0x%x.", ev);
            break;
        }
    };
    auto on_error = [](int err) {
        LOG_W("[acc] epoll wait failed, errno : %d, msg : %s.", err, strerror(err));
        return true;
    };
    epoll_run<ACC_EPOLL_MAX_EVENTS>(ctx->epoll_fd, step, on_event, on_error);
    return nullptr;
}

uint8_t acc_thread_prepare(ctrl_context *ctx)
{
    ctx->acc_wake_fd = -1;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        LOG_E("[acc] create wake fd failed! errno : %d, msg : %s.", errno, strerror(errno));
        return 1;
    }
    if (epoll_ctl_event(ctx->epoll_fd, fd, EPOLLIN, EVENT_OP_ADD) != 0) {
        LOG_E("[acc] epoll add wake fd failed!");
        close(fd);
        return 1;
    }
    ctx->acc_wake_fd = fd;
    set_acc_wake_fd(fd);
    return 0;
}

uint8_t acc_thread_start(ctrl_context *ctx, pthread_t *tid)
{
    set_acc_clear_hook(clear_node_table);
    if (pthread_create(tid, nullptr, acc_game_thread, ctx) == 0) return 0;
    // no owner will ever run: the callers carry out their changes
    set_acc_wake_fd(-1);
    return 1;
}
