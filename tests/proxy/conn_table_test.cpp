#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool is_registered(int ep, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Modifying an fd that is not in the instance fails with ENOENT.
    return epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) == 0;
}

int udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

IP_FOUR_TUPLE four(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport)
{
    return IP_FOUR_TUPLE{src, dst, sport, dport};
}

uint64_t g_now = 1000;
uint64_t test_clock() { return g_now; }

class ConnTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(conntrack_lock_init(), 0);
        ASSERT_EQ(init_conntrack_tables(), 0);
        for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd,
                        &g_proxy_ctx.zTcpConEvFd, &g_proxy_ctx.zUdpRspEvFd}) {
            *ep = epoll_create1(0);
            ASSERT_GT(*ep, 0);
        }
        set_conntrack_clock(test_clock);
    }
    void TearDown() override
    {
        destroy_conntrack_tables();
        conntrack_lock_destroy();
        for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd,
                        &g_proxy_ctx.zTcpConEvFd, &g_proxy_ctx.zUdpRspEvFd}) {
            close(*ep);
            *ep = 0;
        }
        set_conntrack_clock(nullptr);
    }

    // A TCP connection as the relay sets it up: a client socket and a
    // remote socket (each the near end of a socket pair whose far end the
    // test keeps), in both tables, registered like a relaying link.
    struct tcp_link {
        std::shared_ptr<TCP_CONNTRACK_INFO> rec;
        int client_peer;
        int remote_peer;
        int req_fd;
        int proxy_fd;
    };
    tcp_link make_tcp_link()
    {
        int c[2], r[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r), 0);
        auto rec = std::make_shared<TCP_CONNTRACK_INFO>();
        rec->zTcpReqFd.reset(c[0]);
        rec->zTcpProxyFd.reset(r[0]);
        rec->zStatus = 10;
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &c[0], rec), 0);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_RSP, &r[0], rec), 0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        EXPECT_EQ(epoll_ctl(g_proxy_ctx.zTcpReqEvFd, EPOLL_CTL_ADD, c[0], &ev), 0);
        EXPECT_EQ(epoll_ctl(g_proxy_ctx.zTcpRspEvFd, EPOLL_CTL_ADD, r[0], &ev), 0);
        // Output interest of a pending client chunk.
        ev.events = EPOLLOUT;
        EXPECT_EQ(epoll_ctl(g_proxy_ctx.zTcpReqEvFd, EPOLL_CTL_ADD, r[0], &ev), 0);
        tcp_link l{rec, c[1], r[1], c[0], r[0]};
        return l;
    }

    // One client source with its request socket, in the two-tuple and
    // the response tables, registered for replies.
    std::shared_ptr<UDP_TWO_TUPLE_INFO> make_source(uint32_t ip, uint16_t port, uint16_t uses)
    {
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        two->uiSrcIp = ip;
        two->usSrcPort = port;
        two->usUseFdNum = uses;
        two->zUdpReqFd.reset(udp_socket());
        int fd = two->zUdpReqFd.get();
        epoll_event ev{};
        ev.events = EPOLLIN;
        EXPECT_EQ(epoll_ctl(g_proxy_ctx.zUdpRspEvFd, EPOLL_CTL_ADD, fd, &ev), 0);
        IP_TWO_TUPLE key{ip, port};
        EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_TWO_TUPLE, &key, two), 0);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_RSP, &fd, two), 0);
        return two;
    }

    std::shared_ptr<UDP_FOUR_TUPLE_INFO> make_flow(const std::shared_ptr<UDP_TWO_TUPLE_INFO> &two,
                                                   uint32_t dst, uint16_t dport, uint64_t last)
    {
        auto f = std::make_shared<UDP_FOUR_TUPLE_INFO>();
        f->uiSrcIp = two->uiSrcIp;
        f->usSrcPort = two->usSrcPort;
        f->uiDstIp = dst;
        f->usDstPort = dport;
        f->zUdpReqFd = two->zUdpReqFd.get();
        f->zUdpRspFd.reset(udp_socket());
        f->pTwoTuple = two;
        f->ulStartTime = last;
        IP_FOUR_TUPLE key = four(f->uiSrcIp, f->usSrcPort, dst, dport);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_REQ, &key, f), 0);
        return f;
    }
};

TEST_F(ConnTable, ArgumentChecks)
{
    auto tcp = std::make_shared<TCP_CONNTRACK_INFO>();
    auto flow = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    int fd = 42;
    struct add_case {
        uint8_t type;
        const void *key;
        conntrack_ref rec;
    };
    const add_case bad[] = {
        {CONNTRACK_TYPE_END, &fd, tcp},  // accepted type, never stored
        {6, &fd, tcp},
        {CONNTRACK_TCP_REQ, nullptr, tcp},
        {CONNTRACK_TCP_REQ, &fd, {}},
        {CONNTRACK_TCP_REQ, &fd, flow},   // record of another table
        {CONNTRACK_UDP_RSP, &fd, tcp},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(add_connntrack_info(c.type, c.key, c.rec), 1);
    }
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_REQ), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_RSP), 0u);

    EXPECT_FALSE(find_conntrack_info(CONNTRACK_TYPE_END, &fd));
    EXPECT_FALSE(find_conntrack_info(6, &fd));
    EXPECT_FALSE(find_conntrack_info(CONNTRACK_TCP_REQ, nullptr));
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TYPE_END, &fd), 0);
    EXPECT_EQ(del_conntrack_info(6, &fd), 1);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TCP_REQ, nullptr), 1);
}

TEST_F(ConnTable, ExistingKeyKeepsFirstRecord)
{
    auto first = std::make_shared<TCP_CONNTRACK_INFO>();
    auto second = std::make_shared<TCP_CONNTRACK_INFO>();
    int fd = 42;
    EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &fd, first), 0);
    EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &fd, second), 0);
    EXPECT_EQ(find_conntrack_info(CONNTRACK_TCP_REQ, &fd).tcp, first);

    auto a = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    auto b = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    IP_FOUR_TUPLE k = four(1, 2, 3, 4);
    EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_REQ, &k, a), 0);
    EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_REQ, &k, b), 0);
    EXPECT_EQ(find_conntrack_info(CONNTRACK_UDP_REQ, &k).four, a);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 1u);
}

TEST_F(ConnTable, KeyOrdering)
{
    // Socket numbers order as integers: 1 before 256 (byte-wise on a
    // little-endian host it would be the other way round).
    for (int fd : {256, 1, 17}) {
        ASSERT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &fd,
                                      std::make_shared<TCP_CONNTRACK_INFO>()),
                  0);
    }
    std::vector<int> fds;
    walk_tcp_conntrack([&](int fd, const TCP_CONNTRACK_INFO &) { fds.push_back(fd); });
    EXPECT_EQ(fds, (std::vector<int>{1, 17, 256}));

    // Tuples order by their bytes as stored, not by their numbers.
    const IP_FOUR_TUPLE keys[] = {
        four(0x00000001, 0, 0, 0), four(0x00000100, 0, 0, 0), four(0x00000100, 0, 0, 0x0100),
        four(0x00000100, 0, 0, 0x0001), four(0x00000100, 0x0001, 0, 0),
    };
    for (const auto &k : keys)
        ASSERT_EQ(add_connntrack_info(CONNTRACK_UDP_REQ, &k,
                                      std::make_shared<UDP_FOUR_TUPLE_INFO>()),
                  0);
    std::vector<IP_FOUR_TUPLE> want(std::begin(keys), std::end(keys));
    std::sort(want.begin(), want.end(), [](const IP_FOUR_TUPLE &a, const IP_FOUR_TUPLE &b) {
        return memcmp(&a, &b, sizeof a) < 0;
    });
    std::vector<IP_FOUR_TUPLE> got;
    walk_udp_four_tuple(
        [&](const IP_FOUR_TUPLE &k, const UDP_FOUR_TUPLE_INFO &) { got.push_back(k); });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(memcmp(&got[i], &want[i], sizeof got[i]), 0);

    const IP_TWO_TUPLE two_keys[] = {{0x00000100, 1}, {0x00000001, 1}, {0x00000100, 0x0100}};
    for (const auto &k : two_keys)
        ASSERT_EQ(add_connntrack_info(CONNTRACK_UDP_TWO_TUPLE, &k,
                                      std::make_shared<UDP_TWO_TUPLE_INFO>()),
                  0);
    std::vector<IP_TWO_TUPLE> two_got;
    walk_udp_two_tuple(
        [&](const IP_TWO_TUPLE &k, const UDP_TWO_TUPLE_INFO &) { two_got.push_back(k); });
    ASSERT_EQ(two_got.size(), 3u);
    for (size_t i = 1; i < two_got.size(); ++i)
        EXPECT_LT(memcmp(&two_got[i - 1], &two_got[i], sizeof(IP_TWO_TUPLE)), 0);
}

// Released from either side, a connection leaves both tables, both
// sockets leave every instance and are closed, both peers see the end.
class TcpRelease : public ConnTable, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TcpRelease, ReleasesWholeConnection)
{
    tcp_link l = make_tcp_link();
    std::weak_ptr<TCP_CONNTRACK_INFO> weak = l.rec;
    l.rec.reset();
    int key = GetParam() == CONNTRACK_TCP_REQ ? l.req_fd : l.proxy_fd;
    EXPECT_EQ(del_conntrack_info(GetParam(), &key), 0);

    EXPECT_FALSE(find_conntrack_info(CONNTRACK_TCP_REQ, &l.req_fd));
    EXPECT_FALSE(find_conntrack_info(CONNTRACK_TCP_RSP, &l.proxy_fd));
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(is_open(l.req_fd));
    EXPECT_FALSE(is_open(l.proxy_fd));
    char b;
    EXPECT_EQ(read(l.client_peer, &b, 1), 0);
    EXPECT_EQ(read(l.remote_peer, &b, 1), 0);
    // Releasing again (either side) finds nothing.
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TCP_REQ, &l.req_fd), 0);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TCP_RSP, &l.proxy_fd), 0);
    close(l.client_peer);
    close(l.remote_peer);
}

// A thread that found the record before the release keeps a valid
// record and descriptors that still name the same sockets; they close
// when it lets go.
TEST_P(TcpRelease, HolderKeepsDescriptorsUntilItLetsGo)
{
    tcp_link l = make_tcp_link();
    l.rec.reset();
    std::shared_ptr<TCP_CONNTRACK_INFO> held =
        find_conntrack_info(CONNTRACK_TCP_REQ, &l.req_fd).tcp;
    ASSERT_TRUE(held);
    int key = GetParam() == CONNTRACK_TCP_REQ ? l.req_fd : l.proxy_fd;
    EXPECT_EQ(del_conntrack_info(GetParam(), &key), 0);

    EXPECT_TRUE(held->bReleased);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_REQ), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_RSP), 0u);
    EXPECT_TRUE(is_open(l.req_fd));
    EXPECT_TRUE(is_open(l.proxy_fd));
    for (int ep : {g_proxy_ctx.zTcpReqEvFd, g_proxy_ctx.zTcpRspEvFd, g_proxy_ctx.zTcpConEvFd}) {
        EXPECT_FALSE(is_registered(ep, l.req_fd));
        EXPECT_FALSE(is_registered(ep, l.proxy_fd));
    }
    char b;
    EXPECT_EQ(read(l.client_peer, &b, 1), 0);
    EXPECT_EQ(read(l.remote_peer, &b, 1), 0);
    // A new socket cannot take the held numbers.
    int fresh = udp_socket();
    EXPECT_NE(fresh, l.req_fd);
    EXPECT_NE(fresh, l.proxy_fd);
    close(fresh);

    held.reset();
    EXPECT_FALSE(is_open(l.req_fd));
    EXPECT_FALSE(is_open(l.proxy_fd));
    close(l.client_peer);
    close(l.remote_peer);
}

INSTANTIATE_TEST_SUITE_P(BothSides, TcpRelease,
                         ::testing::Values(uint8_t{CONNTRACK_TCP_REQ}, uint8_t{CONNTRACK_TCP_RSP}));

TEST_F(ConnTable, FlowsOfOneSourceShareTheRequestSocket)
{
    const uint32_t client = inet_addr("192.168.1.20");
    const uint16_t cport = htons(40000);
    auto two = make_source(client, cport, 3);
    const int req_fd = two->zUdpReqFd.get();
    std::vector<int> rsp_fds;
    std::vector<IP_FOUR_TUPLE> keys;
    for (const char *dst : {"203.0.113.7", "203.0.113.8", "203.0.113.9"}) {
        auto f = make_flow(two, inet_addr(dst), htons(27015), g_now);
        rsp_fds.push_back(f->zUdpRspFd.get());
        keys.push_back(four(client, cport, inet_addr(dst), htons(27015)));
    }
    two.reset();

    const IP_TWO_TUPLE src{client, cport};
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &keys[i]), 0);
        EXPECT_FALSE(find_conntrack_info(CONNTRACK_UDP_REQ, &keys[i]));
        EXPECT_FALSE(is_open(rsp_fds[i]));
        bool last = i + 1 == keys.size();
        auto left = find_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &src).two;
        EXPECT_EQ(static_cast<bool>(left), !last);
        EXPECT_EQ(static_cast<bool>(find_conntrack_info(CONNTRACK_UDP_RSP, &req_fd)), !last);
        if (left) {
            EXPECT_EQ(left->usUseFdNum, keys.size() - 1 - i);
        }
        left.reset();
        EXPECT_EQ(is_open(req_fd), !last);
    }
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 0u);
}

TEST_F(ConnTable, HeldFlowKeepsRequestSocketOpen)
{
    auto two = make_source(inet_addr("192.168.1.20"), htons(5000), 1);
    const int req_fd = two->zUdpReqFd.get();
    IP_FOUR_TUPLE key = four(two->uiSrcIp, two->usSrcPort, inet_addr("8.8.8.8"), htons(53));
    make_flow(two, key.uiDstIp, key.usDstPort, g_now);
    two.reset();

    auto held = find_conntrack_info(CONNTRACK_UDP_REQ, &key).four;
    ASSERT_TRUE(held);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &key), 0);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_TWO_TUPLE), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_RSP), 0u);
    EXPECT_TRUE(held->bReleased);
    EXPECT_FALSE(is_registered(g_proxy_ctx.zUdpRspEvFd, req_fd));
    // Still the same socket: a send on it must not reach another flow's.
    EXPECT_TRUE(is_open(req_fd));
    EXPECT_TRUE(is_open(held->zUdpRspFd.get()));
    int rsp_fd = held->zUdpRspFd.get();
    held.reset();
    EXPECT_FALSE(is_open(req_fd));
    EXPECT_FALSE(is_open(rsp_fd));
}

TEST_F(ConnTable, DnsFlowEndsWithTheAnswerOfItsLastQuery)
{
    auto two = make_source(inet_addr("192.168.1.20"), htons(5353), 1);
    const int req_fd = two->zUdpReqFd.get();
    IP_FOUR_TUPLE key = four(two->uiSrcIp, two->usSrcPort, inet_addr("8.8.8.8"), htons(53));
    auto flow = make_flow(two, key.uiDstIp, key.usDstPort, g_now);
    flow->usDnsPending = 1;  // the query that set the flow up
    two.reset();

    // two more queries of the same port while the first is out; a datagram
    // that is not a query counts nothing
    EXPECT_TRUE(find_udp_query_flow(key, true));
    EXPECT_TRUE(find_udp_query_flow(key, true));
    EXPECT_TRUE(find_udp_query_flow(key, false));
    EXPECT_EQ(flow->usDnsPending, 3);

    // an answer for a record the table no longer holds changes nothing
    auto stranger = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    end_udp_dns_exchange(key, stranger.get());
    EXPECT_EQ(flow->usDnsPending, 3);

    for (int answer = 1; answer <= 3; ++answer) {
        SCOPED_TRACE(answer);
        end_udp_dns_exchange(key, flow.get());
        const bool last = answer == 3;
        EXPECT_EQ(static_cast<bool>(find_conntrack_info(CONNTRACK_UDP_REQ, &key)), !last);
        EXPECT_EQ(is_registered(g_proxy_ctx.zUdpRspEvFd, req_fd), !last);
        EXPECT_EQ(static_cast<bool>(flow->bReleased), last);
    }
    EXPECT_FALSE(find_udp_query_flow(key, true));  // a query now sets up a flow of its own
    // an answer from a party never asked (no query pending) ends its flow at once
    auto again = make_source(inet_addr("192.168.1.20"), htons(5353), 1);
    auto unasked = make_flow(again, key.uiDstIp, key.usDstPort, g_now);
    end_udp_dns_exchange(key, unasked.get());
    EXPECT_TRUE(unasked->bReleased);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_TWO_TUPLE), 0u);
}

TEST_F(ConnTable, TwoTupleReleaseGivesBackOneUse)
{
    // The undo of a failed flow set-up: the record is not in the
    // response table yet.
    struct tcase {
        uint16_t uses;
        bool stays;
    };
    for (const tcase &c : {tcase{2, true}, tcase{1, false}, tcase{0, false}}) {
        SCOPED_TRACE(c.uses);
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        two->uiSrcIp = inet_addr("192.168.1.21");
        two->usSrcPort = htons(6000);
        two->usUseFdNum = c.uses;
        two->zUdpReqFd.reset(udp_socket());
        const int fd = two->zUdpReqFd.get();
        IP_TWO_TUPLE key{two->uiSrcIp, two->usSrcPort};
        ASSERT_EQ(add_connntrack_info(CONNTRACK_UDP_TWO_TUPLE, &key, two), 0);
        two.reset();

        EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &key), 0);
        auto left = find_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &key).two;
        EXPECT_EQ(static_cast<bool>(left), c.stays);
        if (left) {
            EXPECT_EQ(left->usUseFdNum, c.uses - 1);
        }
        left.reset();
        EXPECT_EQ(is_open(fd), c.stays);
        release_all_conntrack_info();
    }
}

TEST_F(ConnTable, IdleSweep)
{
    struct tcase {
        const char *dst;
        int64_t idle;   // seconds since the flow's last datagram
        uint32_t from;  // datagrams of the client on it
        uint32_t to;    // replies delivered to the client
        bool survives;
        uint16_t dns_pending = 0;
    };
    // Answered flows (and those the client keeps sending on) idle out
    // after 30 s; a flow nobody answered after the unanswered time-out.
    const uint32_t fast = UDP_UNANSWERED_TIMEOUT_DEFAULT_S;
    const tcase cases[] = {
        {"10.0.0.1", 0, 3, 2, true},   {"10.0.0.2", 1, 1, 1, true},
        {"10.0.0.3", 29, 3, 2, true},  {"10.0.0.4", 30, 3, 2, false},
        {"10.0.0.5", 31, 1, 1, false}, {"10.0.0.6", 1000, 3, 2, false},
        {"10.0.0.7", -5, 3, 2, true},  // refreshed by another thread after the clock was read
        // one query, no answer: the port-hopping client's flows
        {"10.0.1.1", fast - 1, 1, 0, true}, {"10.0.1.2", fast, 1, 0, false},
        // a sender the client never answered
        {"10.0.1.3", fast - 1, 0, 4, true}, {"10.0.1.4", fast, 0, 4, false},
        // the client sends on without answers (a one-way stream): the idle rule
        {"10.0.1.5", 29, 2, 0, true},  {"10.0.1.6", 30, 2, 0, false},
        // unanswered queries, the port used again: fast
        {"10.0.2.1", fast - 1, 2, 0, true, 2}, {"10.0.2.2", fast, 2, 0, false, 2},
    };
    g_now = 100000;
    auto two = make_source(inet_addr("192.168.1.20"), htons(7000),
                           static_cast<uint16_t>(std::size(cases)));
    const int req_fd = two->zUdpReqFd.get();
    for (const auto &c : cases) {
        auto f = make_flow(two, inet_addr(c.dst), htons(9000), static_cast<uint64_t>(g_now - c.idle));
        f->uiFromClient = c.from;
        f->uiToClient = c.to;
        f->usDnsPending = c.dns_pending;
    }
    two.reset();

    free_udp_conntrack_info_timeout();
    size_t kept = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        IP_FOUR_TUPLE k = four(inet_addr("192.168.1.20"), htons(7000), inet_addr(c.dst), htons(9000));
        EXPECT_EQ(static_cast<bool>(find_conntrack_info(CONNTRACK_UDP_REQ, &k)), c.survives);
        kept += c.survives;
    }
    IP_TWO_TUPLE src{inet_addr("192.168.1.20"), htons(7000)};
    auto left = find_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &src).two;
    ASSERT_TRUE(left);
    EXPECT_EQ(left->usUseFdNum, kept);
    left.reset();

    // Thirty seconds later everything is idle; the source goes with its
    // last flow.
    g_now += 60;
    free_udp_conntrack_info_timeout();
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_REQ), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_TWO_TUPLE), 0u);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_UDP_RSP), 0u);
    EXPECT_FALSE(is_open(req_fd));
}

TEST_F(ConnTable, UnknownKeysChangeNothing)
{
    tcp_link l = make_tcp_link();
    auto two = make_source(inet_addr("192.168.1.20"), htons(1), 1);
    make_flow(two, inet_addr("1.1.1.1"), htons(2), g_now);
    int other = 9999;
    IP_FOUR_TUPLE k = four(1, 1, 1, 1);
    IP_TWO_TUPLE t{1, 1};
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TCP_REQ, &other), 0);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_TCP_RSP, &other), 0);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &k), 0);
    EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_TWO_TUPLE, &t), 0);
    // The response table is never released through del.
    int req_fd = two->zUdpReqFd.get();
    EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_RSP, &req_fd), 0);
    for (uint8_t type = 0; type < CONNTRACK_TYPE_END; ++type)
        EXPECT_EQ(get_conntrack_size(type), 1u) << static_cast<int>(type);
    EXPECT_FALSE(l.rec->bReleased);
    close(l.client_peer);
    close(l.remote_peer);
}

TEST_F(ConnTable, ReleaseAllEmptiesEveryTable)
{
    tcp_link l = make_tcp_link();
    int req_fd = l.req_fd, proxy_fd = l.proxy_fd;
    l.rec.reset();
    auto two = make_source(inet_addr("192.168.1.20"), htons(1), 2);
    int udp_req = two->zUdpReqFd.get();
    int rsp1 = make_flow(two, inet_addr("1.1.1.1"), htons(2), g_now)->zUdpRspFd.get();
    int rsp2 = make_flow(two, inet_addr("1.1.1.2"), htons(2), g_now)->zUdpRspFd.get();
    two.reset();

    release_all_conntrack_info();
    for (uint8_t type = 0; type < CONNTRACK_TYPE_END; ++type)
        EXPECT_EQ(get_conntrack_size(type), 0u) << static_cast<int>(type);
    for (int fd : {req_fd, proxy_fd, udp_req, rsp1, rsp2}) EXPECT_FALSE(is_open(fd)) << fd;
    char b;
    EXPECT_EQ(read(l.client_peer, &b, 1), 0);
    close(l.client_peer);
    close(l.remote_peer);
}

}  // namespace
