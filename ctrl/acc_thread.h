// The acceleration thread of acc-ctrl: control datagrams from the local
// API, the master link to the granted node (handshake, heartbeats,
// re-connection), the periodic step of the state machine and the echo
// thread that grades the path.
#pragma once

#include "ctrl/ctrl_context.h"

#include <json-c/json.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t MASTER_PORT = 9999;
inline constexpr size_t ACC_READ_MAX = 1024;       // one datagram or chunk
inline constexpr int ACC_EPOLL_MAX_EVENTS = 256;
inline constexpr int ACC_EPOLL_WAIT_MS = 5000;
inline constexpr int64_t MASTER_DIAL_TIMEOUT_SEC = 4;
inline constexpr int64_t MASTER_HEARTBEAT_SEC = 4;  // sent when more than this has passed
inline constexpr int64_t MASTER_RECONNECT_LIMIT_SEC = 61;
inline constexpr int MASTER_FIRST_SETUP_RETRIES = 6;  // so at most 7 connections
inline constexpr size_t MASTER_CRED_MAX = 31;
inline constexpr int ECHO_WINDOW = 100;
inline constexpr int ECHO_WAIT_MS = 200;
inline constexpr int ECHO_PERIOD_SEC = 2;
// acc-proxy is asked for its configuration this often while accelerating;
// this many unanswered checks in a row end the acceleration.
inline constexpr int64_t PROXY_WATCH_PERIOD_MS = 5000;
inline constexpr uint32_t PROXY_SILENT_LIMIT = 3;
// Clearing a proxy that may hold a session without a controller is
// retried while idle, with this back-off.
inline constexpr uint32_t PROXY_CLEAR_RETRY_FIRST_MS = 5000;
inline constexpr uint32_t PROXY_CLEAR_RETRY_MAX_MS = 300000;


enum master_state_value : uint8_t {
    MASTER_NONE = 0,
    MASTER_METHOD_SENT = 1,
    MASTER_AUTH_SENT = 2,
    MASTER_CONNECT_SENT = 3,
    MASTER_CONNECTED = 4,
};

// Registers the node table's clear hook and starts the (joinable)
// acceleration thread. 0, or 1 when the thread cannot be created.
[[nodiscard]] uint8_t acc_thread_start(ctrl_context *ctx, pthread_t *tid);
// Thread body; arg is the ctrl_context. Never returns.
void *acc_game_thread(void *arg);

// One readable descriptor of the loop. 0, or non-zero when the read or
// its handling failed.
[[nodiscard]] uint8_t rcv_data(ctrl_context *ctx, int fd);
// One control datagram's text. 0, 1 when it is not JSON or lacks "Cmd".
[[nodiscard]] uint8_t proc_acc_control_data(ctrl_context *ctx, const char *text, size_t len);
[[nodiscard]] uint8_t contrl_acc_game(ctrl_context *ctx, json_object *msg);
void receive_ctrl_log_level_data(json_object *msg);
// The periodic step. 0, or 1 when a step of it failed.
[[nodiscard]] uint8_t proc_acc_game_state(ctrl_context *ctx);

// Start-up, before any thread: acc-proxy may still redirect a device for
// an acc-ctrl that is gone. It is told to end its session (its client
// script undoes the redirection) and the address sets go. A proxy that
// does not answer is cleared later by the watch.
void clear_proxy_at_start(ctrl_context *ctx);
// The watch of acc-proxy (a step of the acceleration thread; now_ms on a
// monotonic clock). While accelerating: a proxy that lost its
// configuration (it was started again) gets the session again; one that
// stays silent ends the acceleration as a failed link. While idle: a
// proxy that may still hold a session is cleared once it answers.
void watch_proxy(ctrl_context *ctx, int64_t now_ms);

// Master link.
[[nodiscard]] uint8_t create_proxy_master(ctrl_context *ctx);
[[nodiscard]] uint8_t proc_master_connect_event(ctrl_context *ctx, const uint8_t *data, size_t len);
// The authentication message into buf (at least 2 + 2 x 31 + 2 bytes):
// 01, lengths and texts, then 04 06 on a re-made link. Its length, or 0
// when a credential is empty or longer than 31 bytes.
size_t master_encp_auth_message(uint8_t *buf, size_t size, const char *user, const char *password,
                                bool redial);
// The three replies, each exactly 2 bytes. 0 when it is the expected one.
[[nodiscard]] uint8_t master_select_method_response(const uint8_t *data, size_t len);
[[nodiscard]] uint8_t master_auth_response(const uint8_t *data, size_t len);
[[nodiscard]] uint8_t master_connect_response(const uint8_t *data, size_t len);

// Echo thread and its grading.
[[nodiscard]] uint8_t acc_game_udp_echo(ctrl_context *ctx);
void *acc_node_delay_with_udp(void *arg);

// The probe window of the echo thread.
struct echo_window {
    uint8_t answered[ECHO_WINDOW];  // 1 answered, 0 lost; all 1 at start
    uint32_t total;                 // probes sent
    uint32_t block_answered;        // answered in the current block of 100
    uint32_t lost;                  // lost flags in the window
    uint64_t block_sum_ms;          // round trips of the current block
};
struct net_state {
    uint32_t delay;      // average round trip, ms; kept when nothing answered
    uint8_t stability;   // 0 good .. 4 bad
    uint8_t pkg_loss;    // lost flags mod 100
};
// Grades the path from the window; *base_avr is the smallest average
// seen since the echo thread started (0: none yet).
void calculate_net_state(const echo_window &w, uint64_t *base_avr, net_state *st);
