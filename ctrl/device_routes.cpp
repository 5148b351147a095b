#include "ctrl/device_routes.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ctrl/acc_record.h"
#include "ctrl/acc_state.h"
#include "ctrl/api_queue.h"
#include "ctrl/device_type.h"
#include "ctrl/https_client.h"
#include "ctrl/http_reply.h"
#include "ctrl/login.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/upgrade.h"
#include "ctrl/login_record.h"

#include <event2/http.h>
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace {

constexpr size_t kLimitedReplyMax = 1023;

// The route's body after the method and login checks of the caller,
// with the route's own texts for a missing buffer and for no memory
// (no_memory_fmt: "%s" the system's error text; null: the generic text).
uint8_t read_body(evhttp_request *req, request_body *body, const char *no_buffer_msg,
                  const char *no_memory_fmt)
{
    if (!evhttp_request_get_input_buffer(req)) {
        LOG_E("%s", no_buffer_msg);
        return ACC_ERR_HTTP_DATA;
    }
    uint8_t rc = read_request_body(req, body, 0, no_memory_fmt != nullptr);
    if (rc == ACC_ERR_NO_MEMORY && no_memory_fmt) LOG_E(no_memory_fmt, strerror(errno));
    return rc;
}

// Parses body and checks its "userId" against the session.
uint8_t check_user(ctrl_context *ctx, const char *body, size_t len, json_ptr *out, const char *bad_json,
                   const char *no_user, const char *mismatch)
{
    json_ptr obj(parse_json_text(std::string_view(body ? body : "", body ? len : 0)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("%s", bad_json);
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *uid = nullptr;
    if (!json_object_object_get_ex(obj.get(), "userId", &uid)) {
        LOG_E("%s", no_user);
        return ACC_ERR_JSON_KEY;
    }
    if (!json_object_is_type(uid, json_type_int) || json_object_get_int64(uid) != get_login_user_id(ctx)) {
        LOG_E("%s", mismatch);
        return ACC_ERR_USER_ID;
    }
    if (out) *out = std::move(obj);
    return 0;
}

// Sends the serialised reply of the update route, whose answer must stay
// below 1024 bytes; 26 or 1 when nothing was sent.
uint8_t send_limited_reply(evhttp_request *req, json_object *reply, const char *fail_msg,
                           const char *log_fmt)
{
    const char *text = reply_text(reply);
    if (!text) {
        LOG_E("%s", fail_msg);
        return ACC_ERR_JSON_FORMAT;
    }
    if (strlen(text) > kLimitedReplyMax) {
        LOG_E(" data is too long!");
        return ACC_ERR_GENERAL;
    }
    LOG_D(log_fmt, text);
    send_post_response(req, text);
    return 0;
}

uint8_t proc_get_device_list_request(ctrl_context *ctx, evhttp_request *req, json_ptr *list)
{
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("user is not logged in");
        return ACC_ERR_LOGIN;
    }
    request_body body;
    uint8_t rc = read_body(req, &body, "[get dev] get http request data failed!", "[get dev] malloc failed: %s.");
    if (rc != 0) return rc;
    LOG_D("POST DATA -> [get dev] len : [%u], data : %s.", static_cast<unsigned>(body.length), body.data.get());
    rc = parse_get_device_list_request(ctx, body.data.get(), body.length);
    if (rc != 0) {
        LOG_E("[get dev] parse get device list request data failed.");
        return rc;
    }
    json_ptr arr(json_object_new_array());
    if (!arr) {
        LOG_E("[get dev] create new json array failed.");
        return ACC_ERR_JSON_CREATE;
    }
    rc = get_device_list(ctx, arr.get());
    if (rc != 0) {
        LOG_E("[get dev] get dev list failed!");
        return rc;
    }
    *list = std::move(arr);
    if (check_acc_device(ctx, list->get()) != 0) LOG_E("[get dev] check_acc_device() failed!");
    return 0;
}

constexpr route_texts kSetDevTexts = {.no_object = "[set dev] create new json object failed.",
                                      .sent_fmt = "[set dev] response data : %s.",
                                      .no_text = "[set dev] json_object_to_json_string_ext() failed.",
                                      .failed = "[set dev] proc set device info request failed!"};

// One "/route/SetDevice": the body is copied when it arrives; the checks
// run at its turn in the cloud queue, and the device table is written
// with the fingerprint service's exchange on the queue's worker.
struct set_device_job final : api_job {
    bool post = false;
    bool has_buffer = false;
    uint8_t read_rc = 0;
    request_body body{};
    json_ptr obj;             // the checked body; its "setDevice" is applied
    json_object *devices = nullptr;
    bool applied = false;
    uint8_t apply_rc = 0;

    bool step(ctrl_context *ctx) override;
    void exchange() override
    {
        https_set_thread_timeout(CLOUD_CALL_TIMEOUT_SEC);
        apply_rc = set_device_info(devices);
    }
    uint8_t proc_set_dev_request(ctrl_context *ctx);
};

uint8_t set_device_job::proc_set_dev_request(ctrl_context *ctx)
{
    if (!post) return ACC_ERR_HTTP_METHOD;
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("user is not logged in");
        return ACC_ERR_LOGIN;
    }
    if (!has_buffer) {
        LOG_E("[set dev] get http request data failed!");
        return ACC_ERR_HTTP_DATA;
    }
    if (read_rc != 0) {
        LOG_E("[set dev] malloc failed: %s.", strerror(ENOMEM));
        return read_rc;
    }
    LOG_D("POST DATA -> [set dev] len : [%u], data : %s.", static_cast<unsigned>(body.length), body.data.get());
    uint8_t rc = check_user(ctx, body.data.get(), body.length, &obj, "[set dev] parse json failed.",
                            "[set dev] cannot find userId object.", "[set dev] userId match error!.");
    if (rc == 0 && !json_object_object_get_ex(obj.get(), "setDevice", &devices)) {
        LOG_E("[set dev] cannot find setDevice object.");
        rc = ACC_ERR_JSON_KEY;
    }
    if (rc != 0) LOG_E("[set dev] parse set device request data failed!");
    return rc;
}

bool set_device_job::step(ctrl_context *ctx)
{
    uint8_t rc;
    if (!applied) {
        rc = proc_set_dev_request(ctx);
        if (rc == 0) {
            applied = true;
            return true;
        }
    } else {
        rc = apply_rc;
        if (rc != 0) {
            LOG_E("[set dev] set device info failed");
            LOG_E("[set dev] parse set device request data failed!");
        }
    }
    (void)answer_job(this, kSetDevTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        if (add_reply_envelope(reply, rc) != 0) return std::nullopt;
        return rc;
    });
    return false;
}

uint8_t parse_get_plugin_info_data(ctrl_context *ctx, const request_body *body)
{
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[get plugin] user is not logged in");
        return ACC_ERR_LOGIN;
    }
    if (!body || !body->data) {
        LOG_E("the argument point is NULL!");
        return ACC_ERR_ARG;
    }
    return check_user(ctx, body->data.get(), body->length, nullptr, "[get plugin] parse json failed.",
                      "[get plugin] cannot find userId object.", "[get plugin] userId match error!.");
}

uint8_t excute_plugin_update(ctrl_context *ctx, evhttp_request *req)
{
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    request_body body;
    uint8_t rc = read_body(req, &body, "get http request data failed!", nullptr);
    if (rc != 0) return rc;
    LOG_D("POST DATA -> [plugin update] len : [%d], data : %s.", static_cast<int>(body.length), body.data.get());
    json_ptr obj;
    rc = check_user(ctx, body.data.get(), body.length, &obj, "parse json failed.", "cannot find userId object.",
                    "userId match error!.");
    if (rc != 0) return rc;
    json_object *upd = nullptr;
    if (!json_object_object_get_ex(obj.get(), "update", &upd) || !json_object_is_type(upd, json_type_int) ||
        json_object_get_int64(upd) != 1) {
        LOG_E("cannot find update object.");
        return ACC_ERR_JSON_KEY;
    }
    uint8_t expected = UPGRADE_STATE_AVAILABLE;
    if (ctx->upgrade_state.compare_exchange_strong(expected, UPGRADE_STATE_RUNNING)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        int err = pthread_create(&tid, &attr, upgrade_thread, ctx);
        pthread_attr_destroy(&attr);
        if (err != 0) LOG_W("create upgrade thread failed, errno : %d, msg : %s.", err, strerror(err));
    }
    return 0;
}

uint8_t proc_uninstall_request(ctrl_context *ctx, evhttp_request *req)
{
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[uninstall] user is not logged in");
        return ACC_ERR_LOGIN;
    }
    request_body body;
    uint8_t rc = read_body(req, &body, "[uninstall] get http request data failed!",
                         "[uninstall] malloc failed: %s.");
    if (rc != 0) return rc;
    LOG_D("POST DATA -> [uninstall] len : [%u], data : %s.", static_cast<unsigned>(body.length), body.data.get());
    rc = parse_uninstall_request(ctx, body.data.get(), body.length);
    if (rc != 0) LOG_E("[uninstall] parse uninstall request data failed!");
    return rc;
}

constexpr route_texts kGetDevTexts = {.no_object = "[get dev] create new json object failed.",
                                      .sent_fmt = "[get dev] response data : %s.",
                                      .no_text = "[get dev] json_object_to_json_string_ext() failed.",
                                      .failed = "[get dev] proc get device list request failed!"};

constexpr route_texts kPluginInfoTexts = {.no_object = "[get plugin] create new json object failed!",
                                          .sent_fmt = "[get plugin] response data : %s.",
                                          .no_text = "[get plugin] json_object_to_json_string_ext() failed.",
                                          .failed = "[get plugin] proc get plugin info request failed!"};
constexpr route_texts kUninstallTexts = {.no_object = "[uninstall] create new json object failed.",
                                         .sent_fmt = "[uninstall] response data : %s.",
                                         .no_text = "[uninstall] json_object_to_json_string_ext() failed.",
                                         .failed = "[uninstall] proc uninstall request failed!"};

}  // namespace

uint8_t parse_get_device_list_request(ctrl_context *ctx, const char *body, size_t len)
{
    return check_user(ctx, body, len, nullptr, "[get dev] parse json failed.", "[get dev] cannot find userId object.",
                      "[get dev] userId match error!.");
}

uint8_t parse_uninstall_request(ctrl_context *ctx, const char *body, size_t len)
{
    return check_user(ctx, body, len, nullptr, "[uninstall] parse json failed.",
                      "[uninstall] cannot find userId object.", "[uninstall] userId match error!.");
}

uint8_t check_acc_device(ctrl_context *ctx, json_object *list)
{
    if (!is_do_acc(ctx->acc_state.load())) return 0;
    const acc_request_t &want = ctx->acc_request;
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(list, i);
        json_object *jm = nullptr, *ji = nullptr;
        if (!json_object_object_get_ex(item, "devMac", &jm)) {
            LOG_E("[get dev] cannot find devMac object.");
            return ACC_ERR_JSON_KEY;
        }
        if (!json_object_object_get_ex(item, "devIpv4", &ji)) {
            LOG_E("[get dev] cannot find devIpv4 object.");
            return ACC_ERR_JSON_KEY;
        }
        if (strcasecmp(json_object_get_string(jm), want.devMac) == 0 &&
            strcasecmp(json_object_get_string(ji), want.devIpv4) == 0)
            return 0;
    }
    LOG_W("[get dev] device [%s] is offline or the ip has changed, now stop the accelerate!", want.devMac);
    if (set_do_acc_state(ACC_STOP) != 0) LOG_E("[get dev] stop the accelerate failed!");
    return 0;
}

uint8_t get_acc_info(ctrl_context *ctx, json_object *reply, uint8_t state)
{
    json_object *info = json_object_new_object();
    if (!info || json_object_object_add(reply, "accInfo", info) != 0) {
        json_object_put(info);
        LOG_E("[get plugin] create new json object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    const acc_info_t &ai = ctx->acc_info;
    bool ok;
    if (is_acc_success(state)) {
        acc_texts_t t = get_acc_texts();
        int64_t start = ai.start_time.load();
        uint32_t acc_time = static_cast<uint32_t>(static_cast<int64_t>(time(nullptr)) - start);
        ok = json_add(info, "accStatus", json_object_new_int(ACC_SUCCESS)) &&
             add_acc_game_fields(info, ai, t, acc_time) &&
             json_add(info, "devMac", json_object_new_string(t.devMac));
    } else {
        ok = json_add(info, "accStatus", json_object_new_int(state));
        uint32_t warn = ai.warnCode.load();
        if (ok && state == ACC_CFG_FAILED && warn != 0) {
            acc_texts_t t = get_acc_texts();
            ok = json_add(info, "warnCode", json_object_new_int64(warn)) &&
                 json_add(info, "warnMsg", json_object_new_string(t.warnMsg));
        }
    }
    if (!ok) {
        LOG_E("[get plugin] create new json object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    return 0;
}

namespace {

// The method decides the envelope; the session check decides the rest.
std::optional<uint8_t> plugin_info_reply(ctrl_context *ctx, evhttp_request *req, json_object *reply)
{
    request_body body;
    bool have_body = false;
    uint8_t rc;
    if (is_post_request(req)) {
        rc = read_body(req, &body, "[get plugin] get http request data failed!",
                       "[get plugin] malloc failed: %s.");
        if (rc == 0) {
            have_body = true;
            LOG_D("POST DATA -> [get plugin] len : [%u], data : %s.", static_cast<unsigned>(body.length),
                  body.data.get());
        }
    } else {
        rc = ACC_ERR_HTTP_METHOD;
    }
    if (add_reply_envelope(reply, rc) != 0 ||
        !json_add(reply, "route-name", json_object_new_string(ctx->cfg.product_model)) ||
        !json_add(reply, "guid", json_object_new_string(ctx->cfg.guid)))
        return std::nullopt;
    // the session check decides the rest only; the envelope stays as built
    uint8_t session = parse_get_plugin_info_data(ctx, have_body ? &body : nullptr);
    if (session == 0) {
        if (get_device_info(ctx, reply) != 0) LOG_E("[get plugin] get device info failed!");
        // one reading for the reply and the clear: a failure landing
        // meanwhile is reported by the next call, not cleared unseen
        const uint8_t state = ctx->acc_state.load();
        if (get_acc_info(ctx, reply, state) != 0) LOG_E("[get plugin] get acc info failed!");
        if (state != ACC_IDLE && !is_do_acc(state) && set_do_acc_state_if(state, ACC_IDLE) == ACC_STATE_ERR_VALUE)
            LOG_E("[get plugin] set acc state failed!");
        if (get_acc_record(ctx, reply) != 0) LOG_E("[get plugin] get acc record failed!");
    } else {
        LOG_E("[get plugin] proc get plugin info request data failed!");
    }
    return rc;
}

}  // namespace

void *upgrade_thread(void *arg)
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    if (upgrade_get_file() != 0 || upgrade_verify_package(ctx->cfg.upgrade_key, ctx->upgrade_signature) != 0) {
        LOG_E("[upgrade] get install tar file failed!");
        ctx->upgrade_state = UPGRADE_STATE_FAILED;
        return nullptr;
    }
    if (upgrade_unpack() != 0) {
        LOG_E("[upgrade] uncompress install tar file failed!");
        ctx->upgrade_state = UPGRADE_STATE_FAILED;
        return nullptr;
    }
    ctx->upgrade_state = UPGRADE_STATE_INSTALLED;
    if (upgrade_install() != 0) LOG_E("[upgrade] install failed!");
    return nullptr;
}

void get_dev_list_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kGetDevTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        json_ptr list;
        uint8_t rc = proc_get_device_list_request(ctx, req, &list);
        if (add_reply_envelope(reply, rc) != 0 || json_object_object_add(reply, "devList", list.get()) != 0)
            return std::nullopt;
        (void)list.release();  // owned by the reply now
        return rc;
    });
}

void set_device_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    if (is_options_request(req)) {
        send_options_response(req);
        return;
    }
    auto job = std::make_unique<set_device_job>();
    job->post = is_post_request(req);
    job->has_buffer = evhttp_request_get_input_buffer(req) != nullptr;
    if (job->post && job->has_buffer) job->read_rc = read_request_body(req, &job->body, 0, true);
    job->req = req;
    if (api_queue_push(ctx, std::move(job))) return;
    serve_route(req, refused_texts(kSetDevTexts), [&](json_object *reply) -> std::optional<uint8_t> {
        if (add_reply_envelope(reply, ACC_ERR_RESOURCES) != 0) return std::nullopt;
        return ACC_ERR_RESOURCES;
    });
}

void get_plugin_info_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kPluginInfoTexts, [&](json_object *reply) { return plugin_info_reply(ctx, req, reply); });
}

void plugin_update_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    if (is_options_request(req)) {
        send_options_response(req);
        return;
    }
    json_ptr reply(json_object_new_object());
    if (!reply) {
        LOG_E("[update] create new json object failed!");
        return;
    }
    uint8_t rc = excute_plugin_update(ctx, req);
    uint8_t state = ctx->upgrade_state.load();
    if (add_reply_envelope(reply.get(), rc) != 0 || !json_add(reply.get(), "upState", json_object_new_int(state))) {
        LOG_E("[update] create new json object failed!");
        return;
    }
    // the finished upgrade is reported once; the next login checks again
    if (state == UPGRADE_STATE_INSTALLED) {
        uint8_t expected = UPGRADE_STATE_INSTALLED;
        ctx->upgrade_state.compare_exchange_strong(expected, UPGRADE_STATE_NONE);
    }
    (void)send_limited_reply(req, reply.get(), "[update] json_object_to_json_string_ext() failed.",
                             "[update] http response data : %s.");
    if (rc != 0) LOG_E("[update] plugin update request failed!");
}

void uninstall_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    uint8_t rc = serve_route(req, kUninstallTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        uint8_t r = proc_uninstall_request(ctx, req);
        if (add_reply_envelope(reply, r) != 0) return std::nullopt;
        return r;
    });
    // only once the answer is out: the script removes the plug-in
    if (rc == 0 && !ctx->cfg.built_in) {
        const char *const argv[] = {"sh", UNINSTALL_SCRIPT, "remote", nullptr};
        if (run_program(argv, false) != 0) LOG_E("[uninstall] start %s failed!", UNINSTALL_SCRIPT);
    }
}
