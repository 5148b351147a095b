#include "ctrl/http_server.h"

#include "common/c_owner.h"
#include "common/elog.h"
#include "ctrl/http_reply.h"
#include "ctrl/api_queue.h"
#include "ctrl/api_routes.h"
#include "ctrl/http_guard.h"
#include "ctrl/static_files.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <string_view>
#include <vector>

// One client connection of the server, from its accept to its end.
//
// evhttp shows a connection only once a request on it is complete, so a
// connection is followed from the bufferevent the server makes for it
// (evhttp_set_bevcb): evhttp then takes that bufferevent and sets its
// own callbacks on it, whose argument is the connection. Until the
// connection is "attached" (its evhttp_connection known and its close
// callback set, on the next loop step or its first byte), a reference on
// the bufferevent keeps the record's pointer valid even when evhttp has
// dropped the connection meanwhile (its callbacks are then cleared).
//
// Everything here runs on the server thread.
struct httpd_conn {
    httpd_state *st;
    bufferevent *bev;
    evhttp_connection *evcon;  // null until attached
    evbuffer_cb_entry *input_watch;
    event *timer;              // attach, then the request's deadline, then a deferred close
    char peer[INET6_ADDRSTRLEN];
    bool started;              // its first byte has arrived
    bool dispatched;           // a request is complete: a route runs or its reply goes out
    bool closing;              // to be closed from the loop (the timer)
    // A request whose answer waits for the cloud queue. It has no time
    // limit meanwhile (the cloud's own time-out bounds it) and is never
    // displaced; the queue's bound limits how many there are.
    evhttp_request *waiting;
    std::list<httpd_conn>::iterator self;
};

struct route_binding {
    httpd_state *st;
    const api_route *route;
};

struct httpd_state {
    ctrl_context *ctx;
    event_base *base;
    uint32_t max_conn;
    char self_host[INET_ADDRSTRLEN];
    http_guard_policy policy;
    std::vector<route_binding> routes;
    route_binding console;  // GETs no route takes: the web console's files
    std::list<httpd_conn> conns;  // in accept order
    unsigned displaced;           // since the last report
    time_t displaced_logged;
    api_queue *queue;             // the routes' cloud exchanges
};

namespace {

constexpr timeval kRequestTime{HTTPD_TIMEOUT_SEC, 0};
constexpr timeval kNow{0, 0};

// The end of a record; evhttp is done with its bufferevent or no longer
// holds it.
void drop_conn(httpd_conn *c)
{
    if (c->waiting) api_queue_forget(c->st->queue, c->waiting);
    if (c->input_watch) evbuffer_remove_cb_entry(bufferevent_get_input(c->bev), c->input_watch);
    if (c->timer) event_free(c->timer);
    if (!c->evcon) bufferevent_decref(c->bev);  // the reference taken at accept
    c->st->conns.erase(c->self);
}

void conn_closed_cb(evhttp_connection *, void *arg) noexcept { drop_conn(static_cast<httpd_conn *>(arg)); }

// Learns the record's evhttp_connection. False when evhttp has dropped
// the connection already (the record is then gone).
bool attach_conn(httpd_conn *c)
{
    if (c->evcon) return true;
    bufferevent_data_cb readcb = nullptr;
    bufferevent_event_cb eventcb = nullptr;
    void *arg = nullptr;
    bufferevent_getcb(c->bev, &readcb, nullptr, &eventcb, &arg);
    if ((!readcb && !eventcb) || !arg) {
        drop_conn(c);
        return false;
    }
    c->evcon = static_cast<evhttp_connection *>(arg);
    evhttp_connection_set_closecb(c->evcon, conn_closed_cb, c);
    char *addr = nullptr;
    uint16_t port = 0;
    evhttp_connection_get_peer(c->evcon, &addr, &port);
    snprintf(c->peer, sizeof(c->peer), "%s", addr ? addr : "");
    bufferevent_decref(c->bev);
    return true;
}

void close_conn(httpd_conn *c)
{
    // evhttp calls conn_closed_cb, which ends the record
    evhttp_connection_free(c->evcon);
}

void conn_timer_cb(evutil_socket_t, short, void *arg) noexcept
{
    auto *c = static_cast<httpd_conn *>(arg);
    if (!c->evcon) {
        (void)attach_conn(c);
        return;
    }
    if (!c->closing && !c->started && !c->dispatched) return;  // attached before its first step
    if (!c->closing)
        LOG_W("[httpd] the request of %s is not done within %d s, the connection is closed.", c->peer,
              HTTPD_TIMEOUT_SEC);
    close_conn(c);
}

// The first byte starts the request's time; evhttp's own time-out
// restarts with every byte and bounds only the silence between them.
void conn_input_cb(evbuffer *, const evbuffer_cb_info *info, void *arg) noexcept
{
    auto *c = static_cast<httpd_conn *>(arg);
    if (c->started || info->n_added == 0) return;
    c->started = true;
    if (!c->evcon && !attach_conn(c)) return;
    event_add(c->timer, &kRequestTime);
}

// Frees room for a new connection: the oldest connection without a
// complete request of the address that holds the most, so that one host
// cannot crowd out the others; failing that the oldest of all.
void displace_one(httpd_state *st)
{
    httpd_conn *victim = nullptr;
    size_t most = 0;
    for (httpd_conn &c : st->conns) {
        if (c.closing || c.dispatched || !c.evcon) continue;
        size_t n = 0;
        for (const httpd_conn &o : st->conns)
            if (!o.closing && !o.dispatched && o.evcon && strcmp(o.peer, c.peer) == 0) ++n;
        if (n > most) {
            most = n;
            victim = &c;
        }
    }
    if (!victim)
        for (httpd_conn &c : st->conns)
            if (!c.closing && c.evcon && !c.waiting) {
                victim = &c;
                break;
            }
    if (!victim) return;
    ++st->displaced;
    time_t now = time(nullptr);
    if (now - st->displaced_logged >= 10) {
        LOG_W("[httpd] %u connections open, %u displaced (the oldest of %s now).", st->max_conn,
              st->displaced, victim->peer);
        st->displaced = 0;
        st->displaced_logged = now;
    }
    close_conn(victim);
}

// Called by evhttp for every accepted connection before it exists.
bufferevent *new_conn_bev_cb(event_base *base, void *arg) noexcept
{
    auto *st = static_cast<httpd_state *>(arg);
    // the connections accepted before this one in the same step are set
    // up by now
    for (auto it = st->conns.begin(); it != st->conns.end();) {
        httpd_conn &c = *it++;
        (void)attach_conn(&c);
    }
    if (st->conns.size() >= st->max_conn) displace_one(st);
    bufferevent *bev = bufferevent_socket_new(base, -1, 0);
    if (!bev) return nullptr;  // evhttp makes its own, unwatched
    httpd_conn &c = st->conns.emplace_back();
    c.st = st;
    c.bev = bev;
    c.self = std::prev(st->conns.end());
    bufferevent_incref(bev);
    c.timer = event_new(base, -1, 0, conn_timer_cb, &c);
    c.input_watch = evbuffer_add_cb(bufferevent_get_input(bev), conn_input_cb, &c);
    if (c.timer) event_add(c.timer, &kNow);  // attach on the next step
    return bev;
}

httpd_conn *find_conn(httpd_state *st, evhttp_request *req)
{
    evhttp_connection *evcon = evhttp_request_get_connection(req);
    for (httpd_conn &c : st->conns)
        if (c.evcon == evcon || (!c.evcon && evcon && evhttp_connection_get_bufferevent(evcon) == c.bev)) {
            if (!attach_conn(&c)) return nullptr;
            return &c;
        }
    return nullptr;
}

void refuse(evhttp_request *req, http_guard_verdict v, const char *path)
{
    evhttp_connection *evcon = evhttp_request_get_connection(req);
    char *addr = nullptr;
    uint16_t port = 0;
    if (evcon) evhttp_connection_get_peer(evcon, &addr, &port);
    const evkeyvalq *in = evhttp_request_get_input_headers(req);
    switch (v) {
    case GUARD_BAD_FRAMING:
        LOG_W("[httpd] %s from %s: ambiguous body length, refused.", path, addr ? addr : "");
        send_http_error(req, HTTP_BADREQUEST, nullptr);
        break;
    case GUARD_NO_HOST:
        LOG_W("[httpd] %s from %s: no host, refused.", path, addr ? addr : "");
        send_http_error(req, HTTP_BADREQUEST, nullptr);
        break;
    case GUARD_BAD_HOST: {
        const char *host = evhttp_find_header(in, "Host");
        LOG_W("[httpd] %s from %s: host %s is not the router, refused.", path, addr ? addr : "",
              host ? host : "");
        send_http_error(req, 403, "Forbidden");
        break;
    }
    default: {
        const char *origin = evhttp_find_header(in, "Origin");
        LOG_W("[httpd] %s from %s: origin %s is not allowed, refused.", path, addr ? addr : "",
              origin ? origin : "");
        send_http_error(req, 403, "Forbidden");
        break;
    }
    }
}

// Every route is served through here: the checks, then the route, and a
// route that writes no reply has its connection closed after it.
void route_cb(evhttp_request *req, void *arg) noexcept
{
    auto *b = static_cast<route_binding *>(arg);
    httpd_state *st = b->st;
    if (httpd_conn *c = find_conn(st, req)) c->dispatched = true;  // no longer a victim
    // HTTP/1.1 makes Host mandatory; an older client may leave it out
    const bool http11 = req->major > 1 || (req->major == 1 && req->minor >= 1);
    http_guard_verdict v = check_request_headers(evhttp_request_get_input_headers(req), st->policy, http11);
    bool no_reply = false;
    if (v != GUARD_PASS) {
        refuse(req, v, b->route->path);
    } else {
        b->route->handler(req, st->ctx);
        no_reply = b->route->no_reply;
    }
    httpd_conn *c = find_conn(st, req);
    if (!c) return;
    if (api_queue_holds(st->queue, req)) {
        // neither this server's limit nor evhttp's applies while the
        // cloud takes its time; they start again with the answer
        c->waiting = req;
        event_del(c->timer);
        bufferevent_set_timeouts(c->bev, nullptr, nullptr);
        return;
    }
    if (no_reply) {
        // evhttp is still on this connection's stack: closed from the loop
        c->closing = true;
        event_add(c->timer, &kNow);
    } else {
        event_add(c->timer, &kRequestTime);  // the time of the reply
    }
}

// The queue is about to answer req: the reply has the time any reply has.
void answer_hook(void *arg, evhttp_request *req) noexcept
{
    auto *st = static_cast<httpd_state *>(arg);
    for (httpd_conn &c : st->conns) {
        if (c.waiting != req) continue;
        c.waiting = nullptr;
        evhttp_connection_set_timeout(c.evcon, HTTPD_TIMEOUT_SEC);
        event_add(c.timer, &kRequestTime);
        return;
    }
}

// evhttp closes a finished connection before it takes the descriptor
// out of the backend. With epoll that is a system call on a number that
// another thread (a cloud exchange) may have reopened meanwhile; poll
// keeps its set in memory, and this server has a bounded number of
// connections.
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

void httpd_state_free::operator()(httpd_state *st) const noexcept
{
    if (st->ctx->api_jobs == st->queue) st->ctx->api_jobs = nullptr;
    // evhttp_free has ended the attached ones; what is left was never attached
    while (!st->conns.empty()) {
        httpd_conn &c = st->conns.front();
        if (c.evcon) {  // not expected: its bufferevent is evhttp's to free
            if (c.timer) event_free(c.timer);
            st->conns.pop_front();
            continue;
        }
        drop_conn(&c);
    }
    api_queue_free(st->queue);
    delete st;
}

httpd_state_ptr httpd_setup(event_base *base, evhttp *http, ctrl_context *ctx)
{
    httpd_state_ptr st(new httpd_state{});
    st->ctx = ctx;
    st->base = base;
    st->max_conn = ctx->cfg.httpd_max_conn ? ctx->cfg.httpd_max_conn : 1;
    struct in_addr a{ctx->cfg.httpd_svr};
    inet_ntop(AF_INET, &a, st->self_host, sizeof(st->self_host));
    http_guard_policy &p = st->policy;
    p.self_host = st->self_host;
    p.self_port = ctx->cfg.httpd_port;
    for (uint8_t i = 0; i < ctx->cfg.httpd_origin_count && i < HTTPD_GUARD_LIST_MAX; ++i)
        p.origins[p.origin_count++] = ctx->cfg.httpd_origins[i];
    for (uint8_t i = 0; i < ctx->cfg.httpd_host_count && i < HTTPD_GUARD_LIST_MAX; ++i)
        p.hosts[p.host_count++] = ctx->cfg.httpd_hosts[i];

    st->queue = api_queue_new(base, ctx, st->max_conn < HTTPD_QUEUE_MAX ? st->max_conn : HTTPD_QUEUE_MAX,
                              answer_hook, st.get());
    if (!st->queue) return nullptr;
    ctx->api_jobs = st->queue;

    evhttp_set_timeout(http, HTTPD_TIMEOUT_SEC);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
    evhttp_set_max_body_size(http, HTTPD_MAX_BODY);
    evhttp_set_max_headers_size(http, HTTPD_MAX_HEADERS);
    evhttp_set_bevcb(http, new_conn_bev_cb, st.get());
    st->routes.reserve(API_ROUTE_COUNT);
    bool failed = false;
    for (size_t i = 0; i < API_ROUTE_COUNT; ++i) {
        st->routes.push_back({st.get(), &API_ROUTES[i]});
        failed |= evhttp_set_cb(http, API_ROUTES[i].path, route_cb, &st->routes.back()) != 0;
    }
    if (failed) return nullptr;
    // The console's files pass the same origin and host checks as the API.
    static const api_route kConsole{"/", static_file_cb, false};
    st->console = {st.get(), &kConsole};
    evhttp_set_gencb(http, route_cb, &st->console);
    return st;
}

// The cloud, login and capture threads are running by now: exit()'s
// handlers (the TLS library's among them) would tear down what they hold,
// and can hang there, so the process ends without them.
[[noreturn]] static void httpd_start_failed()
{
    fflush(stdout);
    _exit(1);
}

void *httpd_thread(void *arg)
{
    auto *ctx = static_cast<ctrl_context *>(arg);
    LOG_I("[acc] httpd pthread ID = %ld.", static_cast<long>(syscall(SYS_gettid)));
    event_base_ptr base(new_http_base());
    if (!base) {
        LOG_E("[httpd] httpd start failed! httpd port %d.", ctx->cfg.httpd_port);
        httpd_start_failed();
    }
    evhttp_ptr owner(evhttp_new(base.get()));
    evhttp *http = owner.get();
    char addr[INET_ADDRSTRLEN];
    struct in_addr a{ctx->cfg.httpd_svr};
    inet_ntop(AF_INET, &a, addr, sizeof(addr));
    if (!http || evhttp_bind_socket(http, addr, ctx->cfg.httpd_port) != 0) {
        LOG_E("[httpd] httpd start failed! httpd port %d.", ctx->cfg.httpd_port);
        httpd_start_failed();
    }
    ctx->http_base = base.get();
    ctx->http_server = http;
    httpd_state_ptr st = httpd_setup(base.get(), http, ctx);
    if (!st) httpd_start_failed();

    // before the first request: connections wait in the listen queue
    api_before_serving(ctx);

    event_base_dispatch(base.get());
    // the stop path reads these: cleared before what they name goes
    ctx->http_server = nullptr;
    owner.reset();
    st.reset();
    ctx->http_base = nullptr;
    base.reset();
    return nullptr;
}
