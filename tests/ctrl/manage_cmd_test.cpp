// The controller's side of the management channel: the exchange with its
// 200 ms wait, its one retry and the success status, and the exact texts of the message builders, read by a
// stand-in for acc-proxy bound to /tmp/tavuro_proxy_fd.
#include "common/c_owner.h"
#include "common/socket_info.h"
#include "ctrl/manage_cmd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

unique_fd bound_socket(const char *path)
{
    unlink(path);
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_un a = make_unix_addr(path);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN), 0) << path;
    return fd;
}

// A stand-in acc-proxy: records every datagram and answers each with the
// reply its turn says ("0" unless the test says otherwise; an empty
// reply is silence).
class ManageCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctrl = bound_socket(CTRL_PROXY_FD_PATH);
        proxy = bound_socket(PROXY_FD_PATH);
        server_ = std::thread([this] { serve(); });
    }
    void TearDown() override
    {
        stop_ = true;
        server_.join();
    }
    // Replies for the next datagrams, in order; then "0" again.
    void answers(std::vector<std::string> r)
    {
        std::lock_guard l(m_);
        replies_ = std::move(r);
    }
    // Datagrams received since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard l(m_);
        return std::exchange(got_, {});
    }
    unique_fd ctrl, proxy;

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{proxy.get(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[20000];
            sockaddr_un from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(proxy.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n < 0) continue;
            std::string reply = "0";
            {
                std::lock_guard l(m_);
                got_.emplace_back(buf, static_cast<size_t>(n));
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.erase(replies_.begin());
                }
            }
            if (!reply.empty())
                sendto(proxy.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread server_;
    std::mutex m_;
    std::vector<std::string> replies_, got_;
};

TEST(ManageCmdExchange, FailsWhenNoProxyIsBound)
{
    unlink(PROXY_FD_PATH);
    unique_fd ctrl = bound_socket(CTRL_PROXY_FD_PATH);
    EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), "{}", 2, nullptr, 0), 1);
    EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), nullptr, 2, nullptr, 0), 1);
    EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), "{}", 0, nullptr, 0), 1);
}

// Only the status "0" is a success; silence gets one more try.
TEST_F(ManageCmd, OnlyTheSuccessStatusSucceeds)
{
    const struct {
        const char *what;
        std::vector<std::string> replies;
        uint8_t want;
        size_t sends;
    } cases[] = {
        {"success", {"0"}, 0, 1},
        {"refused", {"1"}, 1, 1},
        {"another text", {"{\"ret\":0}"}, 1, 1},
        {"0 and more", {"00"}, 1, 1},
        {"silent once", {"", "0"}, 0, 2},
        {"silent twice", {"", ""}, 1, 2},
        {"silent, then refused", {"", "1"}, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answers(c.replies);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), "abc", 3, nullptr, 0), c.want);
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(take(), std::vector<std::string>(c.sends, "abc"));
        if (c.sends == 2) {
            EXPECT_GE(waited, std::chrono::milliseconds(190));
        }
    }
}

TEST_F(ManageCmd, QueryReplyIsCopiedAndStaleRepliesAreDropped)
{
    sockaddr_un to = make_unix_addr(CTRL_PROXY_FD_PATH);
    // A late reply of an earlier exchange, then this exchange's reply.
    ASSERT_EQ(sendto(proxy.get(), "stale", 5, 0, reinterpret_cast<sockaddr *>(&to), UNIX_ADDR_LEN),
              5);
    answers({"1"});
    char rsp[8] = {};
    EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), "x", 1, rsp, sizeof(rsp)), 0);  // a query's answer
    EXPECT_STREQ(rsp, "1");
    // a query that is never answered fails after its second try
    answers({"", ""});
    EXPECT_EQ(send_manage_cmd_to_mode(ctrl.get(), "x", 1, rsp, sizeof(rsp)), 1);
    take();
}

TEST_F(ManageCmd, AccCfgQueryTellsAnEmptyProxy)
{
    const std::string configured =
        "[acc cfg] ucFlowRule : [5], dns server : [10.78.0.2], dns port : [5312].\n"
        "[tcp table] ucIpWNetT : [w], ucIpGNetT : [g], ucIpBNetT : [b].\n";
    answers({configured});
    char rsp[MANAGE_REPLY_MAX + 1];
    ASSERT_EQ(query_acc_cfg_from_mode(ctrl.get(), rsp, sizeof(rsp)), 0);
    EXPECT_EQ(take(), std::vector<std::string>{R"({"Cmd":3,"Subcmd":1})"});
    EXPECT_EQ(rsp, configured);
    const struct {
        const char *dump;
        bool empty;
    } cases[] = {
        {"[acc cfg] ucFlowRule : [5], dns server : [10.78.0.2], dns port : [5312].\n", false},
        {"[acc cfg] ucFlowRule : [0], dns server : [0.0.0.0], dns port : [0].\n", true},
        {"[acc cfg] ucFlowRule : [0], dns server : [10.78.0.2], dns port : [5312].\n", true},
        {"[acc cfg] ucFlowRule : [5], dns server : [0.0.0.0], dns port : [0].\n", true},
        {"0", false},
        {"", false},
        {"[acc cfg] ucFlowRule : [x]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dump);
        EXPECT_EQ(acc_cfg_dump_is_empty(c.dump), c.empty);
    }
    EXPECT_FALSE(acc_cfg_dump_is_empty(nullptr));
}

TEST_F(ManageCmd, FixedMessages)
{
    char names[9][32] = {"bt", "gt", "wt", "bu", "gu", "wu", "bp", "gp", "wp"};
    int fd = ctrl.get();
    struct {
        const char *what;
        std::function<uint8_t()> send;
        std::string text;
    } cases[] = {
        {"clear", [&] { return clear_mode_all_cfg_data(fd); }, R"({"Cmd":6,"Subcmd":0})"},
        {"flow", [&] { return send_flow_rule_to_mode(fd); }, R"({"Cmd":3,"Subcmd":2,"flowRule":5})"},
        {"acc", [&] { return send_acc_cfg_to_mode(fd, "10.0.0.1", names); },
         R"({"Cmd":3,"Subcmd":0,"dns-addr":"10.0.0.1","dns-port":5312,"ipWNetT":"wt",)"
         R"("ipGNetT":"gt","ipBNetT":"bt","ipWNetU":"wu","ipGNetU":"gu","ipBNetU":"bu",)"
         R"("ipWNetP":"wp","ipGNetP":"gp","ipBNetP":"bp"})"},
        {"auth", [&] { return send_auth_cfg_to_mode(fd, "user", "secret", "10.0.0.1", "192.168.1.20"); },
         R"({"Cmd":1,"Subcmd":0,"username":"user","password":"secret","proxy-server":"10.0.0.1",)"
         R"("proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":["192.168.1.20"]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.send(), 0);
        EXPECT_EQ(take(), std::vector<std::string>{c.text});
    }
    const std::string long_user(1100, 'u');
    EXPECT_EQ(send_auth_cfg_to_mode(ctrl.get(), long_user.c_str(), "p", "1.1.1.1", "2.2.2.2"), 1);
    EXPECT_EQ(send_flow_rule_to_mode(0), 1);
    EXPECT_EQ(send_acc_cfg_to_mode(-1, "10.0.0.1", names), 1);
    EXPECT_TRUE(take().empty());
}

json_object *string_array(const std::vector<std::string> &v)
{
    json_object *a = json_object_new_array();
    for (const auto &s : v) json_object_array_add(a, json_object_new_string(s.c_str()));
    return a;
}

TEST_F(ManageCmd, ListMessages)
{
    EXPECT_EQ(send_domain_cfg_to_mode(ctrl.get(), string_array({"1:1:b:0:0:[]"}), nullptr,
                                      string_array({"2:2:w:0:0:[]"}), nullptr,
                                      string_array({"1:1:d:80:a:81"})),
              0);
    EXPECT_EQ(take(),
              std::vector<std::string>{R"({"Cmd":5,"Subcmd":0,"black":["1:1:b:0:0:[]"],)"
                                       R"("white":["2:2:w:0:0:[]"],"cn2":["1:1:d:80:a:81"]})"});
    json_object *udp = string_array({"53"}), *tcp = string_array({"443", "1-2"});
    EXPECT_EQ(send_port_cfg_to_mode(ctrl.get(), &udp, &tcp), 0);
    EXPECT_EQ(udp, nullptr);
    EXPECT_EQ(tcp, nullptr);
    EXPECT_EQ(take(),
              std::vector<std::string>{
                  R"({"Cmd":3,"Subcmd":4,"udp-ports":["53"],"tcp-ports":["443","1-2"]})"});
    // Released and cleared on failure as well (the leak checker sees the rest).
    udp = string_array({"1"});
    tcp = nullptr;
    EXPECT_EQ(send_port_cfg_to_mode(-1, &udp, &tcp), 1);
    EXPECT_EQ(udp, nullptr);
    EXPECT_EQ(send_domain_cfg_to_mode(0, string_array({"x"}), nullptr, nullptr, nullptr, nullptr),
              1);
}

TEST_F(ManageCmd, LargeListsAreSplitInOrderBelowTheLimit)
{
    std::vector<std::string> black, white;
    for (int i = 0; i < 400; ++i) black.push_back("1:1:black" + std::to_string(i) + ".example:0:0:[]");
    for (int i = 0; i < 300; ++i) white.push_back("2:2:white" + std::to_string(i) + ".example:1:1:[5]");
    EXPECT_EQ(send_domain_cfg_to_mode(ctrl.get(), string_array(black), nullptr,
                                      string_array(white), nullptr, nullptr),
              0);
    std::vector<std::string> got = take();
    ASSERT_GT(got.size(), 1u);
    std::vector<std::string> seen_black, seen_white;
    for (const auto &d : got) {
        SCOPED_TRACE(d.substr(0, 60));
        EXPECT_LE(d.size(), MANAGE_MSG_MAX);
        json_ptr o(json_tokener_parse(d.c_str()));
        ASSERT_TRUE(o);
        json_object *v;
        ASSERT_TRUE(json_object_object_get_ex(o.get(), "Cmd", &v));
        EXPECT_EQ(json_object_get_int(v), 5);
        for (auto [key, dst] : {std::pair{"black", &seen_black}, std::pair{"white", &seen_white}}) {
            if (!json_object_object_get_ex(o.get(), key, &v)) continue;
            for (size_t i = 0; i < json_object_array_length(v); ++i)
                dst->push_back(json_object_get_string(json_object_array_get_idx(v, i)));
        }
    }
    EXPECT_EQ(seen_black, black);
    EXPECT_EQ(seen_white, white);
}

}  // namespace
