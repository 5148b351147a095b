// acc-status: one look at a router's acceleration for integrators and
// support. Reads acc-ctrl's configuration, asks its local API, acc-proxy's
// management dumps and the kernel's sets, and prints text or JSON.
#pragma once

#include "common/socket_info.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <string_view>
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

// Where acc-ctrl's configuration is looked for without --config, in this
// order: written from UCI at each start (OpenWrt), installed for the
// prefixes / and /usr, installed beside the binary's prefix.
inline constexpr const char *CONFIG_RUN = "/var/etc/tavuro/acc-ctrl.json";
inline constexpr const char *CONFIG_ETC = "/etc/tavuro/acc-ctrl.json";

struct options {
    std::string config;  // empty: the first of config_candidates that exists
    std::string api;  // "addr:port"; empty: from the configuration
    std::string proxy_socket = PROXY_FD_PATH;
    bool json = false;
    std::string exe;  // this program's path, for the configuration beside its prefix
};

// The paths tried for the configuration; exe is this program's own path
// (its PREFIX/bin gives PREFIX/etc/tavuro), may be empty.
std::vector<std::string> config_candidates(const std::string &exe);

// One management dump's datagrams and when it is over. A dump that has
// no end line of its own is followed by a fence query on the same
// socket: acc-proxy answers in order, so the fence's reply ends it.
struct dump_reader {
    enum end_kind : uint8_t { END_FIRST, END_STATUS, END_FENCE };
    end_kind end;
    std::vector<std::string> lines;
    bool done = false;

    // Takes one datagram; sets done when the dump is complete.
    void take(std::string_view datagram);
};

// The configuration dump as an object: the flow rule, the node (the DNS
// server acc-ctrl gave acc-proxy), its port and the nine set names.
json_object *parse_cfg_dump(const std::vector<std::string> &lines);
// The port white list dumps as {"udp": {...}, "tcp": {...}}, each with
// its count and its ports as "port" or "first-last" ranges.
json_object *parse_ports_dump(const std::vector<std::string> &lines);
// The domain dump as an array of {"domain", "list", "pollute", "proto",
// "ports"}; lines it does not know are kept as {"line": text}.
json_object *parse_domains_dump(const std::vector<std::string> &lines);

// argv into opts; 0, or 2 with a message on stderr (1 for --help/--version
// printed on stdout, which ends the run with status 0).
int parse_args(int argc, char **argv, options *opts);

// Gathers everything; the object is what --json prints. *complete is
// false when some part did not answer.
json_object *gather(const options &opts, bool *complete, std::string *error);

// The readable form of gather's object.
std::string render_text(json_object *report);

}  // namespace status
