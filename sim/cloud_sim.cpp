// acc-cloud-sim: plays the cloud services the router talks to, for tests
// and the lab. See sim/README.md.
#include "common/elog.h"
#include "sim/sim_server.h"

#include <cstdio>

int main(int argc, char **argv)
{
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
