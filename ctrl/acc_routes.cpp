#include "ctrl/acc_routes.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/socket_info.h"
#include "common/strutil.h"
#include "ctrl/acc_ctrl_msg.h"
#include "ctrl/acc_record.h"
#include "ctrl/acc_state.h"
#include "ctrl/http_reply.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/login_record.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <limits>
#include <optional>

namespace {

// An integer value of key; false when missing or not an integer.
bool get_int(json_object *obj, const char *key, int64_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    *out = json_object_get_int64(v);
    return true;
}

bool get_u32(json_object *obj, const char *key, uint32_t *out)
{
    int64_t v = 0;
    if (!get_int(obj, key, &v) || v < 0 || v > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool get_str(json_object *obj, const char *key, char *dst, size_t size)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return false;
    acc_strlcpy(dst, json_object_get_string(v), size);
    return true;
}

// Method, input buffer and body of a POST route. label is the route's
// log prefix ("[accStatus]", ...), post_fmt its POST DATA message.
uint8_t read_post_body(evhttp_request *req, request_body *body, const char *label,
                       const char *post_fmt, bool need_length)
{
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    evbuffer *in = evhttp_request_get_input_buffer(req);
    if (!in) {
        LOG_E("%s get http request data failed!", label);
        return ACC_ERR_HTTP_DATA;
    }
    if (need_length && evbuffer_get_length(in) == 0) {
        LOG_E("get http data length failed!");
        return ACC_ERR_GENERAL;
    }
    uint8_t rc = read_request_body(req, body);
    if (rc == ACC_ERR_NO_MEMORY) {
        LOG_E("%s malloc failed! errno : %d, msg : %s.", label, errno, strerror(errno));
        return rc;
    }
    if (rc != 0) return rc;
    LOG_D(post_fmt, static_cast<int>(body->length), body->data.get());
    return 0;
}

// Shared by the status routes: login, JSON and (with check_user) the
// user id.
uint8_t parse_get_acc_state_data(ctrl_context *ctx, const request_body &body, bool check_user)
{
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[accState] user login error!");
        return ACC_ERR_LOGIN;
    }
    json_ptr obj(parse_json_text(std::string_view(body.data.get(), body.length)));
    if (!obj) {
        LOG_E("[accState] parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    if (!check_user) return 0;
    int64_t uid = 0;
    if (!json_object_is_type(obj.get(), json_type_object) || !get_int(obj.get(), "userId", &uid)) {
        LOG_E("[accState] cannot find userId object.");
        return ACC_ERR_JSON_KEY;
    }
    if (uid != get_login_user_id(ctx)) {
        LOG_E("[accState] userId match error!.");
        return ACC_ERR_USER_ID;
    }
    return 0;
}

uint8_t proc_get_acc_status_request(ctrl_context *ctx, evhttp_request *req, bool status_route)
{
    request_body body{};
    uint8_t rc = read_post_body(req, &body, "[accStatus]",
                                status_route ? "POST DATA -> [get acc status] len : [%d], data : %s."
                                             : "POST DATA -> [get acc info] len : [%d], data : %s.",
                                false);
    if (rc == 0) rc = parse_get_acc_state_data(ctx, body, status_route);
    if (rc != 0) LOG_E("[accStatus] parse acc state request data failed.");
    return rc;
}

// The reply of both status routes; status_route adds the device and
// checks the user.
std::optional<uint8_t> acc_status_reply(ctrl_context *ctx, evhttp_request *req, json_object *reply,
                                        bool status_route)
{
    // One reading serves the reply and the clear below: a failure that
    // lands while the reply is built must not be cleared unreported.
    const uint8_t state = ctx->acc_state.load();
    uint8_t rc = proc_get_acc_status_request(ctx, req, status_route);
    if (rc != 0) {
        LOG_E("[accStatus] proc get acc status request data failed!");
    } else {
        json_object *arr = json_object_new_array();
        if (!arr) {
            LOG_E("[accStatus] create new json array object failed.");
            rc = ACC_ERR_JSON_CREATE;
        } else {
            (void)fill_acc_status_response_data(ctx, arr, status_route, state);
            if (json_object_object_add(reply, "accInfo", arr) != 0) {
                json_object_put(arr);
                rc = ACC_ERR_JSON_CREATE;
            }
        }
        if (rc != 0) LOG_E("[accStatus] fill acc state response data failed!");
    }
    const acc_texts_t texts = get_acc_texts();
    // idle has no warning: the record of a finished acceleration may not
    // be cleared yet (the acceleration thread clears it)
    const uint32_t warn = state != ACC_IDLE ? ctx->acc_info.warnCode.load() : 0;
    uint8_t env = warn != 0 ? add_reply_envelope(reply, rc, warn, texts.warnMsg)
                            : add_reply_envelope(reply, rc);
    // a finished acceleration is reported once, then cleared (unless it
    // has changed since it was read)
    if (state != ACC_IDLE && !is_do_acc(state) && set_do_acc_state_if(state, ACC_IDLE) == ACC_STATE_ERR_VALUE)
        LOG_E("[accStatus] clear acc state failed!");
    if (env != 0) return std::nullopt;
    return rc;
}

constexpr route_texts kAccStatusTexts = {.no_object = "[accStatus] create new json object failed!",
                                         .sent_fmt = "[accStatus] response data len : %d, data : %s.",
                                         .sent_length = true};

void acc_status_common(evhttp_request *req, void *arg, bool status_route)
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kAccStatusTexts,
                [&](json_object *reply) { return acc_status_reply(ctx, req, reply, status_route); });
}

uint8_t proc_do_acc_request(ctrl_context *ctx, evhttp_request *req)
{
    request_body body{};
    uint8_t rc = read_post_body(req, &body, "[doAcc]", "POST DATA -> [do acc] len : [%d], data : %s.",
                                true);
    if (rc != 0) return rc;
    // each failure of the body is logged once, by the check that finds it
    return parse_do_acc_request_data(ctx, body.data.get(), body.length);
}

uint8_t do_acc_ctrl_cmd(ctrl_context *ctx)
{
    // control_do_acc_game logs why a command was not sent
    const uint8_t type = ctx->acc_request.ctrlType;
    if (type != ACC_SUBCMD_START) return control_do_acc_game(ctx, type) == 0 ? 0 : ACC_ERR_GENERAL;
    const uint8_t now = ctx->acc_state.load();
    if (is_do_acc(now)) {
        LOG_E("accState is error! ucAccState : %d.", now);
        return ACC_ERR_ACC_STATE;
    }
    // Only this thread writes the start number; the acceleration thread
    // takes a start datagram only while its number is the latest.
    ctx->acc_start_id = ctx->acc_start_id.load() + 1;
    // The state is ACC_START before the thread can read the command, so
    // its first change is never overwritten by this one. Recording it
    // does not wait: the start's effects are the acceleration thread's.
    if (set_do_acc_state(ACC_START) != 0) return ACC_ERR_GENERAL;
    if (control_do_acc_game(ctx, type) != 0) {
        // undo the start; its datagram never left
        (void)set_do_acc_state(ACC_IDLE);
        return ACC_ERR_GENERAL;
    }
    return 0;
}

std::optional<uint8_t> do_acc_reply(ctrl_context *ctx, evhttp_request *req, json_object *reply)
{
    uint8_t rc = proc_do_acc_request(ctx, req);
    if (rc == 0) rc = do_acc_ctrl_cmd(ctx);
    if (add_reply_envelope(reply, rc) != 0) return std::nullopt;
    return rc;
}

constexpr route_texts kDoAccTexts = {.no_object = "[doAcc] create new json object failed!",
                                     .sent_fmt = "[doAcc] response data len : %d, data : %s.",
                                     .sent_length = true};

uint8_t get_acc_record_data(ctrl_context *ctx, int64_t user_id, json_object **record)
{
    *record = nullptr;
    char *buf = nullptr;
    size_t len = 0;
    if (get_acc_game_record(ctx->cfg.game_info, &buf, &len) != 0) {
        LOG_E("get acc record failed!");
        return ACC_ERR_READ;
    }
    buf_ptr owner(buf);
    json_ptr obj(parse_json_text(std::string_view(buf, len)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[accRecord] parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    int64_t file_user = 0;
    if (!get_int(obj.get(), "userId", &file_user)) {
        LOG_E("[accRecord] cannot find userId object.");
        return ACC_ERR_JSON_KEY;
    }
    if (file_user != user_id) {
        LOG_E("[accRecord] userid do not match, record userId : %lu, userId : %lu.",
              static_cast<unsigned long>(file_user), static_cast<unsigned long>(user_id));
        return ACC_ERR_USER_ID;
    }
    json_object *rec = nullptr;
    if (!json_object_object_get_ex(obj.get(), "record", &rec) ||
        !json_object_is_type(rec, json_type_string)) {
        LOG_E("[accRecord] cannot find record object.");
        return ACC_ERR_JSON_KEY;
    }
    json_object *parsed = parse_json_text(json_object_get_string(rec));
    if (!parsed) {
        LOG_E("[accRecord] parse record object failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    *record = parsed;
    return 0;
}

uint8_t proc_get_acc_record_request(ctrl_context *ctx, evhttp_request *req, json_object *reply)
{
    request_body body{};
    uint8_t rc = read_post_body(req, &body, "[accRecord]",
                                "POST DATA -> [get acc record] len : [%d], data : %s.", false);
    if (rc != 0) return rc;
    json_ptr obj(parse_json_text(std::string_view(body.data.get(), body.length)));
    if (!obj) {
        LOG_E("[accRecord] parse json failed.");
        rc = ACC_ERR_JSON_FORMAT;
    } else if (int64_t uid = 0;
               !json_object_is_type(obj.get(), json_type_object) || !get_int(obj.get(), "userId", &uid)) {
        LOG_E("[accRecord] cannot find userId object.");
        rc = ACC_ERR_JSON_KEY;
    } else {
        json_object *record = nullptr;
        if (get_acc_record_data(ctx, uid, &record) != 0) record = json_object_new_array();
        if (!record || json_object_object_add(reply, "record", record) != 0) {
            json_object_put(record);
            LOG_E("[accRecord] cannot find record object.");
            return ACC_ERR_JSON_KEY;
        }
        return 0;
    }
    LOG_E("proc get acc record request failed!");
    return rc;
}

constexpr route_texts kAccRecordTexts = {.no_object = "[accRecord] create new json object failed!",
                                         .sent_fmt = "[accRecord] response data len : %d, data : %s.",
                                         .sent_length = true};

}  // namespace

uint8_t control_do_acc_game(ctrl_context *ctx, uint8_t cmd)
{
    if (cmd != ACC_SUBCMD_START && cmd != ACC_SUBCMD_STOP) {
        LOG_E("do acc command failed! ucDoCmd : %d.", cmd);
        return 1;
    }
    // a start carries its request: the acceleration thread reads only this
    std::string text;
    switch (build_acc_ctrl_msg(cmd, &ctx->acc_request, ctx->acc_start_id.load(), &text)) {
    case ACC_CTRL_MSG_OK:
        break;
    case ACC_CTRL_MSG_TOO_LONG:
        LOG_E(" data is too long!");
        return 1;
    default:
        LOG_E("create new object failed!");
        return 1;
    }
    sockaddr_un dst = make_unix_addr(CTRL_FD_PATH);
    if (sendto(ctx->cmd_send_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&dst),
               UNIX_ADDR_LEN) != static_cast<ssize_t>(text.size())) {
        LOG_E("[doAcc] sendto do acc cmd failed! fd : %d, errno : %d, msg : %s.", ctx->cmd_send_fd,
              errno, strerror(errno));
        return 1;
    }
    return 0;
}

uint8_t fill_acc_status_response_data(ctrl_context *ctx, json_object *arr, bool devs,
                                      uint8_t state)
{
    if (state == ACC_IDLE) return 0;
    const acc_info_t &info = ctx->acc_info;
    const acc_texts_t t = get_acc_texts();
    const int64_t start = info.start_time;
    // no success yet: no time accelerated
    const uint32_t acc_time = start != 0 ? static_cast<uint32_t>(time(nullptr) - start) : 0;
    json_ptr e(json_object_new_object());
    if (!e) {
        LOG_E("[accStatus] create new json object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    json_object *p = e.get();
    bool ok = json_add(p, "accStatus", json_object_new_int(is_acc_success(state) ? uint8_t{ACC_SUCCESS} : state)) &&
              add_acc_game_fields(p, info, t, acc_time);
    if (!ok) {
        LOG_E("[accStatus] create new json object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    if (devs) {
        if (!add_acc_devs(p, info, t)) {
            LOG_E("[accStatus] create new json object failed.");
            return ACC_ERR_JSON_CREATE;
        }
    }
    if (json_object_array_add(arr, e.get()) != 0) {
        LOG_E("[accStatus] create new json object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    e.release();
    return 0;
}

uint8_t check_now_acc_game_state(ctrl_context *ctx, int ctrl_type, uint32_t game_id)
{
    if (game_id == 0) {
        LOG_E("[doAcc] gameId is error! gameId : %u.", game_id);
        return ACC_ERR_ARG;
    }
    const bool active = is_do_acc(ctx->acc_state.load());
    if (ctrl_type == ACC_SUBCMD_START && active) {
        LOG_E("[doAcc] do acc control resource be used!");
        return ACC_ERR_GENERAL;
    }
    if (ctrl_type == ACC_SUBCMD_STOP) {
        if (!active) {
            LOG_E("[doAcc] not game had been acced!");
            return ACC_ERR_GENERAL;
        }
        if (game_id != ctx->acc_info.gameId) {
            LOG_E("[doAcc] gameId is not match!");
            return ACC_ERR_GENERAL;
        }
    }
    return 0;
}

uint8_t parse_do_acc_request_data(ctrl_context *ctx, const char *text, size_t len)
{
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[doAcc] user login error!");
        return ACC_ERR_LOGIN;
    }
    json_ptr obj(parse_json_text(std::string_view(text, len)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[doAcc] parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    int64_t uid = 0;
    if (!get_int(obj.get(), "userId", &uid)) {
        LOG_E("[doAcc] cannot find userId object.");
        return ACC_ERR_JSON_KEY;
    }
    if (uid != get_login_user_id(ctx)) {
        LOG_E("[doAcc] userId match error!.");
        return ACC_ERR_USER_ID;
    }
    json_object *d = nullptr;
    if (!json_object_object_get_ex(obj.get(), "doAcc", &d) || !json_object_is_type(d, json_type_object)) {
        LOG_E("[doAcc] cannot find doAcc object.");
        return ACC_ERR_JSON_KEY;
    }
    int64_t ctrl_type = 0;
    if (!get_int(d, "ctrlType", &ctrl_type) || ctrl_type < 0 || ctrl_type > 255) {
        LOG_E("[doAcc] cannot find ctrlType object.");
        return ACC_ERR_JSON_KEY;
    }
    uint32_t game_id = 0;
    if (!get_u32(d, "gameId", &game_id)) {
        LOG_E("[doAcc] cannot find gameId object.");
        return ACC_ERR_JSON_KEY;
    }
    if (uint8_t rc = check_now_acc_game_state(ctx, static_cast<int>(ctrl_type), game_id); rc != 0)
        return rc;
    acc_request_t &r = ctx->acc_request;
    r.ctrlType = static_cast<uint8_t>(ctrl_type);
    r.gameId = game_id;
    if (!get_u32(d, "gameType", &r.gameType)) {
        LOG_E("[doAcc] cannot find gameType object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!get_u32(d, "gameArea", &r.gameArea)) {
        LOG_E("[doAcc] cannot find gameArea object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!get_u32(d, "serverid", &r.serverid)) r.serverid = r.gameArea;
    int64_t dev_type = 0;
    if (!get_int(d, "devType", &dev_type) || dev_type < 0 || dev_type > 255) {
        LOG_E("[doAcc] cannot find devType object.");
        return ACC_ERR_JSON_KEY;
    }
    r.devType = static_cast<uint8_t>(dev_type);
    if (!get_str(d, "devIpv4", r.devIpv4, sizeof(r.devIpv4))) {
        LOG_E("[doAcc] cannot find devIpv4 object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!get_str(d, "devMac", r.devMac, sizeof(r.devMac))) {
        LOG_E("[doAcc] cannot find devMac object.");
        return ACC_ERR_JSON_KEY;
    }
    // optional: an absent name keeps the earlier request's value
    (void)get_str(d, "gameName", r.gameName, sizeof(r.gameName));
    (void)get_str(d, "gameAreaName", r.gameAreaName, sizeof(r.gameAreaName));
    (void)get_str(d, "zoneName", r.zoneName, sizeof(r.zoneName));
    (void)get_str(d, "serverName", r.serverName, sizeof(r.serverName));
    return 0;
}

void get_acc_status_cb(evhttp_request *req, void *arg) noexcept { acc_status_common(req, arg, true); }

void get_acc_info_cb(evhttp_request *req, void *arg) noexcept { acc_status_common(req, arg, false); }

void do_acc_control_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kDoAccTexts, [&](json_object *reply) { return do_acc_reply(ctx, req, reply); });
}

void get_acc_record_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kAccRecordTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        uint8_t rc = proc_get_acc_record_request(ctx, req, reply);
        if (add_reply_envelope(reply, rc) != 0) return std::nullopt;
        return rc;
    });
}
