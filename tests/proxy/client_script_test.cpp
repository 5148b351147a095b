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
        const char *mac1;
        const char *mac2;
        const char *want;
    };
    const tcase cases[] = {
        {1, nullptr, "", "",
         "sh /tmp/s.sh client-online server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=0.0.0.0' 2>/dev/null"},
        {0, "192.168.1.21", "", "",
         "sh /tmp/s.sh client-offline server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=192.168.1.21' 2>/dev/null"},
        // A known MAC address goes after the five arguments.
        {1, nullptr, "02:00:00:aa:bb:cc", "",
         "sh /tmp/s.sh client-online server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=0.0.0.0' 'mac1=02:00:00:aa:bb:cc&mac2=' 2>/dev/null"},
        {1, "192.168.1.21", "", "02:00:00:aa:bb:cd",
         "sh /tmp/s.sh client-online server=10.0.0.1 gateway=192.168.1.1 port=1080 "
         "'dev1=192.168.1.20&dev2=192.168.1.21' 'mac1=&mac2=02:00:00:aa:bb:cd' 2>/dev/null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        fill_session(&ctx, "/tmp/s.sh");
        if (c.dev2) ctx.uiAccDev[1] = inet_addr(c.dev2);
        strcpy(ctx.szAccDevMac[0], c.mac1);
        strcpy(ctx.szAccDevMac[1], c.mac2);
        char cmd[CLIENT_SCRIPT_TEXT_LEN];
        ASSERT_EQ(build_client_script_cmd(&ctx, c.online, cmd, sizeof cmd), 0);
        EXPECT_STREQ(cmd, c.want);
    }
    char cmd[CLIENT_SCRIPT_TEXT_LEN];
    EXPECT_EQ(build_client_script_cmd(&ctx, 2, cmd, sizeof cmd), 1);
    EXPECT_EQ(build_client_script_cmd(&ctx, 1, cmd, 20), 1);  // cut text is never run
}

TEST(ClientScript, NormalizeMac)
{
    const struct {
        const char *in;
        const char *want;  // null: refused
    } cases[] = {
        {"02:ab:cd:00:11:22", "02:ab:cd:00:11:22"},
        {"02:AB:CD:00:11:22", "02:ab:cd:00:11:22"},
        {"02-ab-cd-00-11-22", "02:ab:cd:00:11:22"},
        {"", nullptr},
        {"02:ab:cd:00:11", nullptr},
        {"02:ab:cd:00:11:22:33", nullptr},
        {"02:ab:cd:00:11:2", nullptr},
        {"02:ab:cd:00:11:2g", nullptr},
        {"02ab:cd:00:11:22:", nullptr},
        // Would reach the shell's rules: only hex digits and separators pass.
        {"02:ab:cd:00:11;x", nullptr},
        {"02:ab:cd:00:1 :22", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[18] = "unchanged";
        const bool ok = normalize_mac(c.in, out);
        EXPECT_EQ(ok, c.want != nullptr);
        if (c.want) {
            EXPECT_STREQ(out, c.want);
        }
    }
    char out[18];
    EXPECT_FALSE(normalize_mac(nullptr, out));
}

std::string slurp(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ClientScript, ScriptArguments)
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

    strcpy(ctx.szAccDevMac[0], "02:00:00:aa:bb:cc");
    unlink(out);
    EXPECT_EQ(client_script_callback(&ctx, 1), 0);
    EXPECT_EQ(slurp(out),
              "6\nclient-online\nserver=10.0.0.1\ngateway=192.168.1.1\nport=1080\n"
              "dev1=192.168.1.20&dev2=0.0.0.0\nmac1=02:00:00:aa:bb:cc&mac2=\n");
    ctx.szAccDevMac[0][0] = '\0';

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
