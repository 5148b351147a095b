// The controller's side of the management channel: the exchange (one
// send, one reply that only its own exchange can take, the success
// status) and the exact texts of the message builders, read by a
// stand-in for acc-proxy bound to /tmp/tavuro_proxy_fd that, like
// acc-proxy, handles one datagram after the other.
#include "common/c_owner.h"
#include "common/socket_info.h"
#include "ctrl/manage_cmd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// How the stand-in handles one datagram: it works for delay_ms, then
// answers reply to the sender (an empty reply is silence).
struct turn {
    int delay_ms = 0;
    std::string reply = "0";
};

// A stand-in acc-proxy: records every datagram and handles each as its
// turn says ("0" at once unless the test says otherwise; in echo mode
// the datagram itself is the answer).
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
    // Turns for the next datagrams, in order; then "0" at once again.
    void turns(std::vector<turn> t)
    {
        std::lock_guard l(m_);
        turns_ = std::move(t);
    }
    void answers(const std::vector<std::string> &replies)
    {
        std::vector<turn> t;
        for (const auto &r : replies) t.push_back({0, r});
        turns(std::move(t));
    }
    void echo(bool on) { echo_ = on; }
    // Datagrams received since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard l(m_);
        return std::exchange(got_, {});
    }
    // Replies the kernel refused since the last call (their sender was gone).
    int refused()
    {
        std::lock_guard l(m_);
        return std::exchange(refused_, 0);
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
            turn t;
            {
                std::lock_guard l(m_);
                got_.emplace_back(buf, static_cast<size_t>(n));
                if (echo_) {
                    t.reply = got_.back();
                } else if (!turns_.empty()) {
                    t = turns_.front();
                    turns_.erase(turns_.begin());
                }
            }
            // the work before the answer, as acc-proxy's client script
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.delay_ms);
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (t.reply.empty()) continue;
            if (sendto(proxy.get(), t.reply.data(), t.reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl) < 0) {
                std::lock_guard l(m_);
                ++refused_;
            }
        }
    }
    std::atomic<bool> stop_{false}, echo_{false};
    std::thread server_;
    std::mutex m_;
    std::vector<turn> turns_;
    std::vector<std::string> got_;
    int refused_ = 0;
};

TEST(ManageCmdExchange, FailsWhenNoProxyIsBound)
{
    unlink(PROXY_FD_PATH);
    EXPECT_EQ(send_manage_cmd_to_mode("{}", 2, nullptr, 0), 1);
    EXPECT_EQ(send_manage_cmd_to_mode(nullptr, 2, nullptr, 0), 1);
    EXPECT_EQ(send_manage_cmd_to_mode("{}", 0, nullptr, 0), 1);
    unique_fd ctrl = bound_socket(CTRL_PROXY_FD_PATH);
    EXPECT_EQ(send_flow_rule_to_mode(ctrl.get()), 1);
}

// Only the status "0" is a success; silence is a failure, and nothing is
// sent twice (acc-proxy would run the command twice).
TEST_F(ManageCmd, OnlyTheSuccessStatusSucceeds)
{
    const struct {
        const char *what;
        std::vector<std::string> replies;
        uint8_t want;
    } cases[] = {
        {"success", {"0"}, 0},
        {"refused", {"1"}, 1},
        {"another text", {"{\"ret\":0}"}, 1},
        {"0 and more", {"00"}, 1},
        {"silence", {""}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answers(c.replies);
        EXPECT_EQ(send_manage_cmd_to_mode("abc", 3, nullptr, 0), c.want);
        EXPECT_EQ(take(), std::vector<std::string>{"abc"});
    }
}

// A slow command (clear-all runs acc-proxy's client script first) and
// then a refused one: the refusal must be seen whenever the first reply
// comes, in time, late or never. A late reply goes to a socket that no
// longer exists, so the kernel refuses it instead of handing it to the
// next exchange.
TEST_F(ManageCmd, ASlowReplyIsNeverCreditedToTheNextExchange)
{
    const int late = MANAGE_REPLY_WAIT_MS + 500;
    const struct {
        const char *what;
        turn slow;
        uint8_t want_slow;
        int refused;  // replies that found their exchange gone
    } cases[] = {
        {"answered after 250 ms", {250, "0"}, 0, 0},
        {"answered after 1 s", {1000, "0"}, 0, 0},
        {"never answered", {0, ""}, 1, 0},
        {"answered after the exchange gave up", {late, "0"}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        turns({c.slow, {0, "1"}});
        EXPECT_EQ(clear_mode_all_cfg_data(ctrl.get()), c.want_slow);
        EXPECT_EQ(send_flow_rule_to_mode(ctrl.get()), 1) << "the refusal was not seen";
        EXPECT_EQ(take(), (std::vector<std::string>{R"({"Cmd":6,"Subcmd":0})",
                                                    R"({"Cmd":3,"Subcmd":2,"flowRule":5})"}));
        EXPECT_EQ(refused(), c.refused);
    }
}

// A query's answer is the reply text; exchanges on several threads at
// once each get their own.
TEST_F(ManageCmd, EachExchangeGetsItsOwnReply)
{
    answers({"[dump]"});
    char rsp[16] = {};
    EXPECT_EQ(send_manage_cmd_to_mode("x", 1, rsp, sizeof(rsp) - 1), 0);
    EXPECT_STREQ(rsp, "[dump]");
    take();

    echo(true);
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "q" + std::to_string(t) + "." + std::to_string(i);
                char got[32] = {};
                if (send_manage_cmd_to_mode(text.c_str(), text.size(), got, sizeof(got) - 1) != 0 ||
                    text != got)
                    ++wrong;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(take().size(), static_cast<size_t>(kThreads * kEach));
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
    EXPECT_EQ(clear_mode_all_cfg_data(0), 1);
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

// Whatever the lengths of the elements, the five lists together and
// characters the JSON text escapes, every part stays below acc-proxy's
// receive limit (a datagram of RECV_BUF_SIZE bytes is refused) and the
// parts together carry every element in order.
TEST_F(ManageCmd, SplitPartsStayBelowTheReceiveLimitAtEveryElementLength)
{
    static const char *const kKeys[] = {"black", "grey", "white", "cdn", "cn2"};
    const struct {
        size_t len;       // length of the variable part of each element
        const char *fill;  // its characters
    } cases[] = {
        {1, "a"}, {37, "b"}, {100, "c"}, {127, "d"}, {60, "\\"}, {40, "/\""}, {255, "e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " x \"" << c.fill << "\"");
        std::vector<std::string> lists[5];
        for (size_t li = 0; li < 5; ++li) {
            // Lengths that vary a little, so parts end at every offset.
            for (int i = 0; i < 150; ++i) {
                std::string v;
                while (v.size() < c.len + static_cast<size_t>(i % 7)) v += c.fill;
                lists[li].push_back(std::to_string(i) + ":1:" + v + ":0:0:[]");
            }
        }
        ASSERT_EQ(send_domain_cfg_to_mode(ctrl.get(), string_array(lists[0]),
                                          string_array(lists[1]), string_array(lists[2]),
                                          string_array(lists[3]), string_array(lists[4])),
                  0);
        std::vector<std::string> seen[5];
        const std::vector<std::string> got = take();
        ASSERT_GT(got.size(), 1u);
        for (const auto &d : got) {
            EXPECT_LT(d.size(), manage::RECV_BUF_SIZE);
            json_ptr o(json_tokener_parse(d.c_str()));
            ASSERT_TRUE(o);
            for (size_t li = 0; li < 5; ++li) {
                json_object *v;
                if (!json_object_object_get_ex(o.get(), kKeys[li], &v)) continue;
                for (size_t i = 0; i < json_object_array_length(v); ++i)
                    seen[li].push_back(json_object_get_string(json_object_array_get_idx(v, i)));
            }
        }
        for (size_t li = 0; li < 5; ++li) EXPECT_EQ(seen[li], lists[li]) << kKeys[li];
    }
}
