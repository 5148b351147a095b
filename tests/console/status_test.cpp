// acc-status's readers of acc-proxy's dump lines and of "ipset list".
#include "tools/status.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusDump, FlowLinesAndTheirVerdicts)
{
    const struct {
        const char *line;
        bool ok;
        const char *proto, *src, *dst, *verdict;
        long long octets;
    } cases[] = {
        {"[tcp request] [192.168.77.20:40312] <--> [203.0.113.7:7] ucTcpMark : [10], zTcpReqFd : [12], "
         "zTcpProxyFd : [13], ulOctets : [1200], ulPkgs : [24].",
         true, "tcp", "192.168.77.20:40312", "203.0.113.7:7", "node", 1200},
        {"[tcp request] [10.0.0.2:1] <--> [10.0.0.3:80] ucTcpMark : [9], zTcpReqFd : [1], "
         "zTcpProxyFd : [2], ulOctets : [0], ulPkgs : [0].",
         true, "tcp", "10.0.0.2:1", "10.0.0.3:80", "pass", 0},
        {"[tcp request] [10.0.0.2:1] <--> [10.0.0.3:80] ucTcpMark : [6], zTcpReqFd : [1], "
         "zTcpProxyFd : [2], ulOctets : [0], ulPkgs : [0].",
         true, "tcp", "10.0.0.2:1", "10.0.0.3:80", "refused", 0},
        {"[tcp request] [10.0.0.2:1] <--> [10.0.0.3:80] ucTcpMark : [2], zTcpReqFd : [1], "
         "zTcpProxyFd : [2], ulOctets : [0], ulPkgs : [0].",
         true, "tcp", "10.0.0.2:1", "10.0.0.3:80", "connecting", 0},
        {"[udp four tuple] [192.168.77.20:5000] <--> [203.0.113.7:27015] zUdpReqFd : [9], "
         "zUdpRspFd : [10], ucUdpMark : [10], ulStartTime : [1797783668], ulOctets : [900], ulPkgs : [3].",
         true, "udp", "192.168.77.20:5000", "203.0.113.7:27015", "node", 900},
        {"[udp four tuple] [192.168.77.20:5001] <--> [192.168.77.1:53] zUdpReqFd : [9], "
         "zUdpRspFd : [10], ucUdpMark : [11], ulStartTime : [1], ulOctets : [60], ulPkgs : [1].",
         true, "udp", "192.168.77.20:5001", "192.168.77.1:53", "router", 60},
        {"[udp four tuple] [192.168.77.20:5002] <--> [11.0.0.1:22] zUdpReqFd : [9], "
         "zUdpRspFd : [10], ucUdpMark : [12], ulStartTime : [1], ulOctets : [0], ulPkgs : [0].",
         true, "udp", "192.168.77.20:5002", "11.0.0.1:22", "refused", 0},
        {"[udp two tuple] usUseFdNum : [1], zUdpReqFd : [9], client source addr : [192.168.77.20:5000].",
         false, "", "", "", "", 0},
        {"[tcp rsp map] map size : [3].", false, "", "", "", "", 0},
        {"[tcp request] [1.2.3.4:1] <--> [", false, "", "", "", "", 0},
        {"", false, "", "", "", "", 0},
    };
    for (const auto &c : cases) {
        status::flow f;
        ASSERT_EQ(status::parse_flow_line(c.line, &f), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(f.proto, c.proto);
        EXPECT_EQ(f.src, c.src);
        EXPECT_EQ(f.dst, c.dst);
        EXPECT_STREQ(status::flow_verdict(f), c.verdict) << c.line;
        EXPECT_EQ(f.octets, c.octets);
    }
}

TEST(StatusDump, IpsetMembers)
{
    const std::string listing =
        "Name: lab_wnet_t\nType: hash:net\nRevision: 7\nHeader: family inet hashsize 1024\n"
        "Size in memory: 504\nReferences: 1\nNumber of entries: 2\nMembers:\n203.0.113.7\n"
        "198.51.100.0/24\n";
    EXPECT_EQ(status::parse_ipset_members(listing),
              (std::vector<std::string>{"203.0.113.7", "198.51.100.0/24"}));
    EXPECT_TRUE(status::parse_ipset_members("Name: x\nMembers:\n").empty());
    EXPECT_TRUE(status::parse_ipset_members("ipset v7.17: The set with the given name does not exist\n").empty());
    EXPECT_STREQ(status::state_name(11), "ACC_RECONNET");
    EXPECT_STREQ(status::state_name(5), "");
}

// How each kind of dump ends: on its only datagram, on the domain dump's
// status, or on the fence (the configuration dump sent after the query).
TEST(StatusDump, EndsOnItsLastLineOrTheFence)
{
    using R = status::dump_reader;
    const std::string cfg = "[acc cfg] ucFlowRule : [5], dns server : [10.0.0.1], dns port : [5312].\n";
    const struct {
        R::end_kind end;
        std::vector<std::string> datagrams;
        size_t done_after;  // datagrams taken when done; 0: not done
        std::vector<std::string> lines;
    } cases[] = {
        {R::END_FIRST, {cfg + "[tcp table] ucIpWNetT : [a], ucIpGNetT : [], ucIpBNetT : [c].\n"}, 1,
         {cfg.substr(0, cfg.size() - 1), "[tcp table] ucIpWNetT : [a], ucIpGNetT : [], ucIpBNetT : [c]."}},
        {R::END_STATUS, {"domain : [a.example], x.\n", "domain : [b.example], y.\n", "0"}, 3,
         {"domain : [a.example], x.", "domain : [b.example], y."}},
        {R::END_STATUS, {"1"}, 1, {}},
        {R::END_STATUS, {"domain : [a.example], x.\n"}, 0, {"domain : [a.example], x."}},
        // an empty table sends nothing before the fence
        {R::END_FENCE, {cfg}, 1, {}},
        {R::END_FENCE, {"[tcp rsp map] map size : [3].\n", cfg, "late"}, 2, {"[tcp rsp map] map size : [3]."}},
        // a port list line is not the fence, though it begins alike
        {R::END_FENCE, {"[acc cfg] udp ports white list -> size : [1], ports list : [0:2]\n", cfg}, 2,
         {"[acc cfg] udp ports white list -> size : [1], ports list : [0:2]"}},
        {R::END_FENCE, {"[udp four tuple] a\n[udp four tuple] b\n"}, 0, {"[udp four tuple] a", "[udp four tuple] b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datagrams.front());
        R r{c.end};
        size_t taken = 0;
        for (const auto &d : c.datagrams) {
            if (r.done) break;
            r.take(d);
            ++taken;
        }
        EXPECT_EQ(r.done ? taken : 0, c.done_after);
        EXPECT_EQ(r.lines, c.lines);
    }
}

std::string json_of(json_object *o)
{
    std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return s;
}

TEST(StatusDump, DumpsAsStructures)
{
    EXPECT_EQ(json_of(status::parse_cfg_dump({
                  "[acc cfg] ucFlowRule : [5], dns server : [10.99.0.2], dns port : [5312].",
                  "[tcp table] ucIpWNetT : [lab_wnet_t], ucIpGNetT : [lab_gnet_t], ucIpBNetT : [].",
                  "[udp table] ucIpWNetU : [w_u], ucIpGNetU : [g_u], ucIpBNetU : [b_u].",
                  "[net port]  ucIpWNetP : [w_p], ucIpGNetP : [g_p], ucIpBNetP : [b_p]."})),
              R"({"flowRule":5,"node":"10.99.0.2","dnsPort":5312,"sets":{"ipWNetT":"lab_wnet_t",)"
              R"("ipGNetT":"lab_gnet_t","ipBNetT":"","ipWNetU":"w_u","ipGNetU":"g_u","ipBNetU":"b_u",)"
              R"("ipWNetP":"w_p","ipGNetP":"g_p","ipBNetP":"b_p"}})");
    // word 0 bit 1 is port 1; word 843 bits 7..22 are ports 26983..26998; word 1 bit 31 is 63
    EXPECT_EQ(json_of(status::parse_ports_dump({
                  "[acc cfg] udp ports white list -> size : [18], ports list : [0:2, 1:2147483648, 843:8388480]",
                  "[acc cfg] tcp ports white list -> size : [1], ports list : [0:128]"})),
              R"({"udp":{"count":18,"ports":["1","63","26983-26998"]},"tcp":{"count":1,"ports":["7"]}})");
    EXPECT_EQ(json_of(status::parse_ports_dump({})), "{}");
    EXPECT_EQ(json_of(status::parse_domains_dump({
                  "domain : [play.game.example], ucListType : [white], ucIsPollute : [1], ucProto : [0], "
                  "ports num : [2], port : [7,27015].",
                  "domain : [cdn.example], ucListType : [black], ucIsPollute : [0], ucProto : [1], "
                  "ports num : [0], port : [].",
                  "something else"})),
              R"([{"domain":"play.game.example","list":"white","pollute":true,"proto":0,"ports":[7,27015]},)"
              R"({"domain":"cdn.example","list":"black","pollute":false,"proto":1,"ports":[]},)"
              R"({"line":"something else"}])");
}

TEST(StatusConfig, BothLayoutsThenBesideThePrefix)
{
    EXPECT_EQ(status::config_candidates("/usr/local/bin/acc-status"),
              (std::vector<std::string>{"/var/etc/tavuro/acc-ctrl.json", "/etc/tavuro/acc-ctrl.json",
                                        "/usr/local/etc/tavuro/acc-ctrl.json"}));
    // for the prefix / the third is the second
    EXPECT_EQ(status::config_candidates("/bin/acc-status"),
              (std::vector<std::string>{"/var/etc/tavuro/acc-ctrl.json", "/etc/tavuro/acc-ctrl.json"}));
    EXPECT_EQ(status::config_candidates("").size(), 2u);
}

}  // namespace
