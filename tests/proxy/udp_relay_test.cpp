// UDP relay pieces: the forward header, the original-destination control
// message, the flow entry that cannot race with a release, and the reply
// path for node datagrams (prefix, third party) over loopback sockets.
#include "proxy/acc_cfg.h"
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"
#include "proxy/udp_proxy.h"

#include "common/socket_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(UdpForwardHeader, PasswordNumber)
{
    struct {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"4242", 4242},
        {"", 0},
        {"abc", 0},
        {"12abc", 12},
        {"  7", 7},
        {"4294967295", 0xffffffffu},
        {"4294967296", 0},                                // cut to 32 bits
        {"1234567890123456789012345678901", 0x0e766c35u},  // low 32 bits of the number
        {"-5", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(udp_password_number(c.text), c.want);
    }
}

TEST(UdpForwardHeader, Bytes)
{
    ASSERT_EQ(acc_cfg_init(), 0);
    json_object *auth = json_tokener_parse(
        R"({"username":"u","password":"305419896","proxy-server":"10.0.0.1",)"
        R"("proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":[]})");
    ASSERT_EQ(set_acc_auth_info(auth), 0);
    json_object_put(auth);
    UDP_FOUR_TUPLE_INFO rec;
    rec.uiDstIp = inet_addr("203.0.113.7");
    rec.usDstPort = htons(27015);
    uint8_t buf[sizeof(UDP_FORWARD_HDR)];
    ASSERT_EQ(fill_udp_forward_header(&g_proxy_ctx, buf, &rec), 0);
    const uint8_t want[] = {0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34,
                            0x12, 0xCB, 0x00, 0x71, 0x07, 0x69, 0x87};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
}

TEST(UdpDstAddr, FromControlMessage)
{
    alignas(cmsghdr) char cbuf[UDP_CMSG_SIZE] = {};
    msghdr msg{};
    sockaddr_in out{};
    EXPECT_EQ(get_udp_dst_addr(&msg, &out), 1);  // none at all

    msg.msg_control = cbuf;
    msg.msg_controllen = CMSG_SPACE(sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_TTL;  // another message only
    c->cmsg_len = CMSG_LEN(sizeof(int));
    EXPECT_EQ(get_udp_dst_addr(&msg, &out), 1);

    msg.msg_controllen = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(sockaddr_in));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"  // musl's CMSG_NXTHDR
    c = CMSG_NXTHDR(&msg, c);
#pragma GCC diagnostic pop
    c->cmsg_level = SOL_IP;
    c->cmsg_type = IP_ORIGDSTADDR;
    c->cmsg_len = CMSG_LEN(sizeof(sockaddr_in));
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = inet_addr("198.51.100.9");
    d.sin_port = htons(3478);
    memcpy(CMSG_DATA(c), &d, sizeof d);
    ASSERT_EQ(get_udp_dst_addr(&msg, &out), 0);
    EXPECT_EQ(out.sin_addr.s_addr, d.sin_addr.s_addr);
    EXPECT_EQ(out.sin_port, d.sin_port);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

sockaddr_in addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

sockaddr_in bound_addr(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return a;
}

int udp_bound(const char *ip)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = addr(ip, 0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
}

class UdpFlows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(conntrack_lock_init(), 0);
        ASSERT_EQ(init_conntrack_tables(), 0);
        ASSERT_EQ(acc_cfg_init(), 0);
        g_proxy_ctx.zUdpRspEvFd = epoll_create1(0);
        ASSERT_GT(g_proxy_ctx.zUdpRspEvFd, 0);
    }
    void TearDown() override
    {
        release_all_conntrack_info();
        destroy_conntrack_tables();
        conntrack_lock_destroy();
        close(g_proxy_ctx.zUdpRspEvFd);
        g_proxy_ctx.zUdpRspEvFd = 0;
        g_proxy_ctx.uiProxyServer = 0;
        g_proxy_ctx.usProxyUdpPort = 0;
    }

    // A client source with its request socket (bound to 127.0.0.1 here, so
    // a test "node" can address it) and one flow to dst.
    struct source {
        std::shared_ptr<UDP_TWO_TUPLE_INFO> two;
        std::shared_ptr<UDP_FOUR_TUPLE_INFO> flow;
        int req_fd;
    };
    source make_source(const sockaddr_in &client, const sockaddr_in &dst, int rsp_fd = -1)
    {
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        int rq = udp_bound("127.0.0.1");
        two->zUdpReqFd.reset(rq);
        two->uiSrcIp = client.sin_addr.s_addr;
        two->usSrcPort = client.sin_port;
        auto f = flow_of(client, dst, two, rsp_fd);
        EXPECT_EQ(add_udp_flow(key_of(client, dst), f, two, true, true), 0);
        EXPECT_EQ(epoll_ctl_event(g_proxy_ctx.zUdpRspEvFd, rq, EPOLLIN, EVENT_OP_ADD), 0);
        return {two, f, rq};
    }
    static IP_FOUR_TUPLE key_of(const sockaddr_in &c, const sockaddr_in &d)
    {
        return IP_FOUR_TUPLE{c.sin_addr.s_addr, d.sin_addr.s_addr, c.sin_port, d.sin_port};
    }
    static std::shared_ptr<UDP_FOUR_TUPLE_INFO> flow_of(
        const sockaddr_in &c, const sockaddr_in &d,
        const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two, int rsp_fd = -1)
    {
        auto f = std::make_shared<UDP_FOUR_TUPLE_INFO>();
        f->pTwoTuple = two;
        f->zUdpReqFd = two->zUdpReqFd.get();
        f->zUdpRspFd.reset(rsp_fd >= 0 ? rsp_fd : socket(AF_INET, SOCK_DGRAM, 0));
        f->uiSrcIp = c.sin_addr.s_addr;
        f->usSrcPort = c.sin_port;
        f->uiDstIp = d.sin_addr.s_addr;
        f->usDstPort = d.sin_port;
        return f;
    }
};

// A flow is entered only with a live source; one that another thread has
// just released gets no new flows, and an existing key is handed back.
TEST_F(UdpFlows, EntryCannotOutliveItsSource)
{
    const sockaddr_in client = addr("192.168.1.20", 40000);
    source s = make_source(client, addr("203.0.113.7", 27015));
    EXPECT_EQ(s.two->usUseFdNum, 1);
    EXPECT_EQ(s.two->uiLastDstIp, inet_addr("203.0.113.7"));

    const sockaddr_in d2 = addr("203.0.113.8", 27015);
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> existing;
    EXPECT_EQ(add_udp_flow(key_of(client, d2), flow_of(client, d2, s.two), s.two, false, true), 0);
    EXPECT_EQ(s.two->usUseFdNum, 2);
    EXPECT_EQ(s.two->uiLastDstIp, d2.sin_addr.s_addr);
    EXPECT_EQ(add_udp_flow(key_of(client, d2), flow_of(client, d2, s.two), s.two, false, true,
                           &existing),
              UDP_FLOW_ADD_EXISTS);
    EXPECT_TRUE(existing);
    EXPECT_EQ(s.two->usUseFdNum, 2);

    // Both flows released: the source is gone; a late entry is refused.
    IP_FOUR_TUPLE k1 = key_of(client, addr("203.0.113.7", 27015)), k2 = key_of(client, d2);
    ASSERT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &k1), 0);
    ASSERT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &k2), 0);
    EXPECT_TRUE(s.two->bReleased);
    const sockaddr_in d3 = addr("203.0.113.9", 1);
    EXPECT_EQ(add_udp_flow(key_of(client, d3), flow_of(client, d3, s.two), s.two, false, true),
              UDP_FLOW_ADD_GONE);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 0u);
}

// A hang-up on a shared request socket retires the whole source: its flows
// go, the socket leaves the instance, and it stays open while a flow is
// still held elsewhere.
TEST_F(UdpFlows, RetiredSourceKeepsHeldSocketOpen)
{
    const sockaddr_in client = addr("192.168.1.20", 40001);
    source s = make_source(client, addr("203.0.113.7", 1));
    const sockaddr_in d2 = addr("203.0.113.7", 2);
    ASSERT_EQ(add_udp_flow(key_of(client, d2), flow_of(client, d2, s.two), s.two, false, true), 0);
    std::shared_ptr<UDP_FOUR_TUPLE_INFO> held = s.flow;
    s.two.reset();
    s.flow.reset();

    EXPECT_EQ(retire_udp_source(s.req_fd), 0);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_RSP), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_TWO_TUPLE), 0u);
    epoll_event ev{};
    EXPECT_NE(epoll_ctl(g_proxy_ctx.zUdpRspEvFd, EPOLL_CTL_MOD, s.req_fd, &ev), 0);
    EXPECT_TRUE(is_open(s.req_fd));
    held.reset();
    EXPECT_FALSE(is_open(s.req_fd));
    EXPECT_EQ(retire_udp_source(s.req_fd), 1);
}

// Datagrams from the node's relay: shorter than the prefix they are
// dropped without a trace; otherwise the prefix names the sender, and a
// party the client never addressed gets a flow of its own and reaches the
// client from its own address.
TEST_F(UdpFlows, RelayRepliesByPrefix)
{
    int node = udp_bound("127.0.0.1");
    const sockaddr_in node_addr = bound_addr(node);
    g_proxy_ctx.uiProxyServer = node_addr.sin_addr.s_addr;
    g_proxy_ctx.usProxyUdpPort = node_addr.sin_port;

    int client_sock = udp_bound("127.0.0.1");
    const sockaddr_in client = bound_addr(client_sock);
    const sockaddr_in game = addr("127.0.0.2", 27015);
    int game_rsp = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(game_rsp, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    ASSERT_EQ(bind(game_rsp, reinterpret_cast<const sockaddr *>(&game), sizeof game), 0);
    source s = make_source(client, game, game_rsp);
    const sockaddr_in req = bound_addr(s.req_fd);

    for (size_t n = 0; n < sizeof(UDP_REPLY_PREFIX); ++n) {
        SCOPED_TRACE(n);
        const uint8_t b[6] = {127, 0, 0, 3, 0x13, 0x88};
        ASSERT_EQ(sendto(node, b, n, 0, reinterpret_cast<const sockaddr *>(&req), sizeof req),
                  static_cast<ssize_t>(n));
        pollfd p{s.req_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        (void)rcv_udp_response_data(&g_proxy_ctx, s.req_fd);
        EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 1u);
    }
    char buf[64];
    EXPECT_LT(recv(client_sock, buf, sizeof buf, MSG_DONTWAIT), 0);

    struct {
        sockaddr_in from;
        const char *payload;
        size_t flows_after;
    } cases[] = {
        {game, "pong", 1},
        {addr("127.0.0.3", 5000), "hello from a third party", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        std::string dgram(reinterpret_cast<const char *>(&c.from.sin_addr.s_addr), 4);
        dgram.append(reinterpret_cast<const char *>(&c.from.sin_port), 2);
        dgram += c.payload;
        ASSERT_EQ(sendto(node, dgram.data(), dgram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&req), sizeof req),
                  static_cast<ssize_t>(dgram.size()));
        pollfd p{s.req_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        ASSERT_EQ(rcv_udp_response_data(&g_proxy_ctx, s.req_fd), 0);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        pollfd q{client_sock, POLLIN, 0};
        ASSERT_EQ(poll(&q, 1, 1000), 1);
        ssize_t n = recvfrom(client_sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                             &fl);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.payload);
        EXPECT_EQ(from.sin_addr.s_addr, c.from.sin_addr.s_addr);
        EXPECT_EQ(from.sin_port, c.from.sin_port);
        EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), c.flows_after);
    }
    EXPECT_EQ(s.two->usUseFdNum, 2);
    close(node);
    close(client_sock);
}

// Every client source gets a request socket with a port of its own: replies
// come back by port, so two sources sharing one would get each other's
// datagrams (ephemeral ports picked with address reuse on did collide for
// about one flow in a hundred).
TEST_F(UdpFlows, RequestSocketsNeverSharePorts)
{
    constexpr int kSources = 900;  // a collision among 900 random ports is near certain
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 3 * kSources)
        GTEST_SKIP() << "the hard descriptor limit " << lim.rlim_max << " is below the "
                     << 3 * kSources << " this case needs (three sockets per source); raise it "
                     << "(ulimit -Hn) to run it";
    const rlimit saved = lim;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // All from one client address: above the default cap per device.
    set_udp_flow_limits(kSources, UDP_SENDERS_PER_FLOW_DEFAULT, UDP_UNANSWERED_TIMEOUT_DEFAULT_S);

    int sink = udp_bound("127.0.0.1");
    const sockaddr_in to = bound_addr(sink);
    const sockaddr_in dst = addr("127.0.0.1", 9);
    std::set<uint16_t> ports;
    for (int i = 0; i < kSources; ++i) {
        const sockaddr_in client = addr("192.168.1.20", static_cast<uint16_t>(20000 + i));
        IP_FOUR_TUPLE key{};
        ASSERT_EQ(fill_udp_conntrack_key(&key, &client, &dst), 0);
        std::shared_ptr<UDP_FOUR_TUPLE_INFO> rec;
        ASSERT_EQ(match_udp_request_conntrack(&key, &dst, &rec), 0);
        // the first send picks the port, as a relayed datagram does
        ASSERT_EQ(sendto(rec->zUdpReqFd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to),
                  1);
        ports.insert(ntohs(bound_addr(rec->zUdpReqFd).sin_port));
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(kSources));
    release_all_conntrack_info();
    set_udp_flow_limits(UDP_FLOWS_PER_DEV_DEFAULT, UDP_SENDERS_PER_FLOW_DEFAULT,
                        UDP_UNANSWERED_TIMEOUT_DEFAULT_S);
    close(sink);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace

namespace {

class UdpCaps : public UdpFlows {
protected:
    void TearDown() override
    {
        set_udp_flow_limits(UDP_FLOWS_PER_DEV_DEFAULT, UDP_SENDERS_PER_FLOW_DEFAULT,
                            UDP_UNANSWERED_TIMEOUT_DEFAULT_S);
        UdpFlows::TearDown();
    }
};

// A client address that opens flow after flow (a port-hopping device):
// past the cap the least recently used flow that got no answer goes,
// then, for the client's own new flows only, the least recently used one.
TEST_F(UdpCaps, DeviceFlowCapEvictsUnansweredFirst)
{
    set_udp_flow_limits(4, 64, 5);
    const sockaddr_in dst = addr("203.0.113.5", 53);
    std::vector<source> srcs;
    for (uint16_t i = 0; i < 4; ++i) {
        srcs.push_back(make_source(addr("192.168.1.30", static_cast<uint16_t>(4000 + i)), dst));
        srcs.back().flow->ulStartTime = 10 + i;
        srcs.back().flow->uiFromClient = 1;
    }
    srcs[0].flow->uiToClient = 1;  // the oldest is the answered game flow
    auto add_new = [&](uint16_t port) {
        const sockaddr_in c = addr("192.168.1.30", port);
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        two->zUdpReqFd.reset(udp_bound("127.0.0.1"));
        two->uiSrcIp = c.sin_addr.s_addr;
        two->usSrcPort = c.sin_port;
        auto f = flow_of(c, dst, two);
        f->ulStartTime = 20;
        return add_udp_flow(key_of(c, dst), f, two, true, true);
    };
    ASSERT_EQ(add_new(5000), 0);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 4u);
    EXPECT_FALSE(srcs[0].flow->bReleased);
    EXPECT_TRUE(srcs[1].flow->bReleased);  // least recently used of the unanswered
    EXPECT_TRUE(srcs[1].two->bReleased);   // its request socket goes with it
    EXPECT_FALSE(srcs[2].flow->bReleased);

    // Everything answered: a sender the client never sent to is refused,
    // a new flow of the client takes the least recently used one's place.
    walk_udp_four_tuple([&](const IP_FOUR_TUPLE &, const UDP_FOUR_TUPLE_INFO &r) {
        const_cast<UDP_FOUR_TUPLE_INFO &>(r).uiToClient = 1;
        const_cast<UDP_FOUR_TUPLE_INFO &>(r).uiFromClient = 1;
    });
    const sockaddr_in c0 = addr("192.168.1.30", 4000);
    const sockaddr_in stranger = addr("198.51.100.9", 7777);
    EXPECT_EQ(add_udp_flow(key_of(c0, stranger), flow_of(c0, stranger, srcs[0].two), srcs[0].two,
                           false, false),
              UDP_FLOW_ADD_FULL);
    EXPECT_FALSE(udp_sender_room(*srcs[0].two));
    ASSERT_EQ(add_new(5001), 0);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 4u);
    EXPECT_TRUE(srcs[0].flow->bReleased);
}

// Replies of the node claiming ever new senders for one flow (a hostile
// node, or an internet host spraying a passed flow's port): delivered,
// endpoint-independent, under the per-source cap, with the flow the
// client sent on kept; once the client has answered every sender a new
// one is dropped without a socket.
TEST_F(UdpCaps, SenderSprayStaysUnderTheSourceCap)
{
    constexpr size_t kCap = 4;
    set_udp_flow_limits(64, kCap, 5);
    int node = udp_bound("127.0.0.1");
    const sockaddr_in node_addr = bound_addr(node);
    g_proxy_ctx.uiProxyServer = node_addr.sin_addr.s_addr;
    g_proxy_ctx.usProxyUdpPort = node_addr.sin_port;
    int client_sock = udp_bound("127.0.0.1");
    const sockaddr_in client = bound_addr(client_sock);
    const sockaddr_in game = addr("127.0.0.2", 27016);
    int game_rsp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(game_rsp, reinterpret_cast<const sockaddr *>(&game), sizeof game), 0);
    source s = make_source(client, game, game_rsp);
    s.flow->uiFromClient = 1;
    const sockaddr_in req = bound_addr(s.req_fd);

    auto reply_from = [&](const sockaddr_in &from, const char *payload) {
        std::string dgram(reinterpret_cast<const char *>(&from.sin_addr.s_addr), 4);
        dgram.append(reinterpret_cast<const char *>(&from.sin_port), 2);
        dgram += payload;
        EXPECT_EQ(sendto(node, dgram.data(), dgram.size(), 0,
                         reinterpret_cast<const sockaddr *>(&req), sizeof req),
                  static_cast<ssize_t>(dgram.size()));
        pollfd p{s.req_fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1000), 1);
        const uint8_t r = rcv_udp_response_data(&g_proxy_ctx, s.req_fd);
        char buf[64];
        pollfd q{client_sock, POLLIN, 0};
        const bool got = poll(&q, 1, r == 0 ? 1000 : 50) == 1 &&
                         recv(client_sock, buf, sizeof buf, 0) > 0;
        return r == 0 && got;
    };
    for (uint16_t i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(reply_from(addr("127.0.0.3", static_cast<uint16_t>(6000 + i)), "spray"));
        EXPECT_LE(get_conntrack_size(CONNTRACK_UDP_REQ), kCap);
        EXPECT_LE(s.two->usUseFdNum, kCap);
    }
    EXPECT_FALSE(s.flow->bReleased);
    EXPECT_TRUE(reply_from(game, "pong"));

    walk_udp_four_tuple([&](const IP_FOUR_TUPLE &, const UDP_FOUR_TUPLE_INFO &r) {
        const_cast<UDP_FOUR_TUPLE_INFO &>(r).uiFromClient = 1;
    });
    EXPECT_FALSE(reply_from(addr("127.0.0.3", 7000), "refused"));
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), kCap);
    EXPECT_TRUE(reply_from(game, "pong again"));
    close(node);
    close(client_sock);
}

}  // namespace
