// The local API's HTTP server thread. The routes it serves come from
// api_routes.h; the replies' helpers are in http_reply.h.
#pragma once

#include "ctrl/ctrl_context.h"
#include "ctrl/http_reply.h"

#include <cstddef>

// Largest request body the server accepts; larger ones are refused by
// the server layer.
inline constexpr size_t HTTPD_MAX_BODY = 64 * 1024;
inline constexpr size_t HTTPD_MAX_HEADERS = 16 * 1024;
inline constexpr int HTTPD_TIMEOUT_SEC = 8;

// Thread body of the HTTP server; arg is the ctrl_context. Binds, runs
// the automatic login, then serves until the loop is broken.
void *httpd_thread(void *arg);
