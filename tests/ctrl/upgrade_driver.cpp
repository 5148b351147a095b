// Runs the version check and the upgrade steps of acc-ctrl once, for
// the system tests: acc-ctrl --config style arguments, one JSON line of
// results on standard output.
#include "common/elog.h"
#include "common/role.h"
#include "ctrl/config.h"
#include "ctrl/https_client.h"
#include "ctrl/login.h"
#include "ctrl/upgrade.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>


int main(int argc, char **argv)
{
    acc_set_role(ACC_ROLE_CTRL);
    ctrl_context &ctx = g_ctrl_ctx;
    if (argc < 3 || strcmp(argv[1], "--config") != 0) {
        fprintf(stderr, "usage: %s --config FILE\n", argv[0]);
        return 2;
    }
    if (get_base_cfg_info(argv[2], &ctx.cfg) != 0 || elog_init_cfg(ctx.cfg.log) != 0) return 2;
    log_set_filter_level(ELOG_LVL_DEBUG);
    curl_global_init(CURL_GLOBAL_ALL);
    https_set_hosts(ctx.cfg.cloud_api_host, ctx.cfg.cloud_web_host, ctx.cfg.package_host);
    https_set_ca_file(ctx.cfg.ca_file);

    int check = check_version(&ctx);
    int get = -1, verify = -1, unpack = -1, install = -1;
    if (check == 0 && ctx.upgrade_state == UPGRADE_STATE_AVAILABLE) {
        get = upgrade_get_file();
        if (get == 0) verify = upgrade_verify_package(ctx.cfg.upgrade_key, ctx.upgrade_signature);
        if (verify == 0) unpack = upgrade_unpack();
        if (unpack == 0) install = upgrade_install();
    }
    printf("{\"check\":%d,\"state\":%d,\"get\":%d,\"verify\":%d,\"unpack\":%d,\"install\":%d}\n", check,
           ctx.upgrade_state.load(), get, verify, unpack, install);
    curl_global_cleanup();
    return 0;
}
