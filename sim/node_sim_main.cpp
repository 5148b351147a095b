// acc-node-sim: the simulated acceleration node (see sim/README.md).
#include "sim/node_sim.h"

int main(int argc, char **argv)
{
    return run_node_sim(argc, argv);
}
