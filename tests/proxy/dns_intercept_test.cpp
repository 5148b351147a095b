// DNS interception against the real rule store and real sets (read
// back): the kernel's ipset sets, and a real acc-ipsetd's for the tests
// that write sets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mount.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/socket_info.h"
#include "proxy/dns_effects.h"
#include "proxy/flow_classify.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_context.h"
#include "proxy/udp_proxy.h"
#include "tests/proxy/dns_env.h"
#include "tests/proxy/dns_wire.h"
#include "tests/proxy/stand_in_firewall.h"

namespace {

using dnsenv::members;
using dnswire::bytes;
using dnswire::msg;
using S = std::set<std::string>;

constexpr const char *kNodeDns = "198.51.100.9";
constexpr int kNodeDnsPort = 5312;

// Rules of the session. The "][(" key does not compile and is skipped;
// "][^..." comes before "][game" in key order.
const char *const kDomains = R"({
  "black": ["1:1:black.example:0:0:[]"],
  "grey":  ["1:1:grey.example:0:0:[]"],
  "white": ["101:2:play.game.example:1:0:[]",
            "0:0:plain.game.example:1:0:[]",
            "5:6:][^.*\\.game\\.example$:0:0:[]",
            "9:9:][(:0:0:[]",
            "9:9:][game:0:0:[]",
            "7:8:ports.example:0:0:[3000,3001]",
            "7:8:portsudp.example:0:2:[4000]",
            "7:8:tcp.example:0:1:[]",
            "7:8:udp.example:0:2:[]",
            "0:0:dl.example:0:0:[]",
            "0:0:dl2.example:0:0:[]",
            "0:0:cdnhost.example:0:0:[]"],
  "cn2": ["1:1:dl.example:80:10.9.8.7:8080",
          "1:1:dl2.example:81:unresolvable.invalid:8080"],
  "cdn": ["1:1:cdnhost.example:443:10.9.8.6:8443"]
})";

// A fresh DNS flow as the UDP request path hands it over.
std::unique_ptr<UDP_FOUR_TUPLE_INFO> dns_flow(uint8_t has_game_id = 0)
{
    auto r = std::make_unique<UDP_FOUR_TUPLE_INFO>();
    r->uiSrcIp = inet_addr("192.168.1.20");
    r->uiDstIp = inet_addr("192.168.1.1");
    r->usSrcPort = htons(40000);
    r->usDstPort = htons(53);
    r->ucUdpMark = UDP_MARK_PASS;
    r->ucDnsMark = DNS_MARK_NONE;
    r->ucHasGameId = has_game_id;
    return r;
}

// The message at the start of a heap buffer of cap bytes (at least 1).
std::unique_ptr<uint8_t[]> heap_copy(const bytes &m, size_t cap)
{
    auto p = std::make_unique<uint8_t[]>(cap ? cap : 1);
    if (!m.empty()) memcpy(p.get(), m.data(), m.size());
    return p;
}

// Answer to one question with A records for the same owner.
bytes answer_a(const std::string &name, std::initializer_list<std::initializer_list<uint8_t>> as)
{
    msg m;
    m.hdr(0x4444, dnswire::RESP_RD_RA, 1, static_cast<uint16_t>(as.size()), 0, 0)
        .question(name, 1);
    for (auto a : as) m.ptr(12).a(30, a);
    return m.b;
}

class DnsIntercept : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!dnsenv::in_sandbox()) return;
        dnsenv::init_process();
        dnsenv::create_sets();
        // A resolver that answers nothing at once: nothing listens on
        // the sandbox's loopback port 53.
        FILE *f = fopen("/tmp/dns_test_resolv.conf", "w");
        ASSERT_TRUE(f);
        fputs("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", f);
        fclose(f);
        ASSERT_EQ(mount("/tmp/dns_test_resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr),
                  0);
    }

    void SetUp() override
    {
        if (!dnsenv::in_sandbox()) GTEST_SKIP() << dnsenv::kSandboxOnly;
        dnsenv::use_backend(set_backend());
        ASSERT_FALSE(HasFatalFailure());
        clear_acc_cfg_info();
        dnsenv::flush_sets();
        dnsenv::load_domains(kDomains);
        dnsenv::load_acc_cfg(kNodeDns, kNodeDnsPort);
    }

    void TearDown() override
    {
        if (dnsenv::in_sandbox()) clear_acc_cfg_info();
    }
    virtual dnsenv::backend set_backend() const { return dnsenv::backend::kernel; }
};

// The tests that write sets, once per set backend.
class DnsInterceptSets : public DnsIntercept, public testing::WithParamInterface<dnsenv::backend> {
protected:
    dnsenv::backend set_backend() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Sets, DnsInterceptSets,
                         testing::Values(dnsenv::backend::kernel, dnsenv::backend::ipsetd),
                         dnsenv::backend_name);

TEST_F(DnsIntercept, QueryMarksAndRewrite)
{
    struct Case {
        const char *what;
        bytes query;
        uint8_t udp_mark, dns_mark, has_game_id;
        bytes rewritten;  // empty: the datagram stays as it was
    };
    const bytes rw_game = dnswire::query(0x2222, "101-2.play.game.example", 1);
    const bytes rw_aaaa = dnswire::query(0x2323, "101-2.play.game.example", 28);
    const bytes rw_plain = dnswire::query(0x2424, "plain.game.example", 1);
    msg ad_query;  // AD bit set and an EDNS record: neither survives
    ad_query.hdr(0x2222, 0x0120, 1, 0, 0, 1).question("play.game.example", 1);
    ad_query.u8(0).u16(41).u16(1232).u32(0).u16(0);

    const Case cases[] = {
        {"no rule", dnswire::query(1, "other.example", 1), 9, 0, 0, {}},
        {"polluted TXT", dnswire::query(2, "play.game.example", 16), 9, 1, 0, {}},
        {"polluted CAA (type 257)", dnswire::query(3, "play.game.example", 257), 9, 1, 0, {}},
        {"polluted A", ad_query.b, 11, 2, 1, rw_game},
        {"polluted AAAA", dnswire::query(0x2323, "play.game.example", 28, true), 11, 2, 1,
         rw_aaaa},
        {"polluted, game 0 area 0", dnswire::query(0x2424, "plain.game.example", 1, true), 11,
         2, 0, rw_plain},
        {"regex key", dnswire::query(5, "cdn.game.example", 1), 9, 1, 0, {}},
        {"regex not matching", dnswire::query(6, "game.example.com", 1), 9, 1, 0, {}},
        {"unlisted", dnswire::query(7, "example.org", 1), 9, 0, 0, {}},
        {"an answer, not a query", answer_a("play.game.example", {{1, 2, 3, 4}}), 9, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = dns_flow();
        uint8_t buf[1500];
        memcpy(buf, c.query.data(), c.query.size());
        size_t len = c.query.size();
        EXPECT_EQ(match_dns_rule(buf, sizeof buf, &len, rec.get()), 0);
        EXPECT_EQ(rec->ucUdpMark, c.udp_mark);
        EXPECT_EQ(rec->ucDnsMark, c.dns_mark);
        EXPECT_EQ(rec->ucHasGameId, c.has_game_id);
        const bytes &want = c.rewritten.empty() ? c.query : c.rewritten;
        EXPECT_EQ(bytes(buf, buf + len), want);
        if (c.udp_mark == UDP_MARK_ALT) {
            EXPECT_EQ(rec->uiAltIp, inet_addr(kNodeDns));
            EXPECT_EQ(rec->usAltPort, htons(kNodeDnsPort));
        } else {
            EXPECT_EQ(rec->uiAltIp, 0u);
        }
    }
}

TEST_F(DnsIntercept, QueryNameStoredForTheFlow)
{
    auto rec = dns_flow();
    bytes q = dnswire::query(9, "other.example", 1);
    size_t len = q.size();
    ASSERT_EQ(match_dns_rule(q.data(), q.size(), &len, rec.get()), 0);
    EXPECT_STREQ(rec->szDomain, "other.example");

    // A datagram that is no query leaves no stale name behind.
    bytes junk = {1, 2, 3};
    len = junk.size();
    ASSERT_EQ(match_dns_rule(junk.data(), junk.size(), &len, rec.get()), 0);
    EXPECT_STREQ(rec->szDomain, "");
}

TEST_F(DnsIntercept, PollutedWithoutDnsServiceGoesThroughTheNode)
{
    clear_acc_cfg_info();
    dnsenv::load_domains(kDomains);
    dnsenv::load_acc_cfg("", 0);
    auto rec = dns_flow();
    bytes q = dnswire::query(0x77, "play.game.example", 1);
    const bytes orig = q;
    size_t len = q.size();
    ASSERT_EQ(match_dns_rule(q.data(), q.size(), &len, rec.get()), 0);
    EXPECT_EQ(rec->ucUdpMark, UDP_MARK_FORWARD);
    EXPECT_EQ(rec->ucDnsMark, DNS_MARK_PARSE);
    EXPECT_EQ(bytes(q.begin(), q.begin() + static_cast<long>(len)), orig);
}

// The AAAA queries of a device for game names get an empty answer from
// the proxy, except where the node's DNS service answers them (polluted
// rules while it is set); every other datagram goes on unchanged.
TEST_F(DnsIntercept, GameAaaaQueriesAnsweredWithNoAddress)
{
    struct Case {
        const char *what;
        bytes query;
        const char *keep;  // the router's own name
        bool answered;
    };
    const Case cases[] = {
        {"listed name", dnswire::query(0x31, "black.example", 28, true), nullptr, true},
        {"name of a regex rule", dnswire::query(0x32, "cdn.game.example", 28), nullptr, true},
        {"no rule", dnswire::query(0x33, "other.example", 28), nullptr, false},
        {"A query of a listed name", dnswire::query(0x34, "black.example", 1), nullptr, false},
        {"polluted: the node's DNS service answers",
         dnswire::query(0x35, "play.game.example", 28), nullptr, false},
        {"the router's own name", dnswire::query(0x36, "black.example", 28), "black.example",
         false},
        {"an answer", answer_a("black.example", {{1, 2, 3, 4}}), nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[1500];
        memcpy(buf, c.query.data(), c.query.size());
        size_t len = c.query.size();
        EXPECT_EQ(answer_game_aaaa_query(buf, sizeof buf, &len, c.keep), c.answered ? 0 : 1);
        bytes want = c.query;
        if (c.answered) {
            uint8_t ans[512];
            size_t n = 0;
            ASSERT_EQ(build_empty_aaaa_answer(c.query.data(), c.query.size(), ans, sizeof ans, &n),
                      0);
            want.assign(ans, ans + n);
        }
        EXPECT_EQ(bytes(buf, buf + len), want);
    }

    // Without the node's DNS service a polluted name has no one to
    // answer its AAAA query but the real resolver: answered here.
    clear_acc_cfg_info();
    dnsenv::load_domains(kDomains);
    dnsenv::load_acc_cfg("", 0);
    bytes q = dnswire::query(0x37, "play.game.example", 28);
    size_t len = q.size();
    EXPECT_EQ(answer_game_aaaa_query(q.data(), q.size(), &len, nullptr), 0);
    EXPECT_EQ(q[2] >> 7, 1);                   // an answer
    EXPECT_EQ(q[6] << 8 | q[7], 0);            // with no records
}

// Only the flow rules that watch the devices' DNS answer, and only for
// datagrams to port 53.
TEST_F(DnsIntercept, GameAaaaAnswerFollowsTheFlowRule)
{
    struct Case {
        int rule;
        uint16_t port;
        bool answered;
    };
    const Case cases[] = {
        {FLOW_RULE_BY_SETS, 53, true},     {FLOW_RULE_FORWARD_DNS_RULES, 53, true},
        {FLOW_RULE_BY_SETS, 5353, false},  {FLOW_RULE_FORWARD_ALL, 53, false},
        {FLOW_RULE_PASS_ALL, 53, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << ", port " << c.port);
        dnsenv::load_flow_rule(c.rule);
        auto rec = dns_flow();
        rec->usDstPort = htons(c.port);
        bytes q = dnswire::query(0x41, "black.example", 28);
        size_t len = q.size();
        EXPECT_EQ(udp_flow_aaaa_answer(&g_proxy_ctx, q.data(), q.size(), &len, rec.get()),
                  c.answered ? 0 : 1);
        EXPECT_EQ(q[2] >> 7, c.answered ? 1 : 0);  // QR: the query became its answer
        EXPECT_EQ(rec->ucUdpMark, UDP_MARK_PASS);  // the flow's marks are not touched
        EXPECT_EQ(rec->ucDnsMark, DNS_MARK_NONE);
    }
}

TEST_F(DnsIntercept, RegexRulesInKeyOrder)
{
    struct Case {
        const char *name;
        int game;  // -1: no rule
    };
    const Case cases[] = {
        {"cdn.game.example", 5},   // "][^.*\.game\.example$" before "][game"
        {"play.game.example", 101},  // the exact key wins over every expression
        {"game.example.com", 9},   // not the anchored one, but "][game"
        {"gam.example", -1},
        {"(", -1},  // the key that does not compile is never used
    };
    const acc_rules_ptr rules = get_acc_rules();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GAME_CFG_INFO rule{};
        const uint8_t r = find_dns_rule(*rules, c.name, &rule);
        if (c.game < 0) {
            EXPECT_EQ(r, 1);
        } else {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(rule.uiGameId, c.game);
        }
    }
}

TEST_P(DnsInterceptSets, NodeAnswerRewrittenToTheAskedName)
{
    // The node's answer to 101-2.play.game.example, compressed, with
    // authority and additional records that the device does not get.
    msg in;
    in.hdr(0x2222, 0x8180, 1, 2, 1, 1).question("101-2.play.game.example", 1);
    in.ptr(12).rr_fixed(5, 300, 14);
    const uint16_t edge_off = static_cast<uint16_t>(in.size());
    in.name("edge.example");
    in.ptr(edge_off).a(60, {1, 2, 3, 4});
    in.ptr(static_cast<uint16_t>(edge_off + 5)).rr_fixed(2, 100, 5).name("ns", edge_off + 5);
    const uint16_t ns_off = static_cast<uint16_t>(in.size() - 5);
    in.ptr(ns_off).a(100, {9, 9, 9, 9});

    msg want;
    want.hdr(0x2222, 0x8180, 1, 2, 0, 0).question("play.game.example", 1);
    want.name("play.game.example").rr_fixed(5, 300, 14).name("edge.example");
    want.name("edge.example").a(60, {1, 2, 3, 4});

    auto rec = dns_flow(1);
    uint8_t buf[1430];
    memcpy(buf, in.b.data(), in.size());
    size_t len = in.size();
    ASSERT_EQ(modify_dns_answer(buf, sizeof buf, &len, rec.get()), 0);
    EXPECT_EQ(bytes(buf, buf + len), want.b);

    EXPECT_EQ(members(dnsenv::WT), S{"1.2.3.4"});
    EXPECT_EQ(members(dnsenv::WU), S{"1.2.3.4"});
    for (auto s : {dnsenv::GT, dnsenv::GU, dnsenv::BT, dnsenv::BU, dnsenv::WP})
        EXPECT_TRUE(members(s).empty()) << dnsenv::kSetNames[s];

    GAME_CFG_INFO edge{};
    ASSERT_EQ(find_domain_cfg("edge.example", &edge), 0);
    EXPECT_EQ(edge.uiGameId, 101);
    EXPECT_EQ(edge.uiAreaId, 2);
    EXPECT_EQ(edge.ucIsPollute, 1);
    EXPECT_EQ(edge.ucListType, GAME_LIST_WHITE);
}

TEST_F(DnsIntercept, AnswerWithoutGameIdKeepsOwners)
{
    // A plain-named rewrite (rule with game 0, area 0): the answer keeps
    // its own names, only the other sections go.
    msg in;
    in.hdr(0x2424, 0x8180, 1, 1, 0, 1).question("plain.game.example", 28);
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    in.ptr(12).rr_fixed(28, 10, 16).raw(bytes(v6, v6 + 16));
    in.u8(0).u16(41).u16(1232).u32(0).u16(0);
    msg want;
    want.hdr(0x2424, 0x8180, 1, 1, 0, 0).question("plain.game.example", 28);
    want.name("plain.game.example").rr_fixed(28, 10, 16).raw(bytes(v6, v6 + 16));
    auto rec = dns_flow(0);
    uint8_t buf[1430];
    memcpy(buf, in.b.data(), in.size());
    size_t len = in.size();
    ASSERT_EQ(modify_dns_answer(buf, sizeof buf, &len, rec.get()), 0);
    EXPECT_EQ(bytes(buf, buf + len), want.b);
}

TEST_P(DnsInterceptSets, AnswerAddressesGoToTheSetsOfTheRule)
{
    using dnsenv::set_idx;
    struct Case {
        const char *name;
        std::map<set_idx, S> want;  // sets not named stay empty
    };
    const Case cases[] = {
        {"tcp.example", {{dnsenv::WT, {"5.5.5.5"}}}},
        {"udp.example", {{dnsenv::WU, {"5.5.5.5"}}}},
        {"grey.example", {{dnsenv::GT, {"5.5.5.5"}}, {dnsenv::GU, {"5.5.5.5"}}}},
        {"black.example", {{dnsenv::BT, {"5.5.5.5"}}, {dnsenv::BU, {"5.5.5.5"}}}},
        {"ports.example",
         {{dnsenv::WP,
           {"5.5.5.5,tcp:3000", "5.5.5.5,udp:3000", "5.5.5.5,tcp:3001", "5.5.5.5,udp:3001"}}}},
        {"portsudp.example", {{dnsenv::WP, {"5.5.5.5,udp:4000"}}}},
        {"cdn.game.example", {{dnsenv::WT, {"5.5.5.5"}}, {dnsenv::WU, {"5.5.5.5"}}}},
        {"unlisted.example", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dnsenv::flush_sets();
        const bytes a = answer_a(c.name, {{5, 5, 5, 5}, {5, 5, 5}});  // 2nd: bad length
        EXPECT_EQ(parse_dns_answer(a.data(), a.size()), 0);
        for (int s = 0; s < 9; ++s) {
            const auto it = c.want.find(static_cast<set_idx>(s));
            EXPECT_EQ(members(static_cast<set_idx>(s)), it == c.want.end() ? S{} : it->second)
                << dnsenv::kSetNames[s];
        }
    }
}

TEST_P(DnsInterceptSets, CnameChainAttributedToTheAskedName)
{
    msg in;
    in.hdr(1, 0x8180, 1, 2, 0, 0).question("grey.example", 1);
    in.ptr(12).rr_fixed(5, 30, 11);
    const uint16_t t = static_cast<uint16_t>(in.size());
    in.name("other.cdn");
    in.ptr(t).a(30, {6, 6, 6, 6});
    EXPECT_EQ(parse_dns_answer(in.b.data(), in.size()), 0);
    EXPECT_EQ(members(dnsenv::GT), S{"6.6.6.6"});
    EXPECT_EQ(members(dnsenv::GU), S{"6.6.6.6"});
    GAME_CFG_INFO alias{};
    ASSERT_EQ(find_domain_cfg("other.cdn", &alias), 0);
    EXPECT_EQ(alias.ucListType, GAME_LIST_GREY);
}

TEST_P(DnsInterceptSets, NothingWrittenBeforeConfiguration)
{
    clear_acc_cfg_info();
    dnsenv::load_domains(kDomains);
    ASSERT_EQ(get_acc_is_configured(), 0);
    const bytes a = answer_a("grey.example", {{5, 5, 5, 5}});
    EXPECT_EQ(parse_dns_answer(a.data(), a.size()), 0);
    uint8_t buf[1430];
    memcpy(buf, a.data(), a.size());
    size_t len = a.size();
    auto rec = dns_flow();
    EXPECT_EQ(modify_dns_answer(buf, sizeof buf, &len, rec.get()), 0);
    for (int s = 0; s < 9; ++s)
        EXPECT_TRUE(members(static_cast<dnsenv::set_idx>(s)).empty()) << dnsenv::kSetNames[s];
}

TEST_P(DnsInterceptSets, DownloadHostsRegistered)
{
    using fw_stand_in::wait_for;
    const bytes dl = answer_a("dl.example", {{7, 7, 7, 7}});
    ASSERT_EQ(parse_dns_answer(dl.data(), dl.size()), 0);
    DOWNLOAD_CN2_CFG cn2{};
    ASSERT_TRUE(wait_for([&] { return find_download_cn2_cfg(0x07070707, 80, &cn2) == 0; }));
    EXPECT_EQ(cn2.uiAccIp, 0x0a090807u);
    EXPECT_EQ(cn2.usAccPort, 8080);

    const bytes cdn = answer_a("cdnhost.example", {{8, 8, 8, 8}});
    ASSERT_EQ(parse_dns_answer(cdn.data(), cdn.size()), 0);
    DOWNLOAD_CDN_CFG c{};
    ASSERT_TRUE(wait_for([&] { return find_download_cdn_cfg(0x08080808, 443, &c) == 0; }));
    EXPECT_EQ(c.uiAccIp, 0x0a090806u);
    EXPECT_EQ(c.usAccPort, 8443);
    EXPECT_STREQ(c.szAccDomain, "10.9.8.6");
    EXPECT_STREQ(c.szDownloadDomain, "cdnhost.example");

    // An accelerating host that cannot be resolved makes no entry (its
    // address would be meaningless); the answer itself is fine.
    const bytes bad = answer_a("dl2.example", {{9, 9, 9, 9}});
    EXPECT_EQ(parse_dns_answer(bad.data(), bad.size()), 0);
    ASSERT_TRUE(wait_for(fw_stand_in::effects_idle));
    EXPECT_EQ(find_download_cn2_cfg(0x09090909, 81, &cn2), 1);
    EXPECT_EQ(members(dnsenv::WT), (S{"7.7.7.7", "8.8.8.8", "9.9.9.9"}));
}

// The answer of a download host reaches the device at once; the slow
// work it causes (resolve, CN2 / CDN entry, firewall rule) follows on
// the worker. The firewall tool is a stand-in that waits for the test,
// so every answer below is forwarded while that work is still held.
//
//   device 127.0.0.1:<a>  <--- proxy (request socket, DNS flow) <--- resolver 127.0.0.53:53
TEST_F(DnsIntercept, AnswersForwardedWhileTheirDownloadWorkWaits)
{
    using fw_stand_in::wait_for;
    fw_stand_in::tools fw;
    ASSERT_TRUE(fw.ok());
    ASSERT_EQ(conntrack_lock_init(), 0);
    ASSERT_EQ(init_conntrack_tables(), 0);
    g_proxy_ctx.zUdpRspEvFd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GT(g_proxy_ctx.zUdpRspEvFd, 0);
    g_proxy_ctx.uiLocalIp = ntohl(inet_addr("192.168.1.1"));
    g_proxy_ctx.usHttpPort = 8080;
    g_proxy_ctx.usHttpsPort = 8443;
    g_proxy_ctx.uiAccDev[0].store(inet_addr("192.168.1.20"));

    auto bound = [](const char *ip, uint16_t port) {
        unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(ip);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return s;
    };
    auto addr_of = [](int fd) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        return a;
    };
    unique_fd resolver = bound("127.0.0.53", 53);
    const sockaddr_in res_addr = addr_of(resolver.get());

    struct Case {
        const char *host;
        std::initializer_list<uint8_t> a;
    };
    // The first holds the worker in the firewall tool; the second (a CN2
    // host, no command) waits in the queue behind it.
    const Case cases[] = {{"cdnhost.example", {8, 8, 8, 8}}, {"dl.example", {7, 7, 7, 7}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        unique_fd device = bound("127.0.0.1", 0);
        const sockaddr_in client = addr_of(device.get());
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        two->zUdpReqFd = bound("127.0.0.1", 0);
        two->uiSrcIp = client.sin_addr.s_addr;
        two->usSrcPort = client.sin_port;
        const int rq = two->zUdpReqFd.get();
        auto f = std::make_shared<UDP_FOUR_TUPLE_INFO>();
        f->pTwoTuple = two;
        f->zUdpReqFd = rq;
        f->zUdpRspFd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        f->uiSrcIp = client.sin_addr.s_addr;
        f->usSrcPort = client.sin_port;
        f->uiDstIp = res_addr.sin_addr.s_addr;
        f->usDstPort = res_addr.sin_port;
        f->ucUdpMark = UDP_MARK_PASS;
        f->ucDnsMark = DNS_MARK_PARSE;
        const IP_FOUR_TUPLE key{client.sin_addr.s_addr, res_addr.sin_addr.s_addr,
                                client.sin_port, res_addr.sin_port};
        ASSERT_EQ(add_udp_flow(key, f, two, true, true), 0);

        const bytes a = answer_a(c.host, {c.a});
        const sockaddr_in to = addr_of(rq);
        ASSERT_EQ(sendto(resolver.get(), a.data(), a.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(a.size()));
        pollfd p{rq, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(rcv_udp_response_data(&g_proxy_ctx, rq), 0);
        pollfd d{device.get(), POLLIN, 0};
        ASSERT_EQ(poll(&d, 1, 5000), 1);
        uint8_t got[512];
        const ssize_t n = recv(device.get(), got, sizeof got, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(bytes(got, got + n), a);
        EXPECT_EQ(fw.count("end") + fw.count("timeout"), 0u) << fw.calls();
    }
    // The work was held, not skipped: the worker waits in the tool of the
    // CDN entry, and the answers' addresses are in the sets already.
    ASSERT_TRUE(wait_for([&] { return fw.count("start") == 1; })) << fw.calls();
    EXPECT_EQ(members(dnsenv::WT), (S{"7.7.7.7", "8.8.8.8"}));
    DOWNLOAD_CN2_CFG cn2{};
    EXPECT_EQ(find_download_cn2_cfg(0x07070707, 80, &cn2), 1);  // queued behind the tool

    fw.open_gate();
    ASSERT_TRUE(wait_for([&] { return find_download_cn2_cfg(0x07070707, 80, &cn2) == 0; }));
    DOWNLOAD_CDN_CFG cdn{};
    EXPECT_EQ(find_download_cdn_cfg(0x08080808, 443, &cdn), 0);
    EXPECT_NE(fw.calls().find("start -t nat -I VEZERIZEV -s 192.168.1.20 -d 8.8.8.8 -p tcp "
                              "--dport 443 -j DNAT --to-destination 192.168.1.1:8443\nend"),
              std::string::npos)
        << fw.calls();

    g_proxy_ctx.uiAccDev[0].store(0);
    release_all_conntrack_info();
    destroy_conntrack_tables();
    conntrack_lock_destroy();
    close(g_proxy_ctx.zUdpRspEvFd);
    g_proxy_ctx.zUdpRspEvFd = 0;
}

// Hostile messages through all three entry points: none may crash or
// touch memory out of bounds (the sanitizer build checks), a failure
// leaves the datagram as it was, and the results are those specified.
TEST_F(DnsIntercept, HostileMessages)
{
    struct Case {
        const char *what;
        bytes msg;
        uint8_t has_game_id;
        int answer;  // parse_dns_answer result
        int modify;  // modify_dns_answer result
    };
    const std::string l63(63, 'a');
    const std::string long_name = l63 + "." + std::string(63, 'b') + "." + std::string(63, 'c');
    auto hdr = [](uint16_t qd, uint16_t an) {
        msg m;
        m.hdr(0x5555, 0x8180, qd, an, 0, 0);
        return m;
    };

    std::vector<Case> cases;
    cases.push_back({"empty", {}, 1, 1, 1});
    cases.push_back({"short header", bytes{0x55, 0x55, 0x81, 0x80, 0, 1, 0}, 1, 1, 1});
    cases.push_back({"question count without question", hdr(1, 0).b, 1, 1, 1});
    {
        msg m = hdr(1, 0);
        m.raw({5, 'a', 'b'});
        cases.push_back({"name cut short", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 0);
        m.ptr(12).u16(1).u16(1);
        cases.push_back({"name points at itself", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 0);
        m.name("a", 12).u16(1).u16(1);  // "a", then back to "a"
        cases.push_back({"two-step compression loop", m.b, 1, 1, 1});
    }
    {
        // Legal if unusual: the question's name is the answer's owner,
        // further on in the message.
        msg m = hdr(1, 1);
        m.ptr(18).u16(1).u16(1).name("b").a(5, {1, 2, 3, 4});
        cases.push_back({"forward pointer", m.b, 0, 0, 0});
    }
    {
        msg m = hdr(1, 0);
        m.ptr(0x3fff).u16(1).u16(1);
        cases.push_back({"pointer past the end", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 0);
        m.u8(64).raw(bytes(64, 'x')).u8(0).u16(1).u16(1);
        cases.push_back({"label of 64 bytes", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 0);
        m.name(long_name + "." + l63 + ".d").u16(1).u16(1);
        cases.push_back({"name over 255 bytes", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 3);
        m.question("play.game.example", 1).ptr(12).a(5, {1, 1, 1, 1});
        cases.push_back({"more answers counted than present", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 1);
        m.question("101-2.play.game.example", 1).ptr(12).rr_fixed(1, 5, 40).raw({1, 2, 3, 4});
        cases.push_back({"record length past the end", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 1);
        m.question("101-2.play.game.example", 1).ptr(12).a(5, {1, 2, 3, 4}).raw({0, 0});
        cases.push_back({"bytes after the last record", m.b, 1, 1, 1});
    }
    {
        msg m = hdr(1, 2);
        m.question("101-2.play.game.example", 1);
        m.ptr(12).rr_fixed(1, 5, 3).raw({1, 2, 3});
        m.ptr(12).rr_fixed(28, 5, 4).raw({1, 2, 3, 4});
        cases.push_back({"address records of the wrong length", m.b, 1, 0, 0});
    }
    {
        msg m = hdr(1, 1);
        m.question("101-2.play.game.example", 1).ptr(12).rr_fixed(5, 5, 2);
        m.ptr(static_cast<uint16_t>(m.size()));
        cases.push_back({"CNAME target pointing at itself", m.b, 1, 0, 0});
    }
    {
        msg m = hdr(1, 1);
        m.question(".", 1).u8(0).a(5, {1, 2, 3, 4});
        cases.push_back({"root question under a game id", m.b, 1, 0, 1});
    }
    {
        msg m = hdr(1, 1);
        m.question("101-2.play.game.example", 16).ptr(12).rr_fixed(16, 5, 2).raw({1, 'x'});
        cases.push_back({"TXT answer", m.b, 1, 0, 0});
    }
    {
        // 497 bytes on the wire; expanded, four records already pass 1024.
        msg m = hdr(1, 18);
        m.question(long_name, 1);
        for (int i = 0; i < 18; ++i) m.ptr(12).a(5, {10, 0, 0, static_cast<uint8_t>(i)});
        EXPECT_LE(m.size(), 512u);
        cases.push_back({"answer that would grow past 1024 bytes", m.b, 0, 0, 1});
    }
    {
        msg m;
        m.hdr(0x5555, 0x0100, 1, 0, 0, 0).question("101-2.play.game.example", 1);
        cases.push_back({"a query, not an answer", m.b, 1, 1, 1});
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The read-only passes get the message in a heap buffer of its
        // own size, so the sanitizer build catches any read past it.
        {
            auto copy = heap_copy(c.msg, c.msg.size());
            EXPECT_EQ(parse_dns_answer(copy.get(), c.msg.size()), c.answer);
            EXPECT_EQ(bytes(copy.get(), copy.get() + c.msg.size()), c.msg);
        }
        {
            const size_t cap = 1430;
            auto buf = heap_copy(c.msg, cap);
            size_t len = c.msg.size();
            auto rec = dns_flow(c.has_game_id);
            EXPECT_EQ(modify_dns_answer(buf.get(), cap, &len, rec.get()), c.modify);
            if (c.modify != 0) {
                EXPECT_EQ(len, c.msg.size());
                EXPECT_EQ(bytes(buf.get(), buf.get() + len), c.msg);
            }
        }
        {
            // As a query (QR cleared where there is a header): never a
            // failure, never a mark unless it is a readable query.
            bytes q = c.msg;
            if (q.size() > 2) q[2] &= 0x7f;
            auto buf = heap_copy(q, q.size());
            size_t len = q.size();
            auto rec = dns_flow();
            EXPECT_EQ(match_dns_rule(buf.get(), q.size(), &len, rec.get()), 0);
            if (rec->ucDnsMark == DNS_MARK_NONE) {
                EXPECT_EQ(rec->ucUdpMark, UDP_MARK_PASS);
                EXPECT_EQ(bytes(buf.get(), buf.get() + len), q);
            }
        }
    }
}

TEST_F(DnsIntercept, RewriteRefusedWhenItOutgrowsTheBuffer)
{
    // Compressed on the wire, longer when rebuilt: with no room beyond
    // the received bytes the rewrite fails and nothing is written.
    msg in;
    in.hdr(7, 0x8180, 1, 3, 0, 0).question("play.game.example", 1);
    for (int i = 0; i < 3; ++i) in.ptr(12).a(5, {1, 1, 1, static_cast<uint8_t>(i)});
    auto buf = std::make_unique<uint8_t[]>(in.size());
    memcpy(buf.get(), in.b.data(), in.size());
    size_t len = in.size();
    auto rec = dns_flow(0);
    EXPECT_EQ(modify_dns_answer(buf.get(), in.size(), &len, rec.get()), 1);
    EXPECT_EQ(len, in.size());
    EXPECT_EQ(bytes(buf.get(), buf.get() + len), in.b);

    // A polluted query whose rewrite is longer than its buffer.
    bytes q = dnswire::query(8, "play.game.example", 1);
    auto qb = std::make_unique<uint8_t[]>(q.size());
    memcpy(qb.get(), q.data(), q.size());
    len = q.size();
    auto qrec = dns_flow();
    EXPECT_NE(match_dns_rule(qb.get(), q.size(), &len, qrec.get()), 0);
    EXPECT_EQ(len, q.size());
    EXPECT_EQ(bytes(qb.get(), qb.get() + len), q);
}

TEST_F(DnsIntercept, LongQueryNamesAreLeftAlone)
{
    struct Case {
        size_t len;
        uint8_t dns_mark;
    };
    // A rule for the 127-character name: that one is still found; one
    // character more and the query is not read at all.
    const std::string base = ".game.example";
    const Case cases[] = {{127, DNS_MARK_PARSE}, {128, DNS_MARK_NONE}, {200, DNS_MARK_NONE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string name;
        size_t left = c.len - base.size();
        while (left > 0) {
            size_t k = std::min<size_t>(50, left);
            if (left > k && left - k < 2) k = left - 2;  // keep a label after the dot
            name.append(k, 'x');
            left -= k;
            if (left > 0) {
                name += '.';
                --left;
            }
        }
        name += base;
        ASSERT_EQ(name.size(), c.len);
        bytes q = dnswire::query(1, name, 1);
        size_t len = q.size();
        auto rec = dns_flow();
        EXPECT_EQ(match_dns_rule(q.data(), q.size(), &len, rec.get()), 0);
        EXPECT_EQ(rec->ucDnsMark, c.dns_mark);
        EXPECT_EQ(rec->ucUdpMark, UDP_MARK_PASS);
    }
}

}  // namespace
