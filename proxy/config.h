// Start-up of acc-proxy: command line, configuration file, logger,
// locks, containers, listening sockets, event instances and the
// management socket; the client script; the exit path. All operations
// return 0 on success and non-zero on failure.
#pragma once

#include "proxy/conn_table.h"
#include "proxy/proxy_context.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// init_cfg_options: the first argument is not "--config...".
inline constexpr uint8_t CFG_ERR_ARGV = 12;
inline constexpr int TCP_LISTEN_BACKLOG = 1024;
inline constexpr size_t CLIENT_SCRIPT_TEXT_LEN = 512;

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

[[nodiscard]] uint8_t init_cfg_options(PROXY_CONTEXT *ctx, int argc, char **argv);
[[nodiscard]] uint8_t get_log_file(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t get_base_cfg_info(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t mutex_init(PROXY_CONTEXT *ctx);
void mutex_destroy(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t init_stl(PROXY_CONTEXT *ctx);

// Runs all three; non-zero when any failed.
[[nodiscard]] uint8_t socket_handle_init(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t create_tcp_proxy_event_handle(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t create_route_tcp_proxy(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t create_udp_proxy_event_handle(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t create_route_udp_proxy(PROXY_CONTEXT *ctx);
[[nodiscard]] uint8_t create_manage_handle(PROXY_CONTEXT *ctx);

// Raises RLIMIT_NOFILE as far as the system allows and logs the result.
void raise_nofile_limit();

// The shell command of the client script for online (1) or offline (0)
// into cmd (at least CLIENT_SCRIPT_TEXT_LEN bytes). 0, or 1 for a bad
// argument or a text that does not fit.
[[nodiscard]] uint8_t build_client_script_cmd(const PROXY_CONTEXT *ctx, uint8_t online, char *cmd,
                                              size_t size);
// Runs the client script and waits for it; its exit status is not used.
// Does nothing when no script is configured.
[[nodiscard]] uint8_t client_script_callback(PROXY_CONTEXT *ctx, uint8_t online);

void destroy_cfg_options(PROXY_CONTEXT *ctx);

// "[tcp] a:p <--> a:p." at debug level, from src and dst when both are
// given, else from rec.
void print_tcp_addr_info(const sockaddr_in *src, const sockaddr_in *dst,
                         const TCP_CONNTRACK_INFO *rec);
