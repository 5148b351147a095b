// Rule acquisition of one acceleration: the node (node_speed.h), then
// the game's address, domain and port lists, parsed into a value; the
// acceleration thread applies that value (address sets, acc-proxy) as a
// step of its own. Runs on the acceleration thread only.
#pragma once

#include "common/c_owner.h"
#include "common/ipset_ctrl.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/cloud_exchange.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// get_acc_cfg_from_websvr's result when the start was withdrawn (a stop
// came) during the acquisition: not a failure.
inline constexpr uint8_t ACC_CFG_WITHDRAWN = 3;
// The speed threads' answers are awaited this long at most.
inline constexpr int ACC_CFG_SPEED_WAIT_MS = 2000;

// The three list kinds of "/v2/core/bwglist" ("itype").
enum bwg_list_type : uint8_t { BWG_IP_LIST = 0, BWG_DOMAIN_LIST = 1, BWG_PORT_LIST = 2 };
// An address list, as it indexes the set-name table (manage::set_key).
enum ip_list_kind : uint8_t {
    IP_LIST_BLACK = manage::LIST_BLACK,
    IP_LIST_GREY = manage::LIST_GREY,
    IP_LIST_WHITE = manage::LIST_WHITE,
};
// Protocol field of an address-list entry.
enum ip_list_proto : uint8_t { IP_PROTO_BOTH = 0, IP_PROTO_TCP = 1, IP_PROTO_UDP = 2 };

// One address-list entry as it goes to the sets.
struct acc_ip_entry {
    uint8_t list;            // ip_list_kind
    uint8_t protocol;        // ip_list_proto
    ipset_host_data entry;   // host order; port 0: none
};
// What the three list exchanges gave, in the cloud's order.
struct acc_cfg_lists {
    std::vector<acc_ip_entry> ip_entries;
    json_ptr domains[5];           // black, grey, white, cdn, cn2
    json_ptr udp_ports, tcp_ports; // null when no non-zero port was listed
};

// The acquisition: node list, speed test, choice, accelerate exchange
// (into acc_node), then the three lists into *out. The failing step is
// logged here; 0, or 1 on a failure (the caller sets the state). Ends
// early with ACC_CFG_WITHDRAWN when the state leaves ACC_START meanwhile.
[[nodiscard]] uint8_t get_acc_cfg_from_websvr(ctrl_context *ctx, acc_cfg_lists *out);
// Applies the lists: the address entries into the sets (a failed add is
// logged and skipped), the domain lists and then, when present, the port
// lists to acc-proxy (kept for a re-made link). 0, or 1 when acc-proxy
// did not take a message.
[[nodiscard]] uint8_t apply_acc_cfg(ctrl_context *ctx, acc_cfg_lists &&lists);

// Address lists: exchange, reply, one entry, one set add.
[[nodiscard]] uint8_t get_ip_list(ctrl_context *ctx, acc_cfg_lists *out);
[[nodiscard]] uint8_t parse_ip_list(std::string_view text, acc_cfg_lists *out);
// One entry "address/prefix:any:protocol:[ports]" into out, one element
// per port. 0, or 1 for a malformed entry; an out-of-range port ends the
// entry's ports without failing it.
[[nodiscard]] uint8_t parse_ip_string(uint8_t list, std::string_view entry, acc_cfg_lists *out);
// Adds entry (host order; port 0: none) to the list's sets by protocol.
// 0, or 1 when an add failed or the protocol is unknown.
[[nodiscard]] uint8_t write_ip_to_ipset(ctrl_context *ctx, uint8_t list, const ipset_host_data &entry,
                                        uint8_t protocol);

// Domain lists, handed to acc-proxy unchanged (copies in out).
[[nodiscard]] uint8_t get_domain_list(ctrl_context *ctx, acc_cfg_lists *out);
[[nodiscard]] uint8_t parse_domain_list(std::string_view text, acc_cfg_lists *out);
// Port white lists "port:protocol".
[[nodiscard]] uint8_t get_port_list(ctrl_context *ctx, acc_cfg_lists *out);
[[nodiscard]] uint8_t parse_port_list(std::string_view text, acc_cfg_lists *out);

// The fields of one address-list entry, checked for length and digits.
struct ip_entry_fields {
    uint32_t address;       // host order
    uint8_t prefix;
    uint8_t protocol;
    std::string_view ports; // between the brackets
};
// 0, or 1 with the reason logged (too few fields, a field longer than
// its buffer, not a number, no brackets).
[[nodiscard]] uint8_t split_ip_entry(std::string_view entry, ip_entry_fields *out);
