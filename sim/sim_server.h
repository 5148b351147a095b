// The simulator's event loop: every listener, until SIGINT or SIGTERM.
#pragma once

#include "sim/sim_context.h"

// Binds every listener of ctx.cfg (filling the bound ports) and serves
// until a signal ends the loop. Returns non-zero, with err, when a
// listener cannot be set up.
[[nodiscard]] sim_result run_sim_server(sim_context &ctx, std::string &err);
