// Test environment shared by the DNS interception and classification
// tests: nine real kernel ipset sets, the set client in acc-proxy's
// kernel mode, and the rule store loaded from management-style JSON.
// Only usable inside the test sandbox (private network and mount
// namespaces).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "common/c_owner.h"
#include "common/elog.h"
#include "common/ipset_ctrl.h"
#include "common/role.h"
#include "proxy/acc_cfg.h"
#include "proxy/proxy_context.h"

namespace dnsenv {

// Index order of the names: W/G/B x T, U, P as in the configuration.
inline const char *const kSetNames[9] = {
    "t_wnett", "t_gnett", "t_bnett", "t_wnetu", "t_gnetu", "t_bnetu", "t_wnetp", "t_gnetp", "t_bnetp",
};
inline const char *const kSetKeys[9] = {
    "ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU", "ipBNetU", "ipWNetP", "ipGNetP", "ipBNetP",
};
enum set_idx { WT, GT, BT, WU, GU, BU, WP, GP, BP };

inline bool in_sandbox()
{
    const char *s = getenv("ACC_IN_SANDBOX");
    return s && std::string(s) == "1";
}

inline int sh(const std::string &cmd) { return system(cmd.c_str()); }

inline void create_sets()
{
    for (int i = 0; i < 9; ++i) {
        const bool netport = i >= WP;
        sh(std::string("ipset -exist create ") + kSetNames[i] +
           (netport ? " hash:net,port" : " hash:net") + " >/dev/null 2>&1");
    }
}

inline void flush_sets()
{
    for (const char *n : kSetNames) sh(std::string("ipset flush ") + n + " >/dev/null 2>&1");
}

inline void add_member(set_idx s, const std::string &entry)
{
    ASSERT_EQ(sh(std::string("ipset -exist add ") + kSetNames[s] + " " + entry), 0) << entry;
}

// Set contents as listed by the ipset tool.
inline std::set<std::string> members(set_idx s)
{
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

}  // namespace dnsenv
