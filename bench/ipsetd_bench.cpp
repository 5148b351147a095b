// Round trips and throughput of acc-ipsetd against the floor of a bare
// Unix-datagram echo and against the kernel's sets through the common
// netlink client. Run inside tests/sandbox.sh (it binds the fixed paths
// and creates kernel sets): ipsetd_bench <path of acc-ipsetd>.
#include "bench/bench_util.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr const char *kEchoPath = "/tmp/ipsetd_bench_echo";
constexpr uint32_t kElements = 65536;
// Ten rounds of 20000 give 200000 samples per target. The rounds visit the targets in turn, so a
// slow spell of the machine is spread over them instead of falling on one.
constexpr int kRounds = 10;
constexpr int kPerRound = 20000;

// Serves both as a stored element and as a probe. Address and port stay in host order here;
// make_req and the kernel calls swap them when a request is built.
struct entry {
    uint32_t ip;  // host order, masked
    uint8_t cidr;
    uint8_t proto;
    uint16_t port;
};

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "ipsetd_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// The socket needs a name of its own because a datagram server can only answer a sender that is
// bound.
int bound_socket(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path);
    sockaddr_un a = make_unix_addr(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), UNIX_ADDR_LEN) != 0) die(path);
    // A lost reply ends the run through die in exchange after five seconds instead of blocking it
    // for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Gives -1 when the status file can't be opened or has no VmRSS line.
long rss_kib(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    long kib = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    if (f) fclose(f);
    return kib;
}

IPSET_REQ make_req(const char *name, uint8_t cmd, uint8_t type, const entry &e)
{
    IPSET_REQ r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.cmd = cmd;
    r.family = 2;
    r.type = type;
    r.cidr = e.cidr;
    r.proto = e.proto;
    r.port = htons(e.port);
    r.ip = htonl(e.ip);
    return r;
}

// One request, one reply; returns the reply's first byte.
uint8_t exchange(int fd, const sockaddr_un &to, const IPSET_REQ &r)
{
    if (sendto(fd, &r, sizeof r, 0, reinterpret_cast<const sockaddr *>(&to), UNIX_ADDR_LEN) < 0)
        die("sendto");
    uint8_t reply[64];
    if (recv(fd, reply, sizeof reply, 0) <= 0) die("recv");
    return reply[0];
}

// 65536 distinct networks: a third hosts, the rest /16 to /30 (seven
// prefix lengths, and room for misses that walk all of them).
std::vector<entry> make_entries(std::mt19937 &rng, bool with_port)
{
    // One of these eleven slots is drawn per element. About 5960 of the 65536 elements are /16,
    // drawn from only 65536 possible networks, so repeats do turn up and are drawn again.
    static const uint8_t prefixes[] = {32, 32, 32, 32, 30, 28, 26, 24, 24, 20, 16};
    std::set<std::pair<uint64_t, uint16_t>> seen;
    std::vector<entry> v;
    while (v.size() < kElements) {
        uint8_t c = prefixes[rng() % sizeof prefixes];
        // Clears the host bits, so two draws from one network compare equal below: c = 20 gives
        // the mask 0xFFFFF000.
        uint32_t ip = rng() & (c == 32 ? ~0u : ~0u << (32 - c));
        uint16_t port = with_port ? static_cast<uint16_t>(1 + rng() % 4096) : 0;
        uint8_t proto = with_port && (rng() & 1) ? 17 : 6;
        if (!with_port) proto = 6;
        // Packs cidr into bits 0-7, the address into bits 8-39 and proto from bit 40, so the
        // fields can't overlap. A repeat would make ipset restore fail and leave the sets short of
        // kElements, the divisor of the memory figures.
        if (!seen.insert({(uint64_t{ip} << 8) | c | (uint64_t{proto} << 40), port}).second)
            continue;
        v.push_back({ip, c, proto, port});
    }
    return v;
}

// Test probes: alternately an address inside a stored element and a
// random one (mostly a miss, which walks every prefix length).
std::vector<entry> make_probes(std::mt19937 &rng, const std::vector<entry> &stored)
{
    std::vector<entry> v;
    for (int i = 0; i < kPerRound; i++) {
        entry e = stored[rng() % stored.size()];
        // Random host bits within the prefix: for /24 the mask is 0xFF. The stored address has
        // these bits clear, so OR-ing them in stays inside the element.
        uint32_t host = e.cidr == 32 ? 0 : rng() & ~(~0u << (32 - e.cidr));
        // Only the address is replaced; a random probe keeps the protocol and port of a stored
        // element.
        if (i & 1) e.ip = rng();
        else e.ip |= host;
        e.cidr = 32;
        v.push_back(e);
    }
    return v;
}

struct series {
    std::vector<double> us;
    double seconds = 0;
    // Sorts the samples in place, so their time order is lost. The index rounds down: with 200000
    // samples, q = 0.99 picks index 197999. Needs at least one sample, as size() - 1 wraps on an
    // empty vector.
    double p(double q)
    {
        std::sort(us.begin(), us.end());
        return us[static_cast<size_t>(q * (us.size() - 1))];
    }
    double rate() const { return us.size() / seconds; }
};

// Appends to the series, so repeated calls pool their samples. The total also covers the clock
// reads and the vector's growth, which makes rate() a little lower than the latencies alone
// suggest.
template <typename F>
void timed(series &s, int n, F &&one)
{
    auto start = clk::now();
    for (int i = 0; i < n; i++) {
        auto t0 = clk::now();
        one(i);
        s.us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    s.seconds += std::chrono::duration<double>(clk::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: ipsetd_bench <acc-ipsetd>\n");
        return 2;
    }
    // If ipset exits early, writing to its pipe then fails with an error instead of killing the
    // benchmark, and pclose reports the bad status.
    signal(SIGPIPE, SIG_IGN);
    // A fixed seed and a fixed order of draws give the same elements and probes in each run.
    std::mt19937 rng(20240611);
    // The floor: a 43-byte datagram answered with one byte, nothing else.
    pid_t echo = bench::start_unix_echo(kEchoPath);
    if (echo <= 0) die("echo child");
    pid_t svc = test_util::start_ipsetd(argv[1], "/tmp/ipsetd_bench.json", "/tmp/ipsetd_bench.log");
    if (svc <= 0) die("acc-ipsetd did not start");
    int fd = bound_socket(PROXY_IPSET_FD_PATH);
    const sockaddr_un svc_addr = make_unix_addr(IPSET_FD_PATH);
    const sockaddr_un echo_addr = make_unix_addr(kEchoPath);

    std::vector<entry> nets = make_entries(rng, false), netports = make_entries(rng, true);
    const entry none{};
    // Taken before the sets exist, so the hash:net memory figure also carries the cost of creating
    // both sets.
    long rss0 = rss_kib(svc);
    if (exchange(fd, svc_addr, make_req("bnet", IPSET_CMD_CREATE, 1, none)) != 0 ||
        exchange(fd, svc_addr, make_req("bnetp", IPSET_CMD_CREATE, 2, none)) != 0)
        die("create");
    // Pools the adds to both sets, 131072 samples in all.
    series add;
    timed(add, kElements, [&](int i) {
        if (exchange(fd, svc_addr, make_req("bnet", IPSET_CMD_ADD, 1, nets[i])) != 0) die("add");
    });
    long rss1 = rss_kib(svc);
    timed(add, kElements, [&](int i) {
        if (exchange(fd, svc_addr, make_req("bnetp", IPSET_CMD_ADD, 2, netports[i])) != 0)
            die("add");
    });
    long rss2 = rss_kib(svc);

    // The same networks in kernel sets, filled by one restore.
    FILE *restore = popen("ipset restore", "w");
    if (!restore) die("ipset restore");
    fprintf(restore, "create knet hash:net family inet hashsize 1024 maxelem 131072\n");
    fprintf(restore, "create knetp hash:net,port family inet hashsize 1024 maxelem 131072\n");
    char ip[16];
    for (const entry &e : nets)
        fprintf(restore, "add knet %s/%u\n", ip_to_str(htonl(e.ip), ip), e.cidr);
    for (const entry &e : netports)
        fprintf(restore, "add knetp %s/%u,%s:%u\n", ip_to_str(htonl(e.ip), ip), e.cidr,
                e.proto == 17 ? "udp" : "tcp", e.port);
    // Waits for ipset to finish, so the kernel sets are complete before any test is timed.
    if (pclose(restore) != 0) die("ipset restore failed");
    acc_set_role(ACC_ROLE_PROXY);
    ipset_set_backend(0);
    int kfd = -1;
    if (ipset_init(&kfd) != 0) die("ipset_init");

    // Drawn once and reused in each round. Both hash:net targets get the same addresses, which is
    // why their hit counts can be compared.
    std::vector<entry> pn = make_probes(rng, nets), pnp = make_probes(rng, netports);
    series s_echo, s_net, s_netp, s_knet, s_knetp;
    long hits_net = 0, hits_knet = 0;
    for (int r = 0; r < kRounds; r++) {
        timed(s_echo, kPerRound, [&](int i) {
            (void)exchange(fd, echo_addr, make_req("bnet", IPSET_CMD_TEST, 1, pn[i]));
        });
        timed(s_net, kPerRound, [&](int i) {
            hits_net += exchange(fd, svc_addr, make_req("bnet", IPSET_CMD_TEST, 1, pn[i])) == 0;
        });
        timed(s_netp, kPerRound, [&](int i) {
            (void)exchange(fd, svc_addr, make_req("bnetp", IPSET_CMD_TEST, 2, pnp[i]));
        });
        timed(s_knet, kPerRound, [&](int i) {
            IPSET_DATA d{htonl(pn[i].ip), 32, pn[i].proto, 0};
            hits_knet += ipset_ctrl_hash_ip("knet", &d, 2, IPSET_CMD_TEST) == 0;
        });
        timed(s_knetp, kPerRound, [&](int i) {
            IPSET_DATA d{htonl(pnp[i].ip), 32, pnp[i].proto, htons(pnp[i].port)};
            (void)ipset_ctrl_hash_net_port(kfd, "knetp", &d, 2, IPSET_CMD_TEST);
        });
    }

    const double echo50 = s_echo.p(0.5), echo99 = s_echo.p(0.99);
    printf("elements per set: %u (mixed prefixes /16../32), test requests per target: %d\n",
           kElements, kRounds * kPerRound);
    printf("%-34s p50 %7.2f us  p99 %7.2f us\n", "bare unix echo (floor)", echo50, echo99);
    struct {
        const char *label;
        series *s;
    } rows[] = {{"ipsetd test hash:net", &s_net},
                {"ipsetd test hash:net,port", &s_netp},
                {"kernel test hash:net (netlink)", &s_knet},
                {"kernel test hash:net,port (netlink)", &s_knetp}};
    for (auto &row : rows) {
        double p50 = row.s->p(0.5), p99 = row.s->p(0.99);
        printf("%-34s p50 %7.2f us  p99 %7.2f us  ratio vs echo p50 %.3f p99 %.3f\n", row.label,
               p50, p99, p50 / echo50, p99 / echo99);
    }
    printf("hits: ipsetd %ld, kernel %ld of %d (must match)\n", hits_net, hits_knet,
           kRounds * kPerRound);
    printf("sequential tests/s: ipsetd hash:net %.0f, hash:net,port %.0f, echo %.0f "
           "(ratio %.3f)\n",
           s_net.rate(), s_netp.rate(), s_echo.rate(), s_net.rate() / s_echo.rate());
    printf("sequential adds/s: %.0f (ratio vs echo %.3f)\n", add.rate(),
           add.rate() / s_echo.rate());
    // KiB growth times 1024 over 65536 elements: 4096 KiB more comes to 64 B per element.
    printf("resident memory per element: hash:net %.1f B, hash:net,port %.1f B "
           "(RSS %ld -> %ld -> %ld KiB)\n",
           (rss1 - rss0) * 1024.0 / kElements, (rss2 - rss1) * 1024.0 / kElements, rss0, rss1,
           rss2);
    // Only printed; missing the goal does not change the exit status.
    printf("goal p50 ipsetd hash:net / echo <= 1.30: %s\n",
           s_net.p(0.5) / echo50 <= 1.30 ? "met" : "NOT met");

    close(kfd);
    close(fd);
    kill(svc, SIGKILL);
    kill(echo, SIGKILL);
    waitpid(svc, nullptr, 0);
    waitpid(echo, nullptr, 0);
    // Success means the daemon and the kernel agreed on the hash:net hit count; the hash:net,port
    // answers are timed but not compared.
    return hits_net == hits_knet ? 0 : 1;
}
