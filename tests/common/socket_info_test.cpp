#include "common/socket_info.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>

namespace {

const std::string kLog = "/tmp/socket_info_test.log";

class SocketInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(elog_init_cfg(kLog.c_str()), 0);
        log_set_filter_level(ELOG_LVL_VERBOSE);
    }
    // Log text written since the test started.
    std::string new_log() const { return test_util::read_file(kLog).substr(log_start_); }
    void SetUp() override { log_start_ = test_util::read_file(kLog).size(); }

    size_t log_start_ = 0;
};

int sock_int_opt(int fd, int level, int opt)
{
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, opt, &v, &len) == 0 ? v : -1;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST_F(SocketInfo, ArgumentAndOperationErrors)
{
    unique_fd ep;
    {
        int e = 0;
        ASSERT_EQ(create_epoll_handle(&e), 0);
        ep.reset(e);
    }
    unique_fd unregistered(socket(AF_INET, SOCK_DGRAM, 0));
    int fd = 0;
    struct Case {
        const char *what;
        std::function<uint8_t()> call;
        uint8_t want;
        const char *message;  // nullptr: nothing is logged
    } cases[] = {
        {"proxy ipv4 type 0", [&] { return create_socket_ipv4(0, &fd); }, 1, "socket's type error!"},
        {"proxy ipv4 type 3", [&] { return create_socket_ipv4(3, &fd); }, 1, "socket's type error!"},
        {"ctrl ipv4 type 0", [&] { return create_socket_ipv4(0, 1, &fd, 1); }, 1,
         "socket's type error!"},
        {"domain type 7", [&] { return create_socket_domain(7, 1, &fd, 1); }, 1,
         "socket's type error!"},
        {"epoll without out-parameter", [&] { return create_epoll_handle(nullptr); }, 1,
         "the argument point is NULL!"},
        {"ctl on instance 0", [&] { return epoll_ctl_event(0, unregistered.get(), EPOLLIN, 1); },
         1, "the argument point is NULL!"},
        {"ctl with op 4", [&] { return epoll_ctl_event(ep.get(), unregistered.get(), EPOLLIN, 4); },
         1, "[epoll] op is error! op : 4."},
        {"delete unregistered",
         [&] { return epoll_ctl_event(ep.get(), unregistered.get(), 0, EVENT_OP_DEL); }, 0,
         nullptr},
        {"modify unregistered",
         [&] { return epoll_ctl_event(ep.get(), unregistered.get(), EPOLLIN, EVENT_OP_MOD); }, 1,
         "[epoll] mod fd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = test_util::read_file(kLog).size();
        EXPECT_EQ(c.call(), c.want);
        std::string logged = test_util::read_file(kLog).substr(before);
        if (c.message)
            EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        else
            EXPECT_EQ(logged, "");
    }
}

// A descriptor 0 from the system counts as a failure and is not kept.
TEST_F(SocketInfo, DescriptorZeroIsAFailure)
{
    int rc = test_util::in_child([] {
        close(STDIN_FILENO);
        int fd = -1, failures = 0;
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons(9);
        const std::function<uint8_t()> calls[] = {
            [&] { return create_socket_ipv4(SOCK_TYPE_TCP, &fd); },
            [&] { return create_socket_ipv4(SOCK_TYPE_UDP, 1, &fd, 0); },
            [&] { return create_socket_domain(SOCK_TYPE_UDP, 1, &fd, 0); },
            [&] { return create_tcp_client_ipv4(&fd, &dst); },
            [&] { return create_epoll_handle(&fd); },
        };
        for (const auto &call : calls)
            if (call() == 1 && fcntl(STDIN_FILENO, F_GETFD) < 0) failures++;
        return failures;
    });
    EXPECT_EQ(rc, 5);
}

TEST_F(SocketInfo, OptionsOfCreatedSockets)
{
    int fd = 0;
    ASSERT_EQ(create_socket_ipv4(SOCK_TYPE_UDP, &fd), 0);
    unique_fd udp(fd);
    EXPECT_TRUE(nonblocking(udp.get()));
    EXPECT_NE(sock_int_opt(udp.get(), SOL_SOCKET, SO_RCVBUF), 2 * 51200);

    ASSERT_EQ(create_socket_ipv4(SOCK_TYPE_TCP, 0, &fd, 1), 0);
    unique_fd ctrl_blocking(fd);
    EXPECT_FALSE(nonblocking(ctrl_blocking.get()));
    EXPECT_EQ(sock_int_opt(ctrl_blocking.get(), SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_NE(new_log().find("[socket] create new tcp socket fd = ["), std::string::npos);

    ASSERT_EQ(create_socket_domain(SOCK_TYPE_UDP, 1, &fd, 0), 0);
    unique_fd dom(fd);
    EXPECT_TRUE(nonblocking(dom.get()));
    EXPECT_EQ(sock_int_opt(dom.get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);

    int ep = 0;
    ASSERT_EQ(create_epoll_handle(&ep), 0);
    unique_fd epfd(ep);
    ASSERT_EQ(create_udp_sock_handle(&fd, epfd.get()), 0);
    unique_fd relay(fd);
    EXPECT_EQ(sock_int_opt(relay.get(), SOL_IP, IP_TRANSPARENT), 1);
    EXPECT_EQ(sock_int_opt(relay.get(), SOL_SOCKET, SO_REUSEPORT), 1);
    // Registered already: a second add is refused by the kernel.
    EXPECT_EQ(epoll_ctl_event(epfd.get(), relay.get(), EPOLLIN, EVENT_OP_ADD), 1);
}

// The kernel doubles the value set; the listener passes it on.
TEST_F(SocketInfo, StreamBuffersAreInheritedByAcceptedSockets)
{
    constexpr int kDoubled = 2 * 51200;
    int fd = 0;
    ASSERT_EQ(create_socket_ipv4(SOCK_TYPE_TCP, &fd), 0);
    unique_fd lst(fd);
    EXPECT_TRUE(nonblocking(lst.get()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst.get(), 4), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(lst.get(), reinterpret_cast<sockaddr *>(&a), &alen), 0);

    unique_fd cli(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(cli.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    pollfd p{lst.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    unique_fd acc(accept(lst.get(), nullptr, nullptr));
    ASSERT_TRUE(acc);
    for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
        EXPECT_EQ(sock_int_opt(lst.get(), SOL_SOCKET, opt), kDoubled);
        EXPECT_EQ(sock_int_opt(acc.get(), SOL_SOCKET, opt), kDoubled);
    }
    EXPECT_NE(sock_int_opt(cli.get(), SOL_SOCKET, SO_RCVBUF), kDoubled);

    sockaddr_in peer{};
    EXPECT_EQ(get_tcp_src_addr(acc.get(), &peer), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Nothing listens: the connect is in progress and the event instance
// reports the refusal afterwards.
TEST_F(SocketInfo, ConnectToClosedPortIsInProgress)
{
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        unique_fd probe(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
        socklen_t len = sizeof dst;
        ASSERT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr *>(&dst), &len), 0);
    }
    int fd = 0;
    ASSERT_EQ(create_tcp_client_ipv4(&fd, &dst), 0);
    unique_fd s(fd);
    EXPECT_TRUE(nonblocking(s.get()));
    EXPECT_NE(new_log().find("connect 127.0.0.1:" + std::to_string(ntohs(dst.sin_port)) +
                             " success, fd = "),
              std::string::npos);

    int ep = 0;
    ASSERT_EQ(create_epoll_handle(&ep), 0);
    unique_fd epfd(ep);
    ASSERT_EQ(epoll_ctl_event(epfd.get(), s.get(), EPOLLOUT, EVENT_OP_ADD), 0);
    epoll_event ev{};
    ASSERT_EQ(epoll_wait(epfd.get(), &ev, 1, 5000), 1);
    EXPECT_TRUE(ev.events & (EPOLLERR | EPOLLHUP));
    EXPECT_EQ(ev.data.fd, s.get());
    EXPECT_EQ(sock_int_opt(s.get(), SOL_SOCKET, SO_ERROR), ECONNREFUSED);
    EXPECT_EQ(epoll_ctl_event(epfd.get(), s.get(), 0, EVENT_OP_DEL), 0);
}

}  // namespace
