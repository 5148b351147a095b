// The management messages that configure a session, read into the rule
// store: domain and download lists, the acceleration configuration, the
// flow rule, the port white lists and the session credentials. Each
// setter checks its message, logs what is wrong and writes what it read
// through the store's writers (rule_store.h); replies and side effects
// (download proxies, client script) belong to the management handlers.
//
// Layer: codec over the store. Includes the store and json-c only.
#pragma once

#include "proxy/rule_store.h"

#include <json-c/json.h>

#include <cstdint>

// ---- setters (management thread; 0 success, 1 failure) ---------------

// "black", "grey", "white", "cdn" and "cn2" lists. *has_cdn tells
// whether the message carried a "cdn" list.
[[nodiscard]] uint8_t set_dns_cfg(json_object *msg, bool *has_cdn);
[[nodiscard]] uint8_t set_dns_cfg(json_object *msg);
[[nodiscard]] uint8_t del_domain_cfg(json_object *msg);
[[nodiscard]] uint8_t set_acc_cfg_info(json_object *msg);
[[nodiscard]] uint8_t set_acc_flow_rule(json_object *msg);
[[nodiscard]] uint8_t set_ports_cfg(json_object *msg);
[[nodiscard]] uint8_t set_acc_auth_info(json_object *msg);

// ---- the texts inside the messages -------------------------------------

// "gid:aid:domain:pollute:proto:[p1,p2,...]" -> domain (ACC_DOMAIN_LEN) and record.
[[nodiscard]] uint8_t parse_dns_cfg_string(const char *text, char *domain, GAME_CFG_INFO *out);
// "gid:aid:dl-domain:dl-port:acc-domain:acc-port" -> record (ucType untouched).
[[nodiscard]] uint8_t parse_download_cfg_string(const char *text, DOWNLOAD_CFG_INFO *out);
// "port" or "lo-hi" into the list of kind (PORT_LIST_TCP or PORT_LIST_UDP).
[[nodiscard]] uint8_t save_ports_config(const char *text, uint8_t kind);
