// The acceleration thread of acc-ctrl: control datagrams from the local
// API, the effects of every state change (acc_state.h), the master link
// to the granted node (handshake, heartbeats, re-connection) and the
// periodic step of the state machine. The echo thread is in
// echo_thread.h, the watch of acc-proxy in proxy_watch.h.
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

enum master_state_value : uint8_t {
    MASTER_NONE = 0,
    MASTER_METHOD_SENT = 1,
    MASTER_AUTH_SENT = 2,
    MASTER_CONNECT_SENT = 3,
    MASTER_CONNECTED = 4,
};

// Before the HTTP server thread starts: the eventfd that wakes the
// acceleration thread for a state change recorded elsewhere, in its
// epoll set and registered as the owner's (acc_state.h). 0, or 1 (the
// callers then apply their changes themselves).
[[nodiscard]] uint8_t acc_thread_prepare(ctrl_context *ctx);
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
