// acc-node-sim: the simulated acceleration node (see sim/README.md).
#include "common/cli_info.h"
#include "sim/node_sim.h"

namespace {
constexpr const char kUsage[] =
    "Usage: acc-node-sim [--config FILE] [--KEY VALUE]...\n"
    "       acc-node-sim --help | --version\n"
    "\n"
    "Plays one acceleration node: echo service, master link, SOCKS5 relay,\n"
    "UDP relay and DNS service.\n"
    "\n"
    "  --config FILE  JSON configuration file\n"
    "  --KEY VALUE    any configuration key; wins over the file\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Keys and the record file: sim/README.md.\n";
}

int main(int argc, char **argv)
{
    if (print_info_args(argc, argv, "acc-node-sim", kUsage)) return 0;
    return run_node_sim(argc, argv);
}
