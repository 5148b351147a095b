// Rule store and its management messages: list-entry parsing, setters
// with their all-or-nothing or partial semantics, port white lists,
// regex rules, the end-of-session reset.
#include "proxy/acc_cfg.h"
#include "proxy/manage.h"
#include "proxy/proxy_context.h"
#include "tests/proxy/store_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

json_object *parse(const char *text)
{
    json_object *o = json_tokener_parse(text);
    EXPECT_NE(o, nullptr) << text;
    return o;
}

struct json_msg {
    json_object *o;
    explicit json_msg(const std::string &t) : o(parse(t.c_str())) {}
    ~json_msg() { json_object_put(o); }
};

using AccCfg = store_test;

// ---- domain configuration strings -----------------------------------------

struct dns_case {
    const char *text;
    uint8_t rc;
    const char *domain;
    int gid, aid, pollute, proto;
    std::vector<uint16_t> ports;
};

TEST(AccCfgParse, DomainConfigurationStrings)
{
    const std::string d127(127, 'd'), d128(128, 'd');
    const std::string twelve = "1:2:t.example:0:0:[1,2,3,4,5,6,7,8,9,10,11,12]";
    const std::string long_ports = "1:2:p.example:0:0:[" + std::string(254, '1') + "]";
    const std::string ok127 = "1:2:" + d127 + ":0:0:[]";
    const std::string bad128 = "1:2:" + d128 + ":0:0:[]";
    const dns_case cases[] = {
        {"101:2:game.example:1:2:[3000,3001]", 0, "game.example", 101, 2, 1, 2, {3000, 3001}},
        {"1:1:a.example:0:0:[0,53,abc,8080]", 0, "a.example", 1, 1, 0, 0, {53, 8080}},
        {twelve.c_str(), 0, "t.example", 1, 2, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"1:1:m.example:0:1:70000", 0, "m.example", 1, 1, 0, 1, {4464}},
        {"x:-3:n.example:7:0:[,,5,]", 0, "n.example", 0, -3, 7, 0, {5}},
        {ok127.c_str(), 0, d127.c_str(), 1, 2, 0, 0, {}},
        {"1:1:a.example:0:0", 1, nullptr, 0, 0, 0, 0, {}},
        {"1::a.example:0:0:[1]", 1, nullptr, 0, 0, 0, 0, {}},
        {"1:1:a.example:0:0:", 1, nullptr, 0, 0, 0, 0, {}},
        {bad128.c_str(), 1, nullptr, 0, 0, 0, 0, {}},
        {long_ports.c_str(), 1, nullptr, 0, 0, 0, 0, {}},
        {"1234567890123456:1:a.example:0:0:[1]", 1, nullptr, 0, 0, 0, 0, {}},
        {"", 1, nullptr, 0, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char domain[ACC_DOMAIN_LEN] = {};
        GAME_CFG_INFO g = {};
        ASSERT_EQ(parse_dns_cfg_string(c.text, domain, &g), c.rc);
        if (c.rc) continue;
        EXPECT_STREQ(domain, c.domain);
        EXPECT_EQ(g.uiGameId, c.gid);
        EXPECT_EQ(g.uiAreaId, c.aid);
        EXPECT_EQ(g.ucIsPollute, c.pollute);
        EXPECT_EQ(g.ucProto, c.proto);
        ASSERT_EQ(g.ucPortNum, c.ports.size());
        for (size_t i = 0; i < c.ports.size(); ++i) EXPECT_EQ(g.usPorts[i], c.ports[i]);
    }
}

TEST(AccCfgParse, DownloadConfigurationStrings)
{
    struct {
        const char *text;
        uint8_t rc;
        const char *dl, *acc;
        uint16_t dl_port, acc_port;
    } cases[] = {
        {"101:2:dl.example:80:acc.example:8080", 0, "dl.example", "acc.example", 80, 8080},
        {"1:2:dl.example:443:acc.example:x", 0, "dl.example", "acc.example", 443, 0},
        {"1:2:dl.example:80:acc.example", 1, nullptr, nullptr, 0, 0},
        {"1:2:dl.example:80::8080", 1, nullptr, nullptr, 0, 0},
        {"1:2:dl.example:1234567890123456:acc.example:1", 1, nullptr, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DOWNLOAD_CFG_INFO d = {};
        ASSERT_EQ(parse_download_cfg_string(c.text, &d), c.rc);
        if (c.rc) continue;
        EXPECT_STREQ(d.szDownloadDomain, c.dl);
        EXPECT_STREQ(d.szAccDomain, c.acc);
        EXPECT_EQ(d.usDownloadPort, c.dl_port);
        EXPECT_EQ(d.usAccPort, c.acc_port);
    }
}

// ---- domain map -------------------------------------------------------------

TEST_F(AccCfg, FirstConfigurationOfADomainWins)
{
    json_msg m(R"({"black":["1:1:x.example:0:0:[]","1:1:y.example:0:0:[]"],
                   "grey":["2:2:y.example:1:1:[]","2:2:z.example:0:0:[]"],
                   "white":["3:3:x.example:1:2:[9]","bad","3:3:never.example:0:0:[]"]})");
    ASSERT_EQ(set_dns_cfg(m.o), 0);
    json_msg later(R"({"white":["4:4:z.example:0:0:[]"]})");
    ASSERT_EQ(set_dns_cfg(later.o), 0);

    struct {
        const char *domain;
        int found;
        uint8_t list;
        int gid;
    } want[] = {
        {"x.example", 1, GAME_LIST_BLACK, 1},
        {"y.example", 1, GAME_LIST_BLACK, 1},
        {"z.example", 1, GAME_LIST_GREY, 2},
        {"never.example", 0, 0, 0},  // after the malformed entry
        {"X.example", 0, 0, 0},      // case-sensitive
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.domain);
        GAME_CFG_INFO g;
        ASSERT_EQ(find_domain_cfg(w.domain, &g), w.found ? 0 : 1);
        if (!w.found) continue;
        EXPECT_EQ(g.ucListType, w.list);
        EXPECT_EQ(g.uiGameId, w.gid);
    }
}

TEST_F(AccCfg, RegexKeysInKeyOrderAndFirstMatch)
{
    // Byte order: "](" < "].*" < "]^"; "](" does not compile and is skipped.
    json_msg m(R"({"black":["9:9:][(:0:0:[]","2:2:][^cdn\\.:0:0:[]"],
                   "white":["1:1:][^.*\\.game\\.example$:0:0:[]",
                            "3:3:exact.game.example:0:0:[]"]})");
    ASSERT_EQ(set_dns_cfg(m.o), 0);

    struct {
        const char *name;
        int found;
        const char *key;
        int gid;
    } cases[] = {
        {"cdn.game.example", 1, "][^.*\\.game\\.example$", 1},
        {"game.example.com", 0, nullptr, 0},
        {"cdn.other.example", 1, "][^cdn\\.", 2},
        {"exact.game.example", 1, "exact.game.example", 3},
        {"(", 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GAME_CFG_INFO g;
        char key[ACC_DOMAIN_LEN] = {};
        ASSERT_EQ(find_domain_rule(c.name, &g, key), c.found ? 0 : 1);
        if (!c.found) continue;
        EXPECT_STREQ(key, c.key);
        EXPECT_EQ(g.uiGameId, c.gid);
    }
    // Deleting a regex key takes it out of the matching.
    json_msg del(R"({"domain":["][^.*\\.game\\.example$","unknown.example"]})");
    ASSERT_EQ(del_domain_cfg(del.o), 0);
    GAME_CFG_INFO g;
    EXPECT_EQ(find_domain_rule("cdn.game.example", &g), 0);
    EXPECT_EQ(g.uiGameId, 2);
    EXPECT_EQ(find_domain_rule("www.game.example", &g), 1);
}

TEST_F(AccCfg, InheritCopiesOnlyIntoNewAliases)
{
    json_msg m(R"({"grey":["5:6:play.example:1:0:[1]","7:7:taken.example:0:0:[]"]})");
    ASSERT_EQ(set_dns_cfg(m.o), 0);
    EXPECT_EQ(inherit_domain_cfg("play.example", "edge.example"), 0);
    EXPECT_EQ(inherit_domain_cfg("play.example", "taken.example"), 0);
    EXPECT_EQ(inherit_domain_cfg("nothing.example", "other.example"), 0);
    GAME_CFG_INFO g;
    ASSERT_EQ(find_domain_cfg("edge.example", &g), 0);
    EXPECT_EQ(g.uiGameId, 5);
    EXPECT_EQ(g.uiAreaId, 6);
    EXPECT_EQ(g.ucListType, GAME_LIST_GREY);
    ASSERT_EQ(find_domain_cfg("taken.example", &g), 0);
    EXPECT_EQ(g.uiGameId, 7);
    EXPECT_EQ(find_domain_cfg("other.example", &g), 1);

    // The aliases of one answer together: new ones, a key, a repeat and
    // one too long for a key.
    const std::string too_long(ACC_DOMAIN_LEN, 'x');
    const size_t before = get_acc_rules()->domains->size();
    EXPECT_EQ(inherit_domain_cfgs("play.example",
                                  {"a1.cdn", "taken.example", "a2.cdn", "a1.cdn", too_long}),
              0);
    EXPECT_EQ(get_acc_rules()->domains->size(), before + 2);
    for (const char *a : {"a1.cdn", "a2.cdn"}) {
        ASSERT_EQ(find_domain_cfg(a, &g), 0) << a;
        EXPECT_EQ(g.uiGameId, 5) << a;
    }
    ASSERT_EQ(find_domain_cfg("taken.example", &g), 0);
    EXPECT_EQ(g.uiGameId, 7);
    EXPECT_EQ(find_domain_cfg(too_long.c_str(), &g), 1);
}

TEST_F(AccCfg, DownloadListUpdatesOnlyTheAccelerateTarget)
{
    json_msg m(R"({"cdn":["1:1:dl.example:80:a.example:81"],
                   "cn2":["2:2:dl.example:80:b.example:82","3:3:dl.example:443:c.example:83",
                          "broken","4:4:late.example:1:d.example:1"]})");
    ASSERT_EQ(set_dns_cfg(m.o), 0);
    acc_rules_ptr r = get_acc_rules();
    ASSERT_EQ(r->downloads->size(), 2u);
    const DOWNLOAD_CFG_INFO &a = (*r->downloads)[0];
    EXPECT_EQ(a.ucType, DOWNLOAD_TYPE_CDN);  // type and ids stay
    EXPECT_EQ(a.uiGameId, 1u);
    EXPECT_STREQ(a.szAccDomain, "b.example");
    EXPECT_EQ(a.usAccPort, 82);
    const DOWNLOAD_CFG_INFO &b = (*r->downloads)[1];
    EXPECT_EQ(b.ucType, DOWNLOAD_TYPE_CN2);
    EXPECT_EQ(b.usDownloadPort, 443);
}

// ---- port white lists ---------------------------------------------------------

TEST_F(AccCfg, PortSpecifications)
{
    struct {
        std::vector<const char *> specs;
        uint32_t count;
        std::vector<uint16_t> in, out;
    } cases[] = {
        {{"1000-1003", "1002"}, 5, {1000, 1001, 1002, 1003}, {999, 1004}},
        {{"80-80"}, 0, {}, {80}},
        {{"0"}, 1, {}, {0}},
        {{"65535", "1-2"}, 3, {65535, 1, 2}, {3}},
        {{"65536", "-1", "5-3", "abc", "1-65536", "-5"}, 0, {}, {1, 3, 5}},
    };
    for (const auto &c : cases) {
        for (uint8_t kind : {PORT_LIST_TCP, PORT_LIST_UDP}) {
            SCOPED_TRACE(std::string(c.specs[0]) + (kind == PORT_LIST_TCP ? " tcp" : " udp"));
            ASSERT_EQ(clear_acc_cfg_info(), 0);
            for (const char *s : c.specs) (void)save_ports_config(s, kind);
            auto white = kind == PORT_LIST_TCP ? is_tcp_port_white : is_udp_port_white;
            auto other = kind == PORT_LIST_TCP ? is_udp_port_white : is_tcp_port_white;
            EXPECT_EQ(get_ports_count(kind), c.count);
            for (uint16_t p : c.in) {
                EXPECT_TRUE(white(p)) << p;
                EXPECT_FALSE(other(p)) << p;
            }
            for (uint16_t p : c.out) EXPECT_FALSE(white(p)) << p;
        }
    }
}

TEST_F(AccCfg, PortMessageSkipsBadElements)
{
    json_msg m(R"({"udp-ports":["53",7,"000000000000000000000000000000001","27015-27016"],
                   "tcp-ports":["443"]})");
    ASSERT_EQ(set_ports_cfg(m.o), 0);
    EXPECT_EQ(get_ports_count(PORT_LIST_UDP), 3u);
    EXPECT_TRUE(is_udp_port_white(53));
    EXPECT_TRUE(is_udp_port_white(27016));
    EXPECT_FALSE(is_udp_port_white(1));
    EXPECT_FALSE(is_udp_port_white(7));
    EXPECT_TRUE(is_tcp_port_white(443));
    EXPECT_FALSE(is_udp_port_white(443));
}

// ---- acceleration configuration and flow rule ----------------------------------

const char *kAccCfg = R"({"dns-addr":"10.0.0.1","dns-port":5312,
    "ipWNetT":"wt","ipGNetT":"gt","ipBNetT":"bt","ipWNetU":"wu","ipGNetU":"gu",
    "ipBNetU":"bu","ipWNetP":"wp","ipGNetP":"gp","ipBNetP":"bp"})";

TEST_F(AccCfg, AccelerationConfigurationIsAllOrNothing)
{
    json_msg rule(R"({"flowRule":261})");
    ASSERT_EQ(set_acc_flow_rule(rule.o), 0);
    json_msg good(kAccCfg);
    ASSERT_EQ(set_acc_cfg_info(good.o), 0);
    ACC_CFG_INFO c;
    copy_acc_cfg_info(&c);
    EXPECT_EQ(c.ucFlowRule, 5);  // carried over, modulo 256
    EXPECT_EQ(c.ucIsConfigured, 1);
    EXPECT_EQ(c.uiDnsServer, ip("10.0.0.1"));
    EXPECT_EQ(c.usDnsPort, htons(5312));
    EXPECT_STREQ(c.ucIpWNetT, "wt");
    EXPECT_STREQ(c.ucIpBNetP, "bp");

    const std::string long_name(32, 'n');
    const std::string bad[] = {
        R"({"dns-addr":"10.0.0.9","ipWNetT":"x","ipGNetT":"x","ipBNetT":"x","ipWNetU":"x",
            "ipBNetU":"x","ipWNetP":"x","ipGNetP":"x","ipBNetP":"x"})",  // no ipGNetU
        R"({"dns-addr":"10.0.0.9","ipWNetT":1})",
        R"({"dns-addr":"not-an-address"})",
        R"({"dns-port":"53"})",
        std::string(R"({"ipWNetT":")") + long_name + R"("})",
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b);
        json_msg m(b);
        EXPECT_EQ(set_acc_cfg_info(m.o), 1);
        ACC_CFG_INFO after;
        copy_acc_cfg_info(&after);
        EXPECT_EQ(std::memcmp(&after, &c, sizeof(c)), 0);
    }
    json_msg no_rule(R"({"flow":1})");
    EXPECT_EQ(set_acc_flow_rule(no_rule.o), 1);
    EXPECT_EQ(get_acc_flow_rule(), 5);
    EXPECT_EQ(set_acc_cfg_info(nullptr), 1);
}

// ---- session fields -----------------------------------------------------------------

const char *kAuthTwo = R"({"username":"u1","password":"p1","proxy-server":"10.1.1.1",
    "proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":["192.168.1.20","192.168.1.21"]})";

TEST_F(AccCfg, AuthenticationKeepsAnOldSecondDevice)
{
    json_msg two(kAuthTwo);
    ASSERT_EQ(set_acc_auth_info(two.o), 0);
    json_msg one(R"({"username":"u2","password":"p2","proxy-server":"10.1.1.2",
        "proxy-tcp-port":1,"proxy-udp-port":2,"dev":["192.168.1.30"]})");
    ASSERT_EQ(set_acc_auth_info(one.o), 0);
    ACC_AUTH_INFO a;
    copy_acc_auth_info(&a);
    EXPECT_EQ(a.uiAccDev[0], ip("192.168.1.30"));
    EXPECT_EQ(a.uiAccDev[1], ip("192.168.1.21"));
    EXPECT_EQ(g_proxy_ctx.uiAccDev[1].load(), ip("192.168.1.21"));
    EXPECT_STREQ(a.szUsername, "u2");
    EXPECT_EQ(a.usProxyTcpPort, htons(1));
}

TEST_F(AccCfg, AuthenticationFailsPartWay)
{
    json_msg two(kAuthTwo);
    ASSERT_EQ(set_acc_auth_info(two.o), 0);
    const std::string long_user(70, 'u');
    struct {
        std::string msg;
        const char *user, *password;
        uint32_t server;
        uint16_t tcp, udp;
        uint32_t dev0;
    } cases[] = {
        // missing udp port: user, password, server, tcp port written
        {R"({"username":"a","password":"b","proxy-server":"10.2.2.2","proxy-tcp-port":7})", "a",
         "b", ip("10.2.2.2"), 7, 8001, ip("192.168.1.20")},
        // the third device is ignored
        {R"({"username":"c","password":"d","proxy-server":"10.3.3.3","proxy-tcp-port":1,
            "proxy-udp-port":2,"dev":["1.1.1.1","2.2.2.2","3.3.3.3"]})",
         "c", "d", ip("10.3.3.3"), 1, 2, ip("1.1.1.1")},
        // a bad device address stops at that point
        {R"({"username":"e","password":"f","proxy-server":"10.4.4.4","proxy-tcp-port":3,
            "proxy-udp-port":4,"dev":["nonsense"]})",
         "e", "f", ip("10.4.4.4"), 3, 4, ip("1.1.1.1")},
        {R"({"username":")" + long_user + R"(","password":5})",
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "f", ip("10.4.4.4"),
         3, 4, ip("1.1.1.1")},
    };
    uint8_t expect_rc[] = {1, 0, 1, 1};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.msg);
        json_msg m(c.msg);
        EXPECT_EQ(set_acc_auth_info(m.o), expect_rc[i]);
        ACC_AUTH_INFO a;
        copy_acc_auth_info(&a);
        EXPECT_STREQ(a.szUsername, c.user);
        EXPECT_STREQ(a.szPassword, c.password);
        EXPECT_EQ(a.uiProxyServer, c.server);
        EXPECT_EQ(g_proxy_ctx.uiProxyServer.load(), c.server);
        EXPECT_EQ(ntohs(a.usProxyTcpPort), c.tcp);
        EXPECT_EQ(ntohs(a.usProxyUdpPort), c.udp);
        EXPECT_EQ(a.uiAccDev[0], c.dev0);
    }
}

TEST_F(AccCfg, ClearAllKeepsNodeAndEmptiesTheRest)
{
    json_msg auth(kAuthTwo), cfg(kAccCfg), rule(R"({"flowRule":5})"),
        dns(R"({"white":["1:1:w.example:0:0:[]"],"cn2":["1:1:c.example:1:d.example:2"]})"),
        ports(R"({"tcp-ports":["443"],"udp-ports":["53"]})");
    ASSERT_EQ(set_acc_auth_info(auth.o), 0);
    ASSERT_EQ(set_acc_flow_rule(rule.o), 0);
    ASSERT_EQ(set_acc_cfg_info(cfg.o), 0);
    ASSERT_EQ(set_dns_cfg(dns.o), 0);
    ASSERT_EQ(set_ports_cfg(ports.o), 0);
    EXPECT_EQ(add_download_cn2_cfg(0x01020304, 80, 0x05060708, 8080), 0);

    EXPECT_EQ(clear_all_resource(-1, nullptr), 0);

    ACC_AUTH_INFO a;
    copy_acc_auth_info(&a);
    EXPECT_EQ(a.uiProxyServer, ip("10.1.1.1"));
    EXPECT_EQ(ntohs(a.usProxyTcpPort), 9999);
    EXPECT_EQ(ntohs(a.usProxyUdpPort), 8001);
    EXPECT_EQ(g_proxy_ctx.uiProxyServer.load(), ip("10.1.1.1"));
    EXPECT_EQ(a.uiAccDev[0], 0u);
    EXPECT_EQ(a.uiAccDev[1], 0u);
    EXPECT_EQ(g_proxy_ctx.uiAccDev[0].load(), 0u);
    EXPECT_STREQ(a.szUsername, "");
    EXPECT_STREQ(a.szPassword, "");
    EXPECT_STREQ(g_proxy_ctx.szPassword, "");

    ACC_CFG_INFO c;
    copy_acc_cfg_info(&c);
    ACC_CFG_INFO zero = {};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof(c)), 0);
    GAME_CFG_INFO g;
    EXPECT_EQ(find_domain_cfg("w.example", &g), 1);
    DOWNLOAD_CN2_CFG n;
    EXPECT_EQ(find_download_cn2_cfg(0x01020304, 80, &n), 1);
    EXPECT_TRUE(get_acc_rules()->downloads->empty());
    EXPECT_EQ(get_ports_count(PORT_LIST_TCP), 0u);
    EXPECT_FALSE(is_udp_port_white(53));
}

// ---- CN2 and CDN maps ------------------------------------------------------------------

TEST_F(AccCfg, Cn2KeepsTheFirstValue)
{
    EXPECT_EQ(add_download_cn2_cfg(0x0a000001, 80, 0x0b000001, 8080), 0);
    EXPECT_EQ(add_download_cn2_cfg(0x0a000001, 80, 0x0c000001, 9090), 0);
    DOWNLOAD_CN2_CFG v;
    ASSERT_EQ(find_download_cn2_cfg(0x0a000001, 80, &v), 0);
    EXPECT_EQ(v.uiAccIp, 0x0b000001u);
    EXPECT_EQ(v.usAccPort, 8080);
    EXPECT_EQ(find_download_cn2_cfg(0x0a000001, 81, &v), 1);
}

TEST_F(AccCfg, SettersWithoutMessageFail)
{
    EXPECT_EQ(set_dns_cfg(nullptr), 1);
    EXPECT_EQ(del_domain_cfg(nullptr), 1);
    EXPECT_EQ(set_acc_flow_rule(nullptr), 1);
    EXPECT_EQ(set_ports_cfg(nullptr), 1);
    EXPECT_EQ(set_acc_auth_info(nullptr), 1);
}

}  // namespace
