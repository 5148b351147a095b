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

// Download proxy limits, read by each download proxy thread when it
// starts: "download-idle-timeout" (seconds without a byte moving, or for
// a request head to arrive whole) and "download-max-connections" (open
// connections of each of the two ports).
inline constexpr uint32_t DL_IDLE_TIMEOUT_DEFAULT = 60;
inline constexpr uint32_t DL_IDLE_TIMEOUT_MAX = 86400;
inline constexpr uint32_t DL_MAX_CONNS_DEFAULT = 256;
inline constexpr uint32_t DL_MAX_CONNS_MAX = 65535;
extern uint32_t g_uiDlIdleTimeout;
extern uint32_t g_uiDlMaxConns;
// "tcp-handshake-timeout": how long a forwarded TCP connection may take
// from its accept to the node's CONNECT reply, in milliseconds.
inline constexpr uint32_t TCP_HANDSHAKE_TIMEOUT_DEFAULT_S = 5;
inline constexpr uint32_t TCP_HANDSHAKE_TIMEOUT_MAX_S = 300;
extern uint32_t g_uiTcpHandshakeMs;
// "tcp-half-close-timeout": seconds a TCP connection of which one
// direction has ended may go without a byte moving before it is
// released.
inline constexpr uint32_t TCP_HALF_CLOSE_TIMEOUT_DEFAULT_S = 60;
inline constexpr uint32_t TCP_HALF_CLOSE_TIMEOUT_MAX_S = 86400;
extern uint32_t g_uiTcpHalfCloseS;
// "tcp-pipe-size": bytes each pipe of the TCP relay is asked to hold
// (pipe_pool.h); the kernel may grant less.
inline constexpr uint32_t TCP_PIPE_SIZE_MIN = 4096;
inline constexpr uint32_t TCP_PIPE_SIZE_MAX = 16u << 20;

// Upper bounds of the UDP flow keys (defaults in conn_table.h); the
// unanswered time-out stays below the 30 s idle one.
inline constexpr uint32_t UDP_FLOWS_MAX = 65535;
inline constexpr uint32_t UDP_UNANSWERED_TIMEOUT_MAX_S = 29;

// "log" and "script-cfg". 0, or 1 (printed: the logger is not open yet).
[[nodiscard]] uint8_t get_log_file(PROXY_CONTEXT *ctx);
// The warning get_log_file found while the logger was not open (null:
// none); cleared by the call.
const char *take_pending_cfg_warning();
// The remaining keys. 0, or 1 (logged).
[[nodiscard]] uint8_t get_base_cfg_info(PROXY_CONTEXT *ctx);
