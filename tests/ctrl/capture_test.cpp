// The capture pipeline over capture files written by the test: framing
// checks, the bidirectional flow table, its bound, the idle scan, and
// what reaches the device-type hook.
#include "ctrl/capture.h"
#include "log_capture.h"
#include "capture_frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace frames;

namespace {

struct seen {
    mac_t mac;
    uint16_t master, app;
    std::string ua;
    bool has_dhcp;
    dhcp_info_t dhcp;
};
std::vector<seen> g_seen;

void record_hook(const device_evidence &ev)
{
    seen s{};
    memcpy(s.mac.data(), ev.src_mac, 6);
    s.master = ev.master_protocol;
    s.app = ev.app_protocol;
    s.ua = ev.user_agent ? ev.user_agent : "";
    s.has_dhcp = ev.dhcp != nullptr;
    if (ev.dhcp) s.dhcp = *ev.dhcp;
    g_seen.push_back(s);
}

const mac_t kPc{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const mac_t kRouter{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint32_t kPcIp = ip4("192.168.1.20"), kSrvIp = ip4("203.0.113.9");

bytes tcp_frame(const mac_t &src, const mac_t &dst, uint32_t sip, uint32_t dip, uint16_t sp, uint16_t dp,
                uint8_t flags, std::string_view payload = {})
{
    return ethernet(dst, src, 0x0800, ipv4(sip, dip, 6, tcp(sp, dp, flags, payload)));
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        open_test_log();
        g_seen.clear();
        path_ = "/tmp/capture_test_" + std::to_string(getpid()) + ".pcap";
    }
    void TearDown() override
    {
        close_workflow(wf_);
        unlink(path_.c_str());
    }
    // Writes pkts and runs the whole file through a fresh workflow (with
    // a configured flow idle time when idle_ms is not 0).
    ndpi_workflow *run(const std::vector<packet> &pkts, uint64_t idle_ms = 0)
    {
        EXPECT_TRUE(write_pcap(path_, pkts));
        wf_ = init_workflow(path_.c_str());
        if (!wf_) return nullptr;
        wf_->hook = record_hook;
        if (idle_ms != 0) wf_->flow_idle_ms = idle_ms;
        reader_thread slot{wf_, {}, 0};
        run_pcap_loop(&slot);
        return wf_;
    }
    std::string path_;
    ndpi_workflow *wf_ = nullptr;
};

TEST_F(CaptureTest, FramingDecidesWhatReachesTheHook)
{
    const uint8_t v6a[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6b[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    bytes syn = tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40000, 80, TCP_SYN);
    bytes ipv6_udp = ethernet(kRouter, kPc, 0x86DD, ipv6(v6a, v6b, 17, udp(5353, 5353, bytes(12, 0))));
    bytes bad_version = syn;
    bad_version[14] = 0x65;  // IPv4 ether type, version nibble 6
    bytes short_tcp = ethernet(kRouter, kPc, 0x0800, ipv4(kPcIp, kSrvIp, 6, bytes(10, 0)));
    bytes short_udp = ethernet(kRouter, kPc, 0x0800, ipv4(kPcIp, kSrvIp, 17, bytes(4, 0)));
    bytes bad_ihl = syn;
    bad_ihl[14] = 0x4F;  // header longer than the packet
    struct {
        const char *name;
        bytes frame;
        size_t hook_calls;
        const char *log_text;
    } cases[] = {
        {"ARP is dropped silently", arp_frame(kPc), 0, nullptr},
        {"54-byte TCP SYN makes a flow", syn, 1, nullptr},
        {"IPv6 UDP makes a flow", ipv6_udp, 1, nullptr},
        {"frame shorter than Ethernet", bytes(syn.begin(), syn.begin() + 10), 0, "Ethernet packet too short"},
        {"IPv4 frame shorter than 34", bytes(syn.begin(), syn.begin() + 30), 0, "IP packet too short"},
        {"IPv6 frame shorter than 54", bytes(ipv6_udp.begin(), ipv6_udp.begin() + 50), 0, "IP6 packet too short"},
        {"IPv4 ether type with version 6", bad_version, 0, "Non IP/IPv6 protocol detected: 0x800"},
        {"TCP header cut", short_tcp, 0, "Malformed TCP packet"},
        {"UDP header cut", short_udp, 0, "Malformed UDP packet"},
        {"IPv4 header length past the end", bad_ihl, 0, "nDPI IPv4/L4 payload detection failed"},
        {"other ether type", ethernet(kRouter, kPc, 0x88CC, bytes(46, 0)), 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        close_workflow(wf_);
        wf_ = nullptr;
        ASSERT_NE(run({{1000000, c.frame}}), nullptr);
        EXPECT_EQ(g_seen.size(), c.hook_calls);
        EXPECT_EQ(wf_->flow_count, c.hook_calls);
        if (c.hook_calls) {
            EXPECT_EQ(g_seen[0].mac, kPc);
        }
        if (c.log_text) {
            EXPECT_NE(read_test_log().find(c.log_text), std::string::npos);
        }
    }
}

TEST_F(CaptureTest, ReplyFindsTheFlowAndKeepsItsSourceMac)
{
    ASSERT_NE(run({
                  {1000000, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40000, 443, TCP_SYN)},
                  {1001000, tcp_frame(kRouter, kPc, kSrvIp, kPcIp, 443, 40000, TCP_SYN | TCP_ACK)},
                  {1002000, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40000, 443, TCP_ACK)},
              }),
              nullptr);
    EXPECT_EQ(wf_->flow_count, 1u);
    ASSERT_EQ(g_seen.size(), 3u);
    for (const seen &s : g_seen) EXPECT_EQ(s.mac, kPc);  // the reply's sender is not the flow's
}

TEST_F(CaptureTest, FlowTableIsBoundedAndTheScanFreesIdleAndClosedFlows)
{
    std::vector<packet> pkts;
    const uint64_t t0 = 1000000;
    // 2049 distinct flows within one second
    for (uint32_t i = 0; i < FLOW_BUCKETS + 1; ++i)
        pkts.push_back({t0 + i, tcp_frame(kPc, kRouter, kPcIp, kSrvIp + i, static_cast<uint16_t>(10000 + i), 80, TCP_SYN)});
    ASSERT_NE(run(pkts), nullptr);
    EXPECT_EQ(wf_->flow_count, FLOW_BUCKETS);
    EXPECT_EQ(g_seen.size(), FLOW_BUCKETS);
    EXPECT_NE(read_test_log().find("max flows to track reached: 2048, idle: 0"), std::string::npos);
}

TEST_F(CaptureTest, IdleScanRemovesOldAndFinishedFlowsOnly)
{
    const uint64_t s = 1000000;
    ASSERT_NE(run({
                  // an idle flow, a closed flow (FIN+ACK, then ACK), a live one
                  {1 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1001, 80, TCP_SYN)},
                  {1 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1002, 80, TCP_SYN)},
                  {2 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1002, 80, TCP_FIN | TCP_ACK)},
                  {2 * s, tcp_frame(kRouter, kPc, kSrvIp, kPcIp, 80, 1002, TCP_ACK)},
                  {250 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1003, 80, TCP_SYN)},
                  {302 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1003, 80, TCP_ACK)},
              }),
              nullptr);
    // scans ran at 250 s (closed flow gone) and 302 s (idle flow gone)
    EXPECT_EQ(wf_->flow_count, 1u);
    // the FIN+ACK packet itself is not handed to the hook
    EXPECT_EQ(g_seen.size(), 5u);

    // "capture-flow-idle" of 30 s: a flow quiet for 40 s is gone at the
    // next scan, one quiet for 20 s stays
    close_workflow(wf_);
    wf_ = nullptr;
    ASSERT_NE(run({
                  {1 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1001, 80, TCP_SYN)},
                  {21 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1003, 80, TCP_SYN)},
                  {41 * s, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 1004, 80, TCP_SYN)},
              },
                  30000),
              nullptr);
    EXPECT_EQ(wf_->flow_count, 2u);
}

TEST_F(CaptureTest, DhcpAndHttpEvidenceReachTheHook)
{
    const mac_t ps{0x00, 0xD9, 0xD1, 0x01, 0x02, 0x03};
    bytes discover = dhcp_request(ps, {{53, 1}, {50, 192, 168, 1, 30}, opt_text(60, "PS5"), {55, 1, 3, 15, 6}});
    std::string get = "GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; "
                      "Win64; x64)\r\nAccept: */*\r\n\r\n";
    ASSERT_NE(run({
                  {1000000, dhcp_frame(ps, discover)},
                  {1100000, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40001, 80, TCP_SYN)},
                  {1101000, tcp_frame(kRouter, kPc, kSrvIp, kPcIp, 80, 40001, TCP_SYN | TCP_ACK)},
                  {1102000, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40001, 80, TCP_ACK)},
                  {1103000, tcp_frame(kPc, kRouter, kPcIp, kSrvIp, 40001, 80, TCP_PSH | TCP_ACK, get)},
              }),
              nullptr);
    ASSERT_EQ(g_seen.size(), 5u);
    const seen &d = g_seen[0];
    EXPECT_EQ(d.mac, ps);
    EXPECT_TRUE(d.master == 18 || d.app == 18);
    ASSERT_TRUE(d.has_dhcp);
    EXPECT_EQ(d.dhcp.msg_type, 1);
    EXPECT_STREQ(d.dhcp.options, "53,50,60,55,255");
    EXPECT_STREQ(d.dhcp.option55, "1,3,15,6");
    EXPECT_STREQ(d.dhcp.option60, "PS5");
    const seen &h = g_seen.back();
    EXPECT_TRUE(h.master == 7 || h.app == 7);
    EXPECT_EQ(h.ua, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
}

TEST_F(CaptureTest, TruncatedDhcpKeepsWhatWasReadAndNeverOverreads)
{
    const mac_t c{0x02, 0, 0, 0, 0, 9};
    bytes full = dhcp_request(c, {{53, 3}, {55, 1, 3, 6}, opt_text(60, "MSFT 5.0")});
    std::vector<packet> pkts;
    // every cut of the message: the capture must stay inside the bytes
    bytes frame = dhcp_frame(c, full);
    for (size_t cut = 34; cut <= frame.size(); ++cut)
        pkts.push_back({1000000 + cut, bytes(frame.begin(), frame.begin() + static_cast<long>(cut))});
    ASSERT_NE(run(pkts), nullptr);
    ASSERT_FALSE(g_seen.empty());
    const seen &last = g_seen.back();
    ASSERT_TRUE(last.has_dhcp);
    EXPECT_STREQ(last.dhcp.option60, "MSFT 5.0");
}

TEST_F(CaptureTest, OpeningAMissingFileTriesItAsAnInterface)
{
    EXPECT_EQ(init_workflow("/tmp/no-such-capture-file"), nullptr);
    EXPECT_NE(read_test_log().find("pcap_open_live / pcap_open_offline_with_tstamp_precision"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(CaptureTest, BroadcastDiscoversOfTwoClientsStayWithTheirSenders)
{
    const mac_t a{0x02, 0, 0, 0, 0, 0xA1}, b{0x02, 0, 0, 0, 0, 0xB2};
    ASSERT_NE(run({
                  {1000000, dhcp_frame(a, dhcp_request(a, {{53, 1}, opt_text(60, "PS5")}))},
                  {1001000, dhcp_frame(b, dhcp_request(b, {{53, 1}, opt_text(60, "MSFT 5.0")}))},
              }),
              nullptr);
    EXPECT_EQ(wf_->flow_count, 1u);  // one shared broadcast flow
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].mac, a);
    EXPECT_STREQ(g_seen[0].dhcp.option60, "PS5");
    EXPECT_EQ(g_seen[1].mac, b);
    EXPECT_STREQ(g_seen[1].dhcp.option60, "MSFT 5.0");
}

}  // namespace
