// Flow classification latency per new flow (flow rule 5: CN2 check,
// port rule, then the six set tests in one exchange), next to the cost
// of one loopback TCP connect measured in the same run, and the six
// tests as one exchange each for reference. Kernel ipset backend
// always; the acc-ipsetd backend when its binary is given.
//
// Usage (as root, inside tests/sandbox.sh; bench/classify_bench.sh does
// both): classify_bench [path to acc-ipsetd]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/c_owner.h"
#include "common/ipset_ctrl.h"
#include "common/manage_proto.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/flow_classify.h"
#include "proxy/parse_dns.h"
#include "proxy/proxy_context.h"
#include "tests/common/test_util.h"

namespace {

constexpr int kIters = 4000;   // timed runs per row, spread over kRounds
constexpr int kRounds = 8;     // the baseline is re-measured in every round
constexpr int kWarmup = 200;
constexpr int kNetworks = 1000;  // /24 networks in the white TCP and UDP sets

// The bench's set names, in the order of manage::SET_KEYS.
const char *const kNames[manage::SET_COUNT] = {"b_wt", "b_gt", "b_bt", "b_wu", "b_gu",
                                               "b_bu", "b_wp", "b_gp", "b_bp"};

bool is_net_port(size_t i) { return manage::SET_KEYS[i].proto == manage::PROTO_NETPORT; }

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(1);
}

struct stats {
    double p50_us, p99_us, mean_us;
};

stats summarize(std::vector<double> us)
{
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

// Appends n timed runs of fn to out.
void sample(const std::function<void()> &fn, int n, std::vector<double> &out)
{
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
}

// One blocking loopback TCP connect (socket + three-way handshake); the
// accept and closes happen outside the timed part.
class loopback_connect {
public:
    loopback_connect() : ls_(socket(AF_INET, SOCK_STREAM, 0))
    {
        a_.sin_family = AF_INET;
        a_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(ls_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(ls_.get(), reinterpret_cast<sockaddr *>(&a_), sizeof a_) != 0) die("bind");
        socklen_t al = sizeof a_;
        getsockname(ls_.get(), reinterpret_cast<sockaddr *>(&a_), &al);
        if (listen(ls_.get(), 1024) != 0) die("listen");
        std::vector<double> warm;
        sample(warm, kWarmup);
    }
    void sample(std::vector<double> &out, int n)
    {
        for (int i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            unique_fd c(socket(AF_INET, SOCK_STREAM, 0));
            if (connect(c.get(), reinterpret_cast<sockaddr *>(&a_), sizeof a_) != 0)
                die("connect");
            const auto t1 = std::chrono::steady_clock::now();
            out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            unique_fd s(accept(ls_.get(), nullptr, nullptr));
        }
    }

private:
    unique_fd ls_;
    sockaddr_in a_{};
};

void load_json(const std::string &text, uint8_t (*setter)(json_object *))
{
    json_ptr j(json_tokener_parse(text.c_str()));
    if (!j || setter(j.get()) != 0) {
        fprintf(stderr, "cannot load %s\n", text.c_str());
        exit(1);
    }
}

void load_session()
{
    clear_acc_cfg_info();
    load_json(std::string("{\"") + manage::KEY_FLOW_RULE + "\":5}", set_acc_flow_rule);
    std::string j = "{";
    for (size_t i = 0; i < manage::SET_COUNT; ++i)
        j += std::string("\"") + manage::SET_KEYS[i].key + "\":\"" + kNames[i] + "\"" +
             (i + 1 < manage::SET_COUNT ? "," : "}");
    load_json(j, set_acc_cfg_info);
    load_json(std::string("{\"") + manage::KEY_TCP_PORTS + "\":[\"8443\"]}", set_ports_cfg);
}

// Set contents: white T/U hold kNetworks /24s from 10.0.0.0, the black
// network-and-port set holds 192.0.2.1 port 443 (tcp and udp).
void fill_kernel_sets()
{
    FILE *p = popen("ipset restore -exist", "w");
    if (!p) die("popen");
    for (size_t i = 0; i < manage::SET_COUNT; ++i)
        fprintf(p, "create %s %s\n", kNames[i], is_net_port(i) ? "hash:net,port" : "hash:net");
    for (int n = 0; n < kNetworks; ++n) {
        fprintf(p, "add b_wt 10.%d.%d.0/24\n", n / 256, n % 256);
        fprintf(p, "add b_wu 10.%d.%d.0/24\n", n / 256, n % 256);
    }
    fprintf(p, "add b_bp 192.0.2.1,tcp:443\nadd b_bp 192.0.2.1,udp:443\n");
    if (pclose(p) != 0) {
        fprintf(stderr, "ipset restore failed\n");
        exit(1);
    }
}

void fill_service_sets(int fd)
{
    for (size_t i = 0; i < manage::SET_COUNT; ++i) {
        IPSET_DATA d{0, 0, 6, static_cast<uint16_t>(is_net_port(i) ? htons(80) : 0)};
        (void)ipset_ctrl_data(fd, kNames[i], &d, 2, IPSET_CMD_CREATE);
    }
    for (int n = 0; n < kNetworks; ++n) {
        IPSET_DATA d{htonl(0x0a000000u | static_cast<uint32_t>(n) << 8), 24, 6, 0};
        (void)ipset_ctrl_hash_net_port(fd, "b_wt", &d, 2, IPSET_CMD_ADD);
        d.proto = 17;
        (void)ipset_ctrl_hash_net_port(fd, "b_wu", &d, 2, IPSET_CMD_ADD);
    }
    for (uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
        IPSET_DATA d{inet_addr("192.0.2.1"), 32, proto, htons(443)};
        (void)ipset_ctrl_hash_net_port(fd, "b_bp", &d, 2, IPSET_CMD_ADD);
    }
}

// The floor of any exchange with another process: a bare Unix datagram
// echo child answering the 43-byte record with one byte, as the service
// does, but without any work in between.
class unix_echo {
public:
    unix_echo() : pid_(bench::start_unix_echo(kSrv))
    {
        if (pid_ <= 0) die("echo child");
        unlink(kCli);
        cli_.reset(socket(AF_UNIX, SOCK_DGRAM, 0));
        const sockaddr_un sa = make_unix_addr(kSrv), ca = make_unix_addr(kCli);
        if (bind(cli_.get(), reinterpret_cast<const sockaddr *>(&ca), UNIX_ADDR_LEN) != 0 ||
            connect(cli_.get(), reinterpret_cast<const sockaddr *>(&sa), UNIX_ADDR_LEN) != 0)
            die("echo client");
    }
    ~unix_echo()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(kSrv);
        unlink(kCli);
    }
    void once()
    {
        IPSET_REQ req{};
        char reply[8];
        if (send(cli_.get(), &req, sizeof req, 0) != sizeof req ||
            recv(cli_.get(), reply, sizeof reply, 0) != 1)
            die("echo");
    }

private:
    static constexpr const char *kSrv = "/tmp/classify_bench_echo";
    static constexpr const char *kCli = "/tmp/classify_bench_echo_cli";
    pid_t pid_;
    unique_fd cli_;
};

// The six tests of a TCP flow one exchange each, first hit deciding:
// the per-flow cost without the batch, for reference.
uint8_t tcp_sets_one_at_a_time(const sockaddr_in &dst)
{
    static const struct {
        int name;  // index into kNames
        bool net_port;
        uint8_t outcome;
    } order[6] = {{8, true, TCP_FLOW_REFUSE}, {2, false, TCP_FLOW_REFUSE},
                  {7, true, TCP_FLOW_PASS},   {1, false, TCP_FLOW_PASS},
                  {6, true, TCP_FLOW_FORWARD}, {0, false, TCP_FLOW_FORWARD}};
    const IPSET_DATA d{dst.sin_addr.s_addr, 32, 6, dst.sin_port};
    for (const auto &o : order) {
        const char *name = kNames[o.name];
        const uint8_t r = o.net_port ? ipset_ctrl_hash_net_port(0, name, &d, 2, IPSET_CMD_TEST)
                                     : ipset_ctrl_hash_ip(name, &d, 2, IPSET_CMD_TEST);
        if (r == 0) return o.outcome;
    }
    return TCP_FLOW_PASS;
}

// floor: when given, one more row timed in the same rounds.
void run_backend(const char *label, loopback_connect &lc, unix_echo *floor = nullptr)
{
    struct scenario {
        const char *name;
        const char *ip;
        uint16_t port;
        bool udp;
        bool one_at_a_time;
        uint8_t want;
    };
    const scenario sc[] = {
        {"tcp port white list (0 tests)", "198.51.100.1", 8443, false, false, TCP_FLOW_FORWARD},
        {"tcp miss (6 tests)", "198.51.100.1", 443, false, false, TCP_FLOW_PASS},
        {"tcp white net hit (6 tests)", "10.1.2.3", 443, false, false, TCP_FLOW_FORWARD},
        {"tcp black net,port hit (1st set)", "192.0.2.1", 443, false, false, TCP_FLOW_REFUSE},
        {"udp miss (6 tests)", "198.51.100.1", 27015, true, false, UDP_MARK_PASS},
        {"udp white net hit (6 tests)", "10.1.2.3", 27015, true, false, UDP_MARK_FORWARD},
        {"ref: tcp miss, 6 single tests", "198.51.100.1", 443, false, true, TCP_FLOW_PASS},
        {"ref: tcp black hit, 1 single test", "192.0.2.1", 443, false, true, TCP_FLOW_REFUSE},
    };
    constexpr size_t kRows = sizeof sc / sizeof sc[0];
    std::vector<std::function<void()>> fns;
    std::vector<uint8_t> got(kRows, 0);
    for (size_t i = 0; i < kRows; ++i) {
        const scenario &s = sc[i];
        uint8_t *out = &got[i];
        if (s.one_at_a_time) {
            fns.emplace_back([&s, out] {
                sockaddr_in dst{};
                dst.sin_addr.s_addr = inet_addr(s.ip);
                dst.sin_port = htons(s.port);
                *out = tcp_sets_one_at_a_time(dst);
            });
        } else if (!s.udp) {
            fns.emplace_back([&s, out] {
                sockaddr_in dst{};
                dst.sin_family = AF_INET;
                dst.sin_addr.s_addr = inet_addr(s.ip);
                dst.sin_port = htons(s.port);
                if (tcp_flow_control(&dst, out) != 0) exit(1);
            });
        } else {
            fns.emplace_back([&s, out] {
                UDP_FOUR_TUPLE_INFO rec;
                rec.uiDstIp = inet_addr(s.ip);
                rec.usDstPort = htons(s.port);
                uint8_t pkt[16] = {};
                size_t len = sizeof pkt;
                udp_flow_port_rule(&rec);
                if (rec.ucUdpMark == 0 &&
                    udp_flow_control(&g_proxy_ctx, pkt, sizeof pkt, &len, &rec) != 0)
                    exit(1);
                *out = rec.ucUdpMark;
            });
        }
        fns[i]();
        if (got[i] != s.want) {
            fprintf(stderr, "%s: result %u, expected %u\n", s.name, got[i], s.want);
            exit(1);
        }
        std::vector<double> warm;
        sample(fns[i], kWarmup, warm);
    }
    // Rounds interleave the baseline with every row, so that load that
    // drifts during the run weighs on both sides of each ratio alike.
    std::vector<double> base, floor_us;
    std::vector<std::vector<double>> rows(kRows);
    const std::function<void()> floor_fn = [floor] { floor->once(); };
    if (floor) sample(floor_fn, kWarmup, floor_us);
    floor_us.clear();
    for (int r = 0; r < kRounds; ++r) {
        lc.sample(base, kIters / kRounds);
        if (floor) sample(floor_fn, kIters / kRounds, floor_us);
        for (size_t i = 0; i < kRows; ++i) sample(fns[i], kIters / kRounds, rows[i]);
    }
    const stats b = summarize(base);
    printf("\n[%s backend]\n", label);
    printf("baseline: loopback TCP connect p50 %.2f us, p99 %.2f us, mean %.2f us (%zu runs)\n",
           b.p50_us, b.p99_us, b.mean_us, base.size());
    printf("%-34s %9s %9s %9s %12s\n", "new flow", "p50 us", "p99 us", "mean us", "p50/connect");
    auto row = [&](const char *name, const std::vector<double> &us) {
        const stats st = summarize(us);
        printf("%-34s %9.2f %9.2f %9.2f %11.2fx\n", name, st.p50_us, st.p99_us, st.mean_us,
               st.p50_us / b.p50_us);
    };
    for (size_t i = 0; i < kRows; ++i) row(sc[i].name, rows[i]);
    if (floor) row("floor: bare unix echo, 43 B / 1 B", floor_us);
}

}  // namespace

int main(int argc, char **argv)
{
    acc_set_role(ACC_ROLE_PROXY);
    signal(SIGPIPE, SIG_IGN);
    if (acc_cfg_init() != 0) return 1;

    loopback_connect lc;
    fill_kernel_sets();
    ipset_set_backend(0);
    int fd = -1;
    if (ipset_init(&fd) != 0) return 1;
    g_proxy_ctx.zIpsetFd = fd;
    load_session();
    run_backend("kernel ipset", lc);

    if (argc > 1 && access(argv[1], X_OK) == 0) {
        const pid_t svc = test_util::start_ipsetd(argv[1], "/tmp/classify_bench_ipsetd.json",
                                                  "/tmp/classify_bench_ipsetd.log");
        if (svc <= 0) {
            fprintf(stderr, "acc-ipsetd did not start\n");
            return 1;
        }
        ipset_set_backend(1);
        int sfd = -1;
        if (ipset_init(&sfd) != 0) {
            kill(svc, SIGKILL);
            return 1;
        }
        g_proxy_ctx.zIpsetFd = sfd;
        fill_service_sets(sfd);
        load_session();
        unix_echo echo;
        run_backend("acc-ipsetd service", lc, &echo);
        kill(svc, SIGTERM);
        waitpid(svc, nullptr, 0);
    } else {
        printf("\n(acc-ipsetd not given: service backend skipped)\n");
    }
    return 0;
}
