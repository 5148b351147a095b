// The simulator's sockets: HTTPS and HTTP listeners (libevent evhttp, TLS
// through OpenSSL bufferevents), the UDP collector and the control
// listener, all on one event loop.
#include "sim/sim_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

namespace {

// One HTTP listener and the name of the service it plays.
struct http_service {
    sim_context *ctx = nullptr;
    const char *name = "";
    SSL_CTX *tls = nullptr; // null: plain HTTP
    evhttp_ptr http;
};

// A reply waiting for its delay, or for the next loop pass when it closes
// the connection (a callback never frees the connection it runs in).
struct pending_reply {
    http_service *svc = nullptr;
    evhttp_request *req = nullptr;
    sim_record rec;
    reply_entry entry;
    event_ptr timer;
};

struct pending_datagram {
    sockaddr_in to{};
    std::string bytes;
    event_ptr timer;
};

struct sim_server {
    sim_context *ctx = nullptr;
    event_base_ptr base;
    ssl_ctx_ptr tls;
    http_service api, web, fp, control;
    int udp_fd = -1;
    event_ptr udp_event;
    event_ptr sigint, sigterm;
    std::list<pending_reply> pending;
    std::list<pending_datagram> pending_udp;
};

sim_server *g_server = nullptr; // for the timer trampolines only

const char *method_name(evhttp_cmd_type t)
{
    switch (t) {
    case EVHTTP_REQ_GET: return "GET";
    case EVHTTP_REQ_POST: return "POST";
    case EVHTTP_REQ_HEAD: return "HEAD";
    case EVHTTP_REQ_PUT: return "PUT";
    case EVHTTP_REQ_DELETE: return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE: return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH: return "PATCH";
    }
    return "?";
}

std::string addr_text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string buffer_text(evbuffer *buf)
{
    std::string s(evbuffer_get_length(buf), '\0');
    if (!s.empty()) evbuffer_copyout(buf, s.data(), s.size());
    return s;
}

sim_record read_request(http_service *svc, evhttp_request *req)
{
    sim_record rec;
    rec.service = svc->name;
    rec.method = method_name(evhttp_request_get_command(req));
    rec.uri = evhttp_request_get_uri(req);
    size_t q = rec.uri.find('?');
    rec.path = rec.uri.substr(0, q);
    if (q != std::string::npos) rec.query = rec.uri.substr(q + 1);
    size_t frag = rec.query.find('#');
    if (frag != std::string::npos) rec.query.resize(frag);
    evkeyvalq *hdrs = evhttp_request_get_input_headers(req);
    for (evkeyval *h = hdrs->tqh_first; h; h = h->next.tqe_next) rec.headers.emplace_back(h->key, h->value);
    if (const char *host = evhttp_find_header(hdrs, "Host")) rec.host = host;
    rec.body = buffer_text(evhttp_request_get_input_buffer(req));
    if (evhttp_connection *evcon = evhttp_request_get_connection(req)) {
        char *addr = nullptr;
        ev_uint16_t port = 0;
        evhttp_connection_get_peer(evcon, &addr, &port);
        rec.peer = std::string(addr ? addr : "") + ":" + std::to_string(port);
    }
    return rec;
}

void send_reply(evhttp_request *req, const rendered_reply &r)
{
    evkeyvalq *out = evhttp_request_get_output_headers(req);
    evhttp_add_header(out, "Content-Type", r.content_type.c_str());
    for (const auto &[k, v] : r.headers) evhttp_add_header(out, k.c_str(), v.c_str());
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        evhttp_send_error(req, 500, "out of memory");
        return;
    }
    evbuffer_add(buf, r.body.data(), r.body.size());
    evhttp_send_reply(req, r.status, nullptr, buf);
    evbuffer_free(buf);
}

void finish_reply(http_service *svc, evhttp_request *req, const sim_record &rec, const reply_entry &entry)
{
    if (entry.close) {
        // A client that left already detached the request: sending frees it.
        if (evhttp_connection *evcon = evhttp_request_get_connection(req)) evhttp_connection_free(evcon);
        else evhttp_send_error(req, 500, nullptr);
        printf("[sim] #%llu %s closed without reply\n", (unsigned long long)rec.seq, rec.endpoint.c_str());
        return;
    }
    rendered_reply r;
    std::string err;
    if (render_reply(*svc->ctx, rec, entry, r, err)) {
        printf("[sim] #%llu %s reply failed: %s\n", (unsigned long long)rec.seq, rec.endpoint.c_str(), err.c_str());
        r = rendered_reply{};
        r.status = 500;
        r.content_type = "text/plain";
        r.body = err;
    }
    printf("[sim] #%llu %s -> %d, %zu bytes\n", (unsigned long long)rec.seq, rec.endpoint.c_str(), r.status,
           r.body.size());
    send_reply(req, r);
}

void on_pending_timer(evutil_socket_t, short, void *arg) noexcept
{
    auto *p = static_cast<pending_reply *>(arg);
    finish_reply(p->svc, p->req, p->rec, p->entry);
    for (auto it = g_server->pending.begin(); it != g_server->pending.end(); ++it)
        if (&*it == p) {
            g_server->pending.erase(it);
            break;
        }
}

void on_service_request(evhttp_request *req, void *arg) noexcept
{
    auto *svc = static_cast<http_service *>(arg);
    sim_context &ctx = *svc->ctx;
    sim_record rec = read_request(svc, req);
    rec.endpoint = match_endpoint(rec.service, rec.path, rec.body);
    add_record(ctx, rec);
    rec.seq = ctx.records.back().seq;
    printf("[sim] #%llu %s %s %s %s from %s\n", (unsigned long long)rec.seq, rec.service.c_str(), rec.method.c_str(),
           rec.uri.c_str(), rec.endpoint.c_str(), rec.peer.c_str());
    reply_entry entry = take_reply(ctx, rec.endpoint);
    if (entry.delay_ms == 0 && !entry.close) {
        finish_reply(svc, req, rec, entry);
        return;
    }
    auto &p = g_server->pending.emplace_back();
    p.svc = svc;
    p.req = req;
    p.rec = std::move(rec);
    p.entry = std::move(entry);
    p.timer.reset(evtimer_new(g_server->base.get(), on_pending_timer, &p));
    timeval tv{static_cast<time_t>(p.entry.delay_ms / 1000), static_cast<suseconds_t>(p.entry.delay_ms % 1000) * 1000};
    if (!p.timer || evtimer_add(p.timer.get(), &tv) != 0) {
        evhttp_send_error(req, 500, "timer failed");
        g_server->pending.pop_back();
    }
}

void on_control_request(evhttp_request *req, void *arg) noexcept
{
    auto *svc = static_cast<http_service *>(arg);
    sim_record rec = read_request(svc, req);
    std::string out;
    int status = handle_control(*svc->ctx, rec.method, rec.path, rec.query, rec.body, out);
    rendered_reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(out);
    send_reply(req, r);
}

bufferevent *make_tls_bev(event_base *base, void *arg) noexcept
{
    auto *svc = static_cast<http_service *>(arg);
    SSL *ssl = SSL_new(svc->tls);
    if (!ssl) return nullptr;
    bufferevent *bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
    if (bev) bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
    return bev;
}

sim_result start_http(sim_server &srv, http_service &svc, const char *name, const std::string &addr, uint16_t port,
                      bool tls, bool control, uint16_t &bound, std::string &err)
{
    svc.ctx = srv.ctx;
    svc.name = name;
    svc.http.reset(evhttp_new(srv.base.get()));
    if (!svc.http) {
        err = std::string(name) + ": evhttp_new failed";
        return SIM_ERR;
    }
    if (tls) {
        svc.tls = srv.tls.get();
        evhttp_set_bevcb(svc.http.get(), make_tls_bev, &svc);
    }
    // Every method reaches the handler, so odd requests are recorded too.
    evhttp_set_allowed_methods(svc.http.get(), 0xffff);
    // Scripted delays may exceed libevent's default connection time-out.
    evhttp_set_timeout(svc.http.get(), 3600);
    evhttp_set_gencb(svc.http.get(), control ? on_control_request : on_service_request, &svc);
    evhttp_bound_socket *bs = evhttp_bind_socket_with_handle(svc.http.get(), addr.c_str(), port);
    if (!bs) {
        err = std::string(name) + ": cannot listen on " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
        return SIM_ERR;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(evhttp_bound_socket_get_fd(bs), reinterpret_cast<sockaddr *>(&a), &len);
    bound = ntohs(a.sin_port);
    return SIM_OK;
}

void on_udp_timer(evutil_socket_t, short, void *arg) noexcept
{
    auto *p = static_cast<pending_datagram *>(arg);
    if (sendto(g_server->udp_fd, p->bytes.data(), p->bytes.size(), 0, reinterpret_cast<sockaddr *>(&p->to),
               sizeof p->to) < 0)
        printf("[sim] collector answer to %s failed: %s\n", addr_text(p->to).c_str(), strerror(errno));
    for (auto it = g_server->pending_udp.begin(); it != g_server->pending_udp.end(); ++it)
        if (&*it == p) {
            g_server->pending_udp.erase(it);
            break;
        }
}

void on_udp_readable(evutil_socket_t fd, short, void *arg) noexcept
{
    auto *srv = static_cast<sim_server *>(arg);
    static char buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                printf("[sim] collector read failed: %s\n", strerror(errno));
            return;
        }
        sim_record rec;
        rec.endpoint = "collector";
        rec.service = "log";
        rec.method = "UDP";
        rec.peer = addr_text(from);
        rec.body.assign(buf, static_cast<size_t>(n));
        add_record(*srv->ctx, rec);
        rec.seq = srv->ctx->records.back().seq;
        printf("[sim] #%llu collector %zd bytes from %s\n", (unsigned long long)rec.seq, n, rec.peer.c_str());
        reply_entry entry = take_reply(*srv->ctx, "collector");
        if (!entry.replaces_body() || entry.close) continue;
        rendered_reply r;
        std::string err;
        if (render_reply(*srv->ctx, rec, entry, r, err)) {
            printf("[sim] collector answer failed: %s\n", err.c_str());
            continue;
        }
        auto &p = srv->pending_udp.emplace_back();
        p.to = from;
        p.bytes = std::move(r.body);
        p.timer.reset(evtimer_new(srv->base.get(), on_udp_timer, &p));
        timeval tv{static_cast<time_t>(entry.delay_ms / 1000), static_cast<suseconds_t>(entry.delay_ms % 1000) * 1000};
        if (!p.timer || evtimer_add(p.timer.get(), &tv) != 0) srv->pending_udp.pop_back();
    }
}

sim_result start_udp(sim_server &srv, std::string &err)
{
    const sim_config &cfg = srv.ctx->cfg;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cfg.log_port);
    if (inet_pton(AF_INET, cfg.listen_addr.c_str(), &a.sin_addr) != 1) {
        err = "listen-addr is not an IPv4 address: " + cfg.listen_addr;
        return SIM_BAD_INPUT;
    }
    srv.udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (srv.udp_fd < 0 || setsockopt(srv.udp_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(srv.udp_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        err = "collector: cannot bind UDP " + cfg.listen_addr + ":" + std::to_string(cfg.log_port) + ": " +
              strerror(errno);
        return SIM_ERR;
    }
    socklen_t len = sizeof a;
    getsockname(srv.udp_fd, reinterpret_cast<sockaddr *>(&a), &len);
    srv.ctx->bound_log = ntohs(a.sin_port);
    srv.udp_event.reset(event_new(srv.base.get(), srv.udp_fd, EV_READ | EV_PERSIST, on_udp_readable, &srv));
    if (!srv.udp_event || event_add(srv.udp_event.get(), nullptr) != 0) {
        err = "collector: event_add failed";
        return SIM_ERR;
    }
    return SIM_OK;
}

sim_result make_tls(sim_server &srv, std::string &err)
{
    const sim_config &cfg = srv.ctx->cfg;
    srv.tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!srv.tls) {
        err = "SSL_CTX_new failed";
        return SIM_ERR;
    }
    SSL_CTX_set_min_proto_version(srv.tls.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(srv.tls.get(), cfg.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(srv.tls.get(), cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(srv.tls.get()) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        err = "cannot load certificate " + cfg.cert_file + " / key " + cfg.key_file + ": " + text;
        return SIM_IO;
    }
    return SIM_OK;
}

void on_signal(evutil_socket_t, short, void *arg) noexcept
{
    event_base_loopexit(static_cast<event_base *>(arg), nullptr);
}

} // namespace

sim_result run_sim_server(sim_context &ctx, std::string &err)
{
    sim_server srv;
    srv.ctx = &ctx;
    g_server = &srv;
    signal(SIGPIPE, SIG_IGN); // TLS writes to a peer that left
    const sim_config &cfg = ctx.cfg;
    srv.base.reset(event_base_new());
    sim_result r = srv.base ? SIM_OK : SIM_ERR;
    if (r) err = "event_base_new failed";
    if (!r) r = make_tls(srv, err);
    if (!r) r = start_http(srv, srv.api, "api", cfg.listen_addr, cfg.api_port, true, false, ctx.bound_api, err);
    if (!r) r = start_http(srv, srv.web, "web", cfg.listen_addr, cfg.web_port, true, false, ctx.bound_web, err);
    if (!r) r = start_http(srv, srv.fp, "fp", cfg.listen_addr, cfg.fp_port, false, false, ctx.bound_fp, err);
    if (!r) r = start_udp(srv, err);
    if (!r)
        r = start_http(srv, srv.control, "control", cfg.control_addr, cfg.control_port, false, true,
                       ctx.bound_control, err);
    if (!r) {
        srv.sigint.reset(evsignal_new(srv.base.get(), SIGINT, on_signal, srv.base.get()));
        srv.sigterm.reset(evsignal_new(srv.base.get(), SIGTERM, on_signal, srv.base.get()));
        if (!srv.sigint || !srv.sigterm || evsignal_add(srv.sigint.get(), nullptr) != 0 ||
            evsignal_add(srv.sigterm.get(), nullptr) != 0) {
            err = "cannot watch signals";
            r = SIM_ERR;
        }
    }
    if (!r) {
        printf("[sim] ready: api %u, web %u, fp %u, log %u, control %s:%u\n", ctx.bound_api, ctx.bound_web,
               ctx.bound_fp, ctx.bound_log, cfg.control_addr.c_str(), ctx.bound_control);
        event_base_dispatch(srv.base.get());
        printf("[sim] stopping\n");
    }
    // Pending replies point at requests the listeners own: drop the timers
    // first, then the listeners free their connections.
    srv.pending.clear();
    srv.pending_udp.clear();
    srv.api.http.reset();
    srv.web.http.reset();
    srv.fp.http.reset();
    srv.control.http.reset();
    srv.udp_event.reset();
    if (srv.udp_fd >= 0) close(srv.udp_fd);
    srv.sigint.reset();
    srv.sigterm.reset();
    srv.base.reset();
    g_server = nullptr;
    return r;
}
