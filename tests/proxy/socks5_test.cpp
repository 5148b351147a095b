#include "proxy/socks5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes to_bytes(const uint8_t *p, int n) { return bytes(p, p + n); }

TEST(Socks5Request, MethodSelection)
{
    uint8_t buf[TCP_READ_SIZE];
    int len = sizeof buf;
    ASSERT_EQ(socks5_encp_select_method_request(buf, &len), 0);
    EXPECT_EQ(to_bytes(buf, len), (bytes{0x05, 0x01, 0x02}));

    len = 2;
    EXPECT_EQ(socks5_encp_select_method_request(buf, &len), 1);
}

TEST(Socks5Request, Connect)
{
    TCP_CONNTRACK_INFO rec;
    rec.uiDstIp = inet_addr("203.0.113.7");
    rec.usDstPort = htons(27015);
    uint8_t buf[TCP_READ_SIZE];
    memset(buf, 0xee, sizeof buf);
    int len = sizeof buf;
    ASSERT_EQ(socks5_connect_request_tcp_v4(&rec, buf, &len), 0);
    EXPECT_EQ(to_bytes(buf, len),
              (bytes{0x05, 0x01, 0x00, 0x01, 0xCB, 0x00, 0x71, 0x07, 0x69, 0x87}));

    len = 9;
    EXPECT_EQ(socks5_connect_request_tcp_v4(&rec, buf, &len), 1);
    len = sizeof buf;
    EXPECT_EQ(socks5_connect_request_tcp_v4(nullptr, buf, &len), 1);
}

TEST(Socks5Request, UsernamePassword)
{
    const std::string u63(63, 'u'), p31(31, 'p');
    struct tcase {
        std::string user, pass;
        int cap;
        bool ok;
        size_t size;
    };
    const tcase cases[] = {
        {"user", "pass", TCP_READ_SIZE, true, 11},
        {"a", "b", TCP_READ_SIZE, true, 5},
        {u63, p31, TCP_READ_SIZE, true, 97},
        {u63, p31, 96, false, 0},  // does not fit the caller's buffer
        {"", "pass", TCP_READ_SIZE, false, 0},
        {"user", "", TCP_READ_SIZE, false, 0},
        {u63 + "u", "pass", TCP_READ_SIZE, false, 0},  // ULEN above 63
        {"user", p31 + "p", TCP_READ_SIZE, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user + "/" + c.pass);
        uint8_t buf[TCP_READ_SIZE];
        memset(buf, 0xee, sizeof buf);
        int len = c.cap;
        uint8_t rc = socks5_encp_auth_request(c.user.c_str(), c.pass.c_str(), buf, &len);
        ASSERT_EQ(rc == 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(len, c.cap);
            EXPECT_EQ(buf[0], 0xee) << "buffer touched on failure";
            continue;
        }
        // Built as text: GCC 12 warns (-Warray-bounds) on inserts into the
        // two-byte vector in optimised builds, wrongly.
        std::string w(1, '\x01');
        w += static_cast<char>(c.user.size());
        w += c.user;
        w += static_cast<char>(c.pass.size());
        w += c.pass;
        const bytes want(w.begin(), w.end());
        EXPECT_EQ(want.size(), c.size);
        EXPECT_EQ(to_bytes(buf, len), want);
    }
}

TEST(Socks5Request, UsernamePasswordFromContext)
{
    static PROXY_CONTEXT ctx;
    // Fields filled to the brim without a terminator must not be read past.
    memset(ctx.szUsername, 'u', sizeof ctx.szUsername);
    memset(ctx.szPassword, 'p', sizeof ctx.szPassword);
    uint8_t buf[TCP_READ_SIZE];
    int len = sizeof buf;
    ASSERT_EQ(socks5_encp_auth_request_tcp_v4(&ctx, buf, &len), 0);
    ASSERT_EQ(len, 97);
    EXPECT_EQ(buf[1], 63);
    EXPECT_EQ(buf[2 + 63], 31);

    memset(ctx.szUsername, 0, sizeof ctx.szUsername);
    len = sizeof buf;
    EXPECT_EQ(socks5_encp_auth_request_tcp_v4(&ctx, buf, &len), 1);
    EXPECT_EQ(socks5_encp_auth_request_tcp_v4(nullptr, buf, &len), 1);
}

enum reply_kind { METHOD, AUTH, CONNECT };

uint8_t check(reply_kind k, TCP_CONNTRACK_INFO *rec, const uint8_t *data, int len)
{
    switch (k) {
    case METHOD: return socks5_select_method_response_tcp_v4(rec, data, len);
    case AUTH: return socks5_auth_response_tcp_v4(rec, data, len);
    default: return socks5_connect_response_tcp_v4(rec, data, len);
    }
}

TEST(Socks5Reply, Checks)
{
    struct tcase {
        const char *name;
        reply_kind kind;
        bytes reply;
        bool ok;
        uint8_t refused;
    };
    const tcase cases[] = {
        {"method 05 02", METHOD, {0x05, 0x02}, true, 5},
        {"method no auth", METHOD, {0x05, 0x00}, false, 5},
        {"method no acceptable", METHOD, {0x05, 0xff}, false, 5},
        {"method v4", METHOD, {0x04, 0x02}, false, 5},
        {"method short", METHOD, {0x05}, false, 5},
        {"method long", METHOD, {0x05, 0x02, 0x00}, false, 5},
        {"auth 05 00", AUTH, {0x05, 0x00}, true, 6},
        {"auth rfc 01 00", AUTH, {0x01, 0x00}, false, 6},
        {"auth failed", AUTH, {0x05, 0x01}, false, 6},
        {"auth short", AUTH, {0x05}, false, 6},
        {"connect 05 00", CONNECT, {0x05, 0x00}, true, 8},
        {"connect refused", CONNECT, {0x05, 0x05}, false, 8},
        {"connect standard 10 bytes", CONNECT,
         {0x05, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x1f, 0x90}, false, 8},
        {"connect with relayed bytes", CONNECT, {0x05, 0x00, 'H', 'T', 'T', 'P'}, false, 8},
        {"connect short", CONNECT, {0x05}, false, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TCP_CONNTRACK_INFO rec;
        rec.zStatus = 1;
        uint8_t rc = check(c.kind, &rec, c.reply.data(), static_cast<int>(c.reply.size()));
        EXPECT_EQ(rc == 0, c.ok);
        EXPECT_EQ(rec.zStatus, c.ok ? 1 : c.refused);
    }
}

// How much of a read in the connect-reply state is the reply: the rest is
// the server's first bytes, unless the whole reads as a standard reply.
TEST(Socks5Reply, ConnectReplyBytes)
{
    struct tcase {
        const char *name;
        bytes in;
        size_t reply;
    };
    const tcase cases[] = {
        {"exact", {0x05, 0x00}, 2},
        {"server spoke first", {0x05, 0x00, 'S', 'S', 'H', '-', '2', '.', '0', '-', 'x'}, 2},
        {"one byte after", {0x05, 0x00, 0x00}, 2},
        {"standard ipv4 reply", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90}, 10},
        {"standard reply and data", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90, 'x'}, 11},
        {"standard-looking but short", {0x05, 0x00, 0x00, 0x01, 10, 0}, 2},
        {"refusal with more", {0x05, 0x05, 'x'}, 3},
        {"wrong version", {0x04, 0x00, 'x'}, 3},
        {"short", {0x05}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socks5_connect_reply_bytes(c.in.data(), c.in.size()), c.reply);
    }
}

TEST(Socks5Reply, MissingBytes)
{
    const uint8_t ok[] = {0x05, 0x00};
    for (reply_kind k : {METHOD, AUTH, CONNECT}) {
        SCOPED_TRACE(static_cast<int>(k));
        TCP_CONNTRACK_INFO rec;
        rec.zStatus = 1;
        EXPECT_EQ(check(k, &rec, nullptr, 2), 1);
        EXPECT_NE(rec.zStatus, 1);  // the refusal state is written all the same
        rec.zStatus = 1;
        EXPECT_EQ(check(k, &rec, ok, 0), 1);
        EXPECT_NE(rec.zStatus, 1);
        EXPECT_EQ(check(k, &rec, ok, -1), 1);
        EXPECT_EQ(check(k, nullptr, ok, 2), 1);
    }
}

TEST(Socks5Socket, MethodRequestIsOneWrite)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(socks5_select_method_request_tcp_v4(sv[0]), 0);
    uint8_t buf[16];
    ASSERT_EQ(read(sv[1], buf, sizeof buf), 3);
    EXPECT_EQ(to_bytes(buf, 3), (bytes{0x05, 0x01, 0x02}));

    EXPECT_EQ(socks5_select_method_request_tcp_v4(0), 1);
    EXPECT_EQ(socks5_select_method_request_tcp_v4(-1), 1);
    // The node has gone: the write fails and is reported.
    signal(SIGPIPE, SIG_IGN);
    close(sv[1]);
    EXPECT_EQ(socks5_select_method_request_tcp_v4(sv[0]), 1);
    close(sv[0]);
}

}  // namespace
