#include "proxy/client_script.h"

#include "common/elog.h"
#include "common/socket_info.h"

#include <cstdio>
#include <cstdlib>

uint8_t build_client_script_cmd(const PROXY_CONTEXT *ctx, uint8_t online, char *cmd, size_t size)
{
    if (!ctx || !cmd || online > 1) return 1;
    char server[16], gateway[16], dev1[16], dev2[16];
    ip_to_str(ctx->uiProxyServer.load(std::memory_order_relaxed), server);
    ip_to_str(htonl(ctx->uiLocalIp), gateway);
    ip_to_str(ctx->uiAccDev[0].load(std::memory_order_relaxed), dev1);
    ip_to_str(ctx->uiAccDev[1].load(std::memory_order_relaxed), dev2);

    char param[CLIENT_SCRIPT_TEXT_LEN];
    int n = snprintf(param, sizeof param, "server=%s gateway=%s port=%d 'dev1=%s&dev2=%s'", server,
                     gateway, static_cast<int>(ctx->usLocalPort), dev1, dev2);
    if (n < 0 || static_cast<size_t>(n) >= sizeof param) return 1;
    n = snprintf(cmd, size, "sh %s %s %s 2>/dev/null", ctx->szScriptPath,
                 online == 1 ? "client-online" : "client-offline", param);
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
    // The script path comes from our own configuration file and the rest
    // are addresses we formatted, so handing the line to the shell is safe.
    int status = system(cmd);
    (void)status;
    LOG_I("script : %s.", cmd);
    return 0;
}

