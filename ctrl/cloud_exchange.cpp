#include "ctrl/cloud_exchange.h"

#include "common/elog.h"
#include "ctrl/acc_state.h"
#include "ctrl/sys_helpers.h"

#include <cstring>

uint8_t cloud_post(uint8_t endpoint, const char *text, size_t len, https_rsp *rsp)
{
    std::string url = endpoint_url(endpoint);
    return https_sync_post(url.c_str(), text, len, rsp) == 0 ? 0 : 1;
}

uint8_t acc_cloud_request_text(json_object *obj, std::string *text)
{
    const char *s = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!s) {
        LOG_E("create the request text failed!");
        return ACC_CFG_ERR;
    }
    if (strlen(s) >= ACC_CLOUD_REQ_MAX) {
        LOG_E(" data is too long!");
        return ACC_CFG_ERR;
    }
    text->assign(s);
    return 0;
}

uint8_t acc_cloud_post(uint8_t endpoint, const std::string &text, https_rsp *rsp)
{
    return cloud_post(endpoint, text.data(), text.size(), rsp);
}

uint8_t read_cloud_warn(json_object *reply, uint32_t *code, std::string *msg)
{
    json_object *c = get_json_key(reply, "warnCode", json_type_int);
    if (!c) {
        LOG_E("cannot find warnCode object.");
        return ACC_CFG_ERR_KEY;
    }
    *code = static_cast<uint32_t>(json_object_get_int64(c));
    json_object *m = get_json_key(reply, "warnMsg", json_type_string);
    if (!m) {
        set_acc_warn(*code, "");
        LOG_E("cannot find warnMsg object.");
        return ACC_CFG_ERR_KEY;
    }
    msg->assign(json_object_get_string(m));
    set_acc_warn(*code, msg->c_str());
    return 0;
}

json_object *require_json_key(json_object *obj, const char *key, json_type type)
{
    json_object *v = get_json_key(obj, key, type);
    if (!v) LOG_E("cannot find %s object.", key);
    return v;
}

uint8_t open_cloud_reply(std::string_view text, const cloud_reply_texts &texts, json_ptr *obj)
{
    json_ptr reply(parse_json_text(text));
    if (!reply || !json_object_is_type(reply.get(), json_type_object)) {
        LOG_E("%s", texts.not_json);
        return texts.not_json_rc;
    }
    uint32_t code = 0;
    std::string msg;
    if (uint8_t rc = read_cloud_warn(reply.get(), &code, &msg); rc != 0) return rc;
    if (code != 0) {
        LOG_E(texts.refused, code, msg.c_str());
        return ACC_CFG_ERR;
    }
    *obj = std::move(reply);
    return 0;
}
