// acc-cloud-sim: plays the cloud services the router talks to, for tests
// and the lab. See sim/README.md.
#include "common/cli_info.h"
#include "common/elog.h"
#include "sim/sim_server.h"

#include <cstdio>

namespace {
constexpr const char kUsage[] =
    "Usage: acc-cloud-sim [--config FILE] [--KEY VALUE]...\n"
    "       acc-cloud-sim --help | --version\n"
    "\n"
    "Plays the cloud services acc-ctrl talks to (API, web, package and\n"
    "fingerprint hosts, log collector), for tests and the lab.\n"
    "\n"
    "  --config FILE  JSON configuration file\n"
    "  --KEY VALUE    any configuration key; wins over the file\n"
    "                 (\"cert-file\" and \"key-file\" are required)\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Keys, endpoints and the control protocol: sim/README.md.\n";
}

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-cloud-sim", kUsage)) return 0;
    // Tests read the log while the simulator runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static sim_context ctx;
    std::string err;
    if (load_sim_config(argc, argv, ctx.cfg, err)) {
        PRINT_ERR("%s\n", err.c_str());
        return 1;
    }
    reset_sim_state(ctx);
    if (run_sim_server(ctx, err)) {
        PRINT_ERR("%s\n", err.c_str());
        return 1;
    }
    return 0;
}
