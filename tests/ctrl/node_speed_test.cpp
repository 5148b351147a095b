// Node selection: the delay formula, the choice with its tie-breaks, the
// chosen-node arithmetic, the serverCode id and the two cloud replies.
#include "ctrl/acc_state.h"
#include "ctrl/node_speed.h"
#include "ctrl/login_record.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

node_probe_result probes(std::vector<uint32_t> rtts, uint32_t lost)
{
    node_probe_result r{0, 0, UINT32_MAX, 0, lost};
    for (uint32_t t : rtts) {
        r.sum += t;
        r.answered += 1;
        r.largest = std::max(r.largest, t);
        r.smallest = std::min(r.smallest, t);
    }
    return r;
}

TEST(NodeDelay, FormulaByLossAndCap)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> rtts;
        uint32_t lost;
        uint32_t want;
    } cases[] = {
        {"no loss drops largest and smallest", {10, 20, 30, 40, 50, 60}, 0, 35},
        {"no loss, integer division", {10, 10, 11, 11, 12, 90}, 0, 11},
        {"some loss averages the answered", {10, 20, 30, 40}, 2, 25},
        {"one answer", {42}, 5, 42},
        {"all lost", {}, 6, 0},
        {"capped at 100", {150, 150, 150, 150, 150, 150}, 0, 100},
        {"capped with loss", {500}, 5, 100},
    };
    for (const Case &c : cases) EXPECT_EQ(node_delay_from_probes(probes(c.rtts, c.lost)), c.want) << c.name;
}

NODE_INFO node(uint32_t id, uint32_t line, uint32_t delay_b, uint32_t delay_c, uint32_t lost)
{
    NODE_INFO n{};
    n.id = id;
    n.line = line;
    n.delay_b = delay_b;
    n.delay_c = delay_c;
    n.lost = lost;
    return n;
}

TEST(ChooseNodes, LossThenTotalThenLaterEntry)
{
    struct Case {
        const char *name;
        std::vector<NODE_INFO> table;
        node_choice want;
    } cases[] = {
        {"lower loss wins at equal total",
         {node(1, 1, 40, 10, 2), node(2, 1, 40, 10, 0)},
         {2, 1, 1, 1}},
        {"equal loss: lower total wins",
         {node(1, 1, 40, 10, 0), node(2, 2, 20, 10, 0), node(3, 3, 30, 10, 0)},
         {2, 2, 3, 3}},
        {"ties: later entry wins for both nodes",
         {node(1, 1, 20, 10, 0), node(2, 2, 20, 10, 0), node(3, 3, 20, 10, 0)},
         {3, 3, 2, 2}},
        {"less loss but higher total does not replace",
         {node(1, 1, 10, 10, 1), node(2, 2, 50, 10, 0)},
         {1, 1, 2, 2}},
        {"second node skips the first node's id",
         {node(7, 1, 20, 10, 0), node(7, 2, 10, 10, 0), node(8, 1, 60, 10, 1)},
         {7, 2, 8, 1}},
        {"ineligible entry 0 stays first when no eligible entry is as good",
         {node(1, 1, 0, 5, 6), node(2, 2, 30, 10, 0)},
         {1, 1, 2, 2}},
        {"ineligible entry 0 is replaced by a better eligible one",
         {node(1, 1, 0, 900, 6), node(2, 2, 30, 10, 0)},
         {2, 2, 0, 0}},
        {"cloud delay above 999 is not eligible",
         {node(1, 1, 30, 10, 0), node(2, 2, 10, 1000, 0)},
         {1, 1, 0, 0}},
        {"single eligible node has no second",
         {node(5, 3, 20, 10, 0)},
         {5, 3, 0, 0}},
    };
    for (const Case &c : cases) {
        node_choice got{};
        ASSERT_EQ(choose_nodes(c.table.data(), c.table.size(), &got), 0) << c.name;
        EXPECT_EQ(got.first_id, c.want.first_id) << c.name;
        EXPECT_EQ(got.first_line, c.want.first_line) << c.name;
        EXPECT_EQ(got.second_id, c.want.second_id) << c.name;
        EXPECT_EQ(got.second_line, c.want.second_line) << c.name;
    }
}

TEST(ChooseNodes, FailsWhenNothingIdentifiesANode)
{
    NODE_INFO zero = node(0, 0, 0, 0, 6);
    node_choice got{};
    EXPECT_NE(choose_nodes(&zero, 1, &got), 0);
    EXPECT_NE(choose_nodes(&zero, 0, &got), 0);
}

TEST(ChosenNode, Arithmetic)
{
    struct Case {
        node_choice c;
        uint64_t want;
    } cases[] = {
        {{101, 1, 0, 0}, 4000000ull + 101 * 1000 + 1 * 10 + 4},
        {{101, 1, 102, 2}, 102ull * 1000000000 + 2 * 10000000 + 4000000 + 101014},
        // the first node's code wraps in 32 bits
        {{5000000, 0, 0, 0}, 4000000ull + static_cast<uint32_t>(5000000u * 1000u + 4u)},
        // the second node's line term wraps in 32 bits, its id term does not
        {{1, 0, 0, 500}, static_cast<uint32_t>(500u * 10000000u) + 4000000ull + 1004},
        {{1, 0, 4294967295u, 0}, 4294967295ull * 1000000000ull + 4000000 + 1004},
    };
    for (const Case &c : cases) EXPECT_EQ(make_chosen_node(c.c), c.want);
}

TEST(ServerCode, LeadingNumber)
{
    struct Case {
        const char *code;
        bool ok;
        int id;
    } cases[] = {
        {"123-abc", true, 123}, {"123", true, 123}, {"7---", true, 7},     {"0042x", true, 42},
        {"abc123", false, 0},   {"", false, 0},     {"-12", false, 0},     {"99999999999", false, 0},
    };
    for (const Case &c : cases) {
        int id = -1;
        EXPECT_EQ(parse_server_code_id(c.code, &id) == 0, c.ok) << c.code;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.code;
        }
    }
}

class NodeReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_node_table();
        g_ctrl_ctx.acc_info.node_count = 0;
        set_acc_warn(0, "");
    }
};

std::string node_list(int n)
{
    std::string s = R"({"warnCode":0,"warnMsg":"","nodelist":[)";
    for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        s += R"({"fnodecata":)" + std::to_string(100 + i) + R"(,"fLineCata":)" + std::to_string(i) +
             R"(,"speedip":"10.0.0.)" + std::to_string(i + 1) + R"(","speed":)" + std::to_string(5 * i) + "}";
    }
    return s + "]}";
}

TEST_F(NodeReplies, NodeListKeepsFirstTen)
{
    ASSERT_EQ(parse_node_list_data(&g_ctrl_ctx, node_list(12)), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_info.node_count, 10);
    const NODE_INFO *t = node_table();
    EXPECT_EQ(t[9].id, 109u);
    EXPECT_EQ(t[9].line, 9u);
    EXPECT_EQ(t[9].delay_c, 45u);
    EXPECT_STREQ(t[9].ip, "10.0.0.10");
    EXPECT_EQ(t[0].delay_b, 0u);
}

TEST_F(NodeReplies, EmptyNodeListFailsTheSpeedTest)
{
    ASSERT_EQ(parse_node_list_data(&g_ctrl_ctx, node_list(0)), 0);
    EXPECT_EQ(g_ctrl_ctx.acc_info.node_count, 0);
    EXPECT_NE(acc_nodes_speed(&g_ctrl_ctx), 0);
}

// The wait for the speed threads ends once every one has answered, and at
// its deadline while one is still probing a silent node.
TEST_F(NodeReplies, SpeedWaitEndsWhenEveryThreadHasAnswered)
{
    int echo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(NODE_ECHO_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.2 stays silent
    ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char b[16];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) sendto(echo, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    });
    auto list = [](std::vector<const char *> ips) {
        std::string s = R"({"warnCode":0,"warnMsg":"","nodelist":[)";
        for (size_t i = 0; i < ips.size(); ++i)
            s += std::string(i ? "," : "") + R"({"fnodecata":)" + std::to_string(100 + i) +
                 R"(,"fLineCata":1,"speedip":")" + ips[i] + R"(","speed":5})";
        return s + "]}";
    };
    ASSERT_EQ(parse_node_list_data(&g_ctrl_ctx, list({"127.0.0.1", "127.0.0.1", "127.0.0.1"})), 0);
    ASSERT_EQ(acc_nodes_speed(&g_ctrl_ctx), 0);
    EXPECT_EQ(wait_nodes_speed(60000), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(node_table()[i].lost, 0u) << i;

    ASSERT_EQ(parse_node_list_data(&g_ctrl_ctx, list({"127.0.0.1", "127.0.0.2"})), 0);
    ASSERT_EQ(acc_nodes_speed(&g_ctrl_ctx), 0);
    // six unanswered probes of 200 ms each are still running
    EXPECT_EQ(wait_nodes_speed(0), 1);
    EXPECT_EQ(wait_nodes_speed(60000), 0);
    EXPECT_EQ(node_table()[0].lost, 0u);
    EXPECT_EQ(node_table()[1].lost, static_cast<uint32_t>(NODE_SPEED_PROBES));
    stop = true;
    server.join();
    close(echo);
}

TEST_F(NodeReplies, NodeListErrors)
{
    struct Case {
        const char *text;
        uint8_t want;
    } cases[] = {
        {"not json", 27},
        {R"({"warnMsg":"","nodelist":[]})", 27},
        {R"({"warnCode":0,"nodelist":[]})", 27},
        {R"({"warnCode":0,"warnMsg":""})", 27},
        {R"({"warnCode":0,"warnMsg":"","nodelist":[null]})", 27},
        {R"({"warnCode":0,"warnMsg":"","nodelist":[{"fnodecata":1,"fLineCata":1,"speed":1}]})", 27},
        {R"({"warnCode":0,"warnMsg":"","nodelist":[{"fnodecata":1,"fLineCata":1,"speedip":"1.2.3.4"}]})", 27},
        {R"({"warnCode":4097,"warnMsg":"no nodes","nodelist":[]})", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_node_list_data(&g_ctrl_ctx, c.text), c.want) << c.text;
    EXPECT_EQ(g_ctrl_ctx.acc_info.warnCode.load(), 4097u);
    EXPECT_STREQ(get_acc_texts().warnMsg, "no nodes");
}

TEST_F(NodeReplies, AccelerateReply)
{
    ASSERT_EQ(parse_choose_node_data(&g_ctrl_ctx, R"({"warnCode":0,"warnMsg":"ok","ip":"10.9.0.1",)"
                                                   R"("userName":"u1","vpnPassword":"p1","serverCode":"123-sh"})"),
              0);
    acc_node_t n = get_acc_node();
    EXPECT_EQ(n.id, 123);
    EXPECT_STREQ(n.ip, "10.9.0.1");
    EXPECT_STREQ(n.userName, "u1");
    EXPECT_STREQ(n.vpnPassword, "p1");
    EXPECT_STREQ(n.serverCode, "123-sh");

    struct Case {
        const char *text;
        uint8_t want;
    } cases[] = {
        {"{", 26},
        {R"({"warnCode":5,"warnMsg":"refused"})", 1},
        {R"({"warnCode":0,"warnMsg":"","userName":"u","vpnPassword":"p","serverCode":"1"})", 27},
        {R"({"warnCode":0,"warnMsg":"","ip":"10.9.0.1","userName":"u","vpnPassword":"p"})", 27},
        {R"({"warnCode":0,"warnMsg":"","ip":"10.9.0.1","userName":"u","vpnPassword":"p","serverCode":"sh-1"})", 1},
        {R"({"warnCode":0,"warnMsg":"","ip":"10.9.0.1; rm","userName":"u","vpnPassword":"p","serverCode":"1"})", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_choose_node_data(&g_ctrl_ctx, c.text), c.want) << c.text;
        // every reply starts from an empty node
        EXPECT_STREQ(get_acc_node().ip, "") << c.text;
    }
}

TEST_F(NodeReplies, AccelerateRequestKeysInOrder)
{
    ctrl_context &ctx = g_ctrl_ctx;
    strcpy(ctx.cfg.version, "1.2.3.4");
    strcpy(ctx.cfg.route_mac, "00:11:22:33:44:55");
    login_reply_t reply{};
    strcpy(reply.dbLoginID, "acct1");
    strcpy(reply.dbVerifyCode, "secret");
    set_login_reply(&ctx, reply);
    login_request_t request{};
    strcpy(request.spId, "sp9");
    request.app_type = 2;
    set_login_request(&ctx, request);
    ctx.acc_info.gameId = 11;
    ctx.acc_info.gameArea = 22;
    ctx.acc_info.serverid = 33;
    ASSERT_EQ(parse_node_list_data(&ctx, node_list(3)), 0);
    NODE_INFO *t = node_table();
    t[0].delay_b = 30; t[0].lost = 1;
    t[1].delay_b = 20; t[1].lost = 0;
    t[2].delay_b = 0;  t[2].lost = 6;
    ASSERT_EQ(choose_acc_node(&ctx), 0);
    EXPECT_EQ(ctx.acc_info.chosen_node.load(), 100ull * 1000000000 + 0 + 4000000 + 101 * 1000 + 10 + 4);

    std::string text;
    ASSERT_EQ(build_acc_node_request(&ctx, &text), 0);
    EXPECT_EQ(text,
              R"({"acct":"acct1","passwd":"secret","mac":"4A7074688EA4A32CD257F7C672D56365",)"
              R"("NewLineType":100004101014,"gamearea":22,"serverid":33,"gameid":11,"spid":"sp9",)"
              R"("client_ver":"1.2.3.4.Android","client_tgy":860769138,"AutoNode":1,"app_type":400,)"
              R"("autoMode":1,"init_mac":"00:11:22:33:44:55","nodeid_1":101,"line_1":1,"pingtime_1":25,)"
              R"("loss_1":0,"nodeid_2":100,"line_2":0,"pingtime_2":30,"loss_2":1})");

    request.app_type = 9;
    set_login_request(&ctx, request);
    ASSERT_EQ(build_acc_node_request(&ctx, &text), 0);
    EXPECT_NE(text.find(R"("client_ver":"",)"), std::string::npos);
}

}  // namespace
