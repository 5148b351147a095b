// Start-up of acc-proxy as a linear list of steps, each failure naming
// its step: command line, configuration, logger, locks, containers,
// listening sockets, event instances and the management socket; and the
// exit path. All operations return 0 on success and non-zero on failure.
//
// Layer: start-up. Includes the configuration, the store and the tables.
#pragma once

#include "proxy/proxy_context.h"

#include <cstdint>

// init_cfg_options: the first argument is not "--config...".
inline constexpr uint8_t CFG_ERR_ARGV = 12;
inline constexpr int TCP_LISTEN_BACKLOG = 1024;

[[nodiscard]] uint8_t init_cfg_options(PROXY_CONTEXT *ctx, int argc, char **argv);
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
// Descriptors the configured caps may take at once: two per UDP flow of
// each accelerated device at its cap, two per download connection on each
// download port, and NOFILE_RESERVE for the listeners, the event
// instances, the logger and the relayed TCP connections' share.
inline constexpr uint64_t NOFILE_RESERVE = 256;
uint64_t nofile_budget();
// Warns when the open-file limit is below nofile_budget().
void check_nofile_budget();

void destroy_cfg_options(PROXY_CONTEXT *ctx);
