// acc-status: one look at a router's acceleration for integrators and
// support. Reads acc-ctrl's configuration, asks its local API, acc-proxy's
// management dumps and the kernel's sets, and prints text or JSON.
#pragma once

#include "common/socket_info.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace status {

// One line of acc-proxy's TCP request or UDP four-tuple dump.
struct flow {
    std::string proto;  // "tcp" or "udp"
    std::string src, dst;
    int mark = -1;
    long long octets = 0, pkgs = 0;
};

// Parses one dump line; false when it is neither kind of flow line.
bool parse_flow_line(const std::string &line, flow *out);

// What a flow's mark means: "node", "connecting", "pass", "router",
// "refused", "undecided" or "unknown".
const char *flow_verdict(const flow &f);

// The plain name of an acceleration state ("ACC_SUCCESS"), "" if none.
const char *state_name(int state);

// The members listed by "ipset list" (the lines after "Members:").
std::vector<std::string> parse_ipset_members(const std::string &text);

struct options {
    std::string config = "/etc/tavuro/acc-ctrl.json";
    std::string api;  // "addr:port"; empty: from the configuration
    std::string proxy_socket = PROXY_FD_PATH;
    bool json = false;
};

// argv into opts; 0, or 2 with a message on stderr (1 for --help/--version
// printed on stdout, which ends the run with status 0).
int parse_args(int argc, char **argv, options *opts);

// Gathers everything; the object is what --json prints. *complete is
// false when some part did not answer.
json_object *gather(const options &opts, bool *complete, std::string *error);

// The readable form of gather's object.
std::string render_text(json_object *report);

}  // namespace status
