// Rule acquisition of one acceleration: the node (node_speed.h), the
// game's address lists into the address sets, and the domain and port
// lists to acc-proxy. Runs on the acceleration thread only.
#pragma once

#include "common/c_owner.h"
#include "common/ipset_ctrl.h"
#include "ctrl/ctrl_context.h"
#include "ctrl/https_client.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Result codes of the acquisition (the common codes of acc-ctrl).
enum acc_cfg_result : uint8_t {
    ACC_CFG_OK = 0,
    ACC_CFG_ERR = 1,
    ACC_CFG_ERR_EXCHANGE = 25,
    ACC_CFG_ERR_NOT_JSON = 26,
    ACC_CFG_ERR_KEY = 27,
    ACC_CFG_ERR_CREATE = 28,
    ACC_CFG_ERR_USER = 30,
};

inline constexpr size_t ACC_CLOUD_REQ_MAX = 1024;  // requests stay below this
inline constexpr int ACC_CFG_SPEED_WAIT_SEC = 2;

// The three list kinds of "/v2/core/bwglist" ("itype").
enum bwg_list_type : uint8_t { BWG_IP_LIST = 0, BWG_DOMAIN_LIST = 1, BWG_PORT_LIST = 2 };
// Index of an address list in the set-name table (3 x protocol + list).
enum ip_list_kind : uint8_t { IP_LIST_BLACK = 0, IP_LIST_GREY = 1, IP_LIST_WHITE = 2 };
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

// Shared by the cloud exchanges of the acquisition.
// Compact text of obj into *text; 1 when it is 1024 characters or more.
[[nodiscard]] uint8_t acc_cloud_request_text(json_object *obj, std::string *text);
// POST of text to a cloud endpoint. 0 or 1.
[[nodiscard]] uint8_t acc_cloud_post(uint8_t endpoint, const std::string &text, https_rsp *rsp);
// Reads the required "warnCode" and "warnMsg" of a reply and stores them
// in acc_info. 0 with *code set, or 27.
[[nodiscard]] uint8_t read_cloud_warn(json_object *reply, uint32_t *code, std::string *msg);
// Typed key lookup; null when missing or of another type.
json_object *get_json_key(json_object *obj, const char *key, json_type type);
// As get_json_key, logging "cannot find <key> object." when it is null.
json_object *require_json_key(json_object *obj, const char *key, json_type type);

// The texts of one exchange's reply checks.
struct cloud_reply_texts {
    const char *not_json;  // the reply is not a JSON object
    uint8_t not_json_rc;   // the result then
    const char *refused;   // warnCode not 0; format of the code ("0x%x") and warnMsg ("%s")
};
// Parses a reply, stores its warnCode and warnMsg (read_cloud_warn) and
// checks the code. 0 with *obj the reply; texts.not_json_rc, 27, or 1
// when the cloud refused.
[[nodiscard]] uint8_t open_cloud_reply(std::string_view text, const cloud_reply_texts &texts, json_ptr *obj);
