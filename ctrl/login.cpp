#include "ctrl/login.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/api_queue.h"
#include "ctrl/http_reply.h"
#include "ctrl/cloud_exchange.h"
#include "ctrl/https_client.h"
#include "ctrl/login_record.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/upgrade.h"

#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Reads a required string of the login body.
uint8_t take_login_str(json_object *obj, const char *key, const char *missing, const char *too_long,
                       size_t max, char *field, size_t field_size)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v)) {
        LOG_E("%s", missing);
        return ACC_ERR_JSON_KEY;
    }
    if (!json_object_is_type(v, json_type_string)) {
        LOG_E("[login] %s is not a string.", key);
        return ACC_ERR_PARAM;
    }
    if (static_cast<size_t>(json_object_get_string_len(v)) > max) {
        LOG_E(too_long, static_cast<unsigned>(max));
        return ACC_ERR_PARAM_LEN;
    }
    acc_strlcpy(field, json_object_get_string(v), field_size);
    return 0;
}

constexpr route_texts kLoginTexts = {.no_object = "[login] create new json object failed!",
                                     .sent_fmt = "[login] response data : %s.",
                                     .failed = "[login] proc user login request failed!"};
constexpr route_texts kBindTexts = {.no_object = "[bind] create new json object failed!",
                                    .sent_fmt = "[bind] http response : %s.",
                                    .failed = "[bind] proc bind control request failed!"};

}  // namespace

uint8_t parse_uri_params(evhttp_request *req, login_request_t *lr)
{
    const char *uri = evhttp_request_get_uri(req);
    const evhttp_uri *parsed = evhttp_request_get_evhttp_uri(req);
    if (!uri || !parsed) {
        LOG_E("the uri is NULL!");
        return ACC_ERR_URI;
    }
    const char *query = evhttp_uri_get_query(parsed);
    if (query && *query) {
        evkeyvalq params{};
        if (evhttp_parse_query_str(query, &params) != 0) {
            evhttp_clear_headers(&params);
            LOG_E("the uri is error!");
            return ACC_ERR_URI;
        }
        if (const char *v = evhttp_find_header(&params, "app_type"))
            lr->app_type = static_cast<uint8_t>(strtoul(v, nullptr, 10));
        if (const char *v = evhttp_find_header(&params, "source"))
            lr->source = static_cast<uint8_t>(strtoul(v, nullptr, 10));
        if (const char *v = evhttp_find_header(&params, "app_version"))
            acc_strlcpy(lr->app_version, v, sizeof(lr->app_version));
        if (const char *v = evhttp_find_header(&params, "device_id"))
            acc_strlcpy(lr->device_id, v, sizeof(lr->device_id));
        evhttp_clear_headers(&params);
    }
    LOG_D("[login] parse http uri, app_type : %u, app_version : %s, source : %u, device_id : %s",
          lr->app_type, lr->app_version, lr->source, lr->device_id);
    return 0;
}

namespace {

// The body's keys into *lr; buf becomes the body forwarded to the cloud.
uint8_t take_login_request(ctrl_context *ctx, char *buf, size_t cap, login_request_t *lr)
{
    json_ptr obj(parse_json_text(buf));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[login] parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    uint8_t rc = take_login_str(obj.get(), "userName", "[login] cannot find userName object.",
                                "[login] username's length is too long, more than %u.", 64,
                                lr->userName, sizeof(lr->userName));
    if (rc == 0)
        rc = take_login_str(obj.get(), "password", "[login] cannot find password object.",
                            "[login] password's length is too long, more than %u.", 64,
                            lr->password, sizeof(lr->password));
    if (rc == 0) {
        json_object *v = nullptr;
        if (!json_object_object_get_ex(obj.get(), "userId", &v)) {
            LOG_E("[login] cannot find userId object.");
            rc = ACC_ERR_JSON_KEY;
        } else if (!json_object_is_type(v, json_type_int)) {
            LOG_E("[login] userId is not an integer.");
            rc = ACC_ERR_PARAM;
        } else {
            lr->userId = json_object_get_int64(v);
        }
    }
    if (rc == 0)
        rc = take_login_str(obj.get(), "spId", "[login] cannot find spId object.",
                            "[login] spId's length is too long, more than %d.", 32, lr->spId,
                            sizeof(lr->spId));
    if (rc != 0) return rc;

    json_object_object_del(obj.get(), "userId");
    json_object_object_del(obj.get(), "client_version");
    std::string version = ctx->cfg.version;
    const char *suffix = client_version_suffix(lr->app_type);
    version = suffix ? version + suffix : std::string();
    if (!json_add_str(obj.get(), "routeMac", md5_hex(ctx->cfg.route_mac, true).c_str()) ||
        !json_add_int(obj.get(), "tgId", LOGIN_TG_ID) ||
        !json_add_str(obj.get(), "client_version", version.c_str())) {
        LOG_E("create new object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    const char *text = reply_text(obj.get());
    size_t len = strlen(text);
    if (len >= cap) {
        LOG_E(" data is too long!");
        return ACC_ERR_GENERAL;
    }
    memcpy(buf, text, len + 1);
    LOG_D("fill login data : %s.", mask_json_keys(buf, {"password"}).c_str());

    return 0;
}

// The reply's keys into *r.
uint8_t take_login_reply(const char *data, size_t len, login_reply_t *r)
{
    if (!data || len == 0) {
        LOG_E("[login] the data is NULL.");
        return ACC_ERR_ARG;
    }
    json_ptr obj(parse_json_text(std::string_view(data, len)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[login] parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *code = get_json_key(obj.get(), "warnCode", json_type_int);
    if (!code) {
        LOG_E("[login] cannot find warnCode object.");
        return ACC_ERR_JSON_KEY;
    }
    json_object *msg = get_json_key(obj.get(), "warnMsg", json_type_string);
    if (!msg) {
        LOG_E("[login] cannot find warnMsg object.");
        return ACC_ERR_JSON_KEY;
    }
    r->warnCode = json_object_get_int(code);
    acc_strlcpy(r->warnMsg, json_object_get_string(msg), sizeof(r->warnMsg));
    if (r->warnCode != 0) {
        LOG_E("[login] user login failed! id: 0x%x, msg: %s.", static_cast<unsigned>(r->warnCode),
              r->warnMsg);
        return ACC_ERR_LOGIN;
    }
    struct {
        const char *key;
        char *field;
        size_t size;
    } strs[] = {{"dbLoginID", r->dbLoginID, sizeof(r->dbLoginID)},
                {"dbVerifyCode", r->dbVerifyCode, sizeof(r->dbVerifyCode)},
                {"tip", r->tip, sizeof(r->tip)}};
    for (auto &s : strs) {
        json_object *v = get_json_key(obj.get(), s.key, json_type_string);
        if (!v) {
            LOG_E("[login] cannot find %s object.", s.key);
            return ACC_ERR_JSON_KEY;
        }
        acc_strlcpy(s.field, json_object_get_string(v), s.size);
    }
    json_object *uid = get_json_key(obj.get(), "userId", json_type_int);
    if (!uid) {
        LOG_E("[login] cannot find userId object.");
        return ACC_ERR_JSON_KEY;
    }
    json_object *area = get_json_key(obj.get(), "userareaid", json_type_int);
    if (!area) {
        LOG_E("[login] cannot find userareaid object.");
        return ACC_ERR_JSON_KEY;
    }
    r->userId = json_object_get_int64(uid);
    r->userareaid = json_object_get_int(area);
    LOG_I("username : %s login success!! userid : %lu.", r->dbLoginID,
          static_cast<unsigned long>(r->userId));
    return 0;
}

}  // namespace

namespace {

// The logged-in session's account is the one of lr.
bool same_account(const ctrl_context *ctx, const login_request_t &lr)
{
    const login_reply_t r = get_login_reply(ctx);
    return strcasecmp(lr.userName, r.dbLoginID) == 0 && strcasecmp(lr.password, r.dbVerifyCode) == 0 &&
           lr.userId == r.userId;
}

// The acceleration of a session that another account's login replaced
// is told to stop; its stop report names the old account, so the new
// records wait (bounded) until the stop has been reported.
void end_session(ctrl_context *ctx)
{
    LOG_I("[login] another user logs in, the session of %s ends.", get_login_reply(ctx).dbLoginID);
    ctx->login_state = LOGIN_STATE_OUT;
    if (!is_do_acc(ctx->acc_state) || !ctx->on_session_drop) return;
    ctx->on_session_drop(ctx);
    const timespec pause{0, LOGIN_STOP_POLL_MS * 1000000L};
    for (uint32_t waited = 0; is_do_acc(ctx->acc_state) && waited < LOGIN_STOP_WAIT_MS;
         waited += LOGIN_STOP_POLL_MS)
        nanosleep(&pause, nullptr);
}

}  // namespace

uint8_t parse_login_request_data(ctrl_context *ctx, char *buf, size_t cap)
{
    login_request_t lr = get_login_request(ctx);
    uint8_t rc = take_login_request(ctx, buf, cap, &lr);
    set_login_request(ctx, lr);
    return rc;
}

uint8_t parse_login_rsp_data(ctrl_context *ctx, const char *data, size_t len)
{
    login_reply_t r{};
    uint8_t rc = take_login_reply(data, len, &r);
    set_login_reply(ctx, r);
    return rc;
}

namespace {

// The install-configuration exchange of the version check.
uint8_t upgrade_cfg_url_call(ctrl_context *ctx, cloud_call *call)
{
    json_ptr req(json_object_new_object());
    if (!req || !json_add_str(req.get(), "alias", ctx->cfg.product_vendor) ||
        !json_add_str(req.get(), "model", ctx->cfg.product_model) ||
        !json_add_str(req.get(), "version", ctx->cfg.product_version)) {
        LOG_E("create new object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    *call = cloud_call{};
    call->url = endpoint_url(EP_VENDOR_INFO);
    call->body = reply_text(req.get());
    return 0;
}

// Its reply: the url of the install configuration into ctx.
uint8_t take_upgrade_cfg_url(ctrl_context *ctx, const cloud_call &call)
{
    if (call.rc != 0) {
        LOG_E("[upgrade] post get install cfg request failed!");
        return ACC_ERR_HTTP_RSP;
    }
    LOG_D("[upgrade] response data : %s.", call.reply.c_str());
    json_ptr obj(parse_json_text(call.reply));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[upgrade] parse json format failed!");
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *id = get_json_key(obj.get(), "id", json_type_int);
    if (!id) {
        LOG_E("[upgrade] cannot find the id object.");
        return ACC_ERR_JSON_KEY;
    }
    if (json_object_get_int(id) != 1) {
        LOG_E("[upgrade] get install cfg url failed, the error id is %d", json_object_get_int(id));
        return ACC_ERR_GENERAL;
    }
    json_object *info = get_json_key(obj.get(), "info", json_type_object);
    if (!info) {
        LOG_E("[upgrade] cannot find the info object.");
        return ACC_ERR_JSON_KEY;
    }
    json_object *url = get_json_key(info, "url", json_type_string);
    if (!url) {
        LOG_E("[upgrade] cannot find url object.");
        return ACC_ERR_JSON_KEY;
    }
    size_t len = static_cast<size_t>(json_object_get_string_len(url));
    if (len > 256) {
        LOG_E("[upgrade] url's length is too long, more than %u.", 256u);
        return ACC_ERR_PARAM_LEN;
    }
    const char *u = json_object_get_string(url);
    // the package signature is trusted because this document arrives
    // over verified HTTPS
    if (strncasecmp(u, "https://", 8) != 0) {
        LOG_E("[upgrade] the install cfg url is not https : %s.", u);
        return ACC_ERR_PARAM;
    }
    acc_strlcpy(ctx->upgrade_cfg_url, u, sizeof(ctx->upgrade_cfg_url));
    return 0;
}

void install_cfg_call(const ctrl_context *ctx, cloud_call *call)
{
    *call = cloud_call{};
    call->get = true;
    call->url = ctx->upgrade_cfg_url;
}

// The install configuration: upgrade_state from its version.
uint8_t take_install_cfg(ctrl_context *ctx, const cloud_call &call)
{
    if (call.rc != 0) {
        LOG_E("[upgrade] get install cfg failed!");
        return ACC_ERR_GENERAL;
    }
    json_ptr obj(parse_json_text(call.reply));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("[upgrade] parse json failed!");
        return ACC_ERR_GENERAL;
    }
    json_object *ver = get_json_key(obj.get(), "version", json_type_string);
    if (!ver) {
        LOG_E("[upgrade] cannot find version object.");
        return ACC_ERR_JSON_KEY;
    }
    if (upgrade_check_version(json_object_get_string(ver), ctx->cfg.version) == 0) {
        json_object *sig = get_json_key(obj.get(), UPGRADE_SIGNATURE_KEY, json_type_string);
        acc_strlcpy(ctx->upgrade_signature, sig ? json_object_get_string(sig) : "",
                    sizeof(ctx->upgrade_signature));
        ctx->upgrade_state = UPGRADE_STATE_AVAILABLE;
    } else {
        ctx->upgrade_state = UPGRADE_STATE_NONE;
    }
    return 0;
}

// The request of a binding exchange (type 1 or 3) into *call, with
// *exchange set; types without one are done here (*exchange false).
uint8_t bind_control_call(ctrl_context *ctx, uint8_t type, cloud_call *call, bool *exchange)
{
    *exchange = false;
    if (type == 0) return ACC_ERR_GENERAL;
    if (type > BIND_TYPE_CHECK) {
        LOG_E("[bind] unknown bind type %u.", type);
        return ACC_ERR_ARG;
    }
    if (type == BIND_TYPE_UNBIND) {
        ctx->bind_state = 0;
        if (!ctx->cfg.built_in) {
            const char *const argv[] = {"sh", UNINSTALL_SCRIPT, "remote", nullptr};
            if (run_program(argv, false) != 0) LOG_E("[unbind] start %s failed!", UNINSTALL_SCRIPT);
        }
        return 0;
    }
    json_ptr req(json_object_new_object());
    bool built = req && json_add_int(req.get(), "userid", get_login_user_id(ctx));
    if (built && type == BIND_TYPE_BIND)
        built = json_add_str(req.get(), "mac", ctx->cfg.route_mac) &&
                json_add_str(req.get(), "mode1", ctx->cfg.product_model) &&
                json_add_str(req.get(), "guid", ctx->cfg.guid);
    if (!built) {
        LOG_E("create new object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    *call = cloud_call{};
    call->url = endpoint_url(type == BIND_TYPE_BIND ? EP_BIND : EP_USER_ROUTER_RELATION);
    call->body = reply_text(req.get());
    *exchange = true;
    return 0;
}

// The reply of a binding exchange into bind_state.
uint8_t take_bind_reply(ctrl_context *ctx, uint8_t type, const cloud_call &call)
{
    if (call.rc != 0) {
        LOG_E(type == BIND_TYPE_BIND ? "[bind] post bind request failed!"
                                     : "[unbind] post check bind request failed!");
        return ACC_ERR_GENERAL;
    }
    const std::string &text = call.reply;
    if (type == BIND_TYPE_BIND)
        LOG_D("[bind] response data : %s.", text.c_str());
    else
        LOG_D("[bind] check bind response data : %s.", text.c_str());
    json_ptr obj(parse_json_text(text));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("parse json format failed!");
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *code = get_json_key(obj.get(), "warnCode", json_type_int);
    if (!code) {
        LOG_E("cannot find warnCode object.");
        return ACC_ERR_JSON_KEY;
    }
    int warn = json_object_get_int(code);
    if (type == BIND_TYPE_BIND) {
        if (warn != 0) {
            LOG_E("bind information failed! warnCode : 0x%x.", static_cast<unsigned>(warn));
            return ACC_ERR_GENERAL;
        }
        ctx->bind_state = 1;
        return 0;
    }
    if (warn != 0) {
        LOG_E("check bind information failed! warnCode : 0x%x.", static_cast<unsigned>(warn));
        return ACC_ERR_GENERAL;
    }
    json_object *guid = get_json_key(obj.get(), "guid", json_type_string);
    if (!guid) {
        PRINT_ERR("guid config is not exist!\n");
        fflush(stdout);
        return ACC_ERR_JSON_KEY;
    }
    char bound[128];
    acc_strlcpy(bound, json_object_get_string(guid), sizeof(bound));
    if (!bound[0]) {
        ctx->bind_state = 0;
    } else if (strncasecmp(bound, ctx->cfg.guid, 128) == 0) {
        ctx->bind_state = 1;
    } else {
        LOG_E("user have not bind this router!");
        return ACC_ERR_GENERAL;
    }
    return 0;
}

// A login the cloud accepted becomes the session; the binding check
// follows (session_check_call).
void start_session(ctrl_context *ctx)
{
    ctx->login_time = time(nullptr);
    ctx->login_state = LOGIN_STATE_IN;
    ctx->bind_state = 0;
}

// The binding check after a login; false when it cannot be asked.
bool session_check_call(ctrl_context *ctx, cloud_call *call)
{
    bool exchange = false;
    if (bind_control_call(ctx, BIND_TYPE_CHECK, call, &exchange) != 0 || !exchange) {
        LOG_W("[login] check bind information failed.");
        return false;
    }
    return true;
}

void take_session_check(ctrl_context *ctx, const cloud_call &call)
{
    if (take_bind_reply(ctx, BIND_TYPE_CHECK, call) != 0) LOG_W("[login] check bind information failed.");
}

// The answer of "/route/Login": the envelope (the cloud's refusal when
// one is stored, or this attempt's), the login and upgrade states.
std::optional<uint8_t> login_reply_fields(ctrl_context *ctx, json_object *reply, uint8_t rc,
                                          const login_reply_t *refusal = nullptr)
{
    const login_reply_t lr = refusal ? *refusal : get_login_reply(ctx);
    uint8_t env = lr.warnCode != 0 ? add_reply_envelope(reply, rc, lr.warnCode, lr.warnMsg)
                                   : add_reply_envelope(reply, rc);
    if (env != 0 || !json_add_int(reply, "loginState", ctx->login_state) ||
        !json_add_int(reply, "update", ctx->upgrade_state))
        return std::nullopt;
    return rc;
}

// One "/route/Login": the body and query are copied when it arrives;
// everything else happens at its turn, after every login and binding
// request that came before it. While a session is up the attempt is
// kept apart from it (lr, refusal) and replaces it only once the cloud
// has accepted the new login: a malformed body or a refused login from
// any LAN host must not end the owner's game.
struct login_job final : api_job {
    enum stage_t : uint8_t { START, CFG_URL, INSTALL_CFG, LOGIN, BIND_CHECK };
    stage_t stage = START;
    uint8_t read_rc = 0;  // the body's copy, then the query
    uint8_t uri_rc = 0;
    bool replacing = false;  // another account's login while a session is up
    request_body body{};
    std::string sent;     // the body as the application sent it
    login_request_t lr{};
    login_reply_t refusal{};

    bool step(ctrl_context *ctx) override { return proc_login_data(ctx); }
    // The login's steps: each runs at the job's turn or after an exchange.
    bool proc_login_data(ctrl_context *ctx);
    bool after_version_check(ctrl_context *ctx);
    bool finish(ctrl_context *ctx, uint8_t rc);
};

bool login_job::finish(ctrl_context *ctx, uint8_t rc)
{
    const bool kept = ctx->login_state == LOGIN_STATE_IN;
    if (rc != 0 && !kept) ctx->login_state = LOGIN_STATE_FAILED;
    (void)answer_job(this, kLoginTexts, [&](json_object *reply) {
        return login_reply_fields(ctx, reply, rc, rc != 0 && kept ? &refusal : nullptr);
    });
    return false;
}

bool login_job::after_version_check(ctrl_context *ctx)
{
    // the session stays and the cloud is not asked
    if (!replacing && (ctx->login_state == LOGIN_STATE_RUNNING || ctx->login_state == LOGIN_STATE_IN))
        return finish(ctx, 0);
    // a running session stays visible while the cloud decides
    if (!replacing) ctx->login_state = LOGIN_STATE_RUNNING;
    call = cloud_call{};
    call.url = endpoint_url(EP_LOGIN);
    call.body = body.data.get();
    stage = LOGIN;
    return true;
}

bool login_job::proc_login_data(ctrl_context *ctx)
{
    const bool in = ctx->login_state == LOGIN_STATE_IN;
    switch (stage) {
    case START: {
        uint8_t r = read_rc != 0 ? read_rc : uri_rc;
        if (r != 0 && uri_rc != 0 && read_rc == 0) LOG_E("parse http uri failed!");
        if (r == 0) {
            r = take_login_request(ctx, body.data.get(), body.capacity, &lr);
            if (r != 0) LOG_E("parse user login request data failed!");
        }
        if (r != 0) {
            if (!in) set_login_request(ctx, lr);
            return finish(ctx, r);
        }
        // the same account again keeps the session (after the version
        // check); another one waits for the cloud's answer
        replacing = in && !same_account(ctx, lr);
        if (!replacing) set_login_request(ctx, lr);
        if (ctx->upgrade_state != UPGRADE_STATE_NONE && ctx->upgrade_state != UPGRADE_STATE_FAILED)
            return after_version_check(ctx);
        if (ctx->upgrade_cfg_url[0]) {
            install_cfg_call(ctx, &call);
            stage = INSTALL_CFG;
            return true;
        }
        if (upgrade_cfg_url_call(ctx, &call) != 0) {
            LOG_E("[upgrade] get upgrade cfg url failed!");
            LOG_W("check version failed, now skip upgrading");
            return after_version_check(ctx);
        }
        stage = CFG_URL;
        return true;
    }
    case CFG_URL:
        if (take_upgrade_cfg_url(ctx, call) != 0) {
            LOG_E("[upgrade] get upgrade cfg url failed!");
            LOG_W("check version failed, now skip upgrading");
            return after_version_check(ctx);
        }
        install_cfg_call(ctx, &call);
        stage = INSTALL_CFG;
        return true;
    case INSTALL_CFG:
        if (take_install_cfg(ctx, call) != 0) LOG_W("check version failed, now skip upgrading");
        return after_version_check(ctx);
    case LOGIN: {
        if (call.rc != 0) {
            LOG_E("[login] post user login request failed!");
            return finish(ctx, ACC_ERR_GENERAL);
        }
        LOG_D("[login] response data len : %d, data : %s.", static_cast<int>(call.reply.size()),
              mask_json_keys(call.reply, {"dbVerifyCode"}).c_str());
        login_reply_t r{};
        uint8_t rc = take_login_reply(call.reply.data(), call.reply.size(), &r);
        if (rc != 0) {
            LOG_E("[login] parse user login response failed!");
            // a refusal is kept only where no session would lose its records
            if (replacing && ctx->login_state == LOGIN_STATE_IN)
                refusal = r;
            else
                set_login_reply(ctx, r);
            return finish(ctx, rc);
        }
        if (replacing && ctx->login_state == LOGIN_STATE_IN) end_session(ctx);
        set_login_request(ctx, lr);
        set_login_reply(ctx, r);
        start_session(ctx);
        // only a login the cloud has accepted replaces the saved one, so
        // that a refused or malformed one cannot undo the next automatic login
        size_t len = sent.size();
        if (proc_file_info(FILE_WRITE, ctx->cfg.user_info, sent.data(), &len) != 0)
            LOG_W("save user login data to %s failed!", ctx->cfg.user_info);
        if (!session_check_call(ctx, &call)) return finish(ctx, 0);
        stage = BIND_CHECK;
        return true;
    }
    case BIND_CHECK:
        take_session_check(ctx, call);
        return finish(ctx, 0);
    }
    return false;
}

}  // namespace

uint8_t get_upgrade_cfg_url(ctrl_context *ctx)
{
    cloud_call call;
    uint8_t rc = upgrade_cfg_url_call(ctx, &call);
    if (rc != 0) return rc;
    run_cloud_call(&call);
    return take_upgrade_cfg_url(ctx, call);
}

uint8_t check_version(ctrl_context *ctx)
{
    if (!ctx->upgrade_cfg_url[0]) {
        uint8_t rc = get_upgrade_cfg_url(ctx);
        if (rc != 0) {
            LOG_E("[upgrade] get upgrade cfg url failed!");
            return rc;
        }
    }
    cloud_call call;
    install_cfg_call(ctx, &call);
    run_cloud_call(&call);
    return take_install_cfg(ctx, call);
}

void login_request_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    if (is_options_request(req)) {
        send_options_response(req);
        return;
    }
    // A refused method changes nothing: a page's image tag sends a GET,
    // and it must not end the session.
    std::unique_ptr<login_job> job;
    uint8_t rc = ACC_ERR_HTTP_METHOD;
    if (is_post_request(req)) {
        job = std::make_unique<login_job>();
        job->read_rc = read_request_body(req, &job->body);
        if (job->read_rc == 0) {
            LOG_D("POST DATA -> [login data] len : [%d], data : %s.", static_cast<int>(job->body.length),
                  mask_json_keys(std::string_view(job->body.data.get(), job->body.length), {"password"}).c_str());
            // saved as sent once the cloud has accepted it; checking rewrites it
            job->sent.assign(job->body.data.get(), job->body.length);
            job->uri_rc = parse_uri_params(req, &job->lr);
        }
        job->req = req;
        if (api_queue_push(ctx, std::move(job))) return;
        rc = ACC_ERR_RESOURCES;
    }
    serve_route(req, rc == ACC_ERR_RESOURCES ? refused_texts(kLoginTexts) : kLoginTexts,
                [&](json_object *reply) { return login_reply_fields(ctx, reply, rc); });
}

namespace {

// One attempt of the automatic login. A router boots before its WAN:
// until the cloud is reached, every attempt fails and the next is
// queued after a longer wait; the attempts end when the cloud accepts
// or refuses the login, or when a login through the API has changed
// the session meanwhile (the state is no longer "logged out").
struct auto_login_job final : api_job {
    enum stage_t : uint8_t { START, LOGIN, BIND_CHECK };
    stage_t stage = START;
    uint32_t attempt = 0;
    std::string body;  // the rewritten request

    bool step(ctrl_context *ctx) override;
    bool retry(ctrl_context *ctx);
};

bool auto_login_job::retry(ctrl_context *ctx)
{
    ctx->login_state = LOGIN_STATE_OUT;
    auto next = std::make_unique<auto_login_job>();
    next->attempt = attempt + 1;
    next->body = std::move(body);
    api_queue_push_later(ctx, std::move(next),
                         backoff_delay_ms(attempt, AUTO_LOGIN_RETRY_FIRST_MS, AUTO_LOGIN_RETRY_MAX_MS));
    return false;
}

bool auto_login_job::step(ctrl_context *ctx)
{
    switch (stage) {
    case START:
        if (ctx->login_state != LOGIN_STATE_OUT) {
            if (attempt > 0) LOG_I("[login] auto login ends: a login through the API took over.");
            return false;
        }
        ctx->login_state = LOGIN_STATE_RUNNING;
        call = cloud_call{};
        call.url = endpoint_url(EP_LOGIN);
        call.body = body;
        call.timeout_sec = AUTO_LOGIN_TIMEOUT_SEC;
        stage = LOGIN;
        return true;
    case LOGIN: {
        if (call.rc != 0 || call.http_code >= 500) {
            // the first failure in full; the retries stay quiet until one works
            if (attempt == 0) {
                LOG_E("[login] post user login request failed!");
                LOG_W("[login] auto login is retried in the background.");
            }
            return retry(ctx);
        }
        LOG_D("[login] auto login response data len : %d, data : %s.", static_cast<int>(call.reply.size()),
              mask_json_keys(call.reply, {"dbVerifyCode"}).c_str());
        uint8_t rc = parse_login_rsp_data(ctx, call.reply.data(), call.reply.size());
        if (rc == ACC_ERR_LOGIN) {
            // the cloud refused these credentials: asking again changes nothing
            LOG_E("[login] parse user auto login response failed!");
            ctx->login_state = LOGIN_STATE_OUT;
            return false;
        }
        if (rc != 0) {
            if (attempt == 0) LOG_E("[login] parse user auto login response failed!");
            return retry(ctx);
        }
        // logged before the session is visible, so whoever sees the login
        // also finds its line
        if (attempt > 0) LOG_I("[login] auto login succeeded after %u attempts.", attempt + 1);
        start_session(ctx);
        if (!session_check_call(ctx, &call)) return false;
        call.timeout_sec = AUTO_LOGIN_TIMEOUT_SEC;
        stage = BIND_CHECK;
        return true;
    }
    case BIND_CHECK:
        take_session_check(ctx, call);
        return false;
    }
    return false;
}

}  // namespace

void restore_user_login(ctrl_context *ctx)
{
    char buf[AUTO_LOGIN_BUF_SIZE];
    size_t len = sizeof(buf);
    if (proc_file_info(FILE_READ, ctx->cfg.user_info, buf, &len) != 0 || len < 10) {
        LOG_W("[login] read user auto login data error!");
        return;
    }
    uint8_t rc = parse_login_request_data(ctx, buf, sizeof(buf));
    if (rc != 0) {
        LOG_E("[login] parse user auto login request data failed!");
        ctx->login_state = LOGIN_STATE_OUT;
        return;
    }
    // queued like the API's logins: one that arrives meanwhile waits for
    // this attempt and then finds the session it made
    auto job = std::make_unique<auto_login_job>();
    job->body = buf;
    (void)api_queue_push(ctx, std::move(job));
}

uint8_t proc_bind_control(ctrl_context *ctx, uint8_t type)
{
    cloud_call call;
    bool exchange = false;
    uint8_t rc = bind_control_call(ctx, type, &call, &exchange);
    if (rc != 0 || !exchange) return rc;
    run_cloud_call(&call);
    return take_bind_reply(ctx, type, call);
}

namespace {

// One "/route/BindCtrl", checked at its turn.
struct bind_job final : api_job {
    bool post = false;
    uint8_t read_rc = 0;
    request_body body{};
    uint8_t type = 0;
    bool exchanged = false;

    bool step(ctrl_context *ctx) override;
    uint8_t parse_bind_info(ctrl_context *ctx, bool *exchange);
    bool finish(ctrl_context *ctx, uint8_t rc);
};

bool bind_job::finish(ctrl_context *ctx, uint8_t rc)
{
    if (rc != 0 && exchanged) LOG_E("proc bind control failed!");
    (void)answer_job(this, kBindTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        if (add_reply_envelope(reply, rc) != 0 || !json_add_int(reply, "bindState", ctx->bind_state))
            return std::nullopt;
        return rc;
    });
    return false;
}

// The checks of "/route/BindCtrl" over the copied body, then the binding
// control's request (bind_control_call).
uint8_t bind_job::parse_bind_info(ctrl_context *ctx, bool *exchange)
{
    *exchange = false;
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[bind] user not login!");
        return ACC_ERR_LOGIN_STATE;
    }
    if (!post) return ACC_ERR_HTTP_METHOD;
    if (read_rc != 0) return read_rc;
    LOG_D("POST BIND DATA -> [bind data] len : [%d], data : %s.", static_cast<int>(body.length),
          body.data.get());
    json_ptr obj(parse_json_text(std::string_view(body.data.get(), body.length)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *uid = nullptr, *t = nullptr;
    if (!json_object_object_get_ex(obj.get(), "userId", &uid)) {
        LOG_E("cannot find userId object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!json_object_is_type(uid, json_type_int)) {
        LOG_E("userId is not an integer.");
        return ACC_ERR_PARAM;
    }
    if (json_object_get_int64(uid) != get_login_user_id(ctx)) {
        LOG_E("userId match error!.");
        return ACC_ERR_USER_ID;
    }
    if (!json_object_object_get_ex(obj.get(), "type", &t)) {
        LOG_E("cannot find type object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!json_object_is_type(t, json_type_int)) {
        LOG_E("type is not an integer.");
        return ACC_ERR_PARAM;
    }
    type = static_cast<uint8_t>(json_object_get_int64(t) & 0xff);
    exchanged = true;  // from here a failure is the binding control's
    return bind_control_call(ctx, type, &call, exchange);
}

bool bind_job::step(ctrl_context *ctx)
{
    if (!exchanged) {
        bool exchange = false;
        uint8_t rc = parse_bind_info(ctx, &exchange);
        if (rc != 0 || !exchange) return finish(ctx, rc);
        return true;
    }
    return finish(ctx, take_bind_reply(ctx, type, call));
}

}  // namespace

void bind_ctrl_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    if (is_options_request(req)) {
        send_options_response(req);
        return;
    }
    auto job = std::make_unique<bind_job>();
    job->post = is_post_request(req);
    if (job->post) job->read_rc = read_request_body(req, &job->body, 1023);
    job->req = req;
    if (api_queue_push(ctx, std::move(job))) return;
    serve_route(req, refused_texts(kBindTexts), [&](json_object *reply) -> std::optional<uint8_t> {
        if (add_reply_envelope(reply, ACC_ERR_RESOURCES) != 0 ||
            !json_add_int(reply, "bindState", ctx->bind_state))
            return std::nullopt;
        return ACC_ERR_RESOURCES;
    });
}
