// What lets acc-ctrl come up before the network and catch up later: the
// retry schedule and the reports that wait for the log collector.
#include "acc_state_fixture.h"
#include "ctrl/proxy_watch.h"
#include "ctrl/sys_helpers.h"

using namespace acc_test;

namespace {

TEST(Backoff, DoublesFromTheFirstDelayUpToTheCap)
{
    const struct {
        uint32_t attempt, first, cap, want;
    } cases[] = {
        {0, 1000, 30000, 1000},  {1, 1000, 30000, 2000},       {4, 1000, 30000, 16000},
        {5, 1000, 30000, 30000}, {6, 1000, 30000, 30000},      {1000, 1000, 30000, 30000},
        {0, 500, 10000, 500},    {UINT32_MAX, 500, 10000, 10000}, {3, 0, 10000, 0},
        {0, 5000, 3000, 3000},   // a first delay above the cap is cut
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempt << " " << c.first << " " << c.cap);
        EXPECT_EQ(backoff_delay_ms(c.attempt, c.first, c.cap), c.want);
    }
}

TEST(ReportQueue, KeepsTheNewestWithinItsBound)
{
    const struct {
        size_t cap, pushes, want_size, want_dropped;
        const char *want_front;
    } cases[] = {
        {3, 2, 2, 0, "r0"},
        {3, 3, 3, 0, "r0"},
        {3, 5, 3, 2, "r2"},
        {1, 4, 1, 3, "r3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cap << " " << c.pushes);
        report_queue q;
        q.cap = c.cap;
        size_t dropped = 0;
        for (size_t i = 0; i < c.pushes; ++i)
            if (!report_queue_push(&q, "r" + std::to_string(i))) ++dropped;
        EXPECT_EQ(q.items.size(), c.want_size);
        EXPECT_EQ(dropped, c.want_dropped);
        EXPECT_EQ(q.items.front(), c.want_front);
        EXPECT_EQ(q.items.back(), "r" + std::to_string(c.pushes - 1));
    }
}

// Reports made while the collector is unresolved reach it, in order, once
// its address is known; beyond the bound the oldest go with a log line.
TEST_F(Peers, ReportsWaitForTheCollector)
{
    acc_log_ctx.collector_addr = 0;
    start_acc();
    ASSERT_EQ(post_acc_log(ACC_LOG_FAILED, 4), 0);
    ASSERT_EQ(post_acc_log(ACC_LOG_STOP, 0), 0);
    EXPECT_EQ(queued_acc_log_count(), 2u);
    usleep(100 * 1000);
    EXPECT_TRUE(events("log").empty());

    EXPECT_EQ(set_collector_addr(htonl(INADDR_LOOPBACK)), 2u);
    EXPECT_EQ(queued_acc_log_count(), 0u);
    std::vector<event> got;
    for (int i = 0; i < 200 && (got = events("log")).size() < 2; ++i) usleep(10 * 1000);
    ASSERT_EQ(got.size(), 2u) << "collector saw " << got.size() << " reports";
    EXPECT_NE(got[0].text.find("\"status\":0,\"errcode\":4"), std::string::npos) << got[0].text;
    EXPECT_NE(got[1].text.find("\"status\":2"), std::string::npos) << got[1].text;

    // resolved: a report goes at once
    clear_events();
    ASSERT_EQ(post_acc_log(ACC_LOG_SUCCESS, 0), 0);
    for (int i = 0; i < 200 && (got = events("log")).empty(); ++i) usleep(10 * 1000);
    EXPECT_EQ(got.size(), 1u);

    // unresolved again (a test only): the bound holds
    acc_log_ctx.collector_addr = 0;
    for (size_t i = 0; i < ACC_LOG_QUEUE_MAX + 2; ++i) ASSERT_EQ(post_acc_log(ACC_LOG_STOP, 0), 0);
    EXPECT_EQ(queued_acc_log_count(), ACC_LOG_QUEUE_MAX);
    EXPECT_NE(read_test_log().find("log server not resolved yet: 16 reports wait, the oldest is dropped."),
              std::string::npos);
    clear_events();
    EXPECT_EQ(set_collector_addr(htonl(INADDR_LOOPBACK)), ACC_LOG_QUEUE_MAX);
}

// A report made before the public address is known waits for it (and
// then carries it), bounded: past the hold it goes without.
TEST_F(Peers, ReportsWaitForThePublicAddress)
{
    const std::string ip = acc_log_ctx.public_ip;
    acc_log_ctx.public_ip[0] = '\0';
    start_acc();
    clear_events();
    acc_log_ctx.last_active = 0;
    ASSERT_EQ(post_active_log(), 0);
    ASSERT_EQ(post_acc_log(ACC_LOG_STOP, 0), 0);
    EXPECT_EQ(queued_acc_log_count(), 2u);
    // the collector alone is not enough
    EXPECT_EQ(set_collector_addr(htonl(INADDR_LOOPBACK)), 0u);
    EXPECT_EQ(send_waiting_reports(now_ms()), 0u);
    usleep(100 * 1000);
    EXPECT_TRUE(events("log").empty());

    acc_strlcpy(acc_log_ctx.public_ip, ip.c_str(), sizeof(acc_log_ctx.public_ip));
    EXPECT_EQ(send_waiting_reports(now_ms()), 2u);
    std::vector<event> got;
    for (int i = 0; i < 200 && (got = events("log")).size() < 2; ++i) usleep(10 * 1000);
    ASSERT_EQ(got.size(), 2u);
    const std::string want = "\"publicIp\":\"" + ip + "\"";
    for (const event &e : got) EXPECT_NE(e.text.find(want), std::string::npos) << e.text;
    EXPECT_NE(got[0].text.find("\"type\":4"), std::string::npos) << got[0].text;

    // never known: held no longer than the bound
    acc_log_ctx.public_ip[0] = '\0';
    clear_events();
    ASSERT_EQ(post_acc_log(ACC_LOG_STOP, 0), 0);
    EXPECT_EQ(send_waiting_reports(now_ms() + ACC_LOG_HOLD_MAX_MS - 1000), 0u);
    EXPECT_EQ(send_waiting_reports(now_ms() + ACC_LOG_HOLD_MAX_MS), 1u);
    EXPECT_EQ(queued_acc_log_count(), 0u);
    for (int i = 0; i < 200 && (got = events("log")).empty(); ++i) usleep(10 * 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].text.find("\"publicIp\":\"\""), std::string::npos) << got[0].text;
    acc_strlcpy(acc_log_ctx.public_ip, ip.c_str(), sizeof(acc_log_ctx.public_ip));
}

// While accelerating, acc-proxy is asked for its configuration once per
// period: a configured proxy costs one query, an empty one (started
// again) gets the session again, a silent one ends the acceleration.
TEST_F(Peers, ProxyWatchResendsOrEndsTheSession)
{
    start_acc();
    ASSERT_EQ(set_do_acc_state(ACC_SUCCESS), 0);
    clear_events();
    int64_t t = 1000000;  // the watch's monotonic milliseconds
    watch_proxy(&g_ctrl_ctx, t += PROXY_WATCH_PERIOD_MS);
    watch_proxy(&g_ctrl_ctx, t + 1);  // within the period: nothing
    auto ev = events("proxy");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, R"({"Cmd":3,"Subcmd":1})");

    set_acc_cfg_dump("[acc cfg] ucFlowRule : [0], dns server : [0.0.0.0], dns port : [0].\n");
    clear_events();
    watch_proxy(&g_ctrl_ctx, t += PROXY_WATCH_PERIOD_MS);
    ev = events("proxy");
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0].text, R"({"Cmd":3,"Subcmd":1})");
    const size_t n = ev.size();
    EXPECT_EQ(ev[n - 3].text, R"({"Cmd":3,"Subcmd":2,"flowRule":5})");
    EXPECT_EQ(ev[n - 2].text.rfind(R"({"Cmd":3,"Subcmd":0,)", 0), 0u) << ev[n - 2].text;
    EXPECT_NE(ev[n - 1].text.find("192.168.1.20"), std::string::npos) << ev[n - 1].text;
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_SUCCESS);
    EXPECT_NE(read_test_log().find("acc-proxy lost the session's configuration; sending the session again."),
              std::string::npos);

    drop_proxy();
    clear_events();
    for (uint32_t i = 1; i < PROXY_SILENT_LIMIT; ++i) {
        watch_proxy(&g_ctrl_ctx, t += PROXY_WATCH_PERIOD_MS);
        EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_SUCCESS) << "after " << i << " silent checks";
    }
    watch_proxy(&g_ctrl_ctx, t += PROXY_WATCH_PERIOD_MS);
    EXPECT_EQ(g_ctrl_ctx.acc_state, ACC_LINK_FAILED);
    std::vector<event> logs;
    for (int i = 0; i < 200 && (logs = events("log")).empty(); ++i) usleep(10 * 1000);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].text.find("\"status\":0,\"errcode\":6}"), std::string::npos) << logs[0].text;
    EXPECT_NE(read_test_log().find("acc-proxy has not answered 3 checks in a row; the acceleration ends."),
              std::string::npos);
}

}  // namespace
