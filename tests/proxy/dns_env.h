// Test environment shared by the DNS interception and classification
// tests: nine real sets, either the kernel's ipset sets or those of a
// real acc-ipsetd (the set client in the matching mode of acc-proxy),
// and the rule store loaded from management-style JSON. Only usable
// inside the test sandbox (private network, mount and PID namespaces).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "common/socket_info.h"
#include "proxy/acc_cfg.h"
#include "proxy/proxy_context.h"
#include "tests/common/test_util.h"

namespace dnsenv {

// Index order of the names: W/G/B x T, U, P as in the configuration.
inline const char *const kSetNames[9] = {
    "t_wnett", "t_gnett", "t_bnett", "t_wnetu", "t_gnetu", "t_bnetu", "t_wnetp", "t_gnetp", "t_bnetp",
};
inline const char *const kSetKeys[9] = {
    "ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU", "ipBNetU", "ipWNetP", "ipGNetP", "ipBNetP",
};
enum set_idx { WT, GT, BT, WU, GU, BU, WP, GP, BP };

// Why the tests skip elsewhere: they create and flush kernel sets, start
// acc-ipsetd on its fixed path and bind a resolver file over
// /etc/resolv.conf, which only a private namespace makes harmless.
inline constexpr const char kSandboxOnly[] =
    "outside the test sandbox (ACC_IN_SANDBOX unset): these cases change kernel sets, "
    "/tmp/tavuro_* sockets and /etc/resolv.conf, so they run only through ctest or "
    "tests/sandbox.sh, as root";

inline bool in_sandbox()
{
    const char *s = getenv("ACC_IN_SANDBOX");
    return s && std::string(s) == "1";
}

inline int sh(const std::string &cmd) { return system(cmd.c_str()); }

enum class backend { kernel, ipsetd };
inline std::string backend_name(const testing::TestParamInfo<backend> &i)
{
    return i.param == backend::kernel ? "kernel" : "ipsetd";
}

namespace detail {
inline backend g_backend = backend::kernel;
inline pid_t g_ipsetd = -1;

// A set entry in the ipset tool's notation: "a.b.c.d[/p][,tcp|udp:port]"
// (network order, as acc-proxy hands entries to the set client).
inline IPSET_DATA parse_entry(const std::string &e, uint8_t proto)
{
    IPSET_DATA d{0, 32, proto, 0};
    const size_t comma = e.find(',');
    std::string net = e.substr(0, comma);
    if (comma != std::string::npos) {
        const std::string pp = e.substr(comma + 1);
        d.proto = pp.rfind("udp:", 0) == 0 ? 17 : 6;
        d.port = htons(static_cast<uint16_t>(atoi(pp.c_str() + pp.find(':') + 1)));
    }
    const size_t slash = net.find('/');
    if (slash != std::string::npos) {
        d.cidr = static_cast<uint8_t>(atoi(net.c_str() + slash + 1));
        net.resize(slash);
    }
    d.ip = inet_addr(net.c_str());
    return d;
}

// hash:net entries of the service carry the protocol of their set.
inline uint8_t net_proto(int i) { return i < WU ? 6 : 17; }

inline void service_create(int i)
{
    IPSET_DATA d{0, 0, 6, static_cast<uint16_t>(i >= WP ? htons(80) : 0)};  // port: type 2
    (void)ipset_ctrl_data(g_proxy_ctx.zIpsetFd, kSetNames[i], &d, 2, IPSET_CMD_CREATE);
}

inline void service_destroy(int i)
{
    IPSET_DATA d{};
    (void)ipset_ctrl_data(g_proxy_ctx.zIpsetFd, kSetNames[i], &d, 2, IPSET_CMD_DESTROY);
}

// The service's JSON listing of one set, read on the client's socket.
inline json_ptr service_list(int i)
{
    IPSET_REQ req{};
    memcpy(req.name, kSetNames[i], strlen(kSetNames[i]));
    req.cmd = IPSET_CMD_LIST;
    req.family = 2;
    const sockaddr_un to = make_unix_addr(IPSET_FD_PATH);
    const int fd = g_proxy_ctx.zIpsetFd;
    std::vector<char> buf(1 << 17);
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&to), UNIX_ADDR_LEN) !=
        static_cast<ssize_t>(sizeof req))
        return nullptr;
    const ssize_t n = recv(fd, buf.data(), buf.size() - 1, 0);
    if (n <= 0) return nullptr;
    buf[static_cast<size_t>(n)] = '\0';
    return json_ptr(json_tokener_parse(buf.data()));
}

inline void start_ipsetd()
{
    g_ipsetd = test_util::start_ipsetd(ACC_IPSETD_BIN, "/tmp/dnsenv_ipsetd.json",
                                       "/var/log/dnsenv_ipsetd.log");
    ASSERT_GT(g_ipsetd, 0) << "acc-ipsetd did not start";
    atexit([] {
        kill(g_ipsetd, SIGKILL);
        waitpid(g_ipsetd, nullptr, 0);
    });
}
}  // namespace detail

inline void create_sets()
{
    for (int i = 0; i < 9; ++i) {
        if (detail::g_backend == backend::ipsetd) {
            detail::service_create(i);
            continue;
        }
        const bool netport = i >= WP;
        sh(std::string("ipset -exist create ") + kSetNames[i] +
           (netport ? " hash:net,port" : " hash:net") + " >/dev/null 2>&1");
    }
}

// The service serves no flush: a set is emptied by making it anew.
inline void flush_sets()
{
    for (int i = 0; i < 9; ++i) {
        if (detail::g_backend == backend::ipsetd) {
            detail::service_destroy(i);
            detail::service_create(i);
            continue;
        }
        sh(std::string("ipset flush ") + kSetNames[i] + " >/dev/null 2>&1");
    }
}

inline void add_member(set_idx s, const std::string &entry)
{
    if (detail::g_backend == backend::ipsetd) {
        const IPSET_DATA d = detail::parse_entry(entry, detail::net_proto(s));
        ASSERT_EQ(ipset_ctrl_hash_net_port(0, kSetNames[s], &d, 2, IPSET_CMD_ADD), 0) << entry;
        return;
    }
    ASSERT_EQ(sh(std::string("ipset -exist add ") + kSetNames[s] + " " + entry), 0) << entry;
}

// Set contents in the ipset tool's notation. The service lists a /32
// network-and-port entry without its protocol: each protocol is tested.
inline std::set<std::string> service_members(set_idx s)
{
    std::set<std::string> out;
    json_ptr list = detail::service_list(s);
    json_object *sets = nullptr, *entries = nullptr;
    if (!list || !json_object_object_get_ex(list.get(), "sets", &sets) ||
        json_object_array_length(sets) != 1 ||
        !json_object_object_get_ex(json_object_array_get_idx(sets, 0), "entry", &entries)) {
        ADD_FAILURE() << "no listing of " << kSetNames[s];
        return out;
    }
    for (size_t k = 0; k < json_object_array_length(entries); ++k) {
        const std::string e = json_object_get_string(json_object_array_get_idx(entries, k));
        const size_t comma = e.find(',');
        if (s < WP || comma == std::string::npos) {
            out.insert(e);
            continue;
        }
        const std::string rest = e.substr(comma + 1);
        const size_t colon = rest.find(':');
        if (colon != std::string::npos) {  // "net/p,proto:port"
            const int proto = atoi(rest.c_str());
            out.insert(e.substr(0, comma + 1) + (proto == 17 ? "udp:" : "tcp:") +
                       rest.substr(colon + 1));
            continue;
        }
        for (const char *proto : {"tcp:", "udp:"}) {
            const std::string full = e.substr(0, comma + 1) + proto + rest;
            const IPSET_DATA d = detail::parse_entry(full, 0);
            if (ipset_ctrl_hash_net_port(0, kSetNames[s], &d, 2, IPSET_CMD_TEST) == 0)
                out.insert(full);
        }
    }
    return out;
}

inline std::set<std::string> members(set_idx s)
{
    if (detail::g_backend == backend::ipsetd) return service_members(s);
    std::set<std::string> out;
    std::string cmd = std::string("ipset list ") + kSetNames[s] + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256];
    bool in_members = false;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (in_members && !l.empty()) out.insert(l);
        if (l == "Members:") in_members = true;
    }
    pclose(p);
    return out;
}

inline json_ptr parse(const std::string &text)
{
    json_ptr j(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(j) << text;
    return j;
}

// Acceleration configuration with the nine test sets; dns_addr "" leaves
// the node's DNS service unset.
inline void load_acc_cfg(const std::string &dns_addr, int dns_port)
{
    std::string j = "{";
    if (!dns_addr.empty())
        j += "\"dns-addr\":\"" + dns_addr + "\",\"dns-port\":" + std::to_string(dns_port) + ",";
    for (int i = 0; i < 9; ++i) {
        j += std::string("\"") + kSetKeys[i] + "\":\"" + kSetNames[i] + "\"";
        j += i < 8 ? "," : "}";
    }
    json_ptr m = parse(j);
    ASSERT_EQ(set_acc_cfg_info(m.get()), 0);
}

inline void load_domains(const std::string &json)
{
    json_ptr m = parse(json);
    ASSERT_EQ(set_dns_cfg(m.get()), 0);
}

inline void load_flow_rule(int rule)
{
    json_ptr m = parse("{\"flowRule\":" + std::to_string(rule) + "}");
    ASSERT_EQ(set_acc_flow_rule(m.get()), 0);
}

inline void load_ports(const std::string &json)
{
    json_ptr m = parse(json);
    ASSERT_EQ(set_ports_cfg(m.get()), 0);
}

// Once per test program: the logger at debug level (so every message's
// formatting runs), the store, and the set client in kernel mode.
inline void init_process()
{
    static bool done = false;
    if (done) return;
    done = true;
    acc_set_role(ACC_ROLE_PROXY);
    (void)elog_init_cfg("/var/log/dns_test.log");
    log_set_filter_level(ELOG_LVL_DEBUG);
    (void)acc_cfg_init();
    ipset_set_backend(0);
    int fd = -1;
    if (ipset_init(&fd) == 0) g_proxy_ctx.zIpsetFd = fd;
}

// Points the set client at b, starting acc-ipsetd and making the nine
// sets there the first time.
inline void use_backend(backend b)
{
    init_process();
    if (b == detail::g_backend) return;
    static bool service_ready = false;
    if (b == backend::ipsetd && !service_ready) {
        detail::start_ipsetd();
        if (testing::Test::HasFatalFailure()) return;
    }
    if (g_proxy_ctx.zIpsetFd > 0) close(g_proxy_ctx.zIpsetFd);
    g_proxy_ctx.zIpsetFd = -1;
    ipset_set_backend(b == backend::ipsetd ? 1 : 0);
    int fd = -1;
    ASSERT_EQ(ipset_init(&fd), 0);
    g_proxy_ctx.zIpsetFd = fd;
    detail::g_backend = b;
    if (b == backend::ipsetd && !service_ready) {
        service_ready = true;
        create_sets();
    }
}

}  // namespace dnsenv
