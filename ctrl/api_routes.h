// The local API's route table: what the server serves, and the step it
// runs once before the first request. The one place that knows both the
// server and the route files.
#pragma once

#include "ctrl/ctrl_context.h"

#include <cstddef>

struct evhttp_request;

struct api_route {
    const char *path;
    void (*handler)(evhttp_request *, void *);  // arg: the ctrl_context
};

extern const api_route API_ROUTES[];
extern const size_t API_ROUTE_COUNT;

// The automatic login from the user-info file.
void api_before_serving(ctrl_context *ctx);
