#include "ctrl/remote_ctrl.h"
#include "ctrl/json_util.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/strutil.h"
#include "ctrl/eloop.h"
#include "ctrl/https_client.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/login_record.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view kRoutePrefix = "/route/";
constexpr int kJsonCompact = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// Owns the memory of a reply sink.
bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a route query may carry: unreserved ones plus the
// separators and percent escapes of a form query.
bool is_query_char(char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '=' || c == '&' ||
           c == '%' || c == '+';
}

// A cloud-supplied text made safe for one log line.
std::string printable(std::string_view s)
{
    std::string out;
    for (char c : s.substr(0, REMOTE_COMMAND_MAX + 1))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// An integer key that fits 32 bits; false when absent or of another type.
bool get_int32(json_object *obj, const char *key, int32_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    int64_t n = json_object_get_int64(v);
    if (n < INT32_MIN || n > INT32_MAX) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

json_object *get_string(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return v;
}

uint8_t post_to_cloud(uint8_t endpoint, json_object *obj, https_rsp *rsp)
{
    size_t len = 0;
    const char *text = json_object_to_json_string_length(obj, kJsonCompact, &len);
    if (!text) return 1;
    std::string url = endpoint_url(endpoint);
    return https_sync_post(url.c_str(), text, len, rsp) == 0 ? 0 : 1;
}

}  // namespace

std::string remote_ctrl_unquote_param(std::string_view answer)
{
    // One left-to-right pass: the same as replacing every `"{` and then
    // every `}"`, since neither removal can create the other sequence.
    std::string out;
    out.reserve(answer.size());
    for (size_t i = 0; i < answer.size(); ++i) {
        char c = answer[i];
        char next = i + 1 < answer.size() ? answer[i + 1] : '\0';
        if (c == '"' && next == '{') {
            out += '{';
            ++i;
        } else if (c == '}' && next == '"') {
            out += '}';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

bool remote_ctrl_is_local_route(std::string_view command)
{
    if (command.size() > REMOTE_COMMAND_MAX || !command.starts_with(kRoutePrefix)) return false;
    std::string_view rest = command.substr(kRoutePrefix.size());
    size_t name_len = 0;
    while (name_len < rest.size() && (is_alnum(rest[name_len]) || rest[name_len] == '_'))
        ++name_len;
    if (name_len == 0) return false;
    rest.remove_prefix(name_len);
    if (rest.empty()) return true;
    if (rest.front() != '?') return false;
    for (char c : rest.substr(1))
        if (!is_query_char(c)) return false;
    return true;
}

uint8_t remote_ctrl_local_url(const ctrl_context *ctx, const char *command, char *buf, size_t size)
{
    if (!ctx || !command || !buf || size == 0) return 1;
    char addr[INET_ADDRSTRLEN];
    struct in_addr in{};
    in.s_addr = ctx->cfg.httpd_svr;
    if (!inet_ntop(AF_INET, &in, addr, sizeof(addr))) return 1;
    int n = snprintf(buf, size, "http://%s:%u%s", addr, static_cast<unsigned>(ctx->cfg.httpd_port),
                     command);
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) > REMOTE_LOCAL_URL_MAX) {
        buf[0] = '\0';
        return 1;
    }
    return 0;
}

uint8_t remote_ctrl_request_parse(const char *text, size_t len, remote_ctrl_cmd *cmd,
                                  std::string *param, bool *command_seen)
{
    if (!text || len == 0 || !cmd || !param || !command_seen) {
        LOG_E("[remote-ctrl] request data is NULL!");
        return REMOTE_NO_REPLY;
    }
    *cmd = remote_ctrl_cmd{};
    param->clear();
    std::string fixed = remote_ctrl_unquote_param(std::string_view(text, len));
    json_ptr root(parse_json_text(fixed));
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        LOG_E("[remote-ctrl] parse json failed!");
        return REMOTE_NOT_JSON;
    }
    if (!get_int32(root.get(), "warnCode", &cmd->warnCode)) {
        LOG_E("[remote-ctrl] can not find warnCode object.");
        return REMOTE_KEY_MISSING;
    }
    if (cmd->warnCode != 0) return REMOTE_NO_COMMAND;

    json_object *sid = get_string(root.get(), "sessionid");
    if (!sid) {
        LOG_E("[remote-ctrl] can not find sessionid object.");
        return REMOTE_KEY_MISSING;
    }
    if (!get_int32(root.get(), "userid", &cmd->userid)) {
        LOG_E("[remote-ctrl] can not find userid object.");
        return REMOTE_KEY_MISSING;
    }
    json_object *command = get_string(root.get(), "command");
    if (!command) {
        LOG_E("[remote-ctrl] can not find command object.");
        return REMOTE_KEY_MISSING;
    }
    // From here on the cloud has handed out a command that it will not
    // hand out again: any failure waits the long delay.
    *command_seen = true;
    std::string_view cmd_text(json_object_get_string(command),
                              static_cast<size_t>(json_object_get_string_len(command)));
    if (cmd_text.empty()) {
        LOG_D("[remote-ctrl] error uri path!!!");
        return REMOTE_BAD_COMMAND;
    }
    // The command is glued to the local address: anything but a route
    // path of the local API could send the request elsewhere.
    if (!remote_ctrl_is_local_route(cmd_text)) {
        LOG_E("[remote-ctrl] command is not a local route path, refused: %s",
              printable(cmd_text).c_str());
        return REMOTE_BAD_COMMAND;
    }
    std::string_view sid_text(json_object_get_string(sid),
                              static_cast<size_t>(json_object_get_string_len(sid)));
    // a cut session id would answer another exchange
    if (sid_text.size() > REMOTE_SESSIONID_MAX || sid_text.find('\0') != std::string_view::npos) {
        LOG_E("[remote-ctrl] sessionid is too long or not text, length : %zu.", sid_text.size());
        return REMOTE_KEY_MISSING;
    }
    memcpy(cmd->sessionid, sid_text.data(), sid_text.size());
    memcpy(cmd->command, cmd_text.data(), cmd_text.size());

    LOG_D("[remote-ctrl] warnCode:%d", cmd->warnCode);
    LOG_D("[remote-ctrl] session_id:%s", cmd->sessionid);
    LOG_D("[remote-ctrl] user_id:%d", cmd->userid);
    LOG_D("[remote-ctrl] command:%s", cmd->command);

    json_object *p = nullptr;
    if (!json_object_object_get_ex(root.get(), "param", &p)) {
        LOG_E("[remote-ctrl] can not find param object.");
        return REMOTE_KEY_MISSING;
    }
    size_t plen = 0;
    const char *ptext = json_object_to_json_string_length(p, kJsonCompact, &plen);
    if (!ptext) {
        LOG_E("[remote-ctrl] json_object_to_json_string_ext() failed!");
        return REMOTE_PARAM;
    }
    param->assign(ptext, plen);
    // a relayed login carries the user's password
    LOG_D("[remote-ctrl] param:%s", mask_json_keys(*param, {"password"}).c_str());
    return REMOTE_OK;
}

uint8_t remote_ctrl_response_parse(const char *text, size_t len)
{
    uint8_t rc = REMOTE_OK;
    json_ptr root(text ? parse_json_text(std::string_view(text, len)) : nullptr);
    int32_t warn = 0;
    if (!root || !json_object_is_type(root.get(), json_type_object)) {
        LOG_E("parse json failed!");
        rc = REMOTE_NOT_JSON;
    } else if (!get_int32(root.get(), "warnCode", &warn)) {
        LOG_E("can not find warnCode object.");
        rc = REMOTE_KEY_MISSING;
    } else if (warn != 0) {
        LOG_D("[remote-ctrl] warnCode error!!!");
        rc = REMOTE_DELIVER;
    }
    if (rc != REMOTE_OK) LOG_D("[remote-ctrl] response parse error!!!");
    return rc;
}

uint8_t remote_ctrl_response(const remote_ctrl_cmd *cmd, const char *answer, size_t len)
{
    if (!cmd || !answer || !cmd->sessionid[0]) {
        LOG_D("[remote-ctrl] response param NULL!");
        return REMOTE_DELIVER;
    }
    json_ptr obj(json_object_new_object());
    if (!obj || !json_add(obj.get(), "userid", json_object_new_int(cmd->userid)) ||
        !json_add(obj.get(), "sessionid", json_object_new_string(cmd->sessionid)) ||
        !json_add(obj.get(), "response",
                   json_object_new_string_len(answer, static_cast<int>(len)))) {
        LOG_E("[remote-ctrl] create new json object failed!");
        return REMOTE_DELIVER;
    }
    LOG_D("[remote-ctrl] response data to remote server:%s",
          json_object_to_json_string_ext(obj.get(), kJsonCompact));
    https_rsp_guard g;
    if (post_to_cloud(EP_ROUTER_RESPONSE, obj.get(), &g.rsp) != 0) {
        LOG_D("[remote-ctrl] get response from remote server failed!!!");
        return REMOTE_DELIVER;
    }
    if (remote_ctrl_response_parse(g.rsp.data, g.rsp.length) != 0) return REMOTE_DELIVER;
    return REMOTE_OK;
}

uint8_t remote_ctrl_request(ctrl_context *ctx, bool *command_seen)
{
    bool seen_local = false;
    bool *seen = command_seen ? command_seen : &seen_local;
    *seen = false;
    if (!ctx || ctx->bind_state.load() != 1) return REMOTE_NOT_BOUND;

    json_ptr req(json_object_new_object());
    if (!req || !json_add(req.get(), "userid", json_object_new_int64(get_login_user_id(ctx))) ||
        !json_add(req.get(), "guid", json_object_new_string(ctx->cfg.guid))) {
        LOG_E("[remote-ctrl] create new json object failed!");
        return REMOTE_NO_REPLY;
    }
    https_rsp_guard cloud;
    if (post_to_cloud(EP_ROUTER_REQUEST, req.get(), &cloud.rsp) != 0) {
        LOG_E("[remote-ctrl] get request from remote server failed!!!");
        return REMOTE_EXCHANGE;
    }
    if (!cloud.rsp.data || cloud.rsp.length == 0) {
        LOG_E("[remote-ctrl] request data is NULL!");
        return REMOTE_NO_REPLY;
    }

    remote_ctrl_cmd cmd{};
    std::string param;
    uint8_t rc = remote_ctrl_request_parse(cloud.rsp.data, cloud.rsp.length, &cmd, &param, seen);
    if (rc != REMOTE_OK) return rc;

    char url[REMOTE_LOCAL_URL_MAX + 1];
    if (remote_ctrl_local_url(ctx, cmd.command, url, sizeof(url)) != 0) {
        LOG_E("[remote-ctrl] local url is too long, command : %s.", cmd.command);
        return REMOTE_BAD_COMMAND;
    }
    LOG_D("[remote-ctrl] local url is:%s", url);
    https_rsp_guard local;
    if (https_sync_post(url, param.c_str(), param.size(), &local.rsp) != 0) {
        LOG_D("[remote-ctrl] forward to local url failed!");
        return REMOTE_EXCHANGE;
    }
    return remote_ctrl_response(&cmd, local.rsp.data, local.rsp.length);
}

unsigned int remote_ctrl_next_delay_us(uint8_t r, bool command_seen)
{
    if (r == REMOTE_OK) return REMOTE_RELAYED_US;
    return command_seen ? REMOTE_FAILED_US : REMOTE_IDLE_US;
}

void remote_ctrl_timeout(void *first_arg, void *)
{
    auto *ctx = static_cast<ctrl_context *>(first_arg);
    bool seen = false;
    uint8_t r = remote_ctrl_request(ctx, &seen);
    // not retried: a timer loop short of memory has worse problems
    if (eloop_register_timeout(0, remote_ctrl_next_delay_us(r, seen), remote_ctrl_timeout, ctx,
                               nullptr) != 0)
        LOG_E("[remote-ctrl] register remote control timeout failed!");
}

int remote_ctrl_start(ctrl_context *ctx)
{
    return eloop_register_timeout(0, REMOTE_FIRST_POLL_US, remote_ctrl_timeout, ctx, nullptr);
}
