#include "proxy/client_script.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/spawn.h"

#include <cstdio>

namespace {

// The script's arguments after its path, as texts.
struct script_args {
    const char *action;  // "client-online" or "client-offline"
    char server[32];     // "server=a.b.c.d"
    char gateway[32];    // "gateway=a.b.c.d"
    char port[16];       // "port=n"
    char devs[48];       // "dev1=a.b.c.d&dev2=a.b.c.d"
    char macs[64];       // "mac1=M1&mac2=M2", or "" when no MAC is known
};

void make_args(const PROXY_CONTEXT *ctx, uint8_t online, script_args *a)
{
    char server[16], gateway[16], dev1[16], dev2[16];
    ip_to_str(ctx->uiProxyServer.load(std::memory_order_relaxed), server);
    ip_to_str(htonl(ctx->uiLocalIp), gateway);
    ip_to_str(ctx->uiAccDev[0].load(std::memory_order_relaxed), dev1);
    ip_to_str(ctx->uiAccDev[1].load(std::memory_order_relaxed), dev2);
    a->action = online == 1 ? "client-online" : "client-offline";
    snprintf(a->server, sizeof a->server, "server=%s", server);
    snprintf(a->gateway, sizeof a->gateway, "gateway=%s", gateway);
    snprintf(a->port, sizeof a->port, "port=%d", static_cast<int>(ctx->usLocalPort));
    snprintf(a->devs, sizeof a->devs, "dev1=%s&dev2=%s", dev1, dev2);
    const char *m1 = ctx->szAccDevMac[0], *m2 = ctx->szAccDevMac[1];
    a->macs[0] = '\0';
    if (*m1 || *m2) snprintf(a->macs, sizeof a->macs, "mac1=%.17s&mac2=%.17s", m1, m2);
}

}  // namespace

bool normalize_mac(const char *in, char out[18])
{
    static const char hex[] = "0123456789abcdef";
    if (!in) return false;
    size_t o = 0;
    for (size_t i = 0; i < 17; ++i) {
        const char c = in[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-') return false;
            out[o++] = ':';
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        out[o++] = hex[v];
    }
    if (in[17] != '\0') return false;
    out[17] = '\0';
    return true;
}

uint8_t build_client_script_cmd(const PROXY_CONTEXT *ctx, uint8_t online, char *cmd, size_t size)
{
    if (!ctx || !cmd || online > 1) return 1;
    script_args a;
    make_args(ctx, online, &a);
    const int n = a.macs[0]
                      ? snprintf(cmd, size, "sh %s %s %s %s %s '%s' '%s' 2>/dev/null",
                                 ctx->szScriptPath, a.action, a.server, a.gateway, a.port, a.devs,
                                 a.macs)
                      : snprintf(cmd, size, "sh %s %s %s %s %s '%s' 2>/dev/null",
                                 ctx->szScriptPath, a.action, a.server, a.gateway, a.port, a.devs);
    return n < 0 || static_cast<size_t>(n) >= size ? 1 : 0;
}

uint8_t client_script_callback(PROXY_CONTEXT *ctx, uint8_t online)
{
    if (!ctx || online > 1) {
        LOG_E("the argument point is NULL!");
        return 1;
    }
    if (ctx->ucScriptEnable != 1) return 0;
    char cmd[CLIENT_SCRIPT_TEXT_LEN];
    if (build_client_script_cmd(ctx, online, cmd, sizeof cmd) != 0) {
        LOG_E("the client script command is too long!");
        return 1;
    }
    // The same arguments as the logged line, without a shell in between.
    script_args a;
    make_args(ctx, online, &a);
    const char *argv[] = {"sh",   ctx->szScriptPath, a.action,
                          a.server, a.gateway,      a.port,
                          a.devs, a.macs[0] ? a.macs : nullptr, nullptr};
    spawn_opts o;
    o.err = SPAWN_DISCARD;
    int status = 0;
    (void)spawn_run(argv, o, &status);
    LOG_I("script : %s.", cmd);
    return 0;
}
