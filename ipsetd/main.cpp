// acc-ipsetd: the user-space set service.
#include "common/elog.h"
#include "common/role.h"
#include "ipsetd/config.h"
#include "ipsetd/ip_set_core.h"
#include "ipsetd/ipset_apply.h"

namespace {
IPSET_OPTIONS g_options;
}

int main(int argc, char **argv)
{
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
