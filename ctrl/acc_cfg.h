// Rule acquisition of one acceleration: the node (node_speed.h), the
// game's address lists into the address sets, and the domain and port
// lists to acc-proxy. Runs on the acceleration thread only.
#pragma once

#include "common/c_owner.h"
#include "common/ipset_ctrl.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/cloud_exchange.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int ACC_CFG_SPEED_WAIT_SEC = 2;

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

// The whole acquisition (nine steps). On a failure the state becomes
// ACC_CFG_FAILED before the non-zero result is returned.
[[nodiscard]] uint8_t get_acc_cfg_from_websvr(ctrl_context *ctx);

// Address lists: exchange, reply, one entry, one set add.
[[nodiscard]] uint8_t get_ip_list(ctrl_context *ctx);
[[nodiscard]] uint8_t parse_ip_list(ctrl_context *ctx, std::string_view text);
// One entry "address/prefix:any:protocol:[ports]". 0, or 1 for a
// malformed entry; failed set adds and out-of-range ports are logged
// and do not fail the entry.
[[nodiscard]] uint8_t parse_ip_string(ctrl_context *ctx, uint8_t list, std::string_view entry);
// Adds entry (host order; port 0: none) to the list's sets by protocol.
// 0, or 1 when an add failed or the protocol is unknown.
[[nodiscard]] uint8_t write_ip_to_ipset(ctrl_context *ctx, uint8_t list, const ipset_host_data &entry,
                                        uint8_t protocol);

// Domain lists, handed to acc-proxy unchanged.
[[nodiscard]] uint8_t get_domain_list(ctrl_context *ctx);
[[nodiscard]] uint8_t parse_domain_list(ctrl_context *ctx, std::string_view text);
// Port white lists "port:protocol".
[[nodiscard]] uint8_t get_port_list(ctrl_context *ctx);
[[nodiscard]] uint8_t parse_port_list(ctrl_context *ctx, std::string_view text);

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
