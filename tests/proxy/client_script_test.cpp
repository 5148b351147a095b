#include "proxy/client_script.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The session of the usual example: device 192.168.1.20 (second slot
// empty), node 10.0.0.1, gateway 192.168.1.1, port 1080.
void fill_session(PROXY_CONTEXT *ctx, const char *script)
{
    memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->uiProxyServer = inet_addr("10.0.0.1");
    ctx->uiLocalIp = ntohl(inet_addr("192.168.1.1"));
    ctx->usLocalPort = 1080;
    ctx->uiAccDev[0] = inet_addr("192.168.1.20");
    strcpy(ctx->szScriptPath, script);
    ctx->ucScriptEnable = 1;
}

TEST(ClientScript, Command)
{
    static PROXY_CONTEXT ctx;
    struct tcase {
        uint8_t online;
        const char *dev2;
        const char *want;
    };
    const tcase cases[] = {
        {1, nullptr,
         "sh /tmp/s.sh client-online server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=0.0.0.0' 2>/dev/null"},
        {0, "192.168.1.21",
         "sh /tmp/s.sh client-offline server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=192.168.1.21' 2>/dev/null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        fill_session(&ctx, "/tmp/s.sh");
        if (c.dev2) ctx.uiAccDev[1] = inet_addr(c.dev2);
        char cmd[CLIENT_SCRIPT_TEXT_LEN];
        ASSERT_EQ(build_client_script_cmd(&ctx, c.online, cmd, sizeof cmd), 0);
        EXPECT_STREQ(cmd, c.want);
    }
    char cmd[CLIENT_SCRIPT_TEXT_LEN];
    EXPECT_EQ(build_client_script_cmd(&ctx, 2, cmd, sizeof cmd), 1);
    EXPECT_EQ(build_client_script_cmd(&ctx, 1, cmd, 20), 1);  // cut text is never run
}

std::string slurp(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ClientScript, ScriptGetsFiveArguments)
{
    const char *script = "/tmp/client_script_test.sh";
    const char *out = "/tmp/client_script_test.out";
    {
        std::ofstream s(script);
        s << "echo $# > " << out << "\nfor a in \"$@\"; do echo \"$a\" >> " << out
          << "; done\nexit 3\n";
    }
    static PROXY_CONTEXT ctx;
    fill_session(&ctx, script);
    unlink(out);
    // A failing script is not an error of ours.
    EXPECT_EQ(client_script_callback(&ctx, 1), 0);
    EXPECT_EQ(slurp(out),
              "5\nclient-online\nserver=10.0.0.1\ngateway=192.168.1.1\nport=1080\n"
              "dev1=192.168.1.20&dev2=0.0.0.0\n");

    unlink(out);
    ctx.ucScriptEnable = 0;
    EXPECT_EQ(client_script_callback(&ctx, 1), 0);
    EXPECT_NE(access(out, F_OK), 0) << "script ran although none is configured";

    ctx.ucScriptEnable = 1;
    EXPECT_EQ(client_script_callback(&ctx, 2), 1);
    EXPECT_NE(access(out, F_OK), 0);
    unlink(script);
}

}  // namespace
