#include "ctrl/login.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/http_reply.h"
#include "ctrl/cloud_exchange.h"
#include "ctrl/https_client.h"
#include "ctrl/login_record.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/upgrade.h"

#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <pthread.h>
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

// Posts obj compactly to an endpoint of the table. 0 or 1.
uint8_t post_cloud(uint8_t endpoint, json_object *obj, https_rsp *rsp)
{
    const char *text = reply_text(obj);
    return cloud_post(endpoint, text, strlen(text), rsp);
}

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

void login_succeeded(ctrl_context *ctx)
{
    ctx->login_time = time(nullptr);
    ctx->login_state = LOGIN_STATE_IN;
    ctx->bind_state = 0;
    if (proc_bind_control(ctx, BIND_TYPE_CHECK) != 0) LOG_W("[login] check bind information failed.");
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

// The body's keys over *lr, which is then the session's request; what
// was read before a failure stays. A login of another account ends the
// session.
uint8_t accept_login_request(ctrl_context *ctx, char *buf, size_t cap, login_request_t &lr)
{
    uint8_t rc = take_login_request(ctx, buf, cap, &lr);
    set_login_request(ctx, lr);
    if (rc != 0) return rc;
    // a login of the same account keeps the session and its acceleration
    if (ctx->login_state == LOGIN_STATE_IN) {
        const login_reply_t r = get_login_reply(ctx);
        bool same = strcasecmp(lr.userName, r.dbLoginID) == 0 &&
                    strcasecmp(lr.password, r.dbVerifyCode) == 0 && lr.userId == r.userId;
        if (!same) {
            LOG_I("[login] another user logs in, the session of %s ends.", r.dbLoginID);
            if (is_do_acc(ctx->acc_state) && ctx->on_session_drop) ctx->on_session_drop(ctx);
            ctx->login_state = LOGIN_STATE_OUT;
        }
    }
    return 0;
}

}  // namespace

uint8_t parse_login_request_data(ctrl_context *ctx, char *buf, size_t cap)
{
    login_request_t lr = get_login_request(ctx);
    return accept_login_request(ctx, buf, cap, lr);
}

uint8_t parse_login_rsp_data(ctrl_context *ctx, const char *data, size_t len)
{
    login_reply_t r{};
    uint8_t rc = take_login_reply(data, len, &r);
    set_login_reply(ctx, r);
    return rc;
}

uint8_t get_upgrade_cfg_url(ctrl_context *ctx)
{
    json_ptr req(json_object_new_object());
    if (!req || !json_add_str(req.get(), "alias", ctx->cfg.product_vendor) ||
        !json_add_str(req.get(), "model", ctx->cfg.product_model) ||
        !json_add_str(req.get(), "version", ctx->cfg.product_version)) {
        LOG_E("create new object failed!");
        return ACC_ERR_JSON_CREATE;
    }
    https_rsp_guard g;
    if (post_cloud(EP_VENDOR_INFO, req.get(), &g.rsp) != 0) {
        LOG_E("[upgrade] post get install cfg request failed!");
        return ACC_ERR_HTTP_RSP;
    }
    std::string text(g.text());
    LOG_D("[upgrade] response data : %s.", text.c_str());
    json_ptr obj(parse_json_text(text));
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

uint8_t check_version(ctrl_context *ctx)
{
    if (!ctx->upgrade_cfg_url[0]) {
        uint8_t rc = get_upgrade_cfg_url(ctx);
        if (rc != 0) {
            LOG_E("[upgrade] get upgrade cfg url failed!");
            return rc;
        }
    }
    https_rsp_guard g;
    if (https_sync_get(ctx->upgrade_cfg_url, nullptr, &g.rsp) != 0) {
        LOG_E("[upgrade] get install cfg failed!");
        return ACC_ERR_GENERAL;
    }
    json_ptr obj(parse_json_text(g.text()));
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

uint8_t proc_login_data(ctrl_context *ctx, evhttp_request *req)
{
    // A refused method changes nothing: a page's image tag sends a GET,
    // and it must not end the session.
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    // The request is built here and stored once, so that the threads
    // reading the session never see it half made (a re-login of the same
    // account must not disturb its running acceleration).
    login_request_t lr{};
    bool stored = false;
    uint8_t rc = [&]() -> uint8_t {
        request_body body;
        uint8_t r = read_request_body(req, &body);
        if (r != 0) return r;
        LOG_D("POST DATA -> [login data] len : [%d], data : %s.", static_cast<int>(body.length),
              mask_json_keys(std::string_view(body.data.get(), body.length), {"password"}).c_str());
        // saved as sent once the cloud has accepted it; checking rewrites it
        std::string sent(body.data.get(), body.length);
        r = parse_uri_params(req, &lr);
        if (r != 0) {
            LOG_E("parse http uri failed!");
            return r;
        }
        stored = true;
        r = accept_login_request(ctx, body.data.get(), body.capacity, lr);
        if (r != 0) {
            LOG_E("parse user login request data failed!");
            return r;
        }
        if (ctx->upgrade_state == UPGRADE_STATE_NONE || ctx->upgrade_state == UPGRADE_STATE_FAILED) {
            if (check_version(ctx) != 0) LOG_W("check version failed, now skip upgrading");
        }
        if (ctx->login_state == LOGIN_STATE_RUNNING || ctx->login_state == LOGIN_STATE_IN) return 0;
        ctx->login_state = LOGIN_STATE_RUNNING;
        https_rsp_guard g;
        std::string url = endpoint_url(EP_LOGIN);
        if (https_sync_post(url.c_str(), body.data.get(), strlen(body.data.get()), &g.rsp) != 0) {
            LOG_E("[login] post user login request failed!");
            return ACC_ERR_GENERAL;
        }
        LOG_D("[login] response data len : %d, data : %s.", static_cast<int>(g.rsp.length),
              mask_json_keys(g.text(), {"dbVerifyCode"}).c_str());
        r = parse_login_rsp_data(ctx, g.rsp.data, g.rsp.length);
        if (r != 0) {
            LOG_E("[login] parse user login response failed!");
            return r;
        }
        login_succeeded(ctx);
        // only a login the cloud has accepted replaces the saved one, so
        // that a refused or malformed one cannot undo the next automatic login
        size_t len = sent.size();
        if (proc_file_info(FILE_WRITE, ctx->cfg.user_info, sent.data(), &len) != 0)
            LOG_W("save user login data to %s failed!", ctx->cfg.user_info);
        return 0;
    }();
    if (!stored) set_login_request(ctx, lr);
    if (rc != 0) ctx->login_state = LOGIN_STATE_FAILED;
    return rc;
}

void login_request_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kLoginTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        uint8_t rc = proc_login_data(ctx, req);
        const login_reply_t lr = get_login_reply(ctx);
        uint8_t env = lr.warnCode != 0 ? add_reply_envelope(reply, rc, lr.warnCode, lr.warnMsg)
                                       : add_reply_envelope(reply, rc);
        if (env != 0 || !json_add_int(reply, "loginState", ctx->login_state) ||
            !json_add_int(reply, "update", ctx->upgrade_state))
            return std::nullopt;
        return rc;
    });
}

namespace {

struct auto_login_job {
    ctrl_context *ctx;
    char body[AUTO_LOGIN_BUF_SIZE];  // the rewritten request, NUL-terminated
};

void sleep_ms(uint32_t ms)
{
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Runs until the cloud accepts or refuses the login, or a login through
// the API takes over (the state is no longer "logged out" when an
// attempt is due). A router boots before its WAN: until the cloud is
// reached, every attempt fails and the next waits longer.
void *auto_login_thread(void *arg)
{
    std::unique_ptr<auto_login_job> job(static_cast<auto_login_job *>(arg));
    ctrl_context *ctx = job->ctx;
    https_set_thread_timeout(AUTO_LOGIN_TIMEOUT_SEC);
    const std::string url = endpoint_url(EP_LOGIN);
    for (uint32_t attempt = 0;; ++attempt) {
        if (attempt > 0)
            sleep_ms(backoff_delay_ms(attempt - 1, AUTO_LOGIN_RETRY_FIRST_MS, AUTO_LOGIN_RETRY_MAX_MS));
        uint8_t expected = LOGIN_STATE_OUT;
        if (!ctx->login_state.compare_exchange_strong(expected, LOGIN_STATE_RUNNING)) {
            if (attempt > 0) LOG_I("[login] auto login ends: a login through the API took over.");
            return nullptr;
        }
        https_rsp_guard g;
        bool answered = https_sync_post(url.c_str(), job->body, strlen(job->body), &g.rsp) == 0;
        if (!answered || g.rsp.http_code >= 500) {
            // the first failure in full; the retries stay quiet until one works
            if (attempt == 0) {
                LOG_E("[login] post user login request failed!");
                LOG_W("[login] auto login is retried in the background.");
            }
            ctx->login_state = LOGIN_STATE_OUT;
            continue;
        }
        LOG_D("[login] auto login response data len : %d, data : %s.", static_cast<int>(g.rsp.length),
              mask_json_keys(g.text(), {"dbVerifyCode"}).c_str());
        uint8_t rc = parse_login_rsp_data(ctx, g.rsp.data, g.rsp.length);
        if (rc == ACC_ERR_LOGIN) {
            // the cloud refused these credentials: asking again changes nothing
            LOG_E("[login] parse user auto login response failed!");
            ctx->login_state = LOGIN_STATE_OUT;
            return nullptr;
        }
        if (rc != 0) {
            if (attempt == 0) LOG_E("[login] parse user auto login response failed!");
            ctx->login_state = LOGIN_STATE_OUT;
            continue;
        }
        // logged before the session is visible, so whoever sees the login
        // also finds its line
        if (attempt > 0) LOG_I("[login] auto login succeeded after %u attempts.", attempt + 1);
        login_succeeded(ctx);
        return nullptr;
    }
}

}  // namespace

void restore_user_login(ctrl_context *ctx)
{
    auto job = std::make_unique<auto_login_job>();
    job->ctx = ctx;
    char *buf = job->body;
    size_t len = sizeof(job->body);
    if (proc_file_info(FILE_READ, ctx->cfg.user_info, buf, &len) != 0 || len < 10) {
        LOG_W("[login] read user auto login data error!");
        return;
    }
    uint8_t rc = parse_login_request_data(ctx, buf, sizeof(job->body));
    if (rc != 0) {
        LOG_E("[login] parse user auto login request data failed!");
        ctx->login_state = LOGIN_STATE_OUT;
        return;
    }
    // the exchange runs beside the server: the local API answers at once
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, auto_login_thread, job.get());
    if (err != 0) {
        LOG_E("[login] create auto login pthread failed: %s.", strerror(err));
        return;
    }
    job.release();
    pthread_detach(tid);
}

uint8_t proc_bind_control(ctrl_context *ctx, uint8_t type)
{
    if (type == 0) return ACC_ERR_GENERAL;
    if (type > BIND_TYPE_CHECK) {
        LOG_E("the argument point is NULL!");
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
    https_rsp_guard g;
    if (post_cloud(type == BIND_TYPE_BIND ? EP_BIND : EP_USER_ROUTER_RELATION, req.get(), &g.rsp) != 0) {
        LOG_E(type == BIND_TYPE_BIND ? "[bind] post bind request failed!"
                                     : "[unbind] post check bind request failed!");
        return ACC_ERR_GENERAL;
    }
    std::string text(g.text());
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

uint8_t parse_bind_info(ctrl_context *ctx, evhttp_request *req)
{
    if (ctx->login_state != LOGIN_STATE_IN) {
        LOG_E("[bind] user not login!");
        return ACC_ERR_LOGIN_STATE;
    }
    if (!is_post_request(req)) return ACC_ERR_HTTP_METHOD;
    request_body body;
    uint8_t rc = read_request_body(req, &body, 1023);
    if (rc != 0) return rc;
    LOG_D("POST BIND DATA -> [bind data] len : [%d], data : %s.", static_cast<int>(body.length),
          body.data.get());
    json_ptr obj(parse_json_text(std::string_view(body.data.get(), body.length)));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
        LOG_E("parse json failed.");
        return ACC_ERR_JSON_FORMAT;
    }
    json_object *uid = nullptr, *type = nullptr;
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
    if (!json_object_object_get_ex(obj.get(), "type", &type)) {
        LOG_E("cannot find type object.");
        return ACC_ERR_JSON_KEY;
    }
    if (!json_object_is_type(type, json_type_int)) {
        LOG_E("type is not an integer.");
        return ACC_ERR_PARAM;
    }
    rc = proc_bind_control(ctx, static_cast<uint8_t>(json_object_get_int64(type) & 0xff));
    if (rc != 0) LOG_E("proc bind control failed!");
    return rc;
}

void bind_ctrl_cb(evhttp_request *req, void *arg) noexcept
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    serve_route(req, kBindTexts, [&](json_object *reply) -> std::optional<uint8_t> {
        uint8_t rc = parse_bind_info(ctx, req);
        if (add_reply_envelope(reply, rc) != 0 || !json_add_int(reply, "bindState", ctx->bind_state))
            return std::nullopt;
        return rc;
    });
}
