// The download redirection: a new CDN entry of the rule store puts a
// DNAT rule into the real nat table (iptables and nftables firewalls,
// with a device in a namespace); a replaced entry adds none. The queue
// of the DNS answers' download work: bounded, coalescing, never waited
// for by the one who posts, emptied and its worker joined by a clear.
#include "proxy/dns_effects.h"
#include "proxy/download_redirect.h"
#include "proxy/proxy_context.h"
#include "proxy/rule_store.h"
#include "tests/proxy/stand_in_firewall.h"
#include "tests/proxy/store_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using DownloadRedirect = store_test;
using fw_stand_in::effects_idle;
using fw_stand_in::wait_for;

// A download host answered with dl_ip; accelerating server 10.9.8.7
// (no resolver needed).
DNS_DOWNLOAD_JOB download_job(uint8_t type, uint32_t dl_ip, uint64_t epoch)
{
    DNS_DOWNLOAD_JOB j{};
    j.dl.ucType = type;
    std::strcpy(j.dl.szDownloadDomain, "dl.example");
    j.dl.usDownloadPort = 80;
    std::strcpy(j.dl.szAccDomain, "10.9.8.7");
    j.dl.usAccPort = 8080;
    j.uiDownloadIp = dl_ip;
    j.ulEpoch = epoch;
    return j;
}

// The session's device and the download proxy's address.
void one_device()
{
    g_proxy_ctx.uiLocalIp = ntohl(ip("192.168.1.1"));
    g_proxy_ctx.usHttpPort = 8080;
    g_proxy_ctx.usHttpsPort = 8443;
    g_proxy_ctx.uiAccDev[0].store(ip("192.168.1.20"));
}

TEST_F(DownloadRedirect, FullQueueDropsWithoutWaiting)
{
    fw_stand_in::tools fw;
    ASSERT_TRUE(fw.ok());
    one_device();
    const uint64_t epoch = get_domain_epoch();
    const DNS_EFFECT_STATS before = get_dns_effect_stats();

    // A new CDN entry holds the worker in its firewall command.
    ASSERT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CDN, 0x0a000001, epoch)),
              DNS_EFFECT_QUEUED);
    ASSERT_TRUE(wait_for([&] { return fw.count("start") == 1; }));
    for (uint32_t i = 0; i < DNS_EFFECT_QUEUE_MAX; ++i)
        ASSERT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CN2, 0x0b000000 + i, epoch)),
                  DNS_EFFECT_QUEUED)
            << i;
    EXPECT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CN2, 0x0b000000, epoch)),
              DNS_EFFECT_COALESCED);
    EXPECT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CN2, 0x0c000000, epoch)),
              DNS_EFFECT_DROPPED);
    // Refused while the worker is still held: the post did not wait for it.
    EXPECT_EQ(fw.count("end") + fw.count("timeout"), 0u) << fw.calls();
    const DNS_EFFECT_STATS full = get_dns_effect_stats();
    EXPECT_EQ(full.uiQueued, DNS_EFFECT_QUEUE_MAX);
    EXPECT_EQ(full.ulDropped - before.ulDropped, 1u);
    EXPECT_EQ(full.ulCoalesced - before.ulCoalesced, 1u);

    fw.open_gate();
    ASSERT_TRUE(wait_for(effects_idle));
    DOWNLOAD_CN2_CFG cn2{};
    for (uint32_t i = 0; i < DNS_EFFECT_QUEUE_MAX; ++i) {
        ASSERT_EQ(find_download_cn2_cfg(0x0b000000 + i, 80, &cn2), 0) << i;
        EXPECT_EQ(cn2.uiAccIp, 0x0a090807u);
    }
    EXPECT_EQ(find_download_cn2_cfg(0x0c000000, 80, &cn2), 1);
    DOWNLOAD_CDN_CFG cdn{};
    EXPECT_EQ(find_download_cdn_cfg(0x0a000001, 80, &cdn), 0);
    EXPECT_EQ(fw.calls(),
              "start -t nat -I VEZERIZEV -s 192.168.1.20 -d 10.0.0.1 -p tcp --dport 80 -j DNAT "
              "--to-destination 192.168.1.1:8080\nend\n");
    g_proxy_ctx.uiAccDev[0].store(0);
}

// A clear of the domain configuration drops the queued work and ends the
// worker; it does not wait for a job that hangs (the worker ends after
// it), and work derived from the cleared rules writes nothing afterwards.
TEST_F(DownloadRedirect, ClearDropsTheQueuedWorkAndEndsTheWorker)
{
    fw_stand_in::tools fw;
    ASSERT_TRUE(fw.ok());
    one_device();
    const uint64_t epoch = get_domain_epoch();
    const DNS_EFFECT_STATS before = get_dns_effect_stats();
    ASSERT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CDN, 0x0a000002, epoch)),
              DNS_EFFECT_QUEUED);
    ASSERT_TRUE(wait_for([&] { return fw.count("start") == 1; }));
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CN2, 0x0d000000 + i, epoch)),
                  DNS_EFFECT_QUEUED);

    (void)clear_domain_cfg();
    // Back while the command is still held, the queue emptied.
    EXPECT_EQ(fw.count("end") + fw.count("timeout"), 0u) << fw.calls();
    DNS_EFFECT_STATS s = get_dns_effect_stats();
    EXPECT_TRUE(s.bRunning);
    EXPECT_EQ(s.uiQueued, 0u);
    EXPECT_EQ(s.ulDiscarded - before.ulDiscarded, 3u);
    fw.open_gate();
    ASSERT_TRUE(wait_for([] { return !get_dns_effect_stats().bRunning; }));
    EXPECT_TRUE(effects_idle());
    DOWNLOAD_CN2_CFG cn2{};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(find_download_cn2_cfg(0x0d000000 + i, 80, &cn2), 1);

    // Derived before the clear, run or posted after it: no entry, no
    // rule, and no worker started for it.
    const DNS_DOWNLOAD_JOB stale = download_job(DOWNLOAD_TYPE_CDN, 0x0a000003, epoch);
    EXPECT_EQ(run_download_job(stale), 1);
    EXPECT_EQ(post_download_job(stale), DNS_EFFECT_DROPPED);
    EXPECT_FALSE(get_dns_effect_stats().bRunning);
    DOWNLOAD_CDN_CFG cdn{};
    EXPECT_EQ(find_download_cdn_cfg(0x0a000003, 80, &cdn), 1);
    EXPECT_EQ(fw.count("start"), 1u);

    // The next session's work gets a worker again; a clear ends an idle one.
    ASSERT_EQ(post_download_job(download_job(DOWNLOAD_TYPE_CN2, 0x0d000009, get_domain_epoch())),
              DNS_EFFECT_QUEUED);
    ASSERT_TRUE(wait_for([&] { return find_download_cn2_cfg(0x0d000009, 80, &cn2) == 0; }));
    (void)clear_domain_cfg();
    EXPECT_TRUE(wait_for([] { return !get_dns_effect_stats().bRunning; }));
    g_proxy_ctx.uiAccDev[0].store(0);
}

TEST_F(DownloadRedirect, CdnRedirectionInTheNatTable)
{
    ASSERT_EQ(system("iptables -t nat -N VEZERIZEV 2>/dev/null; iptables -t nat -F VEZERIZEV"), 0);
    g_proxy_ctx.uiLocalIp = ntohl(ip("192.168.1.1"));
    g_proxy_ctx.usHttpPort = 8080;
    g_proxy_ctx.usHttpsPort = 8443;
    g_proxy_ctx.uiAccDev[0].store(ip("192.168.1.20"));
    g_proxy_ctx.uiAccDev[1].store(0);

    struct {
        uint32_t dl_ip;
        uint16_t dl_port;
        const char *acc;
        const char *expect_rule;  // null: no new rule
    } cases[] = {
        {0x01020304, 443, "first.example",
         "-A VEZERIZEV -s 192.168.1.20/32 -d 1.2.3.4/32 -p tcp -m tcp --dport 443 -j DNAT "
         "--to-destination 192.168.1.1:8443"},
        {0x01020305, 80, "plain.example",
         "-A VEZERIZEV -s 192.168.1.20/32 -d 1.2.3.5/32 -p tcp -m tcp --dport 80 -j DNAT "
         "--to-destination 192.168.1.1:8080"},
        {0x01020304, 443, "second.example", nullptr},
    };
    size_t rules = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.acc);
        EXPECT_EQ(add_download_cdn_cfg("dl.example", c.dl_ip, c.dl_port, c.acc, 0x05050505, 81),
                  0);
        std::string out = run("iptables -t nat -S VEZERIZEV");
        if (c.expect_rule) {
            ++rules;
            EXPECT_NE(out.find(c.expect_rule), std::string::npos) << out;
        }
        size_t n = 0;
        for (size_t p = 0; (p = out.find("-A VEZERIZEV", p)) != std::string::npos; ++p) ++n;
        EXPECT_EQ(n, rules) << out;
        DOWNLOAD_CDN_CFG v;
        ASSERT_EQ(find_download_cdn_cfg(c.dl_ip, c.dl_port, &v), 0);
        EXPECT_STREQ(v.szAccDomain, c.acc);  // the second entry replaced the value
    }
    g_proxy_ctx.uiAccDev[0].store(0);
    EXPECT_EQ(system("iptables -t nat -F VEZERIZEV; iptables -t nat -X VEZERIZEV"), 0);
}

// The download chain as each client script variant makes it; the rule
// store must reach it with the matching tool, and a device's connection
// to the download address must then arrive at the HTTPS proxy port.
//
//   netns cdn-<pid>                        this test's namespace (router)
//   veth cd0 192.168.1.20/24  <------>  veth cr0 192.168.1.1/24
//   default via 192.168.1.1                 listener 192.168.1.1:8443
TEST_F(DownloadRedirect, CdnRedirectionReachesTheProxyPortOnBothFirewalls)
{
    std::string src = __FILE__;
    std::string script = src.substr(0, src.rfind("/tests/")) + "/scripts/client-script-nft.sh";
    const std::string ns = "cdn-" + std::to_string(getpid());
    const std::string nx = "ip netns exec " + ns + " ";
    ASSERT_EQ(system(("ip netns add " + ns + " && ip link add cr0 type veth peer name cd0 netns " +
                      ns + " && ip addr add 192.168.1.1/24 dev cr0 && ip link set cr0 up && " + nx +
                      "ip addr add 192.168.1.20/24 dev cd0 && " + nx + "ip link set cd0 up && " +
                      nx + "ip route add default via 192.168.1.1 && "
                      "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.cr0.rp_filter=0")
                         .c_str()),
              0);
    g_proxy_ctx.uiLocalIp = ntohl(ip("192.168.1.1"));
    g_proxy_ctx.usHttpPort = 8080;
    g_proxy_ctx.usHttpsPort = 8443;
    g_proxy_ctx.uiAccDev[0].store(ip("192.168.1.20"));

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = ip("192.168.1.1");
    la.sin_port = htons(8443);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);

    struct {
        const char *fw;
        const char *listing;  // where the rule is read back
        const char *rule;
        const char *other;    // the other tool's chain stays without it
    } cases[] = {
        {"iptables", "iptables -t nat -S VEZERIZEV",
         "-A VEZERIZEV -s 192.168.1.20/32 -d 198.51.100.9/32 -p tcp -m tcp --dport 443 -j DNAT "
         "--to-destination 192.168.1.1:8443",
         "nft list table ip tavuro_acc 2>&1"},
        {"nft", "nft list chain ip tavuro_acc VEZERIZEV",
         "ip saddr 192.168.1.20 ip daddr 198.51.100.9 tcp dport 443 dnat to 192.168.1.1:8443",
         "iptables -t nat -S 2>&1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fw);
        const std::string sh = std::string("ACC_FIREWALL=") + c.fw + " sh " + script + " ";
        ASSERT_EQ(system((sh + "firewall-start").c_str()), 0);
        // a fresh store per variant: only a new entry installs rules
        acc_cfg_destroy();
        ASSERT_EQ(acc_cfg_init(), 0);
        EXPECT_EQ(add_download_cdn_cfg("dl.example", ntohl(ip("198.51.100.9")), 443, "acc.example",
                                       0x05050505, 443),
                  0);
        EXPECT_NE(run(c.listing).find(c.rule), std::string::npos) << run(c.listing);
        EXPECT_EQ(run(c.other).find("198.51.100.9"), std::string::npos) << run(c.other);

        // The device connects from its namespace; only this thread enters it.
        int rc = -1;
        std::thread dev([&] {
            int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            timeval tv{3, 0};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            sockaddr_in dst{};
            dst.sin_family = AF_INET;
            dst.sin_addr.s_addr = ip("198.51.100.9");
            dst.sin_port = htons(443);
            rc = connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
            close(s);
        });
        pollfd pfd{lfd, POLLIN, 0};
        int ready = poll(&pfd, 1, 5000);
        dev.join();
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(ready, 1) << "the connection did not reach the proxy port";
        sockaddr_in peer{};
        socklen_t plen = sizeof(peer);
        int cfd = accept(lfd, reinterpret_cast<sockaddr *>(&peer), &plen);
        ASSERT_GE(cfd, 0);
        close(cfd);
        // The device dialled 198.51.100.9:443; nothing but the DNAT rule
        // brings that connection to this listener.
        EXPECT_EQ(peer.sin_addr.s_addr, ip("192.168.1.20"));

        EXPECT_EQ(system((sh + "firewall-stop").c_str()), 0);
    }
    close(lfd);
    g_proxy_ctx.uiAccDev[0].store(0);
    EXPECT_EQ(system(("ip netns del " + ns).c_str()), 0);
}

}  // namespace
