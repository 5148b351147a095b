// libFuzzer target: the cloud's replies as acc-ctrl reads them. The
// first byte names the exchange, the rest is the reply body, delivered
// by the fake HTTPS client exactly as the real one leaves it:
//   L login            B bind             K bind check
//   V vendor info      U version info     P client address
//   R remote-control command              S remote-control delivery
// Every input starts from the same context, so a crash replays alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <json-c/json.h>
#include <strings.h>

#include "common/c_owner.h"
#include "ctrl/acc_log.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/login.h"
#include "ctrl/sys_helpers.h"
#include "ctrl/remote_ctrl.h"
#include "fuzz/fake_cloud.h"
#include "fuzz/fuzz_util.h"

namespace {

base_cfg g_cfg;

void reset_context(ctrl_context *ctx)
{
    ctx->cfg = g_cfg;
    ctx->login_state = LOGIN_STATE_IN;
    ctx->upgrade_state = UPGRADE_STATE_NONE;
    ctx->bind_state = 0;
    ctx->login_reply = login_reply_t{};
    ctx->login_reply.userId = 4242;
    ctx->upgrade_cfg_url[0] = '\0';
    ctx->upgrade_signature[0] = '\0';
}

bool terminated(const char *s, size_t cap)
{
    return memchr(s, '\0', cap) != nullptr;
}

// The documented replacement, done the long way (into a new string:
// GCC 12 misreads an in-place replace as an overlapping copy).
std::string replace_all(const std::string &s, std::string_view from, std::string_view to)
{
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out.append(to);
    }
    out.append(s, at);
    return out;
}

void remote_command(std::string_view body)
{
    const std::string unquoted = remote_ctrl_unquote_param(body);
    if (unquoted != replace_all(replace_all(std::string(body), "\"{", "{"), "}\"", "}")) abort();

    remote_ctrl_cmd cmd;
    std::string param;
    bool seen = false;
    uint8_t rc = remote_ctrl_request_parse(body.data(), body.size(), &cmd, &param, &seen);
    if (rc != REMOTE_OK) return;
    // What is relayed must be a local route and a JSON parameter.
    if (!seen || !terminated(cmd.sessionid, sizeof cmd.sessionid) ||
        !terminated(cmd.command, sizeof cmd.command) || !remote_ctrl_is_local_route(cmd.command))
        abort();
    json_ptr p(parse_json_text(param));
    if (!p && param != "null") abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init_process(ACC_ROLE_CTRL);
    strcpy(g_cfg.version, "1.2.3");
    strcpy(g_cfg.route_mac, "00:11:22:33:44:55");
    strcpy(g_cfg.guid, "0123456789abcdef0123456789abcdef");
    strcpy(g_cfg.product_vendor, "vendor");
    strcpy(g_cfg.product_model, "model");
    strcpy(g_cfg.product_version, "1.0");
    g_cfg.built_in = true;  // an unbind must not look for the uninstall script
    g_cfg.httpd_port = 8080;
    g_cfg.httpd_svr = htonl(0x7f000001);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    ctrl_context *ctx = &g_ctrl_ctx;
    reset_context(ctx);
    fake_cloud::reset();
    const char kind = static_cast<char>(data[0]);
    // The body in a buffer of its own size, so a read past it is caught.
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::unique_ptr<char[]> exact(new char[body.size() ? body.size() : 1]);
    memcpy(exact.get(), body.data(), body.size());
    std::string_view b(exact.get(), body.size());

    switch (kind) {
    case 'L': {
        uint8_t rc = parse_login_rsp_data(ctx, b.data(), b.size());
        const login_reply_t &r = ctx->login_reply;
        if (!terminated(r.warnMsg, sizeof r.warnMsg) || !terminated(r.dbLoginID, sizeof r.dbLoginID) ||
            !terminated(r.dbVerifyCode, sizeof r.dbVerifyCode) || !terminated(r.tip, sizeof r.tip))
            abort();
        if (rc == 0 && r.warnCode != 0) abort();
        break;
    }
    case 'B':
    case 'K': {
        fake_cloud::push_reply(b);
        const uint8_t type = kind == 'B' ? BIND_TYPE_BIND : BIND_TYPE_CHECK;
        uint8_t rc = proc_bind_control(ctx, type);
        if (rc != 0 && ctx->bind_state != 0 && type == BIND_TYPE_BIND) abort();
        break;
    }
    case 'V': {
        fake_cloud::push_reply(b);
        if (get_upgrade_cfg_url(ctx) == 0 &&
            (!terminated(ctx->upgrade_cfg_url, sizeof ctx->upgrade_cfg_url) ||
             strncasecmp(ctx->upgrade_cfg_url, "https://", 8) != 0))
            abort();
        break;
    }
    case 'U': {
        strcpy(ctx->upgrade_cfg_url, "https://pkg.fuzz.invalid/version.json");
        fake_cloud::push_reply(b);
        (void)check_version(ctx);
        if (!terminated(ctx->upgrade_signature, sizeof ctx->upgrade_signature)) abort();
        break;
    }
    case 'P':
        fake_cloud::push_reply(b);
        (void)get_public_ipv4();
        break;
    case 'R': remote_command(b); break;
    case 'S': (void)remote_ctrl_response_parse(b.data(), b.size()); break;
    default: break;
    }
    return 0;
}
