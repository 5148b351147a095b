// Flow classification against the real rule store and real sets: the
// kernel's ipset sets and a real acc-ipsetd's.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/flow_classify.h"
#include "proxy/parse_dns.h"
#include "tests/proxy/dns_env.h"
#include "tests/proxy/dns_wire.h"

namespace {

using dnsenv::set_idx;
using members_t = std::vector<std::pair<set_idx, std::string>>;

constexpr const char *kDst = "203.0.113.7";
constexpr const char *kCn2Dst = "203.0.113.50";

class Classify : public testing::TestWithParam<dnsenv::backend> {
protected:
    static void SetUpTestSuite()
    {
        if (!dnsenv::in_sandbox()) return;
        dnsenv::init_process();
        dnsenv::create_sets();
    }

    void SetUp() override
    {
        if (!dnsenv::in_sandbox()) GTEST_SKIP() << dnsenv::kSandboxOnly;
        dnsenv::use_backend(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        clear_acc_cfg_info();
        dnsenv::flush_sets();
    }

    void TearDown() override
    {
        if (dnsenv::in_sandbox()) clear_acc_cfg_info();
    }

    // A session: flow rule, then (optionally) the configuration, set
    // members, port white lists and one CN2 substitute.
    static void session(int rule, bool configured, const members_t &m, const char *ports)
    {
        clear_acc_cfg_info();
        dnsenv::flush_sets();
        dnsenv::load_flow_rule(rule);
        if (configured) dnsenv::load_acc_cfg("198.51.100.9", 5312);
        for (const auto &[s, e] : m) dnsenv::add_member(s, e);
        if (ports) dnsenv::load_ports(ports);
        add_download_cn2_cfg(ntohl(inet_addr(kCn2Dst)), 80, 0x0a010101, 8080);
        dnsenv::load_domains(R"({"white": ["101:2:play.game.example:1:0:[]",
                                           "0:0:listed.example:0:0:[]"]})");
    }
};

TEST_P(Classify, TcpByFlowRuleAndSets)
{
    struct Case {
        const char *what;
        int rule;
        bool configured;
        members_t members;
        const char *ports;
        const char *dst;
        uint16_t port;
        uint8_t result;
        const char *new_dst;  // nullptr: unchanged
        uint16_t new_port;
    };
    const std::string d = kDst;
    const Case cases[] = {
        {"rule 0 passes", 0, true, {{dnsenv::WT, d}}, nullptr, kDst, 443, 2, nullptr, 0},
        {"rule 1 forwards", 1, true, {{dnsenv::BT, d}}, nullptr, kDst, 443, 3, nullptr, 0},
        {"rule 3 passes", 3, true, {{dnsenv::WT, d}}, nullptr, kDst, 443, 2, nullptr, 0},
        {"rule 4 forwards", 4, false, {}, nullptr, kDst, 443, 3, nullptr, 0},
        {"rule 6 passes", 6, true, {{dnsenv::WT, d}}, nullptr, kDst, 443, 2, nullptr, 0},
        {"rule 5 unconfigured passes", 5, false, {{dnsenv::BT, d}}, nullptr, kDst, 443, 2,
         nullptr, 0},
        {"rule 5 no set", 5, true, {}, nullptr, kDst, 443, 2, nullptr, 0},
        {"black net,port refuses", 5, true, {{dnsenv::BP, d + ",tcp:443"}, {dnsenv::WT, d}},
         nullptr, kDst, 443, 1, nullptr, 0},
        {"black net refuses", 5, true, {{dnsenv::BT, d}, {dnsenv::WP, d + ",tcp:443"}}, nullptr,
         kDst, 443, 1, nullptr, 0},
        {"grey beats white", 5, true, {{dnsenv::GT, d}, {dnsenv::WT, d}}, nullptr, kDst, 443, 2,
         nullptr, 0},
        {"white net,port forwards", 5, true, {{dnsenv::WP, d + ",tcp:443"}}, nullptr, kDst, 443,
         3, nullptr, 0},
        {"white net,port of another port", 5, true, {{dnsenv::WP, d + ",tcp:444"}}, nullptr,
         kDst, 443, 2, nullptr, 0},
        {"white net,port of UDP only", 5, true, {{dnsenv::WP, d + ",udp:443"}}, nullptr, kDst,
         443, 2, nullptr, 0},
        {"white net by prefix", 5, true, {{dnsenv::WT, "203.0.113.0/24"}}, nullptr, kDst, 443, 3,
         nullptr, 0},
        {"UDP set is not a TCP set", 5, true, {{dnsenv::WU, d}}, nullptr, kDst, 443, 2, nullptr,
         0},
        {"port white list beats black", 5, true, {{dnsenv::BT, d}},
         R"({"tcp-ports": ["443"]})", kDst, 443, 3, nullptr, 0},
        {"port range", 5, true, {}, R"({"tcp-ports": ["400-500"]})", kDst, 443, 3, nullptr, 0},
        {"CN2 substitute without set tests", 5, true, {{dnsenv::BT, kCn2Dst}}, nullptr, kCn2Dst,
         80, 4, "10.1.1.1", 8080},
        {"CN2 key needs the port", 5, true, {{dnsenv::BT, kCn2Dst}}, nullptr, kCn2Dst, 81, 1,
         nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session(c.rule, c.configured, c.members, c.ports);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = inet_addr(c.dst);
        dst.sin_port = htons(c.port);
        uint8_t result = 0;
        ASSERT_EQ(tcp_flow_control(&dst, &result), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(dst.sin_addr.s_addr, inet_addr(c.new_dst ? c.new_dst : c.dst));
        EXPECT_EQ(ntohs(dst.sin_port), c.new_dst ? c.new_port : c.port);
    }
}

std::unique_ptr<UDP_FOUR_TUPLE_INFO> udp_flow(const char *dst, uint16_t port)
{
    auto r = std::make_unique<UDP_FOUR_TUPLE_INFO>();
    r->uiSrcIp = inet_addr("192.168.1.20");
    r->usSrcPort = htons(40000);
    r->uiDstIp = inet_addr(dst);
    r->usDstPort = htons(port);
    return r;
}

TEST_P(Classify, UdpByFlowRuleAndSets)
{
    struct Case {
        const char *what;
        int rule;
        bool configured;
        members_t members;
        uint16_t port;
        uint8_t mark;
    };
    const std::string d = kDst;
    const Case cases[] = {
        {"rule 0 passes", 0, true, {{dnsenv::WU, d}}, 27015, 9},
        {"rule 2 passes", 2, true, {{dnsenv::WU, d}}, 27015, 9},
        {"rule 1 forwards", 1, true, {{dnsenv::BU, d}}, 27015, 10},
        {"rule 3 stays undecided", 3, true, {{dnsenv::WU, d}}, 27015, 0},
        {"rule 7 stays undecided", 7, true, {}, 27015, 0},
        {"rule 4 forwards", 4, true, {}, 27015, 10},
        {"rule 5 unconfigured passes", 5, false, {{dnsenv::BU, d}}, 27015, 9},
        {"rule 5 no set", 5, true, {}, 27015, 9},
        {"black net,port drops", 5, true, {{dnsenv::BP, d + ",udp:27015"}, {dnsenv::WU, d}},
         27015, 12},
        {"black net drops", 5, true, {{dnsenv::BU, d}, {dnsenv::WU, d}}, 27015, 12},
        {"grey beats white", 5, true, {{dnsenv::GU, d}, {dnsenv::WP, d + ",udp:27015"}}, 27015,
         9},
        {"white net,port forwards", 5, true, {{dnsenv::WP, d + ",udp:27015"}}, 27015, 10},
        {"white net forwards", 5, true, {{dnsenv::WU, d}}, 27015, 10},
        {"TCP set is not a UDP set", 5, true, {{dnsenv::WT, d}}, 27015, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        session(c.rule, c.configured, c.members, nullptr);
        auto rec = udp_flow(kDst, c.port);
        uint8_t pkt[64] = {1, 2, 3};
        size_t len = 3;
        ASSERT_EQ(udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, rec.get()), 0);
        EXPECT_EQ(rec->ucUdpMark, c.mark);
        EXPECT_EQ(rec->ucDnsMark, 0);
        EXPECT_EQ(len, 3u);
    }
}

TEST_P(Classify, UdpDnsByFlowRule)
{
    struct Case {
        const char *what;
        int rule;
        const char *name;
        uint8_t mark, dns_mark;
    };
    const Case cases[] = {
        {"rule 1 forwards DNS like any datagram", 1, "play.game.example", 10, 0},
        {"rule 4, polluted name to the node's DNS", 4, "play.game.example", 11, 2},
        {"rule 4, listed name passes", 4, "listed.example", 9, 1},
        {"rule 4, unlisted name passes", 4, "other.example", 9, 0},
        {"rule 5, polluted name", 5, "play.game.example", 11, 2},
        {"rule 5, unlisted name without set tests", 5, "other.example", 9, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A black UDP entry for the resolver would drop the flow if DNS
        // went through the set tests.
        session(c.rule, true, {{dnsenv::BU, "192.168.1.1"}}, nullptr);
        auto rec = udp_flow("192.168.1.1", 53);
        const dnswire::bytes q = dnswire::query(0x31, c.name, 1);
        uint8_t pkt[1416];
        memcpy(pkt, q.data(), q.size());
        size_t len = q.size();
        ASSERT_EQ(udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, rec.get()), 0);
        EXPECT_EQ(rec->ucUdpMark, c.mark);
        EXPECT_EQ(rec->ucDnsMark, c.dns_mark);
        EXPECT_EQ(len != q.size() || memcmp(pkt, q.data(), len) != 0, c.dns_mark == 2);
    }
}

TEST_P(Classify, UdpPortRuleOverridesAnEarlierPass)
{
    session(5, true, {{dnsenv::GU, kDst}}, nullptr);
    auto rec = udp_flow(kDst, 27015);
    uint8_t pkt[8] = {};
    size_t len = sizeof pkt;
    udp_flow_port_rule(rec.get());
    ASSERT_EQ(rec->ucUdpMark, 0);
    ASSERT_EQ(udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, rec.get()), 0);
    ASSERT_EQ(rec->ucUdpMark, UDP_MARK_PASS);

    dnsenv::load_ports(R"({"udp-ports": ["27000-28000"]})");
    udp_flow_port_rule(rec.get());
    EXPECT_EQ(rec->ucUdpMark, UDP_MARK_FORWARD);

    // Port 0 never matches, even when its bit is set.
    dnsenv::load_ports(R"({"udp-ports": ["0"]})");
    auto zero = udp_flow(kDst, 0);
    zero->ucUdpMark = UDP_MARK_PASS;
    udp_flow_port_rule(zero.get());
    EXPECT_EQ(zero->ucUdpMark, UDP_MARK_PASS);
}

TEST_P(Classify, FailedSetTestsCountAsMisses)
{
    // Configured with set names the kernel does not have: every test
    // fails and the flows pass.
    dnsenv::load_flow_rule(5);
    std::string j = "{";
    for (int i = 0; i < 9; ++i)
        j += std::string("\"") + dnsenv::kSetKeys[i] + "\":\"missing" + std::to_string(i) +
             "\"" + (i < 8 ? "," : "}");
    json_ptr m = dnsenv::parse(j);
    ASSERT_EQ(set_acc_cfg_info(m.get()), 0);

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = inet_addr(kDst);
    dst.sin_port = htons(443);
    uint8_t result = 0;
    ASSERT_EQ(tcp_flow_control(&dst, &result), 0);
    EXPECT_EQ(result, TCP_FLOW_PASS);

    auto rec = udp_flow(kDst, 27015);
    uint8_t pkt[8] = {};
    size_t len = sizeof pkt;
    ASSERT_EQ(udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, rec.get()), 0);
    EXPECT_EQ(rec->ucUdpMark, UDP_MARK_PASS);
}

TEST_P(Classify, MissingArguments)
{
    uint8_t result = 0;
    sockaddr_in dst{};
    ACC_CFG_INFO cfg{};
    UDP_FOUR_TUPLE_INFO rec;
    uint8_t pkt[4] = {};
    size_t len = 0;
    EXPECT_EQ(tcp_flow_control(nullptr, &result), 1);
    EXPECT_EQ(tcp_flow_control(&dst, nullptr), 1);
    EXPECT_EQ(tcp_flow_with_ipset(nullptr, &result, &cfg), 1);
    EXPECT_EQ(udp_flow_with_ipset(nullptr, &cfg), 1);
    EXPECT_EQ(udp_flow_with_ipset(&rec, nullptr), 1);
    EXPECT_EQ(udp_flow_control(nullptr, pkt, sizeof pkt, &len, &rec), 1);
    EXPECT_EQ(udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(Sets, Classify,
                         testing::Values(dnsenv::backend::kernel, dnsenv::backend::ipsetd),
                         dnsenv::backend_name);

}  // namespace
