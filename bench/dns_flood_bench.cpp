// A flood of DNS answers for a download host against the other UDP
// replies of the same response thread. A game flow's reply latency
// (server -> acc-proxy's response path -> device) is measured
//   idle    no DNS traffic (the baseline),
//   sets    during a flood of answers for a listed name that is no
//           download host (set writes only: the flood's own cost),
//   worker  during the flood, handled as acc-proxy does it: the set
//           writes inline, the resolve, CDN entry and firewall rule of
//           every new download address on the DNS effects worker,
//   inline  during the same flood with that work done on the response
//           thread before the answer goes on, as it was before the
//           worker (the loop here runs the job, then hands the datagram
//           to the response path: the same cost on the same thread).
// Real sets (kernel ipset), real iptables DNAT rules (every answer
// carries a new address, so every one is a new CDN entry), the real
// rcv_udp_response_data and conn tables. The accelerating server is an
// address, so no resolver time is included (a slow resolver only
// lengthens the inline figures).
//
// Usage (as root, inside tests/sandbox.sh; bench/dns_flood.sh does it):
//   dns_flood_bench [answers per second, default 2000] [seconds per phase, default 3]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/manage_proto.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/conn_table.h"
#include "proxy/dns_effects.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_context.h"
#include "proxy/udp_proxy.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kDnsClients = 32;  // answers outstanding at most (one per client)
const char *const kNames[manage::SET_COUNT] = {"f_wt", "f_gt", "f_bt", "f_wu", "f_gu",
                                               "f_bu", "f_wp", "f_gp", "f_bp"};

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "dns_flood_bench: %s\n", what);
    exit(1);
}

sockaddr_in addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

sockaddr_in addr_of(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return a;
}

unique_fd udp_bound(const sockaddr_in &a)
{
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s || bind(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        die("bind failed");
    return s;
}

void load(const char *text, uint8_t (*setter)(json_object *))
{
    json_ptr j(json_tokener_parse(text));
    if (!j || setter(j.get()) != 0) die("store message refused");
}

void sh(const char *cmd)
{
    if (system(cmd) != 0) die(cmd);
}

// A client source of the UDP path with its request socket, as the
// request thread leaves it.
struct source {
    std::shared_ptr<UDP_TWO_TUPLE_INFO> two;
    sockaddr_in client;
    int rq;
};

std::shared_ptr<UDP_FOUR_TUPLE_INFO> flow(const source &s, const sockaddr_in &dst, uint8_t dns)
{
    auto f = std::make_shared<UDP_FOUR_TUPLE_INFO>();
    f->pTwoTuple = s.two;
    f->zUdpReqFd = s.rq;
    f->zUdpRspFd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    f->uiSrcIp = s.client.sin_addr.s_addr;
    f->usSrcPort = s.client.sin_port;
    f->uiDstIp = dst.sin_addr.s_addr;
    f->usDstPort = dst.sin_port;
    f->ucUdpMark = UDP_MARK_PASS;
    f->ucDnsMark = dns;
    return f;
}

IP_FOUR_TUPLE key(const sockaddr_in &c, const sockaddr_in &d)
{
    return IP_FOUR_TUPLE{c.sin_addr.s_addr, d.sin_addr.s_addr, c.sin_port, d.sin_port};
}

source make_source(const sockaddr_in &client, const sockaddr_in &dst, uint8_t dns)
{
    source s;
    s.two = std::make_shared<UDP_TWO_TUPLE_INFO>();
    s.two->zUdpReqFd = udp_bound(addr("127.0.0.1", 0));
    s.rq = s.two->zUdpReqFd.get();
    s.two->uiSrcIp = client.sin_addr.s_addr;
    s.two->usSrcPort = client.sin_port;
    s.client = client;
    if (add_udp_flow(key(client, dst), flow(s, dst, dns), s.two, true, true) != 0)
        die("flow not entered");
    if (epoll_ctl_event(g_proxy_ctx.zUdpRspEvFd, s.rq, EPOLLIN, EVENT_OP_ADD) != 0)
        die("epoll add failed");
    return s;
}

// An answer for dl.example with one A record: ip (network order) at
// the message's last four bytes.
std::vector<uint8_t> answer(uint16_t id, uint32_t ip)
{
    std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, 0x80,
                              0, 1, 0, 1, 0, 0, 0, 0};
    const uint8_t q[] = {2, 'd', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    m.insert(m.end(), q, q + sizeof q);
    const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4};
    m.insert(m.end(), rr, rr + sizeof rr);
    const auto *b = reinterpret_cast<const uint8_t *>(&ip);
    m.insert(m.end(), b, b + 4);
    return m;
}

enum class phase { idle, sets, worker, inline_work };
const char *name(phase p)
{
    switch (p) {
    case phase::idle: return "idle";
    case phase::sets: return "sets only";
    case phase::worker: return "worker";
    default: return "inline (before)";
    }
}
constexpr int kPhases = 4;

struct result {
    double p50_ms = 0, p99_ms = 0;
    size_t samples = 0, sent = 0;
    unsigned long answers = 0, rules = 0;
    DNS_EFFECT_STATS fx{};
};

double pct(std::vector<double> &v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

unsigned long rule_count()
{
    FILE *f = popen("iptables -t nat -S VEZERIZEV | grep -c DNAT", "r");
    unsigned long n = 0;
    if (f) {
        if (fscanf(f, "%lu", &n) != 1) n = 0;
        pclose(f);
    }
    return n;
}

}  // namespace

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? atof(argv[1]) : 2000;
    const double secs = argc > 2 ? atof(argv[2]) : 3;
    if (rate <= 0 || secs <= 0) die("usage: dns_flood_bench [answers/s] [seconds]");

    acc_set_role(ACC_ROLE_PROXY);
    (void)elog_init_cfg("/var/log/dns_flood_bench.log");
    {
        std::string cmd = "ipset restore -exist <<'EOF'\n";
        for (size_t i = 0; i < manage::SET_COUNT; ++i)
            cmd += std::string("create ") + kNames[i] +
                   (manage::SET_KEYS[i].proto == manage::PROTO_NETPORT ? " hash:net,port"
                                                                       : " hash:net") +
                   " maxelem 1000000\n";
        cmd += "EOF";
        sh(cmd.c_str());
    }
    sh("iptables -t nat -N VEZERIZEV");
    ipset_set_backend(0);
    if (ipset_init(&g_proxy_ctx.zIpsetFd) != 0) die("ipset client");
    if (acc_cfg_init() != 0 || conntrack_lock_init() != 0 || init_conntrack_tables() != 0)
        die("init");
    std::string cfg = "{\"dns-addr\":\"198.51.100.9\",\"dns-port\":5312";
    for (size_t i = 0; i < manage::SET_COUNT; ++i)
        cfg += std::string(",\"") + manage::SET_KEYS[i].key + "\":\"" + kNames[i] + "\"";
    cfg += "}";
    g_proxy_ctx.uiLocalIp = ntohl(inet_addr("192.168.1.1"));
    g_proxy_ctx.usHttpPort = 8080;
    g_proxy_ctx.usHttpsPort = 8443;
    g_proxy_ctx.uiAccDev[0].store(inet_addr("192.168.1.20"));
    g_proxy_ctx.zUdpRspEvFd = epoll_create1(EPOLL_CLOEXEC);

    // The game flow: server 127.0.0.2:27015 -> device.
    const sockaddr_in server_addr = addr("127.0.0.2", 27015);
    unique_fd server = udp_bound(server_addr);
    unique_fd device = udp_bound(addr("127.0.0.1", 0));
    const source game = make_source(addr_of(device.get()), server_addr, DNS_MARK_NONE);
    const sockaddr_in game_rq = addr_of(game.rq);
    // The DNS clients: each source keeps a second flow, so it stays
    // while its DNS flows come and go.
    const sockaddr_in resolver_addr = addr("127.0.0.53", 53);
    unique_fd resolver = udp_bound(resolver_addr);
    std::vector<unique_fd> dns_dev;
    std::vector<source> dns;
    for (int k = 0; k < kDnsClients; ++k) {
        dns_dev.push_back(udp_bound(addr("127.0.0.1", 0)));
        dns.push_back(make_source(addr_of(dns_dev.back().get()), addr("127.0.0.9", 9),
                                  DNS_MARK_NONE));
    }

    std::atomic<bool> run_loop{true};
    std::atomic<phase> cur{phase::idle};
    std::thread rsp([&] {
        epoll_event ev[64];
        while (run_loop.load()) {
            const int n = epoll_wait(g_proxy_ctx.zUdpRspEvFd, ev, 64, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = ev[i].data.fd;
                if (cur.load() == phase::inline_work && fd != game.rq) {
                    uint8_t b[512];
                    const ssize_t m = recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
                    if (m >= 4) {
                        DNS_DOWNLOAD_JOB j{};
                        j.dl.ucType = DOWNLOAD_TYPE_CDN;
                        strcpy(j.dl.szDownloadDomain, "dl.example");
                        j.dl.usDownloadPort = 80;
                        strcpy(j.dl.szAccDomain, "10.9.8.7");
                        j.dl.usAccPort = 8080;
                        uint32_t ip;
                        memcpy(&ip, b + m - 4, 4);
                        j.uiDownloadIp = ntohl(ip);
                        j.ulEpoch = get_domain_epoch();
                        (void)run_download_job(j);
                    }
                }
                (void)rcv_udp_response_data(&g_proxy_ctx, fd);
            }
        }
    });

    result res[kPhases];
    const phase order[kPhases] = {phase::idle, phase::sets, phase::worker, phase::inline_work};
    for (int pi = 0; pi < kPhases; ++pi) {
        const phase p = order[pi];
        result &r = res[pi];
        (void)clear_acc_cfg_info();
        load(cfg.c_str(), set_acc_cfg_info);
        // Sets and inline: no "cdn" list, so the answer path queues
        // nothing (inline: the loop above does the work instead).
        load(p == phase::worker ? R"({"white":["0:0:dl.example:0:0:[]"],
                                      "cdn":["1:1:dl.example:80:10.9.8.7:8080"]})"
                                : R"({"white":["0:0:dl.example:0:0:[]"]})",
             set_dns_cfg);
        sh("iptables -t nat -F VEZERIZEV");
        const DNS_EFFECT_STATS fx0 = get_dns_effect_stats();
        cur.store(p);

        std::atomic<bool> on{true};
        std::vector<double> lat;
        std::thread rx([&] {
            while (on.load()) {
                pollfd pf{device.get(), POLLIN, 0};
                if (poll(&pf, 1, 50) != 1) continue;
                uint64_t ts;
                while (recv(device.get(), &ts, sizeof ts, MSG_DONTWAIT) == sizeof ts) {
                    const auto now = static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            steady::now().time_since_epoch())
                            .count());
                    lat.push_back(static_cast<double>(now - ts) / 1e6);
                }
            }
        });
        std::thread flood([&] {
            if (p == phase::idle) return;
            const auto t0 = steady::now();
            for (unsigned long i = 0; on.load(); ++i) {
                std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(
                                                       static_cast<long>(1e9 * i / rate)));
                const source &s = dns[i % kDnsClients];
                // Busy: this client's previous answer is not through yet.
                if (add_udp_flow(key(s.client, resolver_addr),
                                 flow(s, resolver_addr, DNS_MARK_PARSE), s.two, false,
                                 false) != 0)
                    continue;
                // 10.<phase>.x.y: a new download address every time.
                const uint32_t ip = htonl((10u << 24) | (static_cast<uint32_t>(pi) << 16) |
                                          static_cast<uint32_t>(i & 0xffff));
                const auto a = answer(static_cast<uint16_t>(i), ip);
                const sockaddr_in to = addr_of(s.rq);
                if (sendto(resolver.get(), a.data(), a.size(), 0,
                           reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0)
                    ++r.answers;
                char sink[512];
                while (recv(dns_dev[i % kDnsClients].get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        });
        const auto end = steady::now() + std::chrono::duration<double>(secs);
        while (steady::now() < end) {
            const auto ts = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    steady::now().time_since_epoch())
                    .count());
            if (sendto(server.get(), &ts, sizeof ts, 0,
                       reinterpret_cast<const sockaddr *>(&game_rq), sizeof game_rq) > 0)
                ++r.sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        on.store(false);
        flood.join();
        // Let the replies still queued behind the flood arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(p == phase::idle ? 100 : 1500));
        rx.join();
        // The worker's backlog is part of the phase, not of the next one.
        for (int w = 0; w < 600 && [] {
                 const DNS_EFFECT_STATS s = get_dns_effect_stats();
                 return s.ulAccepted != s.ulDone + s.ulDiscarded;
             }();
             ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.samples = lat.size();
        r.p50_ms = pct(lat, 0.50);
        r.p99_ms = pct(lat, 0.99);
        r.rules = rule_count();
        const DNS_EFFECT_STATS fx = get_dns_effect_stats();
        r.fx.ulAccepted = fx.ulAccepted - fx0.ulAccepted;
        r.fx.ulDropped = fx.ulDropped - fx0.ulDropped;
        r.fx.ulCoalesced = fx.ulCoalesced - fx0.ulCoalesced;
    }
    run_loop.store(false);
    rsp.join();
    stop_dns_effects();

    printf("dns flood (download host, %.0f answers/s offered, %d outstanding at most, %.0f s "
           "per phase): game reply latency through the UDP response path\n",
           rate, kDnsClients, secs);
    for (int pi = 0; pi < kPhases; ++pi) {
        const result &r = res[pi];
        printf("  %-16s p50 %9.3f ms (x%8.2f)  p99 %9.3f ms (x%8.2f)  replies %zu of %zu  "
               "answers %lu  DNAT rules %lu",
               name(order[pi]), r.p50_ms, res[0].p50_ms > 0 ? r.p50_ms / res[0].p50_ms : 0,
               r.p99_ms, res[0].p99_ms > 0 ? r.p99_ms / res[0].p99_ms : 0, r.samples, r.sent,
               r.answers, r.rules);
        if (order[pi] == phase::worker)
            printf("  queued %lu dropped %lu coalesced %lu",
                   static_cast<unsigned long>(r.fx.ulAccepted),
                   static_cast<unsigned long>(r.fx.ulDropped),
                   static_cast<unsigned long>(r.fx.ulCoalesced));
        printf("\n");
    }
    printf("  worker/sets only: p50 x%.2f, p99 x%.2f; inline/worker: p50 x%.2f, p99 x%.2f\n",
           res[1].p50_ms > 0 ? res[2].p50_ms / res[1].p50_ms : 0,
           res[1].p99_ms > 0 ? res[2].p99_ms / res[1].p99_ms : 0,
           res[2].p50_ms > 0 ? res[3].p50_ms / res[2].p50_ms : 0,
           res[2].p99_ms > 0 ? res[3].p99_ms / res[2].p99_ms : 0);

    release_all_conntrack_info();
    destroy_conntrack_tables();
    conntrack_lock_destroy();
    acc_cfg_destroy();
    return 0;
}
