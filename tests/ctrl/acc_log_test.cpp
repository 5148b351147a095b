// Report texts and their delivery to a fake collector.
#include "acc_state_fixture.h"

#include <ctime>

using namespace acc_test;

namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

class AccLog : public Peers {
protected:
    void SetUp() override
    {
        Peers::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(AccLog, AccelerationReportTexts)
{
    const std::string head =
        "{\"id\":1003,\"user\":\"simuser\",\"mac\":\"00:11:22:33:44:55\",\"data\":{\"type\":1,"
        "\"account\":\"simacc\",\"model\":\"model-x\",\"guid\":\"0123456789abcdef0123456789abcdef\","
        "\"publicIp\":\"203.0.113.177\",\"mac\":\"00:11:22:33:44:55\",\"gameid\":7001,"
        "\"gamearea\":31,\"gameserver\":32,\"nodeid\":101,\"source\":1,";
    struct row {
        const char *name;
        int64_t start_time;
        uint8_t status, errcode;
        const char *tail;
    } rows[] = {
        // before any success: the current time and no online time
        {"failure", 0, 0, 6,
         "\"starttime\":\"2023-11-14 22:13:20\",\"onlinetime\":0,\"status\":0,\"errcode\":6}}"},
        {"success", kNow - 5, 1, 0,
         "\"starttime\":\"2023-11-14 22:13:15\",\"onlinetime\":0,\"status\":1,\"errcode\":0}}"},
        {"stop after 90 s", kNow - 90, 2, 0,
         "\"starttime\":\"2023-11-14 22:11:50\",\"onlinetime\":90,\"status\":2,\"errcode\":0}}"},
        // a stop before success has no online time
        {"stop before success", 0, 2, 0,
         "\"starttime\":\"2023-11-14 22:13:20\",\"onlinetime\":0,\"status\":2,\"errcode\":0}}"},
        // the errcode is only for failures
        {"success ignores errcode", kNow, 1, 4,
         "\"starttime\":\"2023-11-14 22:13:20\",\"onlinetime\":0,\"status\":1,\"errcode\":0}}"},
    };
    start_acc();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_ctrl_ctx.acc_info.start_time = r.start_time;
        char buf[2048];
        ASSERT_EQ(build_acc_log_text(&g_ctrl_ctx, r.status, r.errcode, kNow, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), head + r.tail);
    }
}

TEST_F(AccLog, ActiveReportText)
{
    char buf[2048];
    ASSERT_EQ(build_active_log_text(&g_ctrl_ctx, kNow, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf,
                 "{\"id\":1003,\"user\":\"simuser\",\"mac\":\"00:11:22:33:44:55\",\"data\":{"
                 "\"type\":4,\"model\":\"model-x\",\"guid\":\"0123456789abcdef0123456789abcdef\","
                 "\"publicIp\":\"203.0.113.177\",\"mac\":\"00:11:22:33:44:55\","
                 "\"starttime\":\"2023-11-14 22:13:20\"}}");
}

TEST_F(AccLog, ActiveReportAtMostOncePerPeriod)
{
    acc_log_ctx.last_active = 0;
    EXPECT_EQ(post_active_log(), 0);
    EXPECT_EQ(post_active_log(), 0);
    // a period later it goes again
    acc_log_ctx.last_active = acc_log_ctx.last_active - ACC_ACTIVE_LOG_PERIOD_SEC;
    EXPECT_EQ(post_active_log(), 0);
    auto ev = events("log");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(key_of(ev[0].text, "data").find("{\"type\":4,"), 0u);
}

TEST_F(AccLog, SendWithAndWithoutAnAnswer)
{
    // no answer: success after the wait
    const std::string text = "{\"probe\":1}";
    EXPECT_EQ(send_acc_log(text.c_str(), text.size()), 0);
    // an answering collector on another port: its answer is logged
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t al = sizeof(a);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&a), &al), 0);
    std::thread answer([peer] {
        char buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        if (recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl) > 0)
            sendto(peer, "collector-ok", 12, 0, reinterpret_cast<sockaddr *>(&from), fl);
    });
    acc_log_ctx.collector_port = a.sin_port;
    EXPECT_EQ(send_acc_log(text.c_str(), text.size()), 0);
    answer.join();
    close(peer);
    EXPECT_NE(read_test_log().find("recv proxy mode response data : collector-ok."),
              std::string::npos);
    // refused sends
    EXPECT_EQ(send_acc_log("", 0), 1);
    int fd = acc_log_ctx.fd;
    acc_log_ctx.fd = 0;
    EXPECT_EQ(send_acc_log(text.c_str(), text.size()), 1);
    EXPECT_EQ(post_acc_log(ACC_LOG_STOP, 0), 1);
    EXPECT_NE(read_test_log().find("post acc log failed! fd is error!"), std::string::npos);
    acc_log_ctx.fd = fd;
}

TEST(AccLogResolve, HostNames)
{
    uint32_t addr = 0;
    EXPECT_EQ(get_ip_by_domain("127.0.0.1", &addr), 0);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(get_ip_by_domain("no-such-host.invalid", &addr), 1);
    EXPECT_EQ(get_ip_by_domain("", &addr), 1);
}

}  // namespace
