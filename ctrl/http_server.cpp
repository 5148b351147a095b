#include "ctrl/http_server.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ctrl/api_routes.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/http.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

// evhttp closes a finished connection before it takes the descriptor
// out of the backend. With epoll that is a system call on a number that
// another thread (a cloud exchange) may have reopened meanwhile; poll
// keeps its set in memory, and this server has few connections at once.
namespace {
event_base *new_http_base()
{
    event_config *cfg = event_config_new();
    if (!cfg) return nullptr;
    event_config_avoid_method(cfg, "epoll");
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    return base;
}
}  // namespace

void *httpd_thread(void *arg)
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    LOG_I("[acc] httpd pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    event_base_ptr base(new_http_base());
    if (!base) {
        LOG_E("[httpd] httpd start failed! httpd port %d.", ctx->cfg.httpd_port);
        exit(1);
    }
    evhttp_ptr owner(evhttp_new(base.get()));
    evhttp *http = owner.get();
    char addr[INET_ADDRSTRLEN];
    struct in_addr a{ctx->cfg.httpd_svr};
    inet_ntop(AF_INET, &a, addr, sizeof(addr));
    if (!http || evhttp_bind_socket(http, addr, ctx->cfg.httpd_port) != 0) {
        LOG_E("[httpd] httpd start failed! httpd port %d.", ctx->cfg.httpd_port);
        exit(1);
    }
    ctx->http_base = base.get();
    ctx->http_server = http;
    evhttp_set_timeout(http, HTTPD_TIMEOUT_SEC);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
    evhttp_set_max_body_size(http, HTTPD_MAX_BODY);
    evhttp_set_max_headers_size(http, HTTPD_MAX_HEADERS);
    bool failed = false;
    for (size_t i = 0; i < API_ROUTE_COUNT; ++i)
        failed |= evhttp_set_cb(http, API_ROUTES[i].path, API_ROUTES[i].handler, ctx) != 0;
    if (failed) exit(1);

    // before the first request: connections wait in the listen queue
    api_before_serving(ctx);

    event_base_dispatch(base.get());
    // the stop path reads these: cleared before what they name goes
    ctx->http_server = nullptr;
    owner.reset();
    ctx->http_base = nullptr;
    base.reset();
    return nullptr;
}
