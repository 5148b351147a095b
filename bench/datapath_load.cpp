// Load tool of the data-path benchmark and the lab: echo/sink servers and
// the clients that measure round trips, throughput, packet rate and
// connection rate. Every client prints one JSON line.
//
//   datapath_load serve    --addr A --port P          TCP echo on P, TCP sink on P+1 (8-byte length,
//                                                      then data; answers the count), TCP source on
//                                                      P+2 (sends from the client's first byte until it
//                                                      closes), UDP echo on P
//   datapath_load tcp-rr   --dst A:P [--count N] [--size B] [--src S] [--raw FILE]
//                          (TCP clients: --socks A:P [--user U --pass W] go through a node)
//   datapath_load udp-rr   --dst A:P [--count N] [--size B] [--src S] [--raw FILE]
//                          (UDP clients: --relay A:P --pass N go through a node's relay)
//   datapath_load tcp-bulk --dst A:P+1 [--bytes N] [--src S]
//   datapath_load tcp-down --dst A:P+2 [--bytes N] [--seconds T]   reads until N bytes, T seconds or
//                                                                   SIGTERM, whichever comes first
//   datapath_load udp-rate --dst A:P [--pps R] [--seconds T] [--size B] [--src S] [--threads N]
//   datapath_load tcp-connect --dst A:P [--count N] [--src S]
//   datapath_load hold     --dst A:P [--count N] [--udp 1] [--src S]   opens N flows, one echo each,
//                                                                  prints a line, waits for stdin EOF
//   datapath_load hold     --dst A:P --active 1 [--count N]        N TCP connections that keep moving
//                          bulk data (odd ones up to the sink P+1, even ones down from the source
//                          P+2) until stdin EOF; the line is printed once all carry data
#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "datapath_load: %s: %s\n", what, strerror(errno));
    exit(1);
}

struct opts {
    std::map<std::string, std::string> kv;
    std::string get(const char *k, const char *def) const
    {
        auto it = kv.find(k);
        return it == kv.end() ? def : it->second;
    }
    uint64_t num(const char *k, uint64_t def) const
    {
        auto it = kv.find(k);
        return it == kv.end() ? def : strtoull(it->second.c_str(), nullptr, 10);
    }
};

sockaddr_in parse_addr(const std::string &s, uint16_t default_port = 0)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::string host = s;
    uint16_t port = default_port;
    if (auto c = s.find(':'); c != std::string::npos) {
        host = s.substr(0, c);
        port = static_cast<uint16_t>(atoi(s.c_str() + c + 1));
    }
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "datapath_load: bad address %s\n", s.c_str());
        exit(2);
    }
    sa.sin_port = htons(port);
    return sa;
}

int make_socket(int type, const opts &o)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    std::string src = o.get("src", "");
    if (!src.empty()) {
        sockaddr_in sa = parse_addr(src);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) die("bind src");
    }
    if (type == SOCK_STREAM) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool read_full(int fd, char *b, size_t n);

// TCP through a node's SOCKS5 port ("--socks A:P --user U --pass W"):
// the three exchanges, each answered by exactly 2 bytes.
void socks_handshake(int fd, const opts &o, const sockaddr_in &dst)
{
    std::string u = o.get("user", "simacc"), p = o.get("pass", "simvpnpass");
    std::string auth = std::string("\x01") + static_cast<char>(u.size()) + u + static_cast<char>(p.size()) + p;
    char conn[10] = {5, 1, 0, 1};
    memcpy(conn + 4, &dst.sin_addr, 4);
    memcpy(conn + 8, &dst.sin_port, 2);
    const std::string steps[3] = {std::string("\x05\x01\x02", 3), auth, std::string(conn, 10)};
    const char *want[3] = {"\x05\x02", "\x05\x00", "\x05\x00"};
    for (int i = 0; i < 3; ++i) {
        char rep[2];
        if (write(fd, steps[i].data(), steps[i].size()) != static_cast<ssize_t>(steps[i].size()) ||
            !read_full(fd, rep, 2) || memcmp(rep, want[i], 2) != 0)
            die("socks handshake");
    }
}

int connect_to(int type, const opts &o)
{
    int fd = make_socket(type, o);
    sockaddr_in dst = parse_addr(o.get("dst", ""));
    const std::string socks = o.get("socks", "");
    sockaddr_in to = socks.empty() || type != SOCK_STREAM ? dst : parse_addr(socks);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) die("connect");
    if (!socks.empty() && type == SOCK_STREAM) socks_handshake(fd, o, dst);
    return fd;
}

bool read_full(int fd, char *b, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, b + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Also appends the samples to --raw FILE (one per line) when given, so
// that runs interleaved across paths can be pooled.
void print_latency(const char *kind, std::vector<double> &us, uint64_t lost, const opts &o)
{
    const std::string raw = o.get("raw", "");
    if (!raw.empty()) {
        FILE *f = fopen(raw.c_str(), "a");
        if (!f) die("raw samples file");
        for (double v : us) fprintf(f, "%.2f\n", v);
        fclose(f);
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<size_t>(p * (us.size() - 1))]; };
    printf("{\"test\":\"%s\",\"count\":%zu,\"lost\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f}\n", kind,
           us.size(), static_cast<unsigned long long>(lost), pct(0.5), pct(0.99));
}

// ---- servers ----

// One datagram of a recvmmsg/sendmmsg batch.
constexpr unsigned kUdpBatch = 64;
struct udp_slot {
    sockaddr_in from;
    iovec iov;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in_pktinfo))];
};

int serve(const opts &o)
{
    sockaddr_in sa = parse_addr(o.get("addr", "0.0.0.0"), static_cast<uint16_t>(o.num("port", 7)));
    const uint16_t port = ntohs(sa.sin_port);
    int ep = epoll_create1(0);
    int one = 1;
    auto listen_on = [&](uint16_t p) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = sa;
        a.sin_port = htons(p);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4096) != 0)
            die("listen");
        return fd;
    };
    int echo_l = listen_on(port), sink_l = listen_on(static_cast<uint16_t>(port + 1)),
        source_l = listen_on(static_cast<uint16_t>(port + 2));
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int big = 8 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(udp, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (bind(udp, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) die("bind udp");
    std::unordered_map<int, int> kind; // fd -> 0 echo conn, 1 sink conn, 2 source conn
    std::unordered_map<int, uint64_t> sunk;
    std::unordered_map<int, std::string> head;
    auto add = [&](int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    add(echo_l);
    add(sink_l);
    add(source_l);
    add(udp);
    printf("{\"serving\":\"%s\"}\n", inet_ntoa(sa.sin_addr));
    fflush(stdout);
    static char buf[1 << 20];
    static char udp_bufs[kUdpBatch][65536];
    static udp_slot udp_slots[kUdpBatch];
    static mmsghdr udp_msgs[kUdpBatch];
    epoll_event evs[256];
    while (true) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == echo_l || fd == sink_l || fd == source_l) {
                int c;
                while ((c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    kind[c] = fd == echo_l ? 0 : fd == sink_l ? 1 : 2;
                    sunk[c] = 0;
                    add(c);
                }
            } else if (fd == udp) {
                // Batches, so that the echo is not what bounds a packet
                // rate; each reply leaves from the address its datagram
                // was sent to (the server answers on several addresses of
                // one namespace).
                for (int k = 0; k < 16; ++k) {
                    for (unsigned j = 0; j < kUdpBatch; ++j) {
                        udp_slots[j].iov = {udp_bufs[j], sizeof udp_bufs[j]};
                        msghdr &mh = udp_msgs[j].msg_hdr;
                        mh = msghdr{};
                        mh.msg_name = &udp_slots[j].from;
                        mh.msg_namelen = sizeof udp_slots[j].from;
                        mh.msg_iov = &udp_slots[j].iov;
                        mh.msg_iovlen = 1;
                        mh.msg_control = udp_slots[j].cbuf;
                        mh.msg_controllen = sizeof udp_slots[j].cbuf;
                    }
                    int got = recvmmsg(udp, udp_msgs, kUdpBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0) break;
                    for (int j = 0; j < got; ++j) {
                        msghdr &mh = udp_msgs[j].msg_hdr;
                        udp_slots[j].iov.iov_len = udp_msgs[j].msg_len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"  // musl's CMSG_NXTHDR
                        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
                            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                                auto *pi = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c));
                                pi->ipi_spec_dst = pi->ipi_addr;
                                pi->ipi_ifindex = 0;
                            }
#pragma GCC diagnostic pop
                    }
                    // A full send buffer drops the rest, as a lossy path would.
                    if (sendmmsg(udp, udp_msgs, static_cast<unsigned>(got), 0) < 0) { /* dropped */ }
                    if (static_cast<unsigned>(got) < kUdpBatch) break;
                }
            } else if (kind[fd] == 2 && !(evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
                // Source: as fast as the path takes it, until the peer closes.
                while (write(fd, buf, 256 * 1024) > 0) {}
            } else {
                ssize_t r = read(fd, buf, sizeof buf);
                if (r > 0 && kind[fd] == 2) {
                    // The client's request starts the stream: a server that
                    // spoke first would race a relay's handshake reply.
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLOUT;
                    ev.data.fd = fd;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                    continue;
                }
                if (r > 0 && kind[fd] == 0) {
                    // Echo: small request/response traffic, a blocking write is fine.
                    fcntl(fd, F_SETFL, 0);
                    ssize_t w = write(fd, buf, static_cast<size_t>(r));
                    fcntl(fd, F_SETFL, O_NONBLOCK);
                    if (w == r) continue;
                } else if (r > 0) {
                    // Sink: 8 bytes of expected length, then the data; the
                    // count goes back once it has all arrived (relays need
                    // not support half-close).
                    sunk[fd] += static_cast<uint64_t>(r);
                    std::string &h = head[fd];
                    if (h.size() < 8) h.append(buf, std::min<size_t>(8 - h.size(), static_cast<size_t>(r)));
                    uint64_t want = 0;
                    if (h.size() == 8) memcpy(&want, h.data(), 8);
                    if (h.size() < 8 || sunk[fd] < want + 8) continue;
                    uint64_t total = sunk[fd] - 8;
                    fcntl(fd, F_SETFL, 0);
                    if (write(fd, &total, sizeof total) < 0) { /* peer gone */ }
                } else if (r < 0 && errno == EAGAIN) {
                    continue;
                }
                close(fd);
                kind.erase(fd);
                sunk.erase(fd);
                head.erase(fd);
            }
        }
    }
}

// ---- clients ----

int tcp_rr(const opts &o)
{
    const size_t size = o.num("size", 64);
    const uint64_t count = o.num("count", 10000);
    int fd = connect_to(SOCK_STREAM, o);
    std::string msg(size, 'x');
    std::vector<char> back(size);
    std::vector<double> us;
    us.reserve(count);
    for (uint64_t i = 0; i < count + 100; ++i) {
        uint64_t t0 = now_ns();
        if (write(fd, msg.data(), size) != static_cast<ssize_t>(size) || !read_full(fd, back.data(), size))
            die("tcp round trip");
        if (i >= 100) us.push_back(static_cast<double>(now_ns() - t0) / 1000.0); // warm-up skipped
    }
    close(fd);
    print_latency("tcp-rr", us, 0, o);
    return 0;
}

// UDP through a node's relay ("--relay A:P --pass N"): every datagram goes
// to the relay behind the 14-byte forward header for --dst, every reply
// comes back behind the 6-byte sender prefix. Returns the socket and sets
// the header to put in front (empty without --relay).
int udp_socket(const opts &o, std::string *header)
{
    header->clear();
    const std::string relay = o.get("relay", "");
    if (relay.empty()) return connect_to(SOCK_DGRAM, o);
    opts via = o;
    via.kv["dst"] = relay;
    int fd = connect_to(SOCK_DGRAM, via);
    const sockaddr_in dst = parse_addr(o.get("dst", ""));
    const uint32_t pw = htole32(static_cast<uint32_t>(o.num("pass", 0)));
    header->append(reinterpret_cast<const char *>(&pw), 4);
    header->append(reinterpret_cast<const char *>(&pw), 4);
    header->append(reinterpret_cast<const char *>(&dst.sin_addr.s_addr), 4);
    header->append(reinterpret_cast<const char *>(&dst.sin_port), 2);
    return fd;
}
constexpr size_t RELAY_REPLY_PREFIX = 6;

int udp_rr(const opts &o)
{
    const size_t size = o.num("size", 64);
    const uint64_t count = o.num("count", 10000);
    std::string header;
    int fd = udp_socket(o, &header);
    const size_t skip = header.empty() ? 0 : RELAY_REPLY_PREFIX;
    std::string msg(size, 'u');
    char back[65536];
    std::vector<double> us;
    uint64_t lost = 0;
    bool answered = false;
    for (uint64_t i = 0; i < count + 100; ++i) {
        memcpy(msg.data(), &i, std::min(size, sizeof i));
        const std::string out = header + msg;
        uint64_t t0 = now_ns();
        if (send(fd, out.data(), out.size(), 0) < 0) die("udp send");
        bool ok = false;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) break;
            ssize_t r = recv(fd, back, sizeof back, 0);
            if (r >= static_cast<ssize_t>(skip + std::min(size, sizeof i)) &&
                !memcmp(back + skip, msg.data(), std::min(size, sizeof i))) {
                ok = true;
                break;
            }
        }
        if (ok) answered = true;
        // A path that answers nothing at all is reported at once, not after
        // count time-outs.
        if (!answered && i == 19) {
            lost = count;
            break;
        }
        if (i < 100) continue;
        if (ok) us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
        else ++lost;
    }
    print_latency("udp-rr", us, lost, o);
    return 0;
}

int tcp_bulk(const opts &o)
{
    const uint64_t bytes = o.num("bytes", 1ull << 30);
    int fd = connect_to(SOCK_STREAM, o);
    static char buf[1 << 20];
    memset(buf, 'b', sizeof buf);
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    uint64_t t0 = now_ns(), sent = 0;
    if (write(fd, &bytes, sizeof bytes) != sizeof bytes) die("bulk header");
    while (sent < bytes) {
        ssize_t w = write(fd, buf, std::min<uint64_t>(sizeof buf, bytes - sent));
        if (w <= 0) die("bulk write");
        sent += static_cast<uint64_t>(w);
    }
    uint64_t total = 0;
    if (!read_full(fd, reinterpret_cast<char *>(&total), sizeof total)) die("bulk ack");
    double secs = static_cast<double>(now_ns() - t0) / 1e9;
    getrusage(RUSAGE_SELF, &r1);
    printf("{\"test\":\"tcp-bulk\",\"bytes\":%llu,\"received\":%llu,\"seconds\":%.3f,\"gbit_s\":%.3f}\n",
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total), secs,
           static_cast<double>(total) * 8 / secs / 1e9);
    close(fd);
    return 0;
}

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// Stops on SIGTERM (installed without SA_RESTART, so the read returns).
void catch_term()
{
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
}

int tcp_down(const opts &o)
{
    const uint64_t bytes = o.num("bytes", ~0ull);
    const uint64_t limit_ns = o.num("seconds", 3600) * 1000000000ull;
    catch_term();
    int fd = connect_to(SOCK_STREAM, o);
    static char buf[1 << 20];
    if (write(fd, "g", 1) != 1) die("download request");
    uint64_t t0 = now_ns(), got = 0;
    while (!g_stop && got < bytes && now_ns() - t0 < limit_ns) {
        ssize_t r = read(fd, buf, std::min<uint64_t>(sizeof buf, bytes - got));
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
    }
    double secs = static_cast<double>(now_ns() - t0) / 1e9;
    printf("{\"test\":\"tcp-down\",\"received\":%llu,\"seconds\":%.3f,\"gbit_s\":%.3f}\n",
           static_cast<unsigned long long>(got), secs, static_cast<double>(got) * 8 / secs / 1e9);
    close(fd);
    return 0;
}

// One sender of udp-rate: its own socket (so its own flow through a
// proxy), batches of kUdpBatch by sendmmsg/recvmmsg.
struct udp_rate_share {
    int fd = -1;
    uint64_t pps = 0;     // this sender's share of --pps; 0: window mode
    uint64_t window = 0;  // datagrams outstanding at most (window mode)
    uint64_t sent = 0, recvd = 0;
};

void udp_rate_sender(udp_rate_share *sh, const std::string *msg, uint64_t t0, uint64_t end)
{
    static thread_local char back[kUdpBatch][2048];
    mmsghdr out[kUdpBatch]{}, in[kUdpBatch]{};
    iovec out_iov[kUdpBatch], in_iov[kUdpBatch];
    for (unsigned j = 0; j < kUdpBatch; ++j) {
        out_iov[j] = {const_cast<char *>(msg->data()), msg->size()};
        out[j].msg_hdr.msg_iov = &out_iov[j];
        out[j].msg_hdr.msg_iovlen = 1;
        in_iov[j] = {back[j], sizeof back[j]};
        in[j].msg_hdr.msg_iov = &in_iov[j];
        in[j].msg_hdr.msg_iovlen = 1;
    }
    uint64_t forgiven = 0;
    auto drain = [&] {
        int r;
        while ((r = recvmmsg(sh->fd, in, kUdpBatch, MSG_DONTWAIT, nullptr)) > 0)
            sh->recvd += static_cast<uint64_t>(r);
    };
    while (true) {
        const uint64_t now = now_ns();
        if (now >= end) break;
        uint64_t may = 0;
        if (sh->pps) {
            const auto due = static_cast<uint64_t>(static_cast<double>(now - t0) / 1e9 *
                                                   static_cast<double>(sh->pps));
            may = due > sh->sent ? due - sh->sent : 0;
        } else {
            // Replies to a forgiven window may still come: they must not
            // make the count of those outstanding wrap.
            const uint64_t settled = sh->recvd + forgiven;
            const uint64_t outstanding = sh->sent > settled ? sh->sent - settled : 0;
            may = outstanding < sh->window ? sh->window - outstanding : 0;
        }
        may = std::min<uint64_t>(may, kUdpBatch);
        if (may > 0) {
            int r = sendmmsg(sh->fd, out, static_cast<unsigned>(may), MSG_DONTWAIT);
            if (r > 0) sh->sent += static_cast<uint64_t>(r);
        }
        drain();
        if (may == 0) {
            pollfd p{sh->fd, POLLIN, 0};
            // A fixed rate waits for its next datagram (at most 1 ms);
            // a full window for replies, and a lost window is moved past.
            if (poll(&p, 1, sh->pps ? 1 : 50) == 0 && !sh->pps)
                forgiven = sh->sent > sh->recvd ? sh->sent - sh->recvd : 0;
        }
    }
    const uint64_t late_end = now_ns() + 500000000ull;
    while (now_ns() < late_end) {
        pollfd p{sh->fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) drain();
    }
}

// Sends at a fixed rate (pps > 0) or as fast as a window of 256
// outstanding datagrams per sender allows (pps 0); counts the echoes.
// --threads N senders, each with its own socket and flow, share the
// rate; the load tool's own CPU is reported (cpu_percent, of one CPU),
// so a figure bound by the generator shows as such.
int udp_rate(const opts &o)
{
    const size_t size = o.num("size", 64);
    const uint64_t pps = o.num("pps", 0);
    const double seconds = static_cast<double>(o.num("seconds", 3));
    const uint64_t threads = std::clamp<uint64_t>(o.num("threads", 1), 1, 64);
    std::string header;
    std::vector<udp_rate_share> shares(threads);
    for (uint64_t i = 0; i < threads; ++i) {
        udp_rate_share &sh = shares[i];
        sh.fd = udp_socket(o, &header);
        int big = 8 << 20;
        setsockopt(sh.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(sh.fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        fcntl(sh.fd, F_SETFL, O_NONBLOCK);
        sh.pps = pps / threads + (i < pps % threads ? 1 : 0);
        sh.window = 256;
        if (pps && sh.pps == 0) sh.pps = 1;
    }
    const std::string msg = header + std::string(size, 'r');
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const uint64_t t0 = now_ns(), end = t0 + static_cast<uint64_t>(seconds * 1e9);
    std::vector<std::thread> pool;
    for (auto &sh : shares) pool.emplace_back(udp_rate_sender, &sh, &msg, t0, end);
    for (auto &t : pool) t.join();
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    getrusage(RUSAGE_SELF, &r1);
    auto tv_s = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    const double cpu = tv_s(r1.ru_utime) - tv_s(r0.ru_utime) + tv_s(r1.ru_stime) - tv_s(r0.ru_stime);
    uint64_t sent = 0, recvd = 0;
    for (auto &sh : shares) {
        sent += sh.sent;
        recvd += std::min(sh.recvd, sh.sent);
        close(sh.fd);
    }
    printf("{\"test\":\"udp-rate\",\"threads\":%llu,\"sent\":%llu,\"received\":%llu,\"seconds\":%.1f,"
           "\"pps\":%.0f,\"loss\":%lld,\"cpu_percent\":%.0f}\n",
           static_cast<unsigned long long>(threads), static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(recvd), seconds, static_cast<double>(recvd) / seconds,
           static_cast<long long>(sent) - static_cast<long long>(recvd), cpu / wall * 100);
    return 0;
}

int tcp_connect(const opts &o)
{
    const uint64_t count = o.num("count", 5000);
    sockaddr_in dst = parse_addr(o.get("dst", ""));
    uint64_t failed = 0, t0 = now_ns();
    for (uint64_t i = 0; i < count; ++i) {
        int fd = make_socket(SOCK_STREAM, o);
        char b = 'c';
        // linger 0: the client's TIME_WAIT would otherwise exhaust ports
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 || write(fd, &b, 1) != 1 ||
            !read_full(fd, &b, 1))
            ++failed;
        close(fd);
    }
    double secs = static_cast<double>(now_ns() - t0) / 1e9;
    printf("{\"test\":\"tcp-connect\",\"count\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"per_s\":%.0f}\n",
           static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed), secs,
           static_cast<double>(count) / secs);
    return 0;
}

// N connections that all keep moving data: the odd ones write to the sink,
// the even ones read from the source, all non-blocking on one epoll.
int hold_active(const opts &o, uint64_t count)
{
    const sockaddr_in base = parse_addr(o.get("dst", ""));
    const uint16_t port = ntohs(base.sin_port);
    int ep = epoll_create1(0);
    std::vector<int> fds;
    std::vector<bool> ups;
    std::vector<uint64_t> moved;
    uint64_t failed = 0;
    static char buf[64 * 1024];
    memset(buf, 'a', sizeof buf);
    for (uint64_t i = 0; i < count; ++i) {
        opts c = o;
        const bool up = i % 2 == 1;
        sockaddr_in d = base;
        d.sin_port = htons(static_cast<uint16_t>(port + (up ? 1 : 2)));
        char dst[32];
        snprintf(dst, sizeof dst, "%s:%u", inet_ntoa(d.sin_addr), static_cast<unsigned>(ntohs(d.sin_port)));
        c.kv["dst"] = dst;
        // A connection the path does not take is counted, not waited for.
        int fd = make_socket(SOCK_STREAM, c);
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
            ++failed;
            close(fd);
            continue;
        }
        if (up) {
            const uint64_t endless = 1ull << 62; // the sink never answers
            if (write(fd, &endless, sizeof endless) != sizeof endless) ++failed;
        } else if (write(fd, "g", 1) != 1) {
            ++failed;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = up ? EPOLLOUT : EPOLLIN;
        ev.data.u64 = fds.size();
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
        ups.push_back(up);
    }
    moved.resize(fds.size());
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.u64 = ~0ull;
    epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in);
    bool printed = false;
    const uint64_t t0 = now_ns();
    epoll_event evs[256];
    while (true) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; ++k) {
            const uint64_t i = evs[k].data.u64;
            if (i == ~0ull) {
                char b;
                if (read(0, &b, 1) > 0) continue;
                uint64_t total = 0;
                for (uint64_t m : moved) total += m;
                fprintf(stderr, "datapath_load: hold moved %llu bytes\n", static_cast<unsigned long long>(total));
                for (int fd : fds) close(fd);
                return 0;
            }
            ssize_t r = ups[i] ? write(fds[i], buf, sizeof buf) : read(fds[i], buf, sizeof buf);
            if (r > 0) moved[i] += static_cast<uint64_t>(r);
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                ++failed;
            }
        }
        // Printed once every connection has carried data, or after 20 s.
        if (!printed && (std::all_of(moved.begin(), moved.end(), [](uint64_t m) { return m > 0; }) ||
                         now_ns() - t0 > 20000000000ull)) {
            const auto idle = static_cast<unsigned long long>(std::count(moved.begin(), moved.end(), 0));
            printf("{\"test\":\"hold\",\"active\":1,\"count\":%llu,\"failed\":%llu,\"idle\":%llu}\n",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(failed), idle);
            fflush(stdout);
            printed = true;
        }
    }
}

int hold(const opts &o)
{
    const uint64_t count = o.num("count", 1000);
    if (o.num("active", 0) != 0) {
        rlimit rl{count + 64, count + 64};
        setrlimit(RLIMIT_NOFILE, &rl);
        return hold_active(o, count);
    }
    const bool udp = o.num("udp", 0) != 0;
    rlimit rl{count + 64, count + 64};
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> fds;
    uint64_t failed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        int fd = connect_to(udp ? SOCK_DGRAM : SOCK_STREAM, o);
        char b = 'h';
        bool ok = write(fd, &b, 1) == 1;
        pollfd p{fd, POLLIN, 0};
        // Once a few flows got no echo the path is dead: do not wait for each.
        ok = ok && poll(&p, 1, failed > 5 ? 0 : 2000) > 0 && read(fd, &b, 1) == 1;
        if (!ok) ++failed;
        fds.push_back(fd);
    }
    printf("{\"test\":\"hold\",\"count\":%llu,\"failed\":%llu}\n", static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(failed));
    fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {}
    for (int fd : fds) close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: datapath_load serve|tcp-rr|udp-rr|tcp-bulk|tcp-down|udp-rate|tcp-connect|hold --key value...\n");
        return 2;
    }
    opts o;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0) return 2;
        o.kv[argv[i] + 2] = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);
    std::string m = argv[1];
    if (m == "serve") return serve(o);
    if (m == "tcp-rr") return tcp_rr(o);
    if (m == "udp-rr") return udp_rr(o);
    if (m == "tcp-bulk") return tcp_bulk(o);
    if (m == "tcp-down") return tcp_down(o);
    if (m == "udp-rate") return udp_rate(o);
    if (m == "tcp-connect") return tcp_connect(o);
    if (m == "hold") return hold(o);
    fprintf(stderr, "datapath_load: unknown mode %s\n", m.c_str());
    return 2;
}
