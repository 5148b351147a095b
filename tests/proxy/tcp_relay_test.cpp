// The TCP relay handlers driven one event at a time over real sockets:
// socket pairs stand for the client and the remote side, a loopback
// listener for a server that speaks first.
#include "common/elog.h"
#include "proxy/acc_cfg.h"
#include "proxy/config.h"
#include "proxy/conn_table.h"
#include "proxy/pipe_pool.h"
#include "proxy/proxy_context.h"
#include "proxy/socks5.h"
#include "proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool registered_for(int ep, int fd, uint32_t *events)
{
    // Re-adding an fd that is present fails with EEXIST; the test learns
    // its interest from one non-blocking wait instead.
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        return false;
    }
    if (events) {
        epoll_event out[16];
        int n = epoll_wait(ep, out, 16, 0);
        *events = 0;
        for (int i = 0; i < n; ++i)
            if (tcp_event_fd(out[i].data.u64) == fd) *events = out[i].events;
    }
    return true;
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes until the socket's send buffer is full; returns the bytes written.
size_t fill(int fd, char byte)
{
    std::vector<char> junk(65536, byte);
    size_t total = 0;
    for (;;) {
        ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return total;
        total += static_cast<size_t>(n);
    }
}

std::string drain(int fd, int wait_ms = 200)
{
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return out;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

class TcpRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // as the daemon has it: splice to a gone peer
        ASSERT_EQ(conntrack_lock_init(), 0);
        ASSERT_EQ(init_conntrack_tables(), 0);
        ASSERT_EQ(acc_cfg_init(), 0);
        for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd,
                        &g_proxy_ctx.zTcpConEvFd, &g_proxy_ctx.zUdpRspEvFd}) {
            *ep = epoll_create1(0);
            ASSERT_GT(*ep, 0);
        }
    }
    void TearDown() override
    {
        (void)set_tcp_read_size(TCP_RELAY_READ_DEFAULT);
        release_all_conntrack_info();
        destroy_conntrack_tables();
        conntrack_lock_destroy();
        for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd,
                        &g_proxy_ctx.zTcpConEvFd, &g_proxy_ctx.zUdpRspEvFd}) {
            close(*ep);
            *ep = 0;
        }
        for (int fd : peers_) close(fd);
    }

    int req_ep() const { return g_proxy_ctx.zTcpReqEvFd; }
    int rsp_ep() const { return g_proxy_ctx.zTcpRspEvFd; }

    // A connection in state st with socket pairs on both sides, registered
    // as the relay has it in that state; the test keeps the far ends.
    struct link {
        std::shared_ptr<TCP_CONNTRACK_INFO> rec;
        int client_peer, remote_peer, cfd, rfd;
    };
    link make_link(uint8_t st)
    {
        int c[2], r[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r), 0);
        set_nonblock(c[0]);
        set_nonblock(r[0]);
        return enter(st, c, r);
    }
    // Enters a link whose relay-side sockets are c[0] and r[0].
    link enter(uint8_t st, const int c[2], const int r[2])
    {
        auto rec = std::make_shared<TCP_CONNTRACK_INFO>();
        rec->zTcpReqFd.reset(c[0]);
        rec->zTcpProxyFd.reset(r[0]);
        rec->uiDstIp = inet_addr("203.0.113.7");
        rec->usDstPort = htons(27015);
        rec->zStatus = st;
        rec->uiLinkId = next_tcp_link_id();
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &c[0], rec), 0);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_RSP, &r[0], rec), 0);
        EXPECT_EQ(watch_tcp_socket(rsp_ep(), r[0], EPOLLIN, rec->uiLinkId), 0);
        if (st == TCP_LINK_RELAY || st == TCP_LINK_PASS) {
            EXPECT_EQ(watch_tcp_socket(req_ep(), c[0], EPOLLIN, rec->uiLinkId), 0);
        }
        peers_.push_back(c[1]);
        peers_.push_back(r[1]);
        return {rec, c[1], r[1], c[0], r[0]};
    }

    // The same over loopback TCP, every socket's buffers set to buf bytes.
    link make_tcp_link(uint8_t st, int buf)
    {
        int c[2], r[2];
        tcp_pair(c, buf);
        tcp_pair(r, buf);
        return enter(st, c, r);
    }

    // Handles what both relay instances report, as their threads do.
    void pump()
    {
        epoll_event evs[16];
        int n = epoll_wait(req_ep(), evs, 16, 0);
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_event_fd(evs[i].data.u64);
            const uint32_t id = tcp_event_link(evs[i].data.u64);
            if (evs[i].events & EPOLLIN) (void)rcv_tcp_request_data(req_ep(), fd, id);
            else if (evs[i].events & EPOLLOUT) (void)send_tcp_request_events(req_ep(), fd, id);
            else release_tcp_link_of(req_ep(), fd, id);
        }
        n = epoll_wait(rsp_ep(), evs, 16, 0);
        for (int i = 0; i < n; ++i) {
            const int fd = tcp_event_fd(evs[i].data.u64);
            const uint32_t id = tcp_event_link(evs[i].data.u64);
            if (evs[i].events & EPOLLIN) {
                if (rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), fd, id) != 0)
                    release_tcp_link_of(rsp_ep(), fd, id);
            } else if (evs[i].events & EPOLLOUT) {
                (void)send_tcp_response_events(rsp_ep(), fd, id);
            } else {
                release_tcp_link_of(rsp_ep(), fd, id);
            }
        }
    }

    std::vector<int> peers_;

private:
    static void tcp_pair(int out[2], int buf)
    {
        int lst = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int far = socket(AF_INET, SOCK_STREAM, 0);
        for (int fd : {lst, far}) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        }
        socklen_t alen = sizeof a;
        ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&a), &alen), 0);
        ASSERT_EQ(listen(lst, 1), 0);
        ASSERT_EQ(connect(far, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        out[0] = accept(lst, nullptr, nullptr);
        out[1] = far;
        close(lst);
        ASSERT_GE(out[0], 0);
        set_nonblock(out[0]);
    }
};

// Both directions blocked at once: the readers pause with nothing kept in
// user space (the unsent bytes wait in the direction's own pipe, or, on
// the peek path, in the source socket), and once the peers read again
// both streams arrive complete and in order.
TEST_F(TcpRelay, BlockedDirectionsPauseAndKeepNothing)
{
    for (bool splice : {true, false}) {
        SCOPED_TRACE(splice ? "splice" : "peek");
        link l = make_link(TCP_LINK_RELAY);
        l.rec->bNoSplice[0] = l.rec->bNoSplice[1] = !splice;
        const size_t to_remote_junk = fill(l.rfd, 'r');
        const size_t to_client_junk = fill(l.cfd, 'c');

        const std::string up(1000, 'U'), down(1200, 'D');
        ASSERT_EQ(send(l.client_peer, up.data(), up.size(), 0), static_cast<ssize_t>(up.size()));
        ASSERT_EQ(send(l.remote_peer, down.data(), down.size(), 0),
                  static_cast<ssize_t>(down.size()));
        EXPECT_EQ(rcv_tcp_request_data(req_ep(), l.cfd, l.rec->uiLinkId), 0);
        EXPECT_EQ(rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), l.rfd, l.rec->uiLinkId), 0);

        for (const TCP_PENDING_CHUNK *c : {&l.rec->stReqCache, &l.rec->stRspCache}) {
            EXPECT_EQ(c->iCacheLen, 0);
            EXPECT_FALSE(c->pCache);
        }
        char peek[2048];
        EXPECT_EQ(recv(l.cfd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), splice ? -1 : 1000);
        EXPECT_EQ(recv(l.rfd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), splice ? -1 : 1200);
        EXPECT_EQ(l.rec->stPipe[TCP_DIR_REQUEST].bytes, splice ? 1000u : 0u);
        EXPECT_EQ(l.rec->stPipe[TCP_DIR_RESPONSE].bytes, splice ? 1200u : 0u);
        EXPECT_EQ(l.rec->stPipe[TCP_DIR_REQUEST].held(), splice);
        // Readers paused, writers waiting for output room.
        EXPECT_FALSE(registered_for(req_ep(), l.cfd, nullptr));
        EXPECT_TRUE(registered_for(req_ep(), l.rfd, nullptr));
        EXPECT_TRUE(registered_for(rsp_ep(), l.cfd, nullptr));
        EXPECT_FALSE(registered_for(rsp_ep(), l.rfd, nullptr));

        std::string at_remote = drain(l.remote_peer);
        std::string at_client = drain(l.client_peer);
        EXPECT_EQ(send_tcp_request_events(req_ep(), l.rfd, l.rec->uiLinkId), 0);
        EXPECT_EQ(send_tcp_response_events(rsp_ep(), l.cfd, l.rec->uiLinkId), 0);
        at_remote += drain(l.remote_peer);
        at_client += drain(l.client_peer);
        EXPECT_EQ(at_remote, std::string(to_remote_junk, 'r') + up);
        EXPECT_EQ(at_client, std::string(to_client_junk, 'c') + down);
        // Pipes back in the pool, readers resumed, output interest gone.
        EXPECT_FALSE(l.rec->stPipe[TCP_DIR_REQUEST].held());
        EXPECT_FALSE(l.rec->stPipe[TCP_DIR_RESPONSE].held());
        EXPECT_TRUE(registered_for(req_ep(), l.cfd, nullptr));
        EXPECT_FALSE(registered_for(req_ep(), l.rfd, nullptr));
        EXPECT_FALSE(registered_for(rsp_ep(), l.cfd, nullptr));
        EXPECT_TRUE(registered_for(rsp_ep(), l.rfd, nullptr));
    }
}

// The peek path moves at most one read size per event: at the smallest
// setting a 5000-byte burst needs several events, at the default it takes
// one, as does the splice path; it arrives whole either way.
TEST_F(TcpRelay, OneReadSizePerEvent)
{
    for (uint32_t size : {TCP_RELAY_READ_MIN, TCP_RELAY_READ_DEFAULT, 0u}) {
        const bool splice = size == 0;
        SCOPED_TRACE(testing::Message() << "read size " << size);
        if (!splice) {
            ASSERT_EQ(set_tcp_read_size(size), 0);
        }
        link l = make_link(TCP_LINK_RELAY);
        l.rec->bNoSplice[TCP_DIR_REQUEST] = !splice;
        std::string burst(5000, '\0');
        for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7);
        ASSERT_EQ(send(l.client_peer, burst.data(), burst.size(), 0), 5000);
        EXPECT_EQ(rcv_tcp_request_data(req_ep(), l.cfd), 0);
        std::string got = drain(l.remote_peer, 50);
        EXPECT_EQ(got.size(), splice ? burst.size() : std::min<size_t>(size, burst.size()));
        for (int i = 0; i < 4 && got.size() < burst.size(); ++i) {
            EXPECT_EQ(rcv_tcp_request_data(req_ep(), l.cfd), 0);
            got += drain(l.remote_peer, 50);
        }
        EXPECT_EQ(got, burst);
    }
    EXPECT_NE(set_tcp_read_size(TCP_RELAY_READ_MIN - 1), 0);
    EXPECT_NE(set_tcp_read_size(TCP_RELAY_READ_MAX + 1), 0);
    EXPECT_EQ(tcp_read_size(), TCP_RELAY_READ_DEFAULT);
}

// TCP on both sides with small socket buffers, so that sends are partial
// all the time: both streams arrive byte for byte, nothing is ever held in
// user space, the bytes the client sent before its half-close all reach
// the remote side before it sees the end, and the link goes once the
// remote side has ended too.
TEST_F(TcpRelay, PartialSendsLoseNothing)
{
    for (bool splice : {true, false}) {
        SCOPED_TRACE(splice ? "splice" : "peek");
        link l = make_tcp_link(TCP_LINK_RELAY, 4096);
        l.rec->bNoSplice[0] = l.rec->bNoSplice[1] = !splice;
        std::string up(3 << 20, '\0'), down(2 << 20, '\0');
        for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 131 + (i >> 16));
        for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 71 + (i >> 12));

        // The remote peer reads nothing yet: the relay stops reading the client.
        size_t up_sent = 0;
        for (int i = 0; i < 50; ++i) {
            ssize_t w = send(l.client_peer, up.data() + up_sent, up.size() - up_sent, MSG_DONTWAIT);
            if (w > 0) up_sent += static_cast<size_t>(w);
            pump();
        }
        EXPECT_FALSE(registered_for(req_ep(), l.cfd, nullptr)) << "client still read, " << up_sent;
        EXPECT_TRUE(registered_for(req_ep(), l.rfd, nullptr));

        size_t down_sent = 0;
        std::string at_remote, at_client;
        bool half_closed = false, remote_eof = false, client_eof = false;
        char buf[3000];  // small reads keep the relay's sends partial
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!client_eof && std::chrono::steady_clock::now() < deadline) {
            if (up_sent < up.size()) {
                ssize_t w =
                    send(l.client_peer, up.data() + up_sent, up.size() - up_sent, MSG_DONTWAIT);
                if (w > 0) up_sent += static_cast<size_t>(w);
            }
            if (down_sent < down.size()) {
                ssize_t w = send(l.remote_peer, down.data() + down_sent, down.size() - down_sent,
                                 MSG_DONTWAIT);
                if (w > 0) down_sent += static_cast<size_t>(w);
            }
            pump();
            ssize_t r = recv(l.remote_peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) at_remote.append(buf, static_cast<size_t>(r));
            if (r == 0 && !remote_eof) {
                remote_eof = true;
                // The remote side answers the end with its own.
                ASSERT_FALSE(l.rec->bReleased.load());
                ASSERT_EQ(shutdown(l.remote_peer, SHUT_WR), 0);
            }
            r = recv(l.client_peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) at_client.append(buf, static_cast<size_t>(r));
            if (r == 0) client_eof = true;
            for (const TCP_PENDING_CHUNK *c : {&l.rec->stReqCache, &l.rec->stRspCache})
                ASSERT_EQ(c->iCacheLen, 0);
            // The client ends its side once it has what it came for.
            if (!half_closed && up_sent == up.size() && at_client.size() == down.size()) {
                ASSERT_EQ(shutdown(l.client_peer, SHUT_WR), 0);
                half_closed = true;
            }
        }
        ASSERT_TRUE(client_eof) << "remote got " << at_remote.size() << " of " << up.size()
                                << ", client got " << at_client.size() << " of " << down.size();
        EXPECT_EQ(at_remote.size(), up.size());
        EXPECT_TRUE(at_remote == up) << "the stream to the remote side differs";
        EXPECT_TRUE(at_client == down) << "the stream to the client differs";
        EXPECT_TRUE(l.rec->bReleased.load());
        EXPECT_FALSE(l.rec->stPipe[0].held());
        EXPECT_FALSE(l.rec->stPipe[1].held());
    }
}

// Half-close relayed either way, the other direction still working: the
// side that ended sees nothing more from the relay but gets everything
// the other side sends, then its end; the link goes when both have ended,
// or, half-closed and idle, after the time-out. A reset instead releases
// it at once.
TEST_F(TcpRelay, HalfCloseRelayedBothWays)
{
    struct close_case {
        const char *name;
        bool client_first;  // which side ends first
        bool second_ends;   // false: the other side stays silent (time-out)
        bool reset;         // the second side resets instead of ending
    };
    const close_case cases[] = {
        {"client ends, then remote", true, true, false},
        {"remote ends, then client", false, true, false},
        {"client ends, remote silent", true, false, false},
        {"remote ends, client resets", false, true, true},
    };
    const uint32_t saved = g_uiTcpHalfCloseS;
    g_uiTcpHalfCloseS = 1;
    for (const close_case &c : cases) {
        SCOPED_TRACE(c.name);
        link l = make_tcp_link(TCP_LINK_RELAY, 1 << 16);
        const int first = c.client_first ? l.client_peer : l.remote_peer;
        const int second = c.client_first ? l.remote_peer : l.client_peer;
        std::string one(200000, 'a'), two(9, 'b');
        for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<char>(i * 13);
        // first side: its bytes, then its end, at once
        size_t sent = 0;
        std::string at_second, at_first;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool first_shut = false, second_done = false, second_eof = false, first_eof = false;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline && !l.rec->bReleased) {
            if (sent < one.size()) {
                ssize_t w = send(first, one.data() + sent, one.size() - sent, MSG_DONTWAIT);
                if (w > 0) sent += static_cast<size_t>(w);
            } else if (!first_shut) {
                ASSERT_EQ(shutdown(first, SHUT_WR), 0);
                first_shut = true;
            }
            pump();
            (void)expire_half_closed_links();
            ssize_t r = second_done && c.reset ? -1 : recv(second, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) at_second.append(buf, static_cast<size_t>(r));
            if (r == 0) second_eof = true;
            if (second_eof && !second_done) {
                // half-closed: the other way still works
                ASSERT_EQ(send(second, two.data(), two.size(), 0), 9);
                if (c.reset) {
                    linger lg{1, 0};
                    setsockopt(second, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                    // let the 9 bytes through first, then reset
                    for (int i = 0; i < 20 && at_first.size() < 9; ++i) {
                        pump();
                        r = recv(first, buf, sizeof buf, MSG_DONTWAIT);
                        if (r > 0) at_first.append(buf, static_cast<size_t>(r));
                        usleep(5000);
                    }
                    peers_.erase(std::find(peers_.begin(), peers_.end(), second));
                    close(second);  // with linger 0: a reset
                } else if (c.second_ends) {
                    ASSERT_EQ(shutdown(second, SHUT_WR), 0);
                }
                second_done = true;
            }
            r = recv(first, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) at_first.append(buf, static_cast<size_t>(r));
            if (r == 0) first_eof = true;
            if (!c.second_ends || c.reset) usleep(2000);
        }
        EXPECT_TRUE(l.rec->bReleased.load());
        EXPECT_TRUE(at_second == one) << at_second.size() << " of " << one.size();
        EXPECT_EQ(at_first.substr(0, 9), two);
        if (c.second_ends && !c.reset) {
            // the first side sees the second's end after its bytes
            for (int i = 0; i < 50 && !first_eof; ++i) {
                ssize_t r = recv(first, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) at_first.append(buf, static_cast<size_t>(r));
                if (r == 0) first_eof = true;
                usleep(2000);
            }
            EXPECT_TRUE(first_eof);
            EXPECT_EQ(at_first, two);
        }
    }
    g_uiTcpHalfCloseS = saved;
}

// A handshake request that cannot be written at once waits for the remote
// socket and goes out complete when it is writable.
TEST_F(TcpRelay, HandshakeRequestKeptUntilRemoteWritable)
{
    json_object *auth = json_tokener_parse(
        R"({"username":"simacc","password":"4242","proxy-server":"10.0.0.1",)"
        R"("proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":[]})");
    ASSERT_EQ(set_acc_auth_info(auth), 0);
    json_object_put(auth);

    link l = make_link(TCP_LINK_METHOD_SENT);
    const size_t junk = fill(l.rfd, 'j');
    const uint8_t method_ok[] = {0x05, 0x02};
    ASSERT_EQ(send(l.remote_peer, method_ok, 2, 0), 2);
    EXPECT_EQ(rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), l.rfd, l.rec->uiLinkId), 0);
    EXPECT_EQ(l.rec->zStatus, TCP_LINK_AUTH_SENT);
    EXPECT_GT(l.rec->stRspCache.iCacheLen, 0);
    uint32_t ev = 0;
    ASSERT_TRUE(registered_for(rsp_ep(), l.rfd, &ev));

    std::string got = drain(l.remote_peer);
    EXPECT_EQ(send_tcp_response_events(rsp_ep(), l.rfd, l.rec->uiLinkId), 0);
    got += drain(l.remote_peer);
    const std::string want = std::string("\x01\x06simacc\x04", 9) + "4242";
    ASSERT_EQ(got.size(), junk + want.size());
    EXPECT_EQ(got.substr(junk), want);
    EXPECT_EQ(l.rec->stRspCache.iCacheLen, 0);
    // Back to reading the node's replies; the client is still not read.
    ASSERT_TRUE(registered_for(rsp_ep(), l.rfd, nullptr));
    EXPECT_FALSE(registered_for(req_ep(), l.cfd, nullptr));
}

// The handshake as the node answers it: each accepted reply moves the link
// on; a refused reply leaves its failure state and the connection is
// released, which closes the client.
TEST_F(TcpRelay, HandshakeRepliesDriveTheLink)
{
    struct step {
        uint8_t state;
        std::vector<uint8_t> reply;
        uint8_t next;       // state afterwards
        bool released;
        std::string relayed = "";  // reaches the client on the next event
    };
    const step cases[] = {
        {TCP_LINK_METHOD_SENT, {0x05, 0x02}, TCP_LINK_AUTH_SENT, false},
        {TCP_LINK_METHOD_SENT, {0x05, 0x00}, SOCKS5_METHOD_REFUSED, true},
        {TCP_LINK_AUTH_SENT, {0x05, 0x00}, TCP_LINK_CONNECT_SENT, false},
        {TCP_LINK_AUTH_SENT, {0x01, 0x00}, SOCKS5_AUTH_REFUSED, true},
        {TCP_LINK_CONNECT_SENT, {0x05, 0x00}, TCP_LINK_RELAY, false},
        {TCP_LINK_CONNECT_SENT, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         SOCKS5_CONNECT_REFUSED, true},
        // a server that speaks first, its bytes in the reply's read
        {TCP_LINK_CONNECT_SENT, {0x05, 0x00, 'h', 'i'}, TCP_LINK_RELAY, false, "hi"},
        {TCP_LINK_CONNECT_SENT, {0x05, 0x00, 0x00, 0x01, 9, 9, 9, 9, 0, 80, 'h', 'i'},
         SOCKS5_CONNECT_REFUSED, true},
    };
    json_object *auth = json_tokener_parse(
        R"({"username":"u","password":"p","proxy-server":"10.0.0.1",)"
        R"("proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":[]})");
    ASSERT_EQ(set_acc_auth_info(auth), 0);
    json_object_put(auth);

    for (const step &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " reply of "
                                        << c.reply.size());
        link l = make_link(c.state);
        ASSERT_EQ(send(l.remote_peer, c.reply.data(), c.reply.size(), 0),
                  static_cast<ssize_t>(c.reply.size()));
        uint8_t r = rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), l.rfd, l.rec->uiLinkId);
        if (r != 0) release_tcp_link_of(rsp_ep(), l.rfd, l.rec->uiLinkId);
        EXPECT_EQ(l.rec->zStatus, c.next);
        EXPECT_EQ(l.rec->bReleased.load(), c.released);
        int fd = l.cfd;
        EXPECT_EQ(static_cast<bool>(find_conntrack_info(CONNTRACK_TCP_REQ, &fd)), !c.released);
        if (c.released) {
            char b;
            EXPECT_EQ(recv(l.client_peer, &b, 1, MSG_DONTWAIT), 0);  // end of stream
        } else if (c.next == TCP_LINK_RELAY) {
            EXPECT_TRUE(registered_for(req_ep(), l.cfd, nullptr));
            EXPECT_EQ(rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), l.rfd, l.rec->uiLinkId), 0);
            EXPECT_EQ(drain(l.client_peer, 20), c.relayed);
        } else {
            EXPECT_FALSE(drain(l.remote_peer).empty());  // the next request went out
        }
    }
}

// The node's replies are a TCP stream: split across segments in any way
// they drive the link as whole ones do. A piece too short to judge waits
// in the socket without waking the thread again (no busy loop), and once
// relaying, a single byte wakes it.
TEST_F(TcpRelay, HandshakeRepliesInPieces)
{
    struct tcase {
        const char *what;
        uint8_t state;
        std::vector<std::vector<uint8_t>> pieces;
        bool then_close;     // the node shuts its side after the pieces
        uint8_t next;
        bool released;
        std::string relayed;  // sent after the reply, one byte at a time
    };
    const tcase cases[] = {
        {"method 05|02", TCP_LINK_METHOD_SENT, {{0x05}, {0x02}}, false, TCP_LINK_AUTH_SENT, false,
         ""},
        {"refused method 05|00", TCP_LINK_METHOD_SENT, {{0x05}, {0x00}}, false,
         SOCKS5_METHOD_REFUSED, true, ""},
        {"auth 05|00", TCP_LINK_AUTH_SENT, {{0x05}, {0x00}}, false, TCP_LINK_CONNECT_SENT, false,
         ""},
        {"connect 05|00, then bytes one by one", TCP_LINK_CONNECT_SENT, {{0x05}, {0x00}}, false,
         TCP_LINK_RELAY, false, "hi"},
        {"connect 05|00 hi", TCP_LINK_CONNECT_SENT, {{0x05}, {0x00, 'h', 'i'}}, false,
         TCP_LINK_RELAY, false, ""},
        {"connect 05 and the node leaves", TCP_LINK_CONNECT_SENT, {{0x05}}, true,
         SOCKS5_CONNECT_REFUSED, true, ""},
    };
    json_object *auth = json_tokener_parse(
        R"({"username":"u","password":"p","proxy-server":"10.0.0.1",)"
        R"("proxy-tcp-port":9999,"proxy-udp-port":8001,"dev":[]})");
    ASSERT_EQ(set_acc_auth_info(auth), 0);
    json_object_put(auth);

    // Handles the response thread's events until one for fd came (true)
    // or the deadline passed.
    auto handle_event_of = [&](int fd, int deadline_ms) {
        epoll_event evs[16];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        do {
            const int n = epoll_wait(rsp_ep(), evs, 16, 20);
            bool seen = false;
            for (int i = 0; i < n; ++i) {
                const int efd = tcp_event_fd(evs[i].data.u64);
                const uint32_t id = tcp_event_link(evs[i].data.u64);
                if (rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), efd, id) != 0)
                    release_tcp_link_of(rsp_ep(), efd, id);
                seen = seen || efd == fd;
            }
            if (seen) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    };

    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        link l = make_tcp_link(c.state, 65536);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const auto &p = c.pieces[i];
            ASSERT_EQ(send(l.remote_peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
            if (i + 1 == c.pieces.size()) break;
            ASSERT_TRUE(handle_event_of(l.rfd, 10000)) << "piece " << i << " not reported";
            EXPECT_EQ(l.rec->zStatus, c.state) << "judged on piece " << i;
            epoll_event ev;
            EXPECT_EQ(epoll_wait(rsp_ep(), &ev, 1, 0), 0) << "a short piece reported again";
        }
        if (c.then_close) shutdown(l.remote_peer, SHUT_WR);
        ASSERT_TRUE(handle_event_of(l.rfd, 10000));
        EXPECT_EQ(l.rec->zStatus, c.next);
        EXPECT_EQ(l.rec->bReleased.load(), c.released);
        if (c.released) {
            char b;
            pollfd pf{l.client_peer, POLLIN, 10000};
            ASSERT_EQ(poll(&pf, 1, 10000), 1);
            EXPECT_EQ(recv(l.client_peer, &b, 1, MSG_DONTWAIT), 0);  // end of stream
            continue;
        }
        if (c.next != TCP_LINK_RELAY) {
            EXPECT_FALSE(drain(l.remote_peer).empty());  // the next request went out
            continue;
        }
        // The bytes that came with the reply, or those sent one at a time.
        std::string got;
        if (c.relayed.empty()) {
            ASSERT_TRUE(handle_event_of(l.rfd, 10000));
            got = drain(l.client_peer, 20);
        }
        for (char ch : c.relayed) {
            ASSERT_EQ(send(l.remote_peer, &ch, 1, 0), 1);
            ASSERT_TRUE(handle_event_of(l.rfd, 10000)) << "one relayed byte did not wake the relay";
            got += drain(l.client_peer, 20);
        }
        EXPECT_EQ(got, "hi");
    }
}

// An event left over from a released connection must not act on a new
// connection that got the same descriptor number.
TEST_F(TcpRelay, StaleEventIgnored)
{
    link l = make_link(TCP_LINK_RELAY);
    ASSERT_EQ(send(l.client_peer, "abc", 3, 0), 3);
    EXPECT_EQ(rcv_tcp_request_data(req_ep(), l.cfd, l.rec->uiLinkId + 1000), 0);
    release_tcp_link_of(req_ep(), l.cfd, l.rec->uiLinkId + 1000);
    int fd = l.cfd;
    EXPECT_TRUE(find_conntrack_info(CONNTRACK_TCP_REQ, &fd));
    EXPECT_EQ(drain(l.remote_peer, 20), "");
    EXPECT_EQ(rcv_tcp_request_data(req_ep(), l.cfd, l.rec->uiLinkId), 0);
    EXPECT_EQ(drain(l.remote_peer), "abc");
}

// A connect event left over from a released link finds no record; the
// descriptor number may be a new link's remote socket by then, already
// watched for its connect, and must stay watched.
TEST_F(TcpRelay, ConnectEventOfReleasedLinkLeavesTheNumberAlone)
{
    int r[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r), 0);
    peers_.push_back(r[0]);
    peers_.push_back(r[1]);
    const int con_ep = g_proxy_ctx.zTcpConEvFd;
    const uint32_t gone = next_tcp_link_id(), fresh = next_tcp_link_id();
    ASSERT_EQ(watch_tcp_socket(con_ep, r[0], EPOLLIN | EPOLLOUT, fresh), 0);
    for (auto handler : {tcp_connect_write_event, tcp_connect_read_event}) {
        EXPECT_EQ(handler(&g_proxy_ctx, r[0], gone), 1);
        EXPECT_TRUE(registered_for(con_ep, r[0], nullptr));
    }
}

// A thread still holding a link that another thread released meanwhile
// may go on to register one of its sockets, after the release has
// unregistered them; that registration must not be made, or the shut-down
// socket is reported to its thread again and again until the record goes.
TEST_F(TcpRelay, NoRegistrationAfterRelease)
{
    link l = make_link(TCP_LINK_METHOD_SENT);
    const std::shared_ptr<TCP_CONNTRACK_INFO> held = l.rec;
    int fd = l.cfd;
    ASSERT_EQ(del_conntrack_info(CONNTRACK_TCP_REQ, &fd), 0);
    ASSERT_FALSE(registered_for(rsp_ep(), l.rfd, nullptr));
    EXPECT_EQ(watch_link_socket(rsp_ep(), l.rfd, EPOLLIN, *held), 0);
    EXPECT_FALSE(registered_for(rsp_ep(), l.rfd, nullptr));
    // a live link's registration stays
    link live = make_link(TCP_LINK_METHOD_SENT);
    EXPECT_EQ(watch_link_socket(req_ep(), live.cfd, EPOLLIN, *live.rec), 0);
    EXPECT_TRUE(registered_for(req_ep(), live.cfd, nullptr));
}

// Pass to a server that speaks first: its greeting, already queued when
// the connect completion is handled, reaches the client.
TEST_F(TcpRelay, ServerFirstBytesRelayed)
{
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr *>(&a), &alen);
    ASSERT_EQ(listen(lst, 4), 0);

    int c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    set_nonblock(c[0]);
    peers_.push_back(c[1]);
    sockaddr_in src = a;
    ASSERT_EQ(control_tcp_pass_v4(&g_proxy_ctx, c[0], &src, &a), 0);
    int srv = accept(lst, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    ASSERT_EQ(send(srv, "220 ready\r\n", 11, 0), 11);

    // The connect instance reports input and output together.
    epoll_event ev{};
    ASSERT_EQ(epoll_wait(g_proxy_ctx.zTcpConEvFd, &ev, 1, 2000), 1);
    pollfd p{tcp_event_fd(ev.data.u64), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(tcp_connect_read_event(&g_proxy_ctx, tcp_event_fd(ev.data.u64),
                                     tcp_event_link(ev.data.u64)),
              0);
    ASSERT_EQ(epoll_wait(rsp_ep(), &ev, 1, 2000), 1);
    ASSERT_EQ(rcv_tcp_response_data(&g_proxy_ctx, rsp_ep(), tcp_event_fd(ev.data.u64),
                                    tcp_event_link(ev.data.u64)),
              0);
    EXPECT_EQ(drain(c[1]), "220 ready\r\n");
    // And the client is read from now on.
    ASSERT_EQ(send(c[1], "HELO\r\n", 6, 0), 6);
    ASSERT_EQ(epoll_wait(req_ep(), &ev, 1, 2000), 1);
    EXPECT_EQ(rcv_tcp_request_data(req_ep(), tcp_event_fd(ev.data.u64),
                                   tcp_event_link(ev.data.u64)),
              0);
    EXPECT_EQ(drain(srv), "HELO\r\n");
    close(srv);
    close(lst);
}

// A node that takes the connection and never answers (a listener that
// never accepts): a forwarded link still in its handshake at its deadline
// is released and its client closed; one that reached relaying is kept.
TEST_F(TcpRelay, HandshakeDeadline)
{
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&node), sizeof node), 0);
    socklen_t alen = sizeof node;
    getsockname(lst, reinterpret_cast<sockaddr *>(&node), &alen);
    ASSERT_EQ(listen(lst, 8), 0);
    g_proxy_ctx.uiProxyServer = node.sin_addr.s_addr;
    g_proxy_ctx.usProxyTcpPort = node.sin_port;
    const uint32_t saved = g_uiTcpHandshakeMs;

    auto forward = [&](int *peer) {
        int c[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
        set_nonblock(c[0]);
        peers_.push_back(c[1]);
        *peer = c[1];
        sockaddr_in dst = node;
        EXPECT_EQ(control_tcp_forward_v4(&g_proxy_ctx, c[0], &dst, &dst), 0);
        return c[0];
    };
    auto peer_closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char b;
        return poll(&p, 1, 2000) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    };

    g_uiTcpHandshakeMs = 0;
    int stalled_peer, up_peer;
    forward(&stalled_peer);
    int up = forward(&up_peer);
    find_conntrack_info(CONNTRACK_TCP_REQ, &up).tcp->zStatus = TCP_LINK_RELAY;
    EXPECT_EQ(expire_tcp_handshakes(), -1);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_REQ), 1u);
    EXPECT_TRUE(find_conntrack_info(CONNTRACK_TCP_REQ, &up).tcp);
    EXPECT_TRUE(peer_closed(stalled_peer));
    release_all_conntrack_info();

    // Before its deadline a link is left alone, and the request thread is
    // told how long it may wait.
    g_uiTcpHandshakeMs = 300;
    int later_peer;
    forward(&later_peer);
    const int wait_ms = expire_tcp_handshakes();
    EXPECT_GT(wait_ms, 0);
    EXPECT_LE(wait_ms, 301);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_REQ), 1u);
    pollfd p{later_peer, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, wait_ms), 0);
    int left = 0;
    for (int i = 0; i < 100 && (left = expire_tcp_handshakes()) != -1; ++i)
        poll(nullptr, 0, std::max(left, 1));
    EXPECT_EQ(left, -1);
    EXPECT_EQ(get_conntrack_size(CONNTRACK_TCP_REQ), 0u);
    EXPECT_TRUE(peer_closed(later_peer));
    g_uiTcpHandshakeMs = saved;
    close(lst);
}

// Every relay line names its connection: the lines of two interleaved
// links can be told apart by their link id alone, and the message text
// after the tag is unchanged.
TEST_F(TcpRelay, RelayLinesCarryTheirLinkId)
{
    const char *path = "/tmp/tcp_relay_tag_test.log";
    ASSERT_EQ(elog_init_cfg(path), 0);
    log_set_filter_level(ELOG_LVL_VERBOSE);
    link a = make_link(TCP_LINK_RELAY), b = make_link(TCP_LINK_RELAY);
    ASSERT_EQ(send(a.client_peer, "aa", 2, 0), 2);
    ASSERT_EQ(send(b.client_peer, "bbb", 3, 0), 3);
    EXPECT_EQ(rcv_tcp_request_data(req_ep(), b.cfd, b.rec->uiLinkId), 0);
    EXPECT_EQ(rcv_tcp_request_data(req_ep(), a.cfd, a.rec->uiLinkId), 0);
    close(a.remote_peer);  // a's next write fails: its release is logged under its id
    peers_.erase(std::find(peers_.begin(), peers_.end(), a.remote_peer));
    ASSERT_EQ(send(a.client_peer, "a", 1, 0), 1);
    (void)rcv_tcp_request_data(req_ep(), a.cfd, a.rec->uiLinkId);
    log_set_filter_level(ELOG_LVL_INFO);

    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string tag_a = "[link=" + std::to_string(a.rec->uiLinkId) + "] ";
    const std::string tag_b = "[link=" + std::to_string(b.rec->uiLinkId) + "] ";
    // Lines that belong to one link by their text.
    const struct {
        const char *text;
        const std::string &tag;
    } owned[] = {
        {"read data to remote server, data len : 3,", tag_b},
        {"read data to remote server, data len : 2,", tag_a},
        {"[free_tcp_conntrack_info:", tag_a},
    };
    int lines_a = 0, lines_b = 0;
    std::string line;
    while (std::getline(all, line)) {
        const size_t at_a = line.find(tag_a), at_b = line.find(tag_b);
        EXPECT_FALSE(at_a != std::string::npos && at_b != std::string::npos) << line;
        for (const auto &o : owned) {
            if (line.find(o.text) != std::string::npos) {
                EXPECT_NE(line.find(o.tag), std::string::npos) << line;
            }
        }
        // The tag stands just before the message.
        if (at_a != std::string::npos) {
            EXPECT_EQ(line.compare(at_a + tag_a.size(), 1, "["), 0) << line;
        }
        lines_a += at_a != std::string::npos;
        lines_b += at_b != std::string::npos;
    }
    EXPECT_GE(lines_a, 2) << all.str();
    EXPECT_GE(lines_b, 1) << all.str();
    unlink(path);
}

}  // namespace

// The pool hands out empty pipes only: a pipe given back with bytes in it
// is closed, one given back empty is the next one taken on this thread.
// On a thread of its own, whose pool starts empty.
void pipe_pool_round()
{
    pipe_pool_counts_t before = pipe_pool_counts();
    relay_pipe a;
    ASSERT_EQ(pipe_take(&a), 0);
    ASSERT_TRUE(a.held());
    EXPECT_GE(a.size, 4096u);
    EXPECT_EQ(pipe_pool_counts().in_use, before.in_use + 1);
    EXPECT_GE(pipe_pool_counts().peak_in_use, before.in_use + 1);

    ASSERT_EQ(write(a.wr, "left", 4), 4);
    a.bytes = 4;
    int dirty_rd = a.rd;
    pipe_give(&a);
    EXPECT_FALSE(a.held());
    EXPECT_EQ(fcntl(dirty_rd, F_GETFD), -1) << "a pipe with bytes left must be closed";

    relay_pipe b;
    ASSERT_EQ(pipe_take(&b), 0);
    int clean_rd = b.rd;
    pipe_give(&b);
    EXPECT_EQ(pipe_pool_counts().pooled, before.pooled + 1);
    relay_pipe c;
    ASSERT_EQ(pipe_take(&c), 0);
    EXPECT_EQ(c.rd, clean_rd);
    char x;
    EXPECT_EQ(read(c.rd, &x, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    pipe_drop(&c);
    EXPECT_EQ(pipe_pool_counts().in_use, before.in_use);
    EXPECT_EQ(pipe_pool_counts().pooled, before.pooled);
}

TEST(PipePool, KeepsOnlyEmptyPipes)
{
    std::thread t(pipe_pool_round);
    t.join();
}
