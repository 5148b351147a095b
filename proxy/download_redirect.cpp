#include "proxy/download_redirect.h"

#include "common/elog.h"
#include "common/socket_info.h"
#include "common/spawn.h"
#include "proxy/proxy_context.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

constexpr size_t kDevSlots = std::extent_v<decltype(PROXY_CONTEXT::uiAccDev)>;

// Runs one command from an argument vector and waits for it. Returns its
// exit status, -1 when it could not run or did not exit normally. quiet
// sends its output to /dev/null and logs a missing program at debug level
// only (a probe).
int run_argv(const char *const argv[], bool quiet = false)
{
    spawn_opts o;
    if (quiet) o.out = o.err = SPAWN_DISCARD;
    int status = 0;
    switch (spawn_run(argv, o, &status)) {
    case SPAWN_OK: return status;
    case SPAWN_E_START:
        if (quiet && status == ENOENT)
            LOG_D("run %s failed! error code : %d, msg : %s.", argv[0], status, strerror(status));
        else
            LOG_E("run %s failed! error code : %d, msg : %s.", argv[0], status, strerror(status));
        return -1;
    default: return -1;
    }
}

// The nftables client script keeps the download chain in a table of its
// own, out of the iptables command's reach. Asked at every new CDN entry,
// so a firewall (re)started while acc-proxy runs is followed.
bool nft_download_chain_present()
{
    const char *argv[] = {"nft", "list", "chain", "ip", NFT_DL_TABLE, DL_CHAIN, nullptr};
    return run_argv(argv, true) == 0;
}

}  // namespace

void install_cdn_redirect(uint32_t dl_ip, uint16_t dl_port)
{
    char dev[16], dst[16], local[16], port[8], to[24];
    ip_to_str(htonl(dl_ip), dst);
    ip_to_str(htonl(g_proxy_ctx.uiLocalIp), local);
    std::snprintf(port, sizeof(port), "%u", dl_port);
    uint16_t to_port = dl_port == 443 ? g_proxy_ctx.usHttpsPort : g_proxy_ctx.usHttpPort;
    std::snprintf(to, sizeof(to), "%s:%u", local, to_port);
    bool any_dev = false;
    for (size_t i = 0; i < kDevSlots; ++i)
        any_dev = any_dev || g_proxy_ctx.uiAccDev[i].load(std::memory_order_relaxed) != 0;
    if (!any_dev) return;
    const bool nft = nft_download_chain_present();
    for (size_t i = 0; i < kDevSlots; ++i) {
        uint32_t d = g_proxy_ctx.uiAccDev[i].load(std::memory_order_relaxed);
        if (d == 0) continue;
        ip_to_str(d, dev);
        if (nft) {
            const char *argv[] = {"nft",   "insert", "rule",  "ip",    NFT_DL_TABLE, DL_CHAIN,
                                  "ip",    "saddr",  dev,     "ip",    "daddr",      dst,
                                  "tcp",   "dport",  port,    "dnat",  "to",         to,
                                  nullptr};
            LOG_I("nft insert rule ip %s %s ip saddr %s ip daddr %s tcp dport %s dnat to %s",
                  NFT_DL_TABLE, DL_CHAIN, dev, dst, port, to);
            if (int st = run_argv(argv); st != 0)
                LOG_E("nft insert rule into %s failed: %d", DL_CHAIN, st);
            continue;
        }
        const char *argv[] = {"iptables", "-t",  "nat",  "-I", DL_CHAIN, "-s",
                              dev,        "-d",  dst,    "-p", "tcp",       "--dport",
                              port,       "-j",  "DNAT", "--to-destination", to, nullptr};
        LOG_I("iptables -t nat -I VEZERIZEV -s %s -d %s -p tcp --dport %s -j DNAT "
              "--to-destination %s",
              dev, dst, port, to);
        (void)run_argv(argv);
    }
}
