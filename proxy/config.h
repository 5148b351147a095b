// The configuration file of acc-proxy: the logger's path and the client
// script first (before the logger is open), then the addresses, ports
// and certificate files. Start-up (startup.h) calls these in order.
//
// Layer: configuration. Includes the context only.
#pragma once

#include "proxy/proxy_context.h"

#include <cstdint>

// Set-backend flag from "ipset-enable": 1 the set service, 0 the kernel.
extern uint8_t g_ucIpsetEnable;

// "log" and "script-cfg". 0, or 1 (printed: the logger is not open yet).
[[nodiscard]] uint8_t get_log_file(PROXY_CONTEXT *ctx);
// The warning get_log_file found while the logger was not open (null:
// none); cleared by the call.
const char *take_pending_cfg_warning();
// The remaining keys. 0, or 1 (logged).
[[nodiscard]] uint8_t get_base_cfg_info(PROXY_CONTEXT *ctx);
