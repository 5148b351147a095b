// The local API's HTTP server thread. The routes it serves come from
// api_routes.h; the replies' helpers are in http_reply.h.
#pragma once

#include "ctrl/ctrl_context.h"
#include "ctrl/http_reply.h"

#include <cstddef>
#include <memory>

struct event_base;
struct evhttp;

// Largest request body the server accepts; larger ones are refused by
// the server layer.
inline constexpr size_t HTTPD_MAX_BODY = 64 * 1024;
inline constexpr size_t HTTPD_MAX_HEADERS = 16 * 1024;
// Idle limit of a connection, and the time a request has from its first
// byte to arrive whole (and its reply from then on to go out).
inline constexpr int HTTPD_TIMEOUT_SEC = 8;
// Requests that may wait for the cloud at once (at most the connection
// cap); more are answered ACC_ERR_RESOURCES.
inline constexpr size_t HTTPD_QUEUE_MAX = 64;

// The server's connections and the checks of its requests. Must outlive
// the evhttp it was set up on.
struct httpd_state;
struct httpd_state_free {
    void operator()(httpd_state *st) const noexcept;
};
using httpd_state_ptr = std::unique_ptr<httpd_state, httpd_state_free>;

// Sets http up as acc-ctrl serves: time-out, methods, limits, the
// connection cap, the header checks, the cloud queue (ctx->api_jobs) and
// the routes of api_routes.h, each called with ctx. Null when a route
// cannot be registered or the queue cannot be made.
httpd_state_ptr httpd_setup(event_base *base, evhttp *http, ctrl_context *ctx);

// Thread body of the HTTP server; arg is the ctrl_context. Binds, runs
// the automatic login, then serves until the loop is broken.
void *httpd_thread(void *arg);
