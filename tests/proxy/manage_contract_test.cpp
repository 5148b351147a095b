// The management contract end to end in one process: every message that
// acc-ctrl's builders (ctrl/manage_cmd) make goes over a real socket to
// acc-proxy's reader (receive_ctrl_data, the handlers, the setters), and
// the test checks what acc-proxy stored and what the builder made of its
// answer. A key or a number that drifts at one end fails here.
#include "common/c_owner.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "ctrl/manage_cmd.h"
#include "proxy/manage.h"
#include "proxy/proxy_context.h"
#include "proxy/rule_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

json_object *strings(const std::vector<std::string> &v)
{
    json_object *a = json_object_new_array();
    for (const auto &s : v) json_object_array_add(a, json_object_new_string(s.c_str()));
    return a;
}

std::string set_name(const ACC_CFG_INFO &cfg, const manage::set_key &k)
{
    return acc_set_name(cfg, k.proto, k.list);
}

// acc-proxy's management socket served by its own reader on a thread,
// and acc-ctrl's management descriptor beside it.
class ManageContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        acc_set_role(ACC_ROLE_PROXY);
        ASSERT_EQ(acc_cfg_init(), 0);
        g_proxy_ctx.ucScriptEnable = 0;
        for (auto &d : g_proxy_ctx.uiAccDev) d.store(0);
        unlink(PROXY_FD_PATH);
        proxy_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a = make_unix_addr(PROXY_FD_PATH);
        ASSERT_EQ(bind(proxy_.get(), reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN), 0);
        unlink(CTRL_PROXY_FD_PATH);
        ctrl_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        a = make_unix_addr(CTRL_PROXY_FD_PATH);
        ASSERT_EQ(bind(ctrl_.get(), reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN), 0);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{proxy_.get(), POLLIN, 0};
                if (poll(&p, 1, 10) > 0) (void)receive_ctrl_data(&g_proxy_ctx, proxy_.get());
            }
        });
    }
    void TearDown() override
    {
        stop_ = true;
        reader_.join();
        acc_cfg_destroy();
    }
    int fd() const { return ctrl_.get(); }

private:
    unique_fd proxy_, ctrl_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

constexpr char kNames[manage::SET_COUNT][manage::SET_NAME_LEN] = {
    "t_bnett", "t_gnett", "t_wnett", "t_bnetu", "t_gnetu", "t_wnetu", "t_bnetp", "t_gnetp", "t_wnetp",
};

// One session as acc-ctrl runs it, then its end; each step is checked on
// acc-proxy's side after the builder's exchange returned.
TEST_F(ManageContract, EveryMessageOfASessionIsReadAsBuilt)
{
    const struct step {
        const char *what;
        std::function<uint8_t()> send;
        uint8_t want;  // the builder's result: acc-proxy's answer
        std::function<void(const ACC_RULES &)> check;
    } steps[] = {
        {"clear all at the start", [&] { return clear_mode_all_cfg_data(fd()); }, 0,
         [](const ACC_RULES &r) { EXPECT_EQ(r.cfg.ucIsConfigured, 0); }},
        {"domain configuration",
         [&] {
             return send_domain_cfg_to_mode(
                 fd(), strings({"101:2:black.example:0:0:[]"}), strings({"101:2:grey.example:1:2:[3000]"}),
                 strings({"101:2:white.example:0:1:[443,8443]"}),
                 strings({"101:2:dl.example:80:cdn.example:8080"}),
                 strings({"101:2:10.9.0.1:80:10.9.0.2:81"}));
         },
         0,
         [](const ACC_RULES &r) {
             const struct {
                 const char *domain;
                 uint8_t list, pollute, proto, ports;
             } want[] = {
                 {"black.example", GAME_LIST_BLACK, 0, GAME_PROTO_ALL, 0},
                 {"grey.example", GAME_LIST_GREY, 1, GAME_PROTO_UDP, 1},
                 {"white.example", GAME_LIST_WHITE, 0, GAME_PROTO_TCP, 2},
             };
             for (const auto &w : want) {
                 SCOPED_TRACE(w.domain);
                 const GAME_CFG_INFO *g = r.domains->find(w.domain);
                 ASSERT_NE(g, nullptr);
                 EXPECT_EQ(g->ucListType, w.list);
                 EXPECT_EQ(g->ucIsPollute, w.pollute);
                 EXPECT_EQ(g->ucProto, w.proto);
                 EXPECT_EQ(g->ucPortNum, w.ports);
             }
             std::vector<std::pair<int, std::string>> dl;
             for (const DOWNLOAD_CFG_INFO &d : *r.downloads)
                 dl.emplace_back(d.ucType, std::string(d.szDownloadDomain) + ">" + d.szAccDomain);
             EXPECT_EQ(dl, (std::vector<std::pair<int, std::string>>{
                               {DOWNLOAD_TYPE_CDN, "dl.example>cdn.example"},
                               {DOWNLOAD_TYPE_CN2, "10.9.0.1>10.9.0.2"}}));
         }},
        {"port white lists",
         [&] {
             json_object *udp = strings({"53", "27000-27010"}), *tcp = strings({"443"});
             return send_port_cfg_to_mode(fd(), &udp, &tcp);
         },
         0,
         [](const ACC_RULES &) {
             EXPECT_TRUE(is_udp_port_white(53));
             EXPECT_TRUE(is_udp_port_white(27005));
             EXPECT_FALSE(is_udp_port_white(27011));
             EXPECT_TRUE(is_tcp_port_white(443));
             EXPECT_FALSE(is_tcp_port_white(53));
         }},
        {"flow rule", [&] { return send_flow_rule_to_mode(fd()); }, 0,
         [](const ACC_RULES &r) { EXPECT_EQ(r.cfg.ucFlowRule, MANAGE_FLOW_RULE); }},
        {"acceleration configuration", [&] { return send_acc_cfg_to_mode(fd(), "10.78.0.2", kNames); }, 0,
         [](const ACC_RULES &r) {
             EXPECT_EQ(r.cfg.ucIsConfigured, 1);
             EXPECT_EQ(r.cfg.uiDnsServer, inet_addr("10.78.0.2"));
             EXPECT_EQ(ntohs(r.cfg.usDnsPort), MANAGE_NODE_DNS_PORT);
             for (const manage::set_key &k : manage::SET_KEYS) {
                 SCOPED_TRACE(k.key);
                 EXPECT_EQ(set_name(r.cfg, k), kNames[k.index()]);
             }
         }},
        {"authentication refused: the node address is no address",
         [&] { return send_auth_cfg_to_mode(fd(), "user", "secret", "node.example", "192.168.1.20"); }, 1,
         [](const ACC_RULES &r) { EXPECT_EQ(r.auth.uiAccDev[0], 0u); }},
        {"authentication",
         [&] { return send_auth_cfg_to_mode(fd(), "user", "secret", "10.78.0.2", "192.168.1.20"); }, 0,
         [](const ACC_RULES &r) {
             EXPECT_STREQ(r.auth.szUsername, "user");
             EXPECT_STREQ(r.auth.szPassword, "secret");
             EXPECT_EQ(r.auth.uiProxyServer, inet_addr("10.78.0.2"));
             EXPECT_EQ(ntohs(r.auth.usProxyTcpPort), MANAGE_NODE_TCP_PORT);
             EXPECT_EQ(ntohs(r.auth.usProxyUdpPort), MANAGE_NODE_UDP_PORT);
             EXPECT_EQ(r.auth.uiAccDev[0], inet_addr("192.168.1.20"));
             EXPECT_EQ(r.auth.uiAccDev[1], 0u);
             // An older sender's message: no MAC, the device is still set.
             EXPECT_STREQ(g_proxy_ctx.szAccDevMac[0], "");
         }},
        {"authentication with the device's MAC address",
         [&] {
             return send_auth_cfg_to_mode(fd(), "user", "secret", "10.78.0.2", "192.168.1.20",
                                          "02:AB:cd:00:11:22");
         },
         0,
         [](const ACC_RULES &r) {
             EXPECT_EQ(r.auth.uiAccDev[0], inet_addr("192.168.1.20"));
             EXPECT_STREQ(g_proxy_ctx.szAccDevMac[0], "02:ab:cd:00:11:22");
             EXPECT_STREQ(g_proxy_ctx.szAccDevMac[1], "");
         }},
        {"authentication with a MAC address that is none: the device is set without",
         [&] {
             return send_auth_cfg_to_mode(fd(), "user", "secret", "10.78.0.2", "192.168.1.20",
                                          "02:ab:cd:00:11");
         },
         0,
         [](const ACC_RULES &r) {
             EXPECT_EQ(r.auth.uiAccDev[0], inet_addr("192.168.1.20"));
             EXPECT_STREQ(g_proxy_ctx.szAccDevMac[0], "");
         }},
        {"configuration query",
         [&] {
             char dump[MANAGE_REPLY_MAX + 1];
             uint8_t rc = query_acc_cfg_from_mode(fd(), dump, sizeof dump);
             EXPECT_EQ(std::string(dump).substr(0, dump[0] ? 72 : 0),
                       "[acc cfg] ucFlowRule : [5], dns server : [10.78.0.2], dns port : [5312].");
             EXPECT_FALSE(acc_cfg_dump_is_empty(dump));
             return rc;
         },
         0, [](const ACC_RULES &) {}},
        {"clear all at the end", [&] { return clear_mode_all_cfg_data(fd()); }, 0,
         [&](const ACC_RULES &r) {
             EXPECT_TRUE(r.domains->empty());
             EXPECT_TRUE(r.downloads->empty());
             EXPECT_EQ(r.cfg.ucIsConfigured, 0);
             EXPECT_EQ(r.auth.uiAccDev[0], 0u);
             char dump[MANAGE_REPLY_MAX + 1];
             ASSERT_EQ(query_acc_cfg_from_mode(fd(), dump, sizeof dump), 0);
             EXPECT_TRUE(acc_cfg_dump_is_empty(dump)) << dump;
         }},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.send(), s.want);
        s.check(*get_acc_rules());
    }
}

// A domain configuration too large for one datagram is split by the
// builder; acc-proxy must end up with every entry of every part.
TEST_F(ManageContract, ASplitDomainConfigurationArrivesWhole)
{
    std::vector<std::string> black, white;
    for (int i = 0; i < 400; ++i) black.push_back("1:1:b" + std::to_string(i) + ".example:0:0:[]");
    for (int i = 0; i < 300; ++i) white.push_back("2:2:w" + std::to_string(i) + ".example:1:1:[5]");
    ASSERT_EQ(send_domain_cfg_to_mode(fd(), strings(black), nullptr, strings(white), nullptr, nullptr),
              0);
    acc_rules_ptr r = get_acc_rules();
    EXPECT_EQ(r->domains->size(), black.size() + white.size());
    for (const auto *list : {&black, &white}) {
        for (const std::string &e : *list) {
            const std::string domain = e.substr(4, e.find(':', 4) - 4);
            const GAME_CFG_INFO *g = r->domains->find(domain);
            ASSERT_NE(g, nullptr) << domain;
            EXPECT_EQ(g->ucListType, list == &black ? GAME_LIST_BLACK : GAME_LIST_WHITE);
        }
    }
}

}  // namespace
