// Several threads create, find, use, dump and release connections at
// once, as the relay, management and sweep threads do. A record found
// under the table lock is used after it; whatever release happens
// meanwhile, its descriptors must still name the sockets it was created
// with (no close while in use, so no number can be reused under it), and
// at the end every descriptor must be closed exactly once.
#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kCreations = 1500;  // per creator thread and protocol
constexpr size_t kPoolSize = 64;

int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream itself
}

uint64_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

std::atomic<uint64_t> g_fake_now{1000};
uint64_t fake_clock() { return g_fake_now.load(); }

// Recently used keys; stale entries are the point (they may name
// released or reused descriptors).
template <typename K>
class key_pool {
public:
    void put(const K &k)
    {
        std::lock_guard l(mu_);
        if (keys_.size() < kPoolSize) keys_.push_back(k);
        else keys_[next_++ % kPoolSize] = k;
    }
    bool pick(std::minstd_rand &rng, K *out)
    {
        std::lock_guard l(mu_);
        if (keys_.empty()) return false;
        *out = keys_[rng() % keys_.size()];
        return true;
    }

private:
    std::mutex mu_;
    std::vector<K> keys_;
    size_t next_ = 0;
};

TEST(ConnTableStress, ConcurrentFindUseRelease)
{
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(conntrack_lock_init(), 0);
    ASSERT_EQ(init_conntrack_tables(), 0);
    for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd, &g_proxy_ctx.zTcpConEvFd,
                    &g_proxy_ctx.zUdpRspEvFd})
        *ep = epoll_create1(0);
    set_conntrack_clock(fake_clock);
    const int baseline = open_fd_count();

    key_pool<int> tcp_keys;
    key_pool<IP_FOUR_TUPLE> udp_keys;
    std::atomic<int> creators_left{2};
    std::atomic<int> mismatches{0};
    std::atomic<uint32_t> next_source{1};

    auto create_tcp = [&](std::minstd_rand &) {
        int c[2], r[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, c) != 0) return;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, r) != 0) {
            close(c[0]);
            close(c[1]);
            return;
        }
        close(c[1]);
        close(r[1]);
        auto rec = std::make_shared<TCP_CONNTRACK_INFO>();
        rec->zTcpReqFd.reset(c[0]);
        rec->zTcpProxyFd.reset(r[0]);
        // The counters carry the sockets' identities for the users.
        rec->ulOctets = inode_of(c[0]);
        rec->ulPkgs = inode_of(r[0]);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(g_proxy_ctx.zTcpReqEvFd, EPOLL_CTL_ADD, c[0], &ev);
        epoll_ctl(g_proxy_ctx.zTcpRspEvFd, EPOLL_CTL_ADD, r[0], &ev);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_REQ, &c[0], rec), 0);
        EXPECT_EQ(add_connntrack_info(CONNTRACK_TCP_RSP, &r[0], rec), 0);
        tcp_keys.put(c[0]);
        tcp_keys.put(r[0]);
    };

    auto create_udp = [&](std::minstd_rand &rng) {
        auto two = std::make_shared<UDP_TWO_TUPLE_INFO>();
        two->uiSrcIp = next_source.fetch_add(1);
        two->usSrcPort = 4000;
        two->zUdpReqFd.reset(socket(AF_INET, SOCK_DGRAM, 0));
        int req = two->zUdpReqFd.get();
        if (req < 0) return;
        const int flows = 1 + static_cast<int>(rng() % 3);
        two->usUseFdNum = static_cast<uint16_t>(flows);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(g_proxy_ctx.zUdpRspEvFd, EPOLL_CTL_ADD, req, &ev);
        IP_TWO_TUPLE src{two->uiSrcIp, two->usSrcPort};
        EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_TWO_TUPLE, &src, two), 0);
        for (int i = 0; i < flows; ++i) {
            auto f = std::make_shared<UDP_FOUR_TUPLE_INFO>();
            f->uiSrcIp = two->uiSrcIp;
            f->usSrcPort = two->usSrcPort;
            f->uiDstIp = 0x0a000000u + static_cast<uint32_t>(i);
            f->usDstPort = 53;
            f->zUdpReqFd = req;
            f->zUdpRspFd.reset(socket(AF_INET, SOCK_DGRAM, 0));
            f->pTwoTuple = two;
            f->ulOctets = inode_of(f->zUdpRspFd.get());
            f->ulPkgs = inode_of(req);
            f->ulStartTime = g_fake_now.load();
            IP_FOUR_TUPLE k{f->uiSrcIp, f->uiDstIp, f->usSrcPort, f->usDstPort};
            EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_REQ, &k, f), 0);
            udp_keys.put(k);
        }
        EXPECT_EQ(add_connntrack_info(CONNTRACK_UDP_RSP, &req, two), 0);
    };

    auto creator = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        for (int i = 0; i < kCreations; ++i) {
            create_tcp(rng);
            create_udp(rng);
        }
        --creators_left;
    };

    auto user = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        while (creators_left > 0) {
            int fd;
            if (tcp_keys.pick(rng, &fd)) {
                uint8_t type = rng() % 2 ? CONNTRACK_TCP_REQ : CONNTRACK_TCP_RSP;
                if (auto rec = find_conntrack_info(type, &fd).tcp) {
                    std::this_thread::yield();  // let a release slip in
                    if (inode_of(rec->zTcpReqFd.get()) != rec->ulOctets ||
                        inode_of(rec->zTcpProxyFd.get()) != rec->ulPkgs)
                        ++mismatches;
                    char b = 'x';
                    (void)send(rec->zTcpReqFd.get(), &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    rec->zStatus = static_cast<uint8_t>(rng() % 11);
                }
            }
            IP_FOUR_TUPLE k;
            if (udp_keys.pick(rng, &k)) {
                if (auto f = find_conntrack_info(CONNTRACK_UDP_REQ, &k).four) {
                    f->ulStartTime = g_fake_now.load();
                    std::this_thread::yield();
                    if (inode_of(f->zUdpRspFd.get()) != f->ulOctets ||
                        inode_of(f->zUdpReqFd) != f->ulPkgs)
                        ++mismatches;
                }
            }
        }
    };

    auto releaser = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        while (creators_left > 0) {
            int fd;
            if (tcp_keys.pick(rng, &fd)) {
                uint8_t type = rng() % 2 ? CONNTRACK_TCP_REQ : CONNTRACK_TCP_RSP;
                EXPECT_EQ(del_conntrack_info(type, &fd), 0);
            }
            IP_FOUR_TUPLE k;
            if (udp_keys.pick(rng, &k)) {
                EXPECT_EQ(del_conntrack_info(CONNTRACK_UDP_REQ, &k), 0);
            }
            std::this_thread::yield();
        }
    };

    auto sweeper_and_dumper = [&] {
        while (creators_left > 0) {
            g_fake_now += 7;
            free_udp_conntrack_info_timeout();
            uint64_t sum = 0;
            walk_tcp_conntrack([&](int fd, const TCP_CONNTRACK_INFO &r) {
                sum += static_cast<uint64_t>(fd) + r.zStatus + r.ulOctets;
            });
            walk_udp_four_tuple([&](const IP_FOUR_TUPLE &, const UDP_FOUR_TUPLE_INFO &r) {
                sum += r.ucUdpMark + r.ulStartTime;
            });
            walk_udp_two_tuple([&](const IP_TWO_TUPLE &, const UDP_TWO_TUPLE_INFO &r) {
                sum += r.usUseFdNum;
            });
            (void)sum;
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(creator, 1u);
    threads.emplace_back(creator, 2u);
    for (unsigned s = 10; s < 13; ++s) threads.emplace_back(user, s);
    for (unsigned s = 20; s < 22; ++s) threads.emplace_back(releaser, s);
    threads.emplace_back(sweeper_and_dumper);
    for (auto &t : threads) t.join();

    EXPECT_EQ(mismatches.load(), 0);
    release_all_conntrack_info();
    for (uint8_t type = 0; type < CONNTRACK_TYPE_END; ++type)
        EXPECT_EQ(get_conntrack_size(type), 0u);
    // Every socket the records owned is closed, and none twice (a second
    // close would have hit a live descriptor and shown up above).
    EXPECT_EQ(open_fd_count(), baseline);

    destroy_conntrack_tables();
    conntrack_lock_destroy();
    for (int *ep : {&g_proxy_ctx.zTcpReqEvFd, &g_proxy_ctx.zTcpRspEvFd, &g_proxy_ctx.zTcpConEvFd,
                    &g_proxy_ctx.zUdpRspEvFd})
        close(*ep);
    set_conntrack_clock(nullptr);
}

}  // namespace
