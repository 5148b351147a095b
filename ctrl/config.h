// acc-ctrl's configuration file and the values derived from it.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstdint>
#include <string>

// Default cap of the local API's concurrent connections, and its bound.
inline constexpr uint32_t HTTPD_MAX_CONN_DEFAULT = 64;
inline constexpr uint32_t HTTPD_MAX_CONN_LIMIT = 1024;
// "capture-flow-idle": seconds a captured flow is kept without a packet
inline constexpr uint32_t CAPTURE_FLOW_IDLE_DEFAULT = 300;
inline constexpr uint32_t CAPTURE_FLOW_IDLE_MIN = 10;
inline constexpr uint32_t CAPTURE_FLOW_IDLE_MAX = 3600;

// Reads the configuration file into cfg (zeroed first), in key order;
// the first fault prints its message to standard output and returns 1.
// Also derives guid. 0 on success.
[[nodiscard]] uint8_t get_base_cfg_info(const char *path, base_cfg *cfg);

// MD5 of route_mac followed by salt, 32 lowercase hexadecimal digits.
std::string make_guid(const char *route_mac, const char *salt);
