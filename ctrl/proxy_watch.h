// The watch of acc-proxy from the acceleration thread: acc-proxy may be
// started again (and lose the session's configuration) or fall silent
// while acc-ctrl accelerates, and may still redirect a device for an
// acc-ctrl that is gone.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstdint>

// acc-proxy is asked for its configuration this often while accelerating;
// this many unanswered checks in a row end the acceleration.
inline constexpr int64_t PROXY_WATCH_PERIOD_MS = 5000;
inline constexpr uint32_t PROXY_SILENT_LIMIT = 3;
// Clearing a proxy that may hold a session without a controller is
// retried while idle, with this back-off.
inline constexpr uint32_t PROXY_CLEAR_RETRY_FIRST_MS = 5000;
inline constexpr uint32_t PROXY_CLEAR_RETRY_MAX_MS = 300000;

// Start-up, before any thread: acc-proxy may still redirect a device for
// an acc-ctrl that is gone. It is told to end its session (its client
// script undoes the redirection) and the address sets go. A proxy that
// does not answer is cleared later by the watch.
void clear_proxy_at_start(ctrl_context *ctx);
// One step of the watch (on the acceleration thread; now_ms on a
// monotonic clock). While accelerating: a proxy that lost its
// configuration (it was started again) gets the session again; one that
// stays silent ends the acceleration as a failed link. While idle: a
// proxy that may still hold a session is cleared once it answers.
void watch_proxy(ctrl_context *ctx, int64_t now_ms);
