// libFuzzer target: request bodies of acc-ctrl's local API. The first
// byte names the route, the rest is the body as the server hands it
// over (a zero-filled copy with room to spare):
//   L "/route/Login"     A "/route/AccCtrl"
// in upper case with the user logged in, in lower case without.
// The login body is rewritten in place into the text sent to the
// cloud; when that succeeds the rewrite must be a JSON object that
// carries the router's keys and not the user id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <json-c/json.h>

#include "common/c_owner.h"
#include "ctrl/acc_ctrl_msg.h"
#include "ctrl/acc_routes.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/http_server.h"
#include "ctrl/login.h"
#include "ctrl/sys_helpers.h"
#include "fuzz/fuzz_util.h"

namespace {

// As read_request_body leaves a body: length rounded down to 1024,
// plus 1024 bytes, zero-filled.
struct body_copy {
    std::unique_ptr<char[]> data;
    size_t length;
    size_t capacity;
    body_copy(const uint8_t *p, size_t n)
        : data(new char[(n / 1024) * 1024 + 1024]()), length(n), capacity((n / 1024) * 1024 + 1024)
    {
        if (n) memcpy(data.get(), p, n);
    }
};

void reset_context(ctrl_context *ctx, bool logged_in)
{
    strcpy(ctx->cfg.version, "1.2.3");
    strcpy(ctx->cfg.route_mac, "00:11:22:33:44:55");
    ctx->login_state = logged_in ? LOGIN_STATE_IN : LOGIN_STATE_OUT;
    ctx->login_request = login_request_t{};
    ctx->login_request.app_type = 2;
    ctx->login_reply = login_reply_t{};
    ctx->login_reply.userId = 4242;
    strcpy(ctx->login_reply.dbLoginID, "player");
    strcpy(ctx->login_reply.dbVerifyCode, "secret");
    ctx->acc_state = ACC_IDLE;
    ctx->acc_request = acc_request_t{};
}

bool has_key(json_object *o, const char *key)
{
    return json_object_object_get_ex(o, key, nullptr);
}

void login_body(ctrl_context *ctx, const uint8_t *data, size_t size)
{
    body_copy b(data, size);
    if (parse_login_request_data(ctx, b.data.get(), b.capacity) != 0) return;
    const char *out = b.data.get();
    if (!memchr(out, '\0', b.capacity)) abort();
    json_ptr obj(parse_json_text(out));
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) abort();
    if (!has_key(obj.get(), "routeMac") || !has_key(obj.get(), "tgId") ||
        !has_key(obj.get(), "client_version") || has_key(obj.get(), "userId"))
        abort();
    const login_request_t &lr = ctx->login_request;
    if (!memchr(lr.userName, '\0', sizeof lr.userName) ||
        !memchr(lr.password, '\0', sizeof lr.password) || !memchr(lr.spId, '\0', sizeof lr.spId))
        abort();
}

void acc_ctrl_body(ctrl_context *ctx, const uint8_t *data, size_t size)
{
    body_copy b(data, size);
    if (parse_do_acc_request_data(ctx, b.data.get(), b.length) != 0) return;
    const acc_request_t &r = ctx->acc_request;
    if (r.gameId == 0) abort();  // refused before anything is kept
    if (!memchr(r.devIpv4, '\0', sizeof r.devIpv4) || !memchr(r.devMac, '\0', sizeof r.devMac) ||
        !memchr(r.gameName, '\0', sizeof r.gameName))
        abort();
    // a start's datagram carries the request to the acceleration thread
    // unchanged, or is refused as too long
    std::string text;
    if (build_acc_ctrl_msg(ACC_SUBCMD_START, &r, 7, &text) != 0) return;
    json_ptr msg(parse_json_text(text));
    acc_request_t back{};
    uint32_t id = 0;
    if (!msg || read_acc_ctrl_request(msg.get(), &back, &id) != 0 || id != 7 || back.gameId != r.gameId ||
        back.serverid != r.serverid || strcmp(back.devMac, r.devMac) != 0 || strcmp(back.gameName, r.gameName) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > HTTPD_MAX_BODY) return 0;
    ctrl_context *ctx = &g_ctrl_ctx;
    reset_context(ctx, (data[0] & 0x20) == 0);
    switch (data[0] & ~0x20) {
    case 'L': login_body(ctx, data + 1, size - 1); break;
    case 'A': acc_ctrl_body(ctx, data + 1, size - 1); break;
    default: break;
    }
    return 0;
}
