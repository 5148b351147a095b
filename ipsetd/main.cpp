// acc-ipsetd: the user-space set service.
#include "common/cli_info.h"
#include "common/elog.h"
#include "common/role.h"
#include "ipsetd/config.h"
#include "ipsetd/ip_set_core.h"
#include "ipsetd/ipset_apply.h"

#include <cstdio>
#include <cstring>

namespace {
IPSET_OPTIONS g_options;
constexpr const char kUsage[] =
    "Usage: acc-ipsetd --config FILE\n"
    "       acc-ipsetd --help | --version\n"
    "\n"
    "User-space address-set service (hash:net, hash:net,port) used by acc-ctrl\n"
    "and acc-proxy instead of the kernel's ipset when \"ipset-enable\" is set.\n"
    "Serves set requests on /tmp/tavuro_ipset_fd.\n"
    "\n"
    "  --config FILE  JSON configuration file (keys: see acc-ipsetd(8))\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";
}

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-ipsetd", kUsage)) return 0;
    acc_set_role(ACC_ROLE_IPSETD);
    g_options.zEpollFd = g_options.zSockFd = -1;
    if (init_cfg_options(&g_options, argc, argv) != 0) {
        PRINT_ERR("parse argv failed!\n");
        return 1;
    }
    if (ip_set_core_init() != 0) LOG_E("register set types failed!");
    if (init_ipset_network_options(&g_options) != 0) {
        PRINT_ERR("ipset init network options failed!\n");
        return 1;
    }
    ipset_recv_handle(&g_options);
}
