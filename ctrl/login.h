// Login, session and binding routes and the cloud exchanges behind them.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstddef>
#include <cstdint>

struct evhttp_request;

inline constexpr int64_t LOGIN_TG_ID = 860769138;
inline constexpr size_t AUTO_LOGIN_BUF_SIZE = 1024;
inline constexpr const char *UNINSTALL_SCRIPT = "/tmp/tavuro_uninstall.sh";

enum bind_type : uint8_t { BIND_TYPE_BIND = 1, BIND_TYPE_UNBIND = 2, BIND_TYPE_CHECK = 3 };

void login_request_cb(evhttp_request *req, void *arg) noexcept;
void bind_ctrl_cb(evhttp_request *req, void *arg) noexcept;

// Automatic login from the user-info file; run once by the server
// thread before serving. The file is read and checked at once; the cloud
// exchange is queued like the API's (api_queue.h), retried with back-off
// (first delay, doubled, capped) until the cloud accepts or refuses it
// or a login through the API has changed the session.
void restore_user_login(ctrl_context *ctx);
inline constexpr uint32_t AUTO_LOGIN_RETRY_FIRST_MS = 2000;
inline constexpr uint32_t AUTO_LOGIN_RETRY_MAX_MS = 60000;
inline constexpr long AUTO_LOGIN_TIMEOUT_SEC = 20;  // one attempt
// How long a login of another account waits for the old acceleration's stop.
inline constexpr uint32_t LOGIN_STOP_WAIT_MS = 5000;
inline constexpr uint32_t LOGIN_STOP_POLL_MS = 10;

// Query parameters of "/route/Login" into *lr. 0 or 37.
[[nodiscard]] uint8_t parse_uri_params(evhttp_request *req, login_request_t *lr);
// Checks the login body in buf (NUL-terminated, cap bytes), stores its
// keys in ctx->login_request and rewrites it in place as the body
// forwarded to the cloud; may drop the current session.
[[nodiscard]] uint8_t parse_login_request_data(ctrl_context *ctx, char *buf, size_t cap);
// Cloud login reply into ctx->login_reply (login_record.h).
[[nodiscard]] uint8_t parse_login_rsp_data(ctrl_context *ctx, const char *data, size_t len);
// The version check on the calling thread, exchanges included ("/route/Login"
// queues its own).
[[nodiscard]] uint8_t get_upgrade_cfg_url(ctrl_context *ctx);
[[nodiscard]] uint8_t check_version(ctrl_context *ctx);
// The binding control run on the calling thread, cloud exchange included
// (the routes queue theirs: api_queue.h).
[[nodiscard]] uint8_t proc_bind_control(ctrl_context *ctx, uint8_t type);
