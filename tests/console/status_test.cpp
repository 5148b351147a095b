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

}  // namespace
